#pragma once
// The clipboard capture task: the host's end of the clipboard bridge. It owns
// the "clipboard-io" thread, polls the host clipboard while a viewer listens
// and publishes what changed, writes what viewers send (typing the paste
// keystroke for a viewer allowed to send input), and serves the host's
// clipboard requests, all in the arrival order of its one command channel.

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_proto/host_input.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/clipboard_capture/clipboard_thread.hpp"
#include "torvex_server/input_capture/input_command.hpp"

namespace torvex_server::clipboard_capture {

// Built by host access and handed to the task whole. The broadcast sender's
// receivers are the viewers' clipboard channels; the command channel's
// senders are the viewer connections, the request plane and act batches.
struct ClipboardChannels {
    // Each change, encoded once for every viewer's "clipboard" channel.
    connection::HostClipboardSender broadcast;
    ClipboardCommandChannel commands{kClipboardCommandCapacity};
};

inline constexpr std::chrono::milliseconds kClipboardPollPeriod{500};

// Runs until `token` is cancelled or the clipboard thread has ended. The
// task holds the command channel's receiving side: once it has ended, later
// senders fail at once and queued requests read as dropped replies. At most
// one poll of the host clipboard is outstanding at a time.
torvex_base::rt::asio::awaitable<void> run_clipboard_capture(ClipboardChannels channels,
                                                             input_capture::InputCommandChannel::Sender input,
                                                             torvex_base::rt::CancellationToken token,
                                                             ClipboardOpener open = open_desktop_clipboard);

}  // namespace torvex_server::clipboard_capture
