#include "torvex_compute_core/docker/ensure_admission.hpp"

#include <algorithm>
#include <iterator>

#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/docker/primitives.hpp"

namespace torvex_compute_core::docker {

namespace tb = torvex_base;

namespace {

tb::Unexpected<ExecutorError> fail(std::string message) { return tb::unexpected(ExecutorError(std::move(message))); }

}  // namespace

std::optional<std::string> observed_identity(const ContainerObservation& observation) {
    return std::visit(tb::overloaded{
                          [](const ContainerObservation::Stopped& s) { return s.identity; },
                          [](const ContainerObservation::Running& r) { return r.identity; },
                          [](const ContainerObservation::Unhealthy& u) { return u.identity; },
                          [](const auto&) { return std::optional<std::string>{}; },
                      },
                      observation.value);
}

bool container_observed(const ContainerObservation& observation) {
    return !std::holds_alternative<ContainerObservation::Absent>(observation.value);
}

std::pair<std::string, std::set<std::string>> identity_parts(std::string_view identity) {
    std::pair<std::string, std::set<std::string>> out;
    bool first = true;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = identity.find(' ', at);
        const std::string_view word = identity.substr(at, end == std::string_view::npos ? identity.size() - at : end - at);
        if (first) {
            out.first = std::string(word);
            first = false;
        } else if (!word.empty()) {
            // Two spaces in a row hold no word between them.
            out.second.emplace(word);
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

std::vector<std::string> set_difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

std::optional<std::string> rebuild_reason(const ContainerObservation& observation, std::string_view identity) {
    const auto* stopped = std::get_if<ContainerObservation::Stopped>(&observation.value);
    const bool exists = stopped || std::holds_alternative<ContainerObservation::Running>(observation.value) ||
                        std::holds_alternative<ContainerObservation::Unhealthy>(observation.value);
    if (!exists) return std::nullopt;
    if (stopped && stopped->state_file_missing) return "it exited without ever enrolling; a fresh grant comes with the new one";
    if (stopped) {
        if (const auto* r = std::get_if<HardwareDrift::Recreate>(&stopped->drift.value)) return r->reason;
    }
    const auto description = observed_identity(observation);
    if (!description) return "it names no image";
    auto [have_image, have] = identity_parts(*description);
    auto [want_image, want] = identity_parts(identity);
    if (have_image != want_image) return "its image is " + have_image + ", the contract pins " + want_image;
    std::string items;
    for (const auto& w : set_difference(want, have)) items += (items.empty() ? "+" : " +") + w;
    for (const auto& w : set_difference(have, want)) items += (items.empty() ? "-" : " -") + w;
    return "the contract changed its shape (" + items + ")";
}

tb::Result<Admission, ExecutorError> admit_instance(const RuntimeContractEntry& entry,
                                                    const ContainerObservation& observation,
                                                    const provenance::ProvenanceKeyState& key) {
    if (!entry.workload) return fail("the container runtime does not serve Host Access");
    // The caller never asks while the owner blocks container execution; a
    // call that does anyway must not create against the owner's choice.
    if (std::holds_alternative<ContainerObservation::ExecutionOff>(observation.value))
        return fail("container execution is blocked on this machine; the Instance is not started");

    const std::string identity = format_workload_identity(entry, entry.workload->oci_reference);
    const auto description = observed_identity(observation);
    const auto* stopped = std::get_if<ContainerObservation::Stopped>(&observation.value);
    const bool drifted = stopped && std::holds_alternative<HardwareDrift::Recreate>(stopped->drift.value);
    const bool never_enrolled = stopped && stopped->state_file_missing;

    if (description && *description == identity && !drifted && !never_enrolled) {
        if (!stopped) return Admission{KeepRunning{}};
        if (const auto* w = std::get_if<HardwareDrift::Waiting>(&stopped->drift.value)) {
            tb::log::warn(kLogTarget,
                          "a device this container holds is missing on this host; not starting it, and rebuilding it "
                          "without the device at the first pass a minute or more from now if it is still missing",
                          {{"instance", entry.instance_id}, {"device", w->device}});
            return fail(w->device +
                        " is missing on this host; the container is rebuilt without it at the first pass a minute or "
                        "more from now if it is still missing");
        }
        return Admission{StartExisting{}};
    }
    if (description && description->ends_with(kHeldSuffix)) {
        return fail("the container of instance " + entry.instance_id +
                    " is held: it is not what this Compute created it as (see the daemon log), so it is neither "
                    "started nor removed until a person looks");
    }
    if (std::holds_alternative<provenance::NotLoaded>(key))
        return tb::unexpected(creates_held_error("this Compute's provenance key is not loaded"));
    if (const auto* failed = std::get_if<provenance::Failed>(&key)) return tb::unexpected(creates_held_error(failed->text));
    return Admission{CreateNew{rebuild_reason(observation, identity)}};
}

}  // namespace torvex_compute_core::docker
