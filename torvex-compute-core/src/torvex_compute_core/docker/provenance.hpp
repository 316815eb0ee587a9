#pragma once
// The Compute's provenance key (file, marker, in-memory form) and the keyed
// provenance label that proves a workload container is this Compute's own.
// Only a verified label makes a container ours for anything destructive: the
// plain managed label can be written by anybody who can reach the engine.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "torvex_base/encoding.hpp"
#include "torvex_base/result.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_compute_core::docker::provenance {

enum class ProvenanceError {
    NotKeyFile,  // invalid data
};
std::string_view error_text(ProvenanceError e);

struct ProvenanceKey {
    std::array<std::uint8_t, 32> key{};
    std::int64_t created_at = 0;
};

struct NotLoaded {};
struct Failed {
    std::string text;
};
using ProvenanceKeyState = std::variant<NotLoaded, Failed, ProvenanceKey>;

struct Verified {
    std::string expected_image;
    std::optional<std::string> pulled_digest;
};
struct Predates {};
struct Refused {
    std::string reason;
};
using ProvenanceVerdict = std::variant<Verified, Predates, Refused>;

struct Accepted {};
struct CreatedWithAnotherImage {};
using ImageVerdict = std::variant<Accepted, CreatedWithAnotherImage, Refused>;

// The key file's text (three lines).
std::string format_provenance_key(const ProvenanceKey& key);
// Parses the key file's text; any deviation is `NotKeyFile`.
torvex_base::Result<ProvenanceKey> parse_provenance_key(std::string_view text);
// Reads the key file: nothing when it does not exist. The file must be this
// user's alone (it holds the key).
torvex_base::Result<std::optional<ProvenanceKey>> read_provenance_key(const std::filesystem::path& path);
// Creates the key file exclusively (mode 0600), writes and flushes it.
torvex_base::Status create_provenance_key_file(const std::filesystem::path& path, const ProvenanceKey& key);

// The marker path: the key path with its last extension replaced by "made".
std::filesystem::path made_marker_path(const std::filesystem::path& key_path);
torvex_base::Status write_made_marker(const std::filesystem::path& marker, std::int64_t created_at);
std::string provenance_key_record_error(const std::filesystem::path& marker, const torvex_base::Error& error);

// The MAC message over the name (leading '/' removed), the expected image and the pulled digest.
torvex_base::Bytes provenance_message(std::string_view container_name, std::string_view expected_image,
                                      std::string_view pulled_digest);
// "v1:" + 64 lower-case hex digits of the tag under the key.
torvex_base::Result<std::string> provenance_label(const ProvenanceKey& key, std::string_view container_name,
                                                  std::string_view expected_image, std::string_view pulled_digest);

ProvenanceVerdict judge_provenance(const ProvenanceKeyState& state, const torvex_engine::ContainerInspect& c);
ImageVerdict judge_container_image(const ProvenanceKeyState& state, const torvex_engine::ContainerInspect& c);
// Nothing when the binding holds, else the reason.
std::optional<std::string> judge_runtime_binding(std::string_view compute_id, const ProvenanceKeyState& state,
                                                 const torvex_engine::ContainerInspect& c);

// Whether a container may be stopped, removed, replaced or have its volumes
// adopted as this Compute's own: only a verified provenance label counts.
bool may_act_destructively(const ProvenanceKeyState& state, const torvex_engine::ContainerInspect& c);

// A new key's creation time: whole seconds since the Unix epoch of `now`,
// fractions dropped. A clock before the epoch gives none: it panics, and
// with it the key set-up's job.
std::int64_t key_created_at(std::chrono::system_clock::time_point now);

// The executor's set-up: uses the key file, makes it once when this Compute
// never made one, and refuses to make a new one while the marker says a key
// was made and the key file is gone. Failures give Failed with their text.
ProvenanceKeyState load_provenance_key(const std::filesystem::path& key_path);

torvex_base::Result<torvex_base::Bytes> decode_hex(std::string_view text);
bool has_runtime_version_label(const std::optional<torvex_engine::Labels>& labels);
bool mounts_volume_read_only(const std::vector<torvex_engine::MountPoint>& mounts, std::string_view volume);

}  // namespace torvex_compute_core::docker::provenance
