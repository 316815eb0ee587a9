/*
 * Updates the agent's executable from a release catalog over HTTP. The coroutine fetches and
 * decodes the catalog, settles whether its version may be installed, picks the artifact and
 * downloads it. The bytes must pass the digest and signature checks before a staged copy is run,
 * and that run must report the right version before the target is replaced. The installed file is
 * then run once more. Each step returns at its first failure, so nothing reaches the target before
 * the earlier checks have passed.
 */
#include "torvex_client_core/update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "torvex_base/crypto.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/process.hpp"
#include "torvex_base/semver.hpp"
#include "torvex_base/text.hpp"
#include "torvex_client_core/update/catalog.hpp"
#include "torvex_client_core/update/minisign.hpp"

namespace torvex_client_core::update {

namespace tb = torvex_base;
namespace fs = std::filesystem;
using tb::Error;
using tb::unexpected;

namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kArch = "x86_64";

// Removes every leading "v", so "v1.4.0" and "vv1.4.0" both give "1.4.0".
std::string_view strip_v(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

std::string catalog_origin(const AgentReleaseInfo& info) {
    if (!info.release_origin_variable.empty()) {
        // A variable that is unset or not UTF-8 falls back to the built-in origin without an
        // error.
        if (const char* value = std::getenv(info.release_origin_variable.c_str()); value && tb::is_utf8(value)) {
            return value;
        }
    }
    return info.release_origin;
}

Error http_status_error(int status) { return Error(fmt::format("HTTP status {}", status)); }

// Other statuses pass, so a 304 counts as an answer here and its body is left to the catalog
// decoder or the digest check.
bool failed_status(int status) { return status >= 400 && status <= 599; }

// A replayed older catalog must not take the agent back to a release whose
// faults were since fixed: only a strictly newer version is installed.
Status check_newer(std::string_view offered, std::string_view running) {
    auto offered_version = tb::SemVer::parse(offered);
    if (!offered_version) {
        return unexpected(offered_version.error().context(fmt::format("release version {} is not a semantic version", offered)));
    }
    auto running_version = tb::SemVer::parse(running);
    if (!running_version) {
        return unexpected(running_version.error().context(fmt::format("running version {} is not a semantic version", running)));
    }
    // Compared as semantic versions, not as text: 1.10.0 is newer than 1.9.0, though it sorts
    // before it as a string. An equal version is refused too.
    if (!(*offered_version > *running_version)) {
        return unexpected(Error(fmt::format("release v{} is not newer than the running v{}; it is not installed", offered, running)));
    }
    return tb::ok();
}

// The first match in catalog order wins. The pointer refers into `catalog`, which must outlive it
// and stay unchanged.
const CatalogArtifact* choose_artifact(const ReleaseCatalog& catalog, std::string_view embodiment) {
    for (const auto& a : catalog.artifacts) {
        if (a.embodiment == embodiment && a.platform == kPlatform && a.arch == kArch) return &a;
    }
    return nullptr;
}

Result<fs::path> running_executable() {
    std::error_code ec;
    // The link gives the real file, so an agent started through a symbolic link has that file
    // replaced and the link stays.
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected(Error::from_errno(ec.value()).context("cannot locate the running binary"));
    return path;
}

// The staged copy is run, so nobody but this user may be able to put or swap
// a file in its directory between the write and the run.
Status check_private_directory(const fs::path& dir) {
    struct ::stat st {};
    // `stat` follows symbolic links, so the directory a link leads to is the one judged.
    if (::stat(dir.c_str(), &st) != 0) return unexpected(Error::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return unexpected(Error::from_errno(ENOTDIR));
    if (st.st_uid != ::geteuid()) return unexpected(Error(fmt::format("{} is not owned by this user", dir.string())));
    // Mode 0755 passes, while 0775 fails on the group bit. A shared 1777 directory fails as well,
    // since the sticky bit is not considered.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unexpected(Error(fmt::format("{} may be written by other users", dir.string())));
    }
    return tb::ok();
}

std::string staged_suffix(const fs::path& target) {
    auto name = target.filename().string();
    auto dot = name.rfind('.');
    // "agent.bin" gives ".bin"; "agent" and ".agent" give nothing, as a dot in first place marks a
    // hidden file and not an extension.
    if (dot == std::string::npos || dot == 0) return "";
    auto extension = name.substr(dot + 1);
    return tb::is_utf8(extension) ? "." + extension : "";
}

}  // namespace

Status discard_progress(std::string_view) { return tb::ok(); }

std::string hex_encode_digest(const std::array<std::uint8_t, 32>& digest) { return tb::encode_hex(digest); }

std::string release_catalog_url(std::string_view origin, const std::optional<std::string>& requested_version) {
    if (!requested_version) return fmt::format("{}/downloads/latest.json", origin);
    // The "v" is stripped and put back, so "1.4.0" and "v1.4.0" both ask for "v1.4.0.json".
    return fmt::format("{}/downloads/v{}.json", origin, strip_v(*requested_version));
}

Status check_binary_version(const fs::path& binary, std::string_view expected_version,
                            std::chrono::milliseconds limit) {
    auto run = tb::run_captured(binary, {"--version"}, {.time_limit = limit});
    if (!run) return unexpected(std::move(run).error().context("cannot run the installed binary"));
    // The exit status comes before the output, so a crashed run is not reported as a version that
    // cannot be parsed.
    if (!run->exit.success()) {
        return unexpected(Error(fmt::format("installed binary exited with {} on --version", run->exit.describe())));
    }
    auto output = tb::utf8_decode_lossy(run->standard_output);
    auto words = tb::split_white_space(output);
    if (words.size() < 2) {
        return unexpected(Error(fmt::format("cannot parse version from: {}", tb::trim_white_space(output))));
    }
    // Exact text comparison of the second word: "agent 1.4.0 extra" matches "1.4.0", "agent
    // v1.4.0" does not. Later words are ignored.
    if (words[1] != expected_version) {
        return unexpected(Error(fmt::format(
            "installed binary reports v{}, expected v{}; the release artifact disagrees with its manifest", words[1],
            expected_version)));
    }
    return tb::ok();
}

Status stage_downloaded_binary(const fs::path& target, tb::ByteView bytes, std::string_view expected_version,
                               std::chrono::milliseconds limit) {
    auto dir = target.parent_path();
    // A bare file name such as "agent" has an empty parent path, which `stat` would reject.
    if (dir.empty()) dir = ".";
    if (auto private_dir = check_private_directory(dir); !private_dir) {
        return unexpected(std::move(private_dir).error().context("cannot stage the downloaded binary for verification"));
    }
    auto staged = dir / fmt::format(".torvex-update-check-{}{}", ::getpid(), staged_suffix(target));
    // O_EXCL makes this fail if the name exists, even as a symbolic link. The return below comes
    // before the removal, so a file that this call did not create is never deleted.
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return unexpected(Error::from_errno(errno).context("cannot stage the downloaded binary for verification"));
    }
    ::close(fd);
    Status result = tb::write_file_atomically(staged, tb::bytes_to_string(bytes), 0755);
    // Runs only if the write succeeded; the removal below happens either way.
    if (result) result = check_binary_version(staged, expected_version, limit);
    // A failed removal must not hide the result of the check, so its error is dropped.
    std::error_code ignored;
    fs::remove(staged, ignored);
    return result;
}

Status install_binary_atomically(const fs::path& target, tb::ByteView bytes, std::string_view description) {
    auto written = tb::write_file_atomically(target, tb::bytes_to_string(bytes), 0755);
    if (!written) {
        return unexpected(
            std::move(written).error().context(fmt::format("cannot replace {} ({})", target.string(), description)));
    }
    return tb::ok();
}

// The parameters are taken by value because the coroutine suspends at each request, and references
// to a caller's temporaries could dangle by then.
boost::asio::awaitable<Status> update_from_release_catalog(AgentReleaseInfo info,
                                                           std::optional<std::string> requested_version,
                                                           ProgressSink progress, UpdateOptions options) {
    const auto url = release_catalog_url(catalog_origin(info), requested_version);
    auto client = build_http_client(co_await boost::asio::this_coro::executor, options.http);
    if (!client) co_return unexpected(std::move(client).error().context("cannot build the HTTP client"));

    auto answer = co_await (*client)->send(http::Request::get(url));
    if (!answer) co_return unexpected(std::move(answer).error().context("cannot fetch the release catalog"));
    if (failed_status(answer->status)) {
        co_return unexpected(http_status_error(answer->status).context("cannot fetch the release catalog"));
    }
    const auto invalid = fmt::format("release catalog at {} is not valid", url);
    if (answer->body_error) co_return unexpected(answer->body_error->context(invalid));
    auto catalog = decode_release_catalog(answer->body);
    if (!catalog) co_return unexpected(std::move(catalog).error().context(invalid));
    const auto& version = catalog->version;

    // The file name asked for a version, but the document states its own; both must agree. Without
    // a request, whatever version the latest catalog states goes on to the checks below.
    if (requested_version && version != strip_v(*requested_version)) {
        co_return unexpected(Error("the release catalog version differs from the requested version"));
    }
    // Must come before `check_newer`, which refuses an equal version; being up to date is a
    // success here.
    if (version == info.version) {
        co_return progress(fmt::format("{} is already up to date (v{})\n", info.binary_name, info.version));
    }
    // Applies to a requested version too, so asking for 1.3.0 while 1.4.0 runs is an error.
    if (auto newer = check_newer(version, info.version); !newer) co_return newer;

    const CatalogArtifact* artifact = choose_artifact(*catalog, info.embodiment);
    if (!artifact) {
        co_return unexpected(Error(
            fmt::format("release v{} has no {} binary for {}-{}", version, info.product_label, kPlatform, kArch)));
    }
    if (!artifact->signature) {
        co_return unexpected(Error(fmt::format(
            "release v{} carries no {} signature (it predates {} signing) and cannot be installed by the updater; use "
            "the install script instead",
            version, info.product_label, info.product_label)));
    }

    // A sink that returns an error stops the update here, before anything is downloaded.
    if (auto s = progress(fmt::format("updating {}: v{} -> v{}\n", info.binary_name, info.version, version)); !s) {
        co_return s;
    }
    if (auto s = progress(fmt::format("downloading {}\n", artifact->url)); !s) co_return s;

    auto download = co_await (*client)->send(http::Request::get(artifact->url));
    if (!download) co_return unexpected(std::move(download).error().context("download failed"));
    if (failed_status(download->status)) co_return unexpected(http_status_error(download->status).context("download failed"));
    if (download->body_error) co_return unexpected(download->body_error->context("download failed"));
    // `bytes` is used until the end, so `download` must stay alive and unchanged.
    const auto bytes = tb::as_bytes(download->body);

    auto digest = tb::sha256(bytes);
    if (!digest) co_return unexpected(std::move(digest).error());
    auto computed = hex_encode_digest(*digest);
    // Compared as text, so the catalog's digest must have the same letter case as the computed
    // one. A match shows only that the download agrees with the catalog; the signature ties it to
    // the pinned key.
    if (computed != artifact->sha256) {
        co_return unexpected(Error(fmt::format("sha256 mismatch: expected {}, got {}", artifact->sha256, computed)));
    }
    // Must stay ahead of staging, which runs the downloaded bytes.
    if (auto verified = verify_artifact_signature(info.updater_public_key, bytes, *artifact->signature); !verified) {
        co_return unexpected(std::move(verified).error().context(
            "signature verification failed; the downloaded binary is NOT the one the release was built with and was "
            "not installed"));
    }

    fs::path target;
    if (options.install_path) {
        target = *options.install_path;
    } else {
        auto running = running_executable();
        if (!running) co_return unexpected(std::move(running).error());
        target = std::move(*running);
    }
    // The version is checked on a copy beside the target, so a binary that does not start or
    // reports another version leaves the installed one untouched.
    if (auto staged = stage_downloaded_binary(target, bytes, version, options.version_check_limit); !staged) {
        co_return staged;
    }
    if (auto installed = install_binary_atomically(target, bytes, info.binary_description); !installed) {
        co_return installed;
    }
    // By now the target has been replaced; a failure is reported but the old binary is not put
    // back.
    if (auto checked = check_binary_version(target, version, options.version_check_limit); !checked) co_return checked;
    co_return progress(fmt::format("updated to v{}\n", version));
}

}  // namespace torvex_client_core::update
