#pragma once
// The message of the input command channel, read by the input injection
// thread: a viewer's input event, a batch of desktop actions, or a query of
// the pointer position.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_proto/host_input.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/input_capture/key_map.hpp"

namespace torvex_server::input_capture {

inline constexpr std::string_view kLogTarget = "torvex_server::input_capture";

// Wheel clicks of one scroll, whoever asks: one viewer event or one act step
// must not hold the single input thread for hours.
inline constexpr std::int64_t kMaxScrollClicks = 1000;
// The failure of a step cut short because the thread is stopping.
inline constexpr const char* kInjectionStopping = "input injection is stopping";

enum class MouseButton : std::uint8_t { Left, Middle, Right };
enum class ScrollAxis : std::uint8_t { Horizontal, Vertical };

// "left", "middle", "right".
std::string_view button_name(MouseButton b);

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// One desktop action, in screen pixels and injectable keys.
struct TypeText {
    std::string text;
};
struct KeyChord {
    InjectKey key;
    std::vector<InjectKey> modifiers;
    std::uint32_t repeat = 1;
};
struct Click {
    MouseButton button = MouseButton::Left;
    std::uint32_t count = 1;
    std::optional<ScreenPoint> at;
    std::vector<InjectKey> modifiers;
};
struct MouseMove {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct Scroll {
    ScrollAxis axis = ScrollAxis::Vertical;
    std::int32_t amount = 0;
    std::optional<ScreenPoint> at;
};
struct Drag {
    std::vector<ScreenPoint> path;
    std::vector<InjectKey> modifiers;
};
struct SetClipboard {
    std::string text;
};
using DesktopAction = std::variant<TypeText, KeyChord, Click, MouseMove, Scroll, Drag, SetClipboard>;

struct ActionOutcome {
    enum class Kind { Done, Failed, NotRun };
    Kind kind = Kind::Done;
    std::string error;  // with Failed

    static ActionOutcome done() { return {Kind::Done, {}}; }
    static ActionOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
    static ActionOutcome not_run() { return {Kind::NotRun, {}}; }
    bool operator==(const ActionOutcome&) const = default;
};

using PointerPosition = torvex_base::Result<std::pair<std::int32_t, std::int32_t>, std::string>;

struct InputCommand {
    struct Act {
        std::vector<DesktopAction> actions;
        clipboard_capture::ClipboardCommandChannel clipboard;
        torvex_base::rt::OneshotSender<std::vector<ActionOutcome>> reply;
    };
    struct CursorPosition {
        torvex_base::rt::OneshotSender<PointerPosition> reply;
    };

    std::variant<torvex_proto::InputEvent, Act, CursorPosition> value;

    static InputCommand event(torvex_proto::InputEvent e) { return InputCommand{std::move(e)}; }
    static InputCommand release_all() {
        torvex_proto::InputEvent e;
        e.input.emplace<torvex_proto::InputEvent::Input::ReleaseAll>(true);
        return event(std::move(e));
    }
};

// The channel: bounded, 64 commands; senders wait for room.
using InputCommandChannel = torvex_base::rt::Channel<InputCommand>;
inline constexpr std::size_t kInputCommandCapacity = 64;

}  // namespace torvex_server::input_capture
