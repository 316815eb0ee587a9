/*
 * Describes the record as plain values with field-by-field equality, plus the functions that name,
 * check, store and remove it. A caller reads a record with its three ids, changes the mappings and
 * writes it back; both ends run validate_mappings.
 */
#pragma once
// Per-Instance volume records: which engine volume backs each declared path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker::volumes {

// The kind decides which names and origins validate_mappings accepts, and it is stored as the
// words "managed" and "adopted".
enum class MappingKind { managed, adopted };

struct Origin {
    std::string container_id;
    std::string image_id;
    friend bool operator==(const Origin&, const Origin&) = default;
};

struct Mapping {
    std::string path;
    std::string volume;
    MappingKind kind = MappingKind::managed;
    // Compared as text by the defaulted equality, so two spellings of one instant would differ;
    // reading therefore rewrites it into one form where it can.
    std::string created_at;
    // Set for adopted mappings and empty for managed ones; validation refuses the other
    // combinations.
    std::optional<Origin> from;
    friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct Record {
    std::uint32_t version = 1;
    std::string instance_id;
    std::string compute_id;
    std::string engine_id;
    std::vector<Mapping> mappings;
    friend bool operator==(const Record&, const Record&) = default;
};

// Inclusive, and checked on read and on write: 16 mappings pass, 17 are refused.
inline constexpr std::size_t kMaxMappings = 16;

std::string declared_volume_name(std::string_view instance_id, std::string_view path);
std::string serialize_volume_record(const Record& record);
bool validate_mappings(const Record& record);

using RecordResult = torvex_base::Result<Record, VolumeRefusal>;
RecordResult read_volume_record(const std::filesystem::path& dir, std::string_view instance_id,
                                std::string_view compute_id, std::string_view engine_id);
torvex_base::Result<void, VolumeRefusal> write_volume_record(const std::filesystem::path& dir, const Record& record);
torvex_base::Result<bool, VolumeRefusal> volume_record_exists(const std::filesystem::path& dir,
                                                              std::string_view instance_id);
torvex_base::Result<void, VolumeRefusal> remove_volume_record_files(const std::filesystem::path& dir,
                                                                    std::string_view instance_id);

}  // namespace torvex_compute_core::docker::volumes
