#pragma once
// The reader of one viewer input data channel ("inputs", "keyboard", "mouse",
// "clicks"): decodes each message as an InputEvent and forwards it to the
// input injection thread. The viewer connection feeds it the channel's events.

#include <cstdint>
#include <string>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/input_capture/input_command.hpp"

namespace torvex_server::input_capture {

// One event of a data channel as the connection sees it.
struct DataChannelEvent {
    enum class Kind { Open, Message, Close, Other };
    Kind kind = Kind::Other;
    std::vector<std::uint8_t> payload;  // with Message: the text or binary payload's bytes
};

using DataChannelEvents = torvex_base::rt::Channel<DataChannelEvent>;

// Runs until `token` is cancelled, the channel closes or `events` is closed
// and drained. `channel_id` names the channel in the log.
torvex_base::rt::asio::awaitable<void> run_input_channel_reader(std::string channel_id, DataChannelEvents events,
                                                                 InputCommandChannel input,
                                                                 torvex_base::rt::CancellationToken token);

}  // namespace torvex_server::input_capture
