#include "torvex_server/input_capture/key_map.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <utility>

#include <X11/keysym.h>

namespace torvex_server::input_capture {

namespace {

constexpr std::array<std::pair<NamedKey, const char*>, 32> kNames = {{
    {NamedKey::Alt, "Alt"}, {NamedKey::Meta, "Meta"}, {NamedKey::LShift, "LShift"}, {NamedKey::RShift, "RShift"},
    {NamedKey::LControl, "LControl"}, {NamedKey::RControl, "RControl"}, {NamedKey::Return, "Return"},
    {NamedKey::Tab, "Tab"}, {NamedKey::Space, "Space"}, {NamedKey::Backspace, "Backspace"},
    {NamedKey::Escape, "Escape"}, {NamedKey::Delete, "Delete"}, {NamedKey::Home, "Home"}, {NamedKey::End, "End"},
    {NamedKey::PageUp, "PageUp"}, {NamedKey::PageDown, "PageDown"}, {NamedKey::UpArrow, "UpArrow"},
    {NamedKey::DownArrow, "DownArrow"}, {NamedKey::LeftArrow, "LeftArrow"}, {NamedKey::RightArrow, "RightArrow"},
    {NamedKey::F1, "F1"}, {NamedKey::F2, "F2"}, {NamedKey::F3, "F3"}, {NamedKey::F4, "F4"}, {NamedKey::F5, "F5"},
    {NamedKey::F6, "F6"}, {NamedKey::F7, "F7"}, {NamedKey::F8, "F8"}, {NamedKey::F9, "F9"}, {NamedKey::F10, "F10"},
    {NamedKey::F11, "F11"}, {NamedKey::F12, "F12"},
}};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The first character of the Unicode lower-case mapping, from the C.UTF-8
// locale's case tables (the process locale may be plain C).
char32_t unicode_lower(char32_t c) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!utf8) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace

std::u32string utf8_code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += c;
        i += len;
    }
    return out;
}

std::string key_name(const InjectKey& key) {
    if (auto* c = std::get_if<char32_t>(&key.value)) {
        std::string s;
        append_utf8(s, *c);
        return s;
    }
    auto named = std::get<NamedKey>(key.value);
    for (const auto& [k, name] : kNames)
        if (k == named) return name;
    return "?";
}

unsigned long keysym_for(const InjectKey& key) {
    if (auto* c = std::get_if<char32_t>(&key.value)) {
        // Latin-1 characters are their own keysyms; the rest use the Unicode range.
        if ((*c >= 0x20 && *c <= 0x7E) || (*c >= 0xA0 && *c <= 0xFF)) return *c;
        return 0x01000000UL | *c;
    }
    switch (std::get<NamedKey>(key.value)) {
        case NamedKey::Alt: return XK_Alt_L;
        case NamedKey::Meta: return XK_Super_L;
        case NamedKey::LShift: return XK_Shift_L;
        case NamedKey::RShift: return XK_Shift_R;
        case NamedKey::LControl: return XK_Control_L;
        case NamedKey::RControl: return XK_Control_R;
        case NamedKey::Return: return XK_Return;
        case NamedKey::Tab: return XK_Tab;
        case NamedKey::Space: return XK_space;
        case NamedKey::Backspace: return XK_BackSpace;
        case NamedKey::Escape: return XK_Escape;
        case NamedKey::Delete: return XK_Delete;
        case NamedKey::Home: return XK_Home;
        case NamedKey::End: return XK_End;
        case NamedKey::PageUp: return XK_Page_Up;
        case NamedKey::PageDown: return XK_Page_Down;
        case NamedKey::UpArrow: return XK_Up;
        case NamedKey::DownArrow: return XK_Down;
        case NamedKey::LeftArrow: return XK_Left;
        case NamedKey::RightArrow: return XK_Right;
        case NamedKey::F1: return XK_F1;
        case NamedKey::F2: return XK_F2;
        case NamedKey::F3: return XK_F3;
        case NamedKey::F4: return XK_F4;
        case NamedKey::F5: return XK_F5;
        case NamedKey::F6: return XK_F6;
        case NamedKey::F7: return XK_F7;
        case NamedKey::F8: return XK_F8;
        case NamedKey::F9: return XK_F9;
        case NamedKey::F10: return XK_F10;
        case NamedKey::F11: return XK_F11;
        case NamedKey::F12: return XK_F12;
    }
    return 0;
}

std::optional<InjectKey> dom_code_to_key(std::string_view code, std::string_view key, bool alt_only) {
    if (code.size() < 3) {
        if (code.size() == 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9')
            return InjectKey::named(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (code[1] - '1')));
        return std::nullopt;
    }
    if (code.starts_with("Key")) {
        auto chars = utf8_code_points(key);
        if (chars.size() == 1 && (!alt_only || chars[0] <= 127)) {
            char32_t c = chars[0];
            if (c < 128) return InjectKey::unicode(ascii_lower(c));
            if (c < 192) return InjectKey::unicode(c);
            return InjectKey::unicode(unicode_lower(c));
        }
        if (code.size() == 3) return std::nullopt;
        auto rest = utf8_code_points(code.substr(3));
        return InjectKey::unicode(ascii_lower(rest[0]));
    }
    if (code == "NumpadEnter") return InjectKey::named(NamedKey::Return);
    if (code.starts_with("Numpad")) {
        auto chars = utf8_code_points(key);
        if (chars.size() == 1) return InjectKey::unicode(chars[0]);
        return std::nullopt;
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return InjectKey::unicode(static_cast<char32_t>(code[5]));

    static constexpr std::pair<std::string_view, char32_t> kPunctuation[] = {
        {"Minus", U'-'}, {"Equal", U'='}, {"BracketLeft", U'['}, {"BracketRight", U']'}, {"Backslash", U'\\'},
        {"Semicolon", U';'}, {"Quote", U'\''}, {"Backquote", U'`'}, {"Comma", U','}, {"Period", U'.'},
        {"Slash", U'/'},
    };
    for (const auto& [name, c] : kPunctuation)
        if (code == name) return InjectKey::unicode(c);

    static constexpr std::pair<std::string_view, NamedKey> kNamed[] = {
        {"Enter", NamedKey::Return}, {"Space", NamedKey::Space}, {"Backspace", NamedKey::Backspace},
        {"Tab", NamedKey::Tab}, {"Escape", NamedKey::Escape}, {"Delete", NamedKey::Delete},
        {"ArrowUp", NamedKey::UpArrow}, {"ArrowDown", NamedKey::DownArrow}, {"ArrowLeft", NamedKey::LeftArrow},
        {"ArrowRight", NamedKey::RightArrow}, {"Home", NamedKey::Home}, {"End", NamedKey::End},
        {"PageUp", NamedKey::PageUp}, {"PageDown", NamedKey::PageDown}, {"F10", NamedKey::F10},
        {"F11", NamedKey::F11}, {"F12", NamedKey::F12},
    };
    for (const auto& [name, k] : kNamed)
        if (code == name) return InjectKey::named(k);
    return std::nullopt;
}

std::optional<InjectKey> modifier_for_code(std::string_view code) {
    if (code == "ShiftLeft") return InjectKey::named(NamedKey::LShift);
    if (code == "ShiftRight") return InjectKey::named(NamedKey::RShift);
    if (code == "ControlLeft") return InjectKey::named(NamedKey::LControl);
    if (code == "ControlRight") return InjectKey::named(NamedKey::RControl);
    if (code == "AltLeft" || code == "AltRight") return InjectKey::named(NamedKey::Alt);
    if (code == "MetaLeft" || code == "MetaRight") return InjectKey::named(NamedKey::Meta);
    return std::nullopt;
}

}  // namespace torvex_server::input_capture
