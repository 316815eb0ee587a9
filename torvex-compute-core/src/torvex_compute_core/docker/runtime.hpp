#pragma once
// Container executor helpers: the runtime volume's lost-fill switch, the busy
// port in an engine message, the executor error's display, and the
// per-Instance tables with their one-change operations.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "torvex_base/rt_watch.hpp"

namespace torvex_compute_core {
enum class FallbackCause : std::uint8_t;  // executor.hpp
}

namespace torvex_compute_core::docker::runtime {

inline constexpr std::string_view kLogTarget = "torvex_compute_core::docker::runtime";

struct RuntimeNone {};
struct RuntimePreparing {
    std::string version;
};
struct RuntimeFilled {
    std::string volume;
    std::string version;
    friend bool operator==(const RuntimeFilled&, const RuntimeFilled&) = default;
};
struct RuntimeRefillPending {
    std::string version;
};
struct RuntimeUnavailable {
    std::string version;
    std::string reason;
    // Why new desks fall back to their image's client (0 to 4).
    FallbackCause cause = static_cast<FallbackCause>(4);
};
using RuntimeVolumeState =
    std::variant<RuntimeNone, RuntimePreparing, RuntimeFilled, RuntimeRefillPending, RuntimeUnavailable>;

// Switches the state from exactly that fill to refill pending (and warns);
// does nothing when the state no longer holds that fill.
void log_runtime_volume_lost(const torvex_base::rt::WatchSender<RuntimeVolumeState>& state, const RuntimeFilled& lost,
                             std::string_view why);

// The first ":"-prefixed port in `text` within [low, high].
std::optional<std::uint16_t> find_busy_port(std::string_view text, std::uint16_t low, std::uint16_t high);

std::string executor_error_display(std::string_view message);

enum class StartStage { pulling, creating, starting };
std::string_view start_stage_text(StartStage s);

struct StartProgress {
    StartStage stage = StartStage::pulling;
    std::optional<std::uint32_t> layers_done;
    std::optional<std::uint32_t> layers;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> total_bytes;
    friend bool operator==(const StartProgress&, const StartProgress&) = default;
};

template <class V>
struct InstanceTable {
    std::mutex mutex;
    std::map<std::string, V, std::less<>> entries;
};
using StartProgressTable = InstanceTable<StartProgress>;
using MissingDeviceTable = InstanceTable<std::chrono::steady_clock::time_point>;
using AcceptedContainerTable = InstanceTable<std::string>;

// Removes the Instance's entry, if any, holding the table's lock for that alone.
template <class V>
void forget_instance_entry(InstanceTable<V>& table, std::string_view instance_id) {
    std::lock_guard lock(table.mutex);
    if (auto it = table.entries.find(instance_id); it != table.entries.end()) table.entries.erase(it);
}

void set_start_progress(StartProgressTable& table, std::string_view instance_id, StartProgress progress);
void remove_start_progress(StartProgressTable& table, std::string_view instance_id);
void mark_start_creating(StartProgressTable& table, std::string_view instance_id);
void forget_missing_device(MissingDeviceTable& table, std::string_view instance_id);
void forget_accepted_container(AcceptedContainerTable& table, std::string_view instance_id);

}  // namespace torvex_compute_core::docker::runtime
