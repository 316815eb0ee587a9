#pragma once
// What the rest of the host asks of the clipboard capture task, on its one
// bounded command channel: a viewer's clipboard content, a text to put on the
// clipboard (for an act batch, from the input injection thread) and a read of
// the clipboard's text (for the request plane).

#include <cstdint>
#include <future>
#include <string>
#include <variant>

#include "torvex_base/rt.hpp"
#include "torvex_proto/host_input.hpp"

namespace torvex_server::clipboard_capture {

inline constexpr std::string_view kLogTarget = "torvex_server::clipboard_capture";

// The outcome of a staged text, one byte on the wire of the reply.
enum class StageOutcome : std::uint8_t {
    Written = 0,
    Refused = 1,
    NoClipboard = 2,
};

struct ClipboardTextAnswer {
    enum class Kind { Text, NotText, NoClipboard };
    Kind kind = Kind::Text;
    std::string text;  // with Text: the clipboard's text, empty when nothing was readable
};

struct ClipboardCommand {
    // One message a viewer sent on its "clipboard" channel. `may_paste` is
    // whether that viewer holds the input capability: a paste is typed on the
    // host and is input like any other.
    struct ClientClipboard {
        torvex_proto::ClipboardData data;
        bool may_paste = false;
    };
    // The sender waits, blocking on its own thread, on the future of `reply`.
    struct StageClipboardText {
        std::string text;
        std::promise<StageOutcome> reply;
    };
    struct ReadClipboardText {
        torvex_base::rt::OneshotSender<ClipboardTextAnswer> reply;
    };

    std::variant<ClientClipboard, StageClipboardText, ReadClipboardText> value;
};

// The command channel: bounded, 8 commands.
using ClipboardCommandChannel = torvex_base::rt::Channel<ClipboardCommand>;
inline constexpr std::size_t kClipboardCommandCapacity = 8;

// The broadcast of published host content: 4 kept.
inline constexpr std::size_t kClipboardBroadcastCapacity = 4;

}  // namespace torvex_server::clipboard_capture
