#pragma once
// The clipboard thread "clipboard-io": the only code that touches the
// desktop clipboard. It opens it once, then carries out the capture task's
// commands one at a time and reports back.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_proto/host_input.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/clipboard_capture/desktop_clipboard.hpp"
#include "torvex_server/input_capture/input_command.hpp"

namespace torvex_server::clipboard_capture {

// The longest host text that is shared, and the longest viewer field taken.
inline constexpr std::size_t kMaxClipboardBytes = 5'242'880;

// The paste keystroke after a viewer's write: absent, Control+V or Control+Shift+V.
struct PasteRequest {
    bool shift = false;
    bool operator==(const PasteRequest&) const = default;
};

using ClipboardContent = std::variant<torvex_proto::ClipboardText, torvex_proto::ClipboardImage>;

// GCC 12 reports the variant in a moved command (a channel send inlined) as
// maybe uninitialized inside libstdc++'s variant; the implicit move
// constructor is declared at the struct's name, so only that is quieted.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct ClipboardIoCommand {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    struct Poll {};
    struct Write {
        ClipboardContent content;
        std::optional<PasteRequest> paste;
    };
    struct StageText {
        std::string text;
        std::promise<StageOutcome> reply;
    };
    struct ReadText {
        torvex_base::rt::OneshotSender<ClipboardTextAnswer> reply;
    };
    struct Shutdown {};

    std::variant<Poll, Write, StageText, ReadText, Shutdown> value;
};

struct ClipboardIoEvent {
    struct HostText {
        std::string text;
    };
    struct HostImage {
        RgbaImage image;
    };
    struct HostEmpty {};
    struct Written {
        bool written = false;
        std::optional<PasteRequest> paste;
    };

    std::variant<HostText, HostImage, HostEmpty, Written> value;
};

// Unbounded in both directions: the thread never waits to report, the task
// never waits to ask. (A bound the size of the address space.)
using ClipboardIoCommands = torvex_base::rt::Channel<ClipboardIoCommand>;
using ClipboardIoEvents = torvex_base::rt::Channel<ClipboardIoEvent>;

// Writes a viewer's content; true when the clipboard took it. A PNG is
// refused when it would decode to more than 32 MiB, checked from its header.
bool apply_client_clipboard(DesktopClipboard& clipboard, const ClipboardContent& content);

// The paste chord as input events: 4 for Control+V, 6 for Control+Shift+V.
std::vector<input_capture::InputCommand> paste_keystroke_events(bool shift);

// Opens the clipboard once, at the thread's start.
using ClipboardOpener = std::function<torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string>()>;

// The thread body. Returns on Shutdown, a closed command channel, or (when
// serving) a closed event channel.
// Its channel ends go with it: later sends to it fail at once, and commands
// still queued go with their reply slots.
void run_clipboard_thread(ClipboardIoCommands::Receiver commands, ClipboardIoEvents::Sender events,
                          ClipboardOpener open = open_desktop_clipboard);

}  // namespace torvex_server::clipboard_capture
