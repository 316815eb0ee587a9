#pragma once
// The first decisions of ensure_instance, made from the entry, the
// reconcile pass's observation and the provenance key alone: whether the
// call may proceed at all, whether the existing container is kept, started
// or replaced, and why it is replaced. Pure.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core::docker {

// Reconcile's mark on the identity of a container whose provenance failed.
inline constexpr std::string_view kHeldSuffix = " provenance=held";

// The existing container runs the wanted workload: nothing to do.
struct KeepRunning {
    friend bool operator==(const KeepRunning&, const KeepRunning&) = default;
};
// The existing container is the wanted one and may be started as it is.
struct StartExisting {
    friend bool operator==(const StartExisting&, const StartExisting&) = default;
};
// A new container is created; `rebuild_reason` says why the existing one is
// replaced (none when there was nothing to replace).
struct CreateNew {
    std::optional<std::string> rebuild_reason;
    friend bool operator==(const CreateNew&, const CreateNew&) = default;
};
using Admission = std::variant<KeepRunning, StartExisting, CreateNew>;

// The admission, the existing container, the held check and the provenance
// key, in that order; a refusal is the call's error.
torvex_base::Result<Admission, ExecutorError> admit_instance(const RuntimeContractEntry& entry,
                                                             const ContainerObservation& observation,
                                                             const provenance::ProvenanceKeyState& key);

// Why the observed container is replaced: none when nothing was observed.
std::optional<std::string> rebuild_reason(const ContainerObservation& observation, std::string_view identity);

// The observed identity of a container that exists (running, unhealthy or
// stopped), or none.
std::optional<std::string> observed_identity(const ContainerObservation& observation);
// Whether the observation names a container at all (anything but absent).
bool container_observed(const ContainerObservation& observation);

// A workload identity split at single spaces: its image part and the sorted
// set of its other words.
std::pair<std::string, std::set<std::string>> identity_parts(std::string_view identity);
// The words of `a` that `b` lacks, in order.
std::vector<std::string> set_difference(const std::set<std::string>& a, const std::set<std::string>& b);

}  // namespace torvex_compute_core::docker
