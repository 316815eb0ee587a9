#pragma once
// A viewer connection's "clipboard" channel as the clipboard capture task
// takes it: each message decoded as ClipboardData and queued on the command
// channel. One sink per connection: whether the viewer may have its content
// pasted (typed on the host) is that viewer's input capability.

#include <cstdint>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/connection/host_services.hpp"

namespace torvex_server::clipboard_capture {

class CommandClipboardSink final : public connection::ClipboardSink {
public:
    CommandClipboardSink(ClipboardCommandChannel::Sender commands, bool may_paste)
        : commands_(std::move(commands)), may_paste_(may_paste) {}

    // A message that does not decode is dropped (logged); so is one sent
    // after the clipboard task has ended.
    torvex_base::rt::asio::awaitable<void> viewer_clipboard(std::vector<std::uint8_t> payload) override;

private:
    ClipboardCommandChannel::Sender commands_;
    bool may_paste_;
};

}  // namespace torvex_server::clipboard_capture
