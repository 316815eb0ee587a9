#pragma once
// The input-synthesis back end: one connection to the X display that fakes
// key, button and motion events through XTEST and reads the pointer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "torvex_base/result.hpp"
#include "torvex_display/linux/x_errors.hpp"
#include "torvex_server/input_capture/input_command.hpp"
#include "torvex_server/input_capture/key_map.hpp"

namespace torvex_server::input_capture {

enum class Direction { Press, Release, Click };

// Spare keycodes bound to keysyms at once: each binding rewrites the
// desktop's keymap, so their number stays small whatever a viewer types.
inline constexpr std::size_t kMaxBoundKeycodes = 64;

class InputBackend {
public:
    using Status = torvex_base::Result<void, std::string>;

    // Opens the default display (DISPLAY) and checks for XTEST.
    static torvex_base::Result<std::unique_ptr<InputBackend>, std::string> create();
    // Releases whatever this back end still holds down.
    ~InputBackend();
    InputBackend(const InputBackend&) = delete;
    InputBackend& operator=(const InputBackend&) = delete;

    Status key(const InjectKey& key, Direction d);
    Status button(MouseButton b, Direction d);
    // X wheel buttons: 4 up, 5 down, 6 left, 7 right.
    Status wheel(unsigned x_button, Direction d);
    Status move_to(std::int32_t x, std::int32_t y);
    // Clicks of a wheel button as many as |amount|, at most kMaxScrollClicks:
    // vertical positive is down, horizontal positive is right. `stop` is asked
    // before each click; a true answer ends the scroll with an error.
    Status scroll(std::int32_t amount, ScrollAxis axis, const std::function<bool()>& stop);
    // Types the text; `stop` is asked before each character, as in scroll.
    Status enter_text(std::string_view text, const std::function<bool()>& stop);
    torvex_base::Result<std::pair<std::int32_t, std::int32_t>, std::string> pointer_position();

private:
    explicit InputBackend(torvex_display::linux::XDisplay display);
    // The keycode that produces `keysym`, and whether it sits on the shifted
    // level; keysyms without a keycode are bound to a spare keycode.
    torvex_base::Result<std::pair<unsigned, bool>, std::string> keycode_for(unsigned long keysym);
    // The keycode that produces `keysym` now, without binding one (0: none).
    unsigned existing_keycode(unsigned long keysym);
    Status fake_key(unsigned keycode, bool press);
    Status finish(const char* what);

    torvex_display::linux::XDisplay display_;
    std::map<unsigned long, unsigned> bound_;  // keysym -> spare keycode bound to it
    std::set<unsigned> spare_;                 // keycodes without keysyms, free for binding
    std::map<unsigned, int> held_codes_;       // keycode -> presses not yet released
    std::set<unsigned> held_buttons_;
};

}  // namespace torvex_server::input_capture
