/*
 * Boils a capability list down to one verdict, an engine answers or it does not, and compares that
 * with the state the caller keeps between calls. A verdict equal to the state leaves it untouched
 * and logs nothing.
 */
#include "torvex_compute_core/daemon/engine_notices.hpp"

#include <algorithm>

#include "torvex_base/log.hpp"

namespace torvex_compute_core::daemon {

EngineNotice engine_notice(EngineAnswers& state, const std::vector<CapabilityEntry>& capabilities) {
    constexpr const char* kTarget = "torvex_compute_core::daemon";
    const bool answers = std::any_of(capabilities.begin(), capabilities.end(),
                                     [](const CapabilityEntry& c) { return c.kind == "container_runtime"; });
    if (answers) {
        if (state == EngineAnswers::Answers) return EngineNotice::Unchanged;
        state = EngineAnswers::Answers;
        torvex_base::log::info(kTarget, "a container engine answers; this Compute runs containers");
        return EngineNotice::NowAnswers;
    }
    // Undecided equals neither verdict, so a first empty list warns and returns NowDoesNotAnswer;
    // a second one returns Unchanged.
    if (state == EngineAnswers::DoesNotAnswer) return EngineNotice::Unchanged;
    state = EngineAnswers::DoesNotAnswer;
    torvex_base::log::warn(kTarget, "no container engine answers; this Compute runs no containers until one does");
    return EngineNotice::NowDoesNotAnswer;
}

}  // namespace torvex_compute_core::daemon
