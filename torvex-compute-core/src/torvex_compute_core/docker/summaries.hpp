#pragma once
// What a workload container should be and what it is, as two comparable
// texts, and the queries the executor makes over existing containers: the
// UDP port slices they hold and the repository digest of a reference.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/runtime_contract.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_compute_core::docker {

// A UDP pool cut into slices of this many ports, numbered from 0.
inline constexpr std::uint32_t kPortSliceSize = 16;

// The wanted suffix: " host_ports=443/tcp,8080/tcp" for a service that
// publishes ports, " hardened" when the entry is hardened and attaches to
// something, " volume={path}" for its data volume.
std::string describe_container_spec(const RuntimeContractEntry& entry);

// The same words read from an existing container's host configuration (none
// without one). Hardening is only looked at when it is expected, and judged
// from what `engine` reports of it.
std::string describe_observed_spec(bool service, const std::optional<torvex_engine::HostConfig>& host,
                                   bool hardening_expected, const std::optional<std::string>& data_volume_path,
                                   hardening::EngineKind engine = hardening::EngineKind::docker);

// Whether the entry's summary mentions hardening: the condition both sides
// are built with.
bool hardening_expected(const RuntimeContractEntry& entry);

// The number of whole slices in the pool [first, last]; 0 when last < first.
// Counted in 32 bits: a pool of all 65536 ports has 4096 slices.
std::uint32_t port_slice_count(std::uint16_t first, std::uint16_t last);

// One slice of the pool: its first and last port.
struct PortSlice {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    friend bool operator==(const PortSlice&, const PortSlice&) = default;
};

// The lowest slice of the pool that is not claimed, or "UDP port pool
// {first}-{last} is full: all {n} slices of 16 ports are claimed".
torvex_base::Result<PortSlice, std::string> find_port_slice(std::uint16_t first, std::uint16_t last,
                                                             const std::set<std::uint32_t>& claimed);

// The slice indices the containers' published host ports fall in (repeats
// possible). Containers without a host configuration, unparsable ports and
// ports outside the pool's whole slices are passed over.
std::vector<std::uint32_t> held_port_slices(const std::vector<std::optional<torvex_engine::ContainerInspect>>& inspected,
                                            std::uint16_t first, std::uint16_t last);

// A HostPort text as the engine gives it: decimal, an optional leading "+",
// at most 65535.
std::optional<std::uint16_t> parse_host_port(std::string_view text);

// The digest of the first repository digest whose repository is the
// reference's (tags, digests and the default registry's spellings aside).
std::optional<std::string> repo_digest_for_reference(std::string_view reference,
                                                     const std::vector<std::string>& repo_digests);

}  // namespace torvex_compute_core::docker
