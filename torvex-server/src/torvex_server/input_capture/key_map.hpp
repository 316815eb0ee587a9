#pragma once
// Keys as the host injects them, and the browser key map: how a viewer's
// keyboard event (its physical `code` and the `key` text it produced) becomes
// a key to press on the desktop.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace torvex_server::input_capture {

enum class NamedKey : std::uint8_t {
    Alt, Meta, LShift, RShift, LControl, RControl,
    Return, Tab, Space, Backspace, Escape, Delete,
    Home, End, PageUp, PageDown,
    UpArrow, DownArrow, LeftArrow, RightArrow,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// A named key or one Unicode character.
struct InjectKey {
    std::variant<NamedKey, char32_t> value;

    static InjectKey named(NamedKey k) { return InjectKey{k}; }
    static InjectKey unicode(char32_t c) { return InjectKey{c}; }
    bool is_unicode() const { return value.index() == 1; }

    bool operator==(const InjectKey&) const = default;
    auto operator<=>(const InjectKey&) const = default;
};

// "LShift", "F4", or the character itself ('a').
std::string key_name(const InjectKey& key);

// The X keysym the key is injected as.
unsigned long keysym_for(const InjectKey& key);

// The key a browser keyboard event stands for, or nothing. `alt_only`: the
// event had Alt held without Control, so a non-ASCII `key` text (an Option
// layer character) gives way to the physical key.
std::optional<InjectKey> dom_code_to_key(std::string_view code, std::string_view key, bool alt_only);

// The modifier of a modifier key's code ("ShiftLeft" -> LShift), or nothing.
std::optional<InjectKey> modifier_for_code(std::string_view code);

// The code points of a UTF-8 text already checked as valid.
std::u32string utf8_code_points(std::string_view text);

}  // namespace torvex_server::input_capture
