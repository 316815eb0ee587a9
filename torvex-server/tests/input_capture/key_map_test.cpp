// The browser key map and the InputEvent wire form.

#include <gtest/gtest.h>

#include "torvex_proto/host_input.hpp"
#include "torvex_server/input_capture/key_map.hpp"

namespace {

using namespace torvex_server::input_capture;

// Wrapping the wanted key in an optional gives it the same type as the result of dom_code_to_key
// and modifier_for_code, so a key and std::nullopt can stand in the same column and a mismatch is
// an ordinary failed comparison.
std::optional<InjectKey> U(char32_t c) { return InjectKey::unicode(c); }
std::optional<InjectKey> N(NamedKey k) { return InjectKey::named(k); }

TEST(KeyMap, DomCodeToKey) {
    struct Case {
        const char* code;
        const char* key;
        bool alt_only;
        std::optional<InjectKey> want;
    };
    // Rows in pairs show which argument decides. Numpad5 gives a character when the key text is
    // the single character 5 but nothing for Clear, whereas Digit1 and Minus go by the code and
    // ignore the shifted text, so Digit1 with an exclamation mark is still 1. KeyQ with Dead falls
    // back to the letter in the code, while a bare Key has no letter to fall back to and needs a
    // one-character text.
    const Case cases[] = {
        {"KeyA", "A", false, U('a')},
        {"KeyA", "a", false, U('a')},
        {"KeyA", "\u00e5", true, U('a')},          // Option+A on a Mac layout
        {"KeyA", "\u00e5", false, U(U'\u00e5')},
        {"KeyE", "\u00c9", false, U(U'\u00e9')},   // lower-cased from 192 up
        {"KeyQ", "\u00b5", false, U(U'\u00b5')},   // 128..191 stay as they are
        {"KeyQ", "Dead", false, U('q')},
        {"Key\u00e9", "", false, U(U'\u00e9')},    // the fourth character, unchanged
        {"Key", "ab", false, std::nullopt},
        {"Key", "x", false, U('x')},
        {"NumpadEnter", "Enter", false, N(NamedKey::Return)},
        {"Numpad5", "5", false, U('5')},
        {"Numpad5", "Clear", false, std::nullopt},
        {"NumpadAdd", "+", false, U('+')},
        {"Numpad7", "Home", false, std::nullopt},
        {"Digit1", "!", false, U('1')},
        {"Minus", "_", false, U('-')},
        {"Backquote", "~", false, U('`')},
        {"Quote", "\"", false, U('\'')},
        {"Enter", "Enter", false, N(NamedKey::Return)},
        {"ArrowLeft", "ArrowLeft", false, N(NamedKey::LeftArrow)},
        {"PageDown", "PageDown", false, N(NamedKey::PageDown)},
        {"F1", "F1", false, N(NamedKey::F1)},
        {"F9", "F9", false, N(NamedKey::F9)},
        {"F10", "F10", false, N(NamedKey::F10)},
        {"F12", "F12", false, N(NamedKey::F12)},
        {"F13", "F13", false, std::nullopt},
        {"f1", "f1", false, std::nullopt},
        {"F0", "", false, std::nullopt},
        {"ShiftLeft", "Shift", false, std::nullopt},
        {"CapsLock", "CapsLock", false, std::nullopt},
        {"enter", "Enter", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cases share this one expectation, so the message has to name the row that failed.
        EXPECT_EQ(dom_code_to_key(c.code, c.key, c.alt_only), c.want) << c.code << " / " << c.key;
    }
}

TEST(KeyMap, ModifierForCode) {
    EXPECT_EQ(modifier_for_code("ShiftLeft"), N(NamedKey::LShift));
    EXPECT_EQ(modifier_for_code("ShiftRight"), N(NamedKey::RShift));
    EXPECT_EQ(modifier_for_code("ControlLeft"), N(NamedKey::LControl));
    EXPECT_EQ(modifier_for_code("ControlRight"), N(NamedKey::RControl));
    // Shift and Control keep their side, but both Alt codes give the same key.
    EXPECT_EQ(modifier_for_code("AltLeft"), N(NamedKey::Alt));
    EXPECT_EQ(modifier_for_code("AltRight"), N(NamedKey::Alt));
    EXPECT_EQ(modifier_for_code("MetaRight"), N(NamedKey::Meta));
    EXPECT_EQ(modifier_for_code("KeyA"), std::nullopt);
    EXPECT_EQ(modifier_for_code("shiftleft"), std::nullopt);
}

TEST(KeyMap, KeysymsOfKeys) {
    EXPECT_EQ(keysym_for(InjectKey::named(NamedKey::Meta)), 0xffebUL);      // Super_L
    EXPECT_EQ(keysym_for(InjectKey::named(NamedKey::PageUp)), 0xff55UL);    // Page_Up
    EXPECT_EQ(keysym_for(InjectKey::unicode('a')), 0x61UL);
    EXPECT_EQ(keysym_for(InjectKey::unicode(U'\u00e9')), 0xe9UL);           // Latin-1 as itself
    // Beyond Latin-1 the keysym is the code point plus 0x01000000, so U+20AC becomes 0x010020ac.
    EXPECT_EQ(keysym_for(InjectKey::unicode(U'\u20ac')), 0x010020acUL);     // the Unicode range
}

TEST(InputEventWire, DecodesAsTheWireRulesSay) {
    using torvex_proto::InputEvent;
    // Only tag 5 (unused): an event without input.
    const std::uint8_t tag5[] = {0x28, 0x01};
    // 0x28 is field number 5 shifted left by three bits with wire type 0, a varint, and 0x01 is
    // its value. Decoding succeeds and leaves input at alternative 0.
    auto e = torvex_proto::decode<InputEvent>(std::span<const std::uint8_t>(tag5));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->input.index(), 0u);

    // A keyboard member followed by a mouse move: the mouse move stands.
    InputEvent k;
    torvex_proto::KeyboardEvent ke;
    ke.code = "KeyA";
    k.input = ke;
    InputEvent m;
    m.input = torvex_proto::MouseMoveEvent{3, -4};
    // Two encoded messages placed end to end form one valid message, in which a later member of
    // the same choice replaces an earlier one. The keyboard event must therefore come first for
    // this to show the replacement.
    auto bytes = torvex_proto::encode(k);
    auto more = torvex_proto::encode(m);
    bytes.insert(bytes.end(), more.begin(), more.end());
    auto both = torvex_proto::decode<InputEvent>(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(both);
    // This stops the test on a wrong alternative, because std::get on the next line would throw.
    ASSERT_EQ(both->input.index(), InputEvent::Input::MouseMove);
    EXPECT_EQ(std::get<InputEvent::Input::MouseMove>(both->input), (torvex_proto::MouseMoveEvent{3, -4}));

    // release_all at tag 6, and a truncated message fails.
    const std::uint8_t release[] = {0x30, 0x00};
    // 0x30 is field 6 with wire type 0. Its value is zero, yet ReleaseAll is selected: the
    // presence of the field counts, not what it holds.
    auto r = torvex_proto::decode<InputEvent>(std::span<const std::uint8_t>(release));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->input.index(), InputEvent::Input::ReleaseAll);
    const std::uint8_t truncated[] = {0x0a, 0x05, 0x0a};
    // 0x0a opens field 1 as a length-delimited value and 0x05 promises five bytes, but only one
    // follows.
    EXPECT_FALSE(torvex_proto::decode<InputEvent>(std::span<const std::uint8_t>(truncated)));
}

}  // namespace
