#pragma once
// A viewer connection's input channels as the input injection thread takes
// them: each message decoded as an InputEvent and queued on the input
// command channel, waiting for room.

#include <cstdint>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_server/input_capture/input_command.hpp"

namespace torvex_server::input_capture {

class CommandInputSink final : public connection::InputSink {
public:
    explicit CommandInputSink(InputCommandChannel::Sender commands) : commands_(std::move(commands)) {}

    // A message that does not decode is dropped; a closed channel (the
    // injection thread has gone) drops it too.
    torvex_base::rt::asio::awaitable<void> input_message(std::vector<std::uint8_t> payload) override;
    torvex_base::rt::asio::awaitable<torvex_base::Status> release_all() override;

private:
    InputCommandChannel::Sender commands_;
};

}  // namespace torvex_server::input_capture
