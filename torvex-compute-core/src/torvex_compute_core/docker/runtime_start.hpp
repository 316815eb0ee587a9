#pragma once
// A desk's runtime start: a stopped desk container comes up on the
// Compute's current runtime version, written into it as a marker file under
// its own desk lock and then confirmed in the pin store. The pin-store steps
// are blocking calls, for the blocking pool; the desk lock is always taken
// before the store lock. Also the two runtime checks made before a desk is
// created: whether the fill has settled and what the engine says of the
// runtime volume.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker::runtime_start {

// The container's desk lock ("{id}.lock", waited for up to 30 s); nothing
// when it stayed held. An id that is not 64 lower-case hex digits is refused.
torvex_base::Result<std::optional<runtime_pins::PinLock>> take_desk_lock(const std::filesystem::path& store,
                                                                         std::string_view container_id);

// Start as it is (`reason` says why, empty when it already runs the current
// version), or write `version` into it first.
struct RuntimeDecision {
    enum class Kind { AsIs, Write };
    Kind kind = Kind::AsIs;
    std::string text;
    friend bool operator==(const RuntimeDecision&, const RuntimeDecision&) = default;
};

// Under the store lock: a pending version is written again; else the
// current version when the container's known version (confirmed, else its
// label) is another, recorded as pending first.
torvex_base::Result<RuntimeDecision> decide_runtime_version(const std::filesystem::path& store,
                                                            std::string_view container_id,
                                                            const std::optional<std::string>& label_version);

// Under the store lock: the pending version becomes the confirmed one when
// it is `version`. False when the lock stayed held or the pending version is
// another or none.
torvex_base::Result<bool> confirm_runtime_version(const std::filesystem::path& store, std::string_view container_id,
                                                  std::string_view version);

// The archive that puts the marker "runtime-version" ("{version}\n") into
// /etc/torvex: one ustar member, root's, mode 0644, time 0, then two zero
// blocks.
std::string runtime_version_marker(std::string_view version);

inline constexpr std::string_view kLogTarget = "torvex_compute_core::docker::runtime_start";

// Makes the store directory (0700) when it is missing, checks that it is a
// directory of the daemon's user alone, and flushes its parent. Blocking.
torvex_base::Status open_pin_store(const std::filesystem::path& store);

// What a runtime start reads of the executor, copied for the call.
struct RuntimeStartContext {
    std::shared_ptr<torvex_engine::Client> engine;
    std::string compute_id;
    std::shared_ptr<const provenance::ProvenanceKeyState> provenance_key;
    // None when the executor keeps no pin store.
    std::optional<std::filesystem::path> pin_store;
};

// Starts a stopped workload container so that a desk comes up on the current
// runtime version. `verified_id` is the container id reconcile vouched for
// (none: started by `container_name` as it is, nothing written). Only the
// desk lock, the inspection and the start itself can fail the call; every
// other refusal starts the container as it is.
boost::asio::awaitable<StepResult> prepare_runtime_start(RuntimeStartContext context,
                                                         std::optional<std::string> verified_id,
                                                         std::string container_name);

// False while the runtime volume is being filled or refilled.
bool runtime_fill_settled(const runtime::RuntimeVolumeState& fill);

// What the engine says of the runtime volume.
struct RuntimeVolumePresent {
    friend bool operator==(const RuntimeVolumePresent&, const RuntimeVolumePresent&) = default;
};
struct RuntimeVolumeLost {
    std::string reason;
    friend bool operator==(const RuntimeVolumeLost&, const RuntimeVolumeLost&) = default;
};
// The engine could not be asked: the volume is kept as it is.
struct RuntimeVolumeKept {
    friend bool operator==(const RuntimeVolumeKept&, const RuntimeVolumeKept&) = default;
};
using RuntimeVolumeState = std::variant<RuntimeVolumePresent, RuntimeVolumeLost, RuntimeVolumeKept>;

// Present only when the volume carries this Compute's managed labels.
boost::asio::awaitable<RuntimeVolumeState> inspect_runtime_volume(std::shared_ptr<torvex_engine::Client> engine,
                                                                  std::string compute_id, std::string volume);

}  // namespace torvex_compute_core::docker::runtime_start
