#pragma once
// Names and labels of the engine objects this Compute owns, the ownership
// test, the declared-volume check, the image-ID rule and image-reference
// normalisation. All pure apart from the declared-volume warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "torvex_base/result.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_compute_core::docker {

inline constexpr std::string_view kLogTarget = "torvex_compute_core::docker";

inline constexpr std::string_view kLabelPrefix = "torvex.";
inline constexpr std::string_view kLabelManaged = "torvex.managed";
inline constexpr std::string_view kLabelComputeId = "torvex.compute_id";
inline constexpr std::string_view kLabelInstanceId = "torvex.instance_id";
inline constexpr std::string_view kLabelKind = "torvex.kind";
inline constexpr std::string_view kLabelSlug = "torvex.slug";
inline constexpr std::string_view kLabelEnvRevision = "torvex.env_revision";
inline constexpr std::string_view kLabelRuntimeVersion = "torvex.runtime_version";
inline constexpr std::string_view kLabelRuntimeRecord = "torvex.runtime.record";
inline constexpr std::string_view kLabelExpectedImage = "torvex.expected_image";
inline constexpr std::string_view kLabelPulledDigest = "torvex.pulled_digest";
inline constexpr std::string_view kLabelProvenance = "torvex.provenance";
inline constexpr std::string_view kLabelAdopted = "torvex.adopted";
inline constexpr std::string_view kLabelWorkspaceId = "torvex.workspace_id";
inline constexpr std::string_view kLabelVolumePath = "torvex.volume_path";
inline constexpr std::string_view kLabelDiskPolicy = "torvex.disk_policy";
inline constexpr std::string_view kLabelCreatedAt = "torvex.created_at";

inline constexpr std::string_view kRuntimeMountPath = "/opt/torvex";

using Labels = torvex_engine::Labels;

// Whether any key of the map is in this system's namespace.
bool has_torvex_label(const std::optional<Labels>& labels);

// Engine label filters ("key=value").
std::string managed_filter();
std::string compute_filter(std::string_view compute_id);
std::string instance_filter(std::string_view instance_id);

// Whether an id may be put into an engine object name: 1 to 128 bytes of
// ASCII letters, digits, '_', '.' and '-', not starting with '.' or '-'.
// Ids come from the platform; an id outside this form could change which
// object a name (and so an engine request path) designates.
bool is_safe_object_id(std::string_view id);

// Object names. Each returns nothing when the id is not safe.
std::optional<std::string> instance_container_name(std::string_view instance_id);
std::optional<std::string> workspace_network_name(std::string_view workspace_id);
std::optional<std::string> instance_network_name(std::string_view instance_id);
std::optional<std::string> agent_volume_name(std::string_view instance_id);
std::optional<std::string> runtime_volume_name(std::string_view compute_id);

// The ownership test: managed exactly "true", this Compute's id and the
// given Instance's id.
bool is_instances_object(std::string_view compute_id, const std::optional<Labels>& labels,
                         std::string_view instance_id);
std::optional<std::string> instance_id_label(const std::optional<Labels>& labels);

// A parsed RFC 3339 instant: whole Unix seconds and nanoseconds (0..1e9-1),
// with a leap second kept as second 60 of its minute.
struct Instant {
    std::int64_t unix_seconds = 0;
    std::uint32_t nanos = 0;
    bool leap_second = false;
};
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' and a
// space separator accepted).
std::optional<Instant> parse_rfc3339(std::string_view text);
// UTC text with exactly nine fraction digits, then "Z" (30 characters for
// years 0000-9999).
std::string format_rfc3339_nanos(const Instant& instant);
// The engine's text reformatted, or nothing when there is no (valid) time.
std::optional<std::string> format_rfc3339_nanos(std::string_view text);

// Why the volume code refuses an Instance's volume layout.
enum class VolumeRefusal {
    PathDropped,
    NotAdoptable,
    Missing,
    RecordUnreadable,
    TooMany,
    Nested,
    NotAbsolute,
    Root,
};
std::string_view volume_refusal_text(VolumeRefusal r);

// When a volume came into being, in the record's form. The engine's own
// CreatedAt of a local volume is the change time of its data directory: it
// moves whenever a file is made or removed at the volume's top. So a volume
// this system makes carries the time it was made as a label (labels never
// change), and that label, when present, is its creation time.
std::optional<std::string> volume_created_at(const torvex_engine::Volume& volume);

// The creation time of a volume found at a declared volume's name when it is
// this Instance's own, else the refusal `Missing` (after a warning).
torvex_base::Result<std::string, VolumeRefusal> check_declared_volume(std::string_view compute_id,
                                                                      const torvex_engine::Volume& volume,
                                                                      std::string_view instance_id,
                                                                      std::string_view expected_name,
                                                                      std::string_view expected_path);

struct ImageId {
    std::string reference;
    std::string id;
};
// The inspected image's ID ("sha256:..."), or "{} names no image ID".
torvex_base::Result<ImageId> image_id_of(std::string_view reference, const std::optional<std::string>& inspected_id);

std::string normalize_image_reference(std::string_view reference);
// Whether two references name different images: digest suffixes removed,
// both normalised, then compared.
bool image_differs(std::string_view a, std::string_view b);

}  // namespace torvex_compute_core::docker
