#pragma once
// Whether a container engine answers, told to the log once per change. The
// daemon keeps the state for its whole run, across connection epochs; the
// epoch loop passes every fresh capability list through it.

#include <cstdint>
#include <vector>

#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core::daemon {

enum class EngineAnswers : std::uint8_t { Undecided, Answers, DoesNotAnswer };

enum class EngineNotice : std::uint8_t { Unchanged, NowAnswers, NowDoesNotAnswer };

// A capability of kind "container_runtime" means an engine answers. Logs
// INFO "a container engine answers; this Compute runs containers" or WARN
// "no container engine answers; this Compute runs no containers until one
// does" when the verdict changes.
EngineNotice engine_notice(EngineAnswers& state, const std::vector<CapabilityEntry>& capabilities);

}  // namespace torvex_compute_core::daemon
