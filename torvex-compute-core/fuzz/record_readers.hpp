#pragma once
// What no input may break in the compute agent's readers of its own record
// files and of image configs: each either accepts or refuses; what it accepts
// holds within the reader's bounds and survives its writer and a second read
// unchanged. The file readers are fed through real files in a private
// directory. Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader; the rest is its input:
//   0  the local policy file's text
//   1  a volume record file
//   2  an image's declared volume paths, separated by NUL bytes
//   3  a quota project record's text
//   4  a runtime pin record file
//   5  the runtime pins' current-version file

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/files.hpp"
#include "torvex_compute_core/disk/enforce.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_compute_core/docker/volumes/declared_paths.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_compute_core::record_fuzz {

namespace fs = std::filesystem;
namespace dv = docker::volumes;
namespace pins = docker::runtime_pins;

using torvex_test::Outcome;
using torvex_test::scratch_dir;

inline constexpr std::string_view kInstanceId = "0b4f5a1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kComputeId = "compute-1";
inline constexpr std::string_view kEngineId = "engine-1";
inline constexpr std::string_view kContainerId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts `bytes` in the directory as an owner-only file named `name` (no
// flush to disk: nothing here outlives the process).
inline std::string put_file(std::string_view name, std::string_view bytes) {
    const fs::path path = scratch_dir() / std::string(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "cannot open the scratch file";
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return whole ? std::string() : "cannot write the scratch file";
}

inline std::string check_local_policy(std::string_view text, Outcome& outcome) {
    auto p = local_policy::parse_local_policy(text);
    if (!p) {
        ++outcome.refused;
        return {};
    }
    ++outcome.accepted;
    auto again = local_policy::parse_local_policy(local_policy::serialize_local_policy(*p));
    if (!again || !(*again == *p)) return "local policy does not read back from its own text";
    return {};
}

inline std::string check_volume_record(std::string_view bytes, Outcome& outcome) {
    const std::string file = std::string(kInstanceId) + ".json";
    if (auto broke = put_file(file, bytes); !broke.empty()) return broke;
    auto rec = dv::read_volume_record(scratch_dir(), kInstanceId, kComputeId, kEngineId);
    if (!rec) {
        ++outcome.refused;
        return rec.error() == docker::VolumeRefusal::RecordUnreadable ? std::string()
                                                                   : "volume record refused with another refusal";
    }
    ++outcome.accepted;
    if (rec->mappings.size() > dv::kMaxMappings) return "volume record holds more mappings than its bound";
    if (!dv::validate_mappings(*rec)) return "volume record accepted with mappings that do not validate";
    if (auto w = dv::write_volume_record(scratch_dir(), *rec); !w) return "accepted volume record does not write";
    auto again = dv::read_volume_record(scratch_dir(), kInstanceId, kComputeId, kEngineId);
    if (!again || !(*again == *rec)) return "written volume record reads back another value";
    return {};
}

inline std::string check_declared_paths(std::string_view text, Outcome& outcome) {
    std::vector<std::string> declared;
    for (std::size_t start = 0;;) {
        auto nul = text.find('\0', start);
        declared.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    const std::size_t given = declared.size();
    auto out = dv::declared_paths_of_image(declared);
    out.refusal ? ++outcome.refused : ++outcome.accepted;
    if (out.paths.size() > given) return "more declared paths out than in";
    for (const auto& p : out.paths) {
        if (p.empty() || p[0] != '/' || p == "/") return "declared path out is not absolute below the root";
        auto normal = dv::volume_path_components(p);
        if (!normal || *normal != p) return "declared path out is not in its normal form";
        auto again = dv::normalize_declared_path(p);
        if (!again || *again != p) return "declared path out does not normalize to itself";
    }
    return {};
}

inline std::string check_project_record(std::string_view text, Outcome& outcome) {
    auto id = disk::parse_project_record(text);
    if (!id) {
        ++outcome.refused;
        return {};
    }
    ++outcome.accepted;
    auto again = disk::parse_project_record(std::to_string(*id));
    if (!again || *again != *id) return "project id does not read back from its decimal text";
    return {};
}

inline std::string check_pin_record(std::string_view bytes, Outcome& outcome) {
    if (auto broke = put_file(kContainerId, bytes); !broke.empty()) return broke;
    auto rec = pins::read_pin_record(scratch_dir(), kContainerId);
    if (!rec) {
        ++outcome.refused;
        return {};
    }
    ++outcome.accepted;
    for (const auto* v : {&rec->confirmed, &rec->pending})
        if (*v && !pins::is_plain_version(**v)) return "pin record holds a version that is not plain";
    if (auto w = pins::write_pin_record(scratch_dir(), kContainerId, *rec); !w) return "accepted pin record does not write";
    auto again = pins::read_pin_record(scratch_dir(), kContainerId);
    if (!again || !(*again == *rec)) return "written pin record reads back another value";
    return {};
}

inline std::string check_current_version(std::string_view bytes, Outcome& outcome) {
    if (auto broke = put_file(".current", bytes); !broke.empty()) return broke;
    auto v = pins::read_current_version(scratch_dir());
    if (!v) {
        ++outcome.refused;
        return {};
    }
    ++outcome.accepted;
    if (!*v || !pins::is_plain_version(**v)) return "current version read that is not plain";
    return {};
}

// An empty text when every check held, else what broke.
inline std::string check_record_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const std::string_view text(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
    switch (input[0] % 6) {
        case 0: return check_local_policy(text, outcome);
        case 1: return check_volume_record(text, outcome);
        case 2: return check_declared_paths(text, outcome);
        case 3: return check_project_record(text, outcome);
        case 4: return check_pin_record(text, outcome);
        default: return check_current_version(text, outcome);
    }
}

}  // namespace torvex_compute_core::record_fuzz
