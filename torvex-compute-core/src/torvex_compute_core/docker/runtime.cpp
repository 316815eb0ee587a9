#include "torvex_compute_core/docker/runtime.hpp"

#include "torvex_base/log.hpp"
#include "torvex_compute_core/executor_error.hpp"

namespace torvex_compute_core::docker::runtime {

void log_runtime_volume_lost(const torvex_base::rt::WatchSender<RuntimeVolumeState>& state, const RuntimeFilled& lost,
                             std::string_view why) {
    // Compare and replace in one step: a fill that moved on meanwhile is left alone.
    bool changed = state.send_if_modified([&](RuntimeVolumeState& current) {
        const auto* filled = std::get_if<RuntimeFilled>(&current);
        if (!filled || !(*filled == lost)) return false;
        current = RuntimeRefillPending{lost.version};
        return true;
    });
    if (changed) {
        torvex_base::log::warn(kLogTarget, "the runtime volume was lost; new desks wait for it to be filled again",
                               {{"volume", "\"" + lost.volume + "\""}, {"why", why}});
    }
}

std::optional<std::uint16_t> find_busy_port(std::string_view text, std::uint16_t low, std::uint16_t high) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ':') continue;
        std::size_t j = i + 1;
        std::uint32_t value = 0;
        bool too_big = false;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            if (!too_big) value = value * 10 + static_cast<std::uint32_t>(text[j] - '0');
            if (value > 65535) too_big = true;
            ++j;
        }
        if (j == i + 1 || too_big) continue;
        if (value >= low && value <= high) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

std::string executor_error_display(std::string_view message) {
    return ExecutorError(std::string(message)).to_string();
}

std::string_view start_stage_text(StartStage s) {
    switch (s) {
        case StartStage::pulling: return "pulling";
        case StartStage::creating: return "creating";
        case StartStage::starting: return "starting";
    }
    return "pulling";
}

void set_start_progress(StartProgressTable& table, std::string_view instance_id, StartProgress progress) {
    std::lock_guard lock(table.mutex);
    table.entries.insert_or_assign(std::string(instance_id), std::move(progress));
}

void mark_start_creating(StartProgressTable& table, std::string_view instance_id) {
    set_start_progress(table, instance_id, StartProgress{StartStage::creating, {}, {}, {}, {}});
}

void remove_start_progress(StartProgressTable& table, std::string_view instance_id) {
    forget_instance_entry(table, instance_id);
}

void forget_missing_device(MissingDeviceTable& table, std::string_view instance_id) {
    forget_instance_entry(table, instance_id);
}

void forget_accepted_container(AcceptedContainerTable& table, std::string_view instance_id) {
    forget_instance_entry(table, instance_id);
}

}  // namespace torvex_compute_core::docker::runtime
