#pragma once
// The description of the display every viewer sees on its "display" data
// channel: the sizes the host offers, the size index and frame rate in force
// and the size of the frames produced; and the operations that keep it
// current.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_display/linux/screen_config.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_server/display/capture_settings.hpp"

namespace torvex_server::display {

// The size list of the context's mode: the monitors (scaled-monitor mode) or
// the RandR configurations (screen-resize mode); empty when neither can be
// read. Talks to the X server: call it off the runtime's threads.
torvex_display::linux::ScreenConfigurations current_size_list(const DisplayContext& context);

// The size list as the viewers get it: ascending by index, each size's rates
// ascending without duplicates.
std::vector<connection::DisplaySize> display_sizes(const torvex_display::linux::ScreenConfigurations& list);

// Which offered size matches the frames produced now: the first size list
// entry of the negotiated size; without a negotiated-size channel, the current
// RandR size in screen-resize mode. Talks to the X server.
std::optional<std::int32_t> current_size_index(const DisplayContext& context);

// (size index, frame rate) in force. Fills a frame rate of 0 in the settings
// from the running encoder, else the first probe candidate's ceiling, else 30.
torvex_base::rt::asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> current_display_selection(
    std::shared_ptr<DisplayContext> context);

// Rebuilds the description and publishes it when it differs from the last one
// (an identical description wakes nobody). Publishes nothing while the
// negotiated-size channel holds no size.
torvex_base::rt::asio::awaitable<void> publish_display_state(std::shared_ptr<DisplayContext> context);

// Follows the capture's negotiated frame size: each size it reports becomes
// the capture geometry (when it differs) and is published. Ends at once
// without a negotiated-size channel, when the capture drops it, or on
// cancellation.
torvex_base::rt::asio::awaitable<void> report_display_state(std::shared_ptr<DisplayContext> context,
                                                            torvex_base::rt::CancellationToken token);

}  // namespace torvex_server::display
