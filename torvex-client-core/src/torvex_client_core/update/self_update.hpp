#pragma once
// The agent's self-update from its release catalog: fetch the catalog, pick
// this build's binary, check its digest and minisign signature against the
// pinned key, run a staged copy with "--version", then replace the
// executable atomically. Only a release newer than the running build is
// installed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/encoding.hpp"
#include "torvex_base/result.hpp"
#include "torvex_client_core/http.hpp"

namespace torvex_client_core::update {

using torvex_base::Status;

// The running build, as its starter describes it.
struct AgentReleaseInfo {
    std::string embodiment;
    std::string product_label;
    std::string binary_name;
    std::string version;
    std::string release_origin;
    // When set (and UTF-8), replaces `release_origin`.
    std::string release_origin_variable;
    // Base64 of the minisign public key file the releases are signed with.
    std::string updater_public_key;
    std::string binary_description;
};

// Where the update goes and how it talks; the defaults are the agent's own.
struct UpdateOptions {
    // The file to replace; unset: the running executable.
    std::optional<std::filesystem::path> install_path;
    HttpClientSettings http;
    // How long a "--version" run may take.
    std::chrono::milliseconds version_check_limit{std::chrono::seconds(10)};
};

// Progress lines, each ended by a line feed; an error ends the update with it.
using ProgressSink = std::function<Status(std::string_view line)>;
Status discard_progress(std::string_view line);

boost::asio::awaitable<Status> update_from_release_catalog(AgentReleaseInfo info,
                                                           std::optional<std::string> requested_version,
                                                           ProgressSink progress, UpdateOptions options = {});

// Runs a copy of `bytes` staged beside `target` (a sibling only this user can
// write into) and checks its version; the copy is always removed.
Status stage_downloaded_binary(const std::filesystem::path& target, torvex_base::ByteView bytes,
                               std::string_view expected_version,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `binary --version` and expects "<name> <expected_version>".
Status check_binary_version(const std::filesystem::path& binary, std::string_view expected_version,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// Replaces `target` with `bytes` (mode 0755) through the atomic writer.
Status install_binary_atomically(const std::filesystem::path& target, torvex_base::ByteView bytes,
                                 std::string_view description);

std::string hex_encode_digest(const std::array<std::uint8_t, 32>& digest);

// The catalog address for an origin and an optional requested version
// (leading "v"s stripped).
std::string release_catalog_url(std::string_view origin, const std::optional<std::string>& requested_version);

}  // namespace torvex_client_core::update
