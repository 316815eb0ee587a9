// The act verb's checking stage: chords, modifier lists, the pinned-size and
// viewport checks, coordinate mapping both ways, and the per-action checks
// and bounds of a batch.

#include <gtest/gtest.h>

#include "torvex_server/request_plane/request_plane.hpp"

namespace {

using namespace torvex_server::request_plane;
namespace ic = torvex_server::input_capture;
using ic::InjectKey;
using ic::NamedKey;

InjectKey Named(NamedKey k) { return InjectKey::named(k); }
InjectKey Uni(char32_t c) { return InjectKey::unicode(c); }

// Modifiers keep the order they are written in and repeats stay, as `shift+shift+page_down` shows;
// the one other part is the key, wherever it stands. A row with `ok` set must parse to exactly
// that; otherwise parsing must fail with `error`.
TEST(ActChecks, ChordsParseToOneKeyAndOrderedModifiers) {
    struct Case {
        std::string chord;
        std::optional<ParsedChord> ok;
        std::string error;
    };
    // Spaces around a part are dropped and ASCII letters are folded, so `T` is expected as `t`
    // with Shift in the list. An error about an unknown key quotes just that part, lower-cased
    // (`pgup`), while the other errors quote the chord. Among the refused byte sequences, F4 90 80
    // 80 would be U+110000 and ED A0 80 a surrogate, U+D800.
    const Case cases[] = {
        {"Ctrl+Shift+T", ParsedChord{Uni('t'), {Named(NamedKey::LControl), Named(NamedKey::LShift)}}, ""},
        {"a+ctrl", ParsedChord{Uni('a'), {Named(NamedKey::LControl)}}, ""},
        {"ctrl+alt+delete", ParsedChord{Named(NamedKey::Delete), {Named(NamedKey::LControl), Named(NamedKey::Alt)}}, ""},
        {" Alt + F4 ", ParsedChord{Named(NamedKey::F4), {Named(NamedKey::Alt)}}, ""},
        {"shift+shift+page_down", ParsedChord{Named(NamedKey::PageDown), {Named(NamedKey::LShift), Named(NamedKey::LShift)}}, ""},
        {"meta+esc", ParsedChord{Named(NamedKey::Escape), {Named(NamedKey::Meta)}}, ""},
        {"RETURN", ParsedChord{Named(NamedKey::Return), {}}, ""},
        {"ctrl+\xC3\x89", ParsedChord{Uni(U'\u00C9'), {Named(NamedKey::LControl)}}, ""},  // É: not lower-cased
        {"ctrl+shift", std::nullopt, "`ctrl+shift` names no key to press"},
        {"shift", std::nullopt, "`shift` names no key to press"},
        {"ctrl+a+b", std::nullopt, "`ctrl+a+b` names more than one non-modifier key"},
        {"ctrl+plus", std::nullopt, "unknown key `plus`"},
        {"ctrl+PgUp", std::nullopt, "unknown key `pgup`"},
        {"control+a", std::nullopt, "unknown key `control`"},
        {"f13", std::nullopt, "unknown key `f13`"},
        {"ctrl+", std::nullopt, "`ctrl+` has an empty chord part"},
        {"+", std::nullopt, "`+` has an empty chord part"},
        {"", std::nullopt, "`` has an empty chord part"},
        {"ctrl+ +a", std::nullopt, "`ctrl+ +a` has an empty chord part"},
        // One character, but not one a key stands for: a cut-off sequence once
        // read as U+0003, bytes past U+10FFFF, C0 and C1 controls, DEL.
        {"euro+\xE2\x82\xAC", std::nullopt, "unknown key `euro`"},
        {"\xE2\x82\xAC", ParsedChord{Uni(U'\u20AC'), {}}, ""},
        {"ctrl+\xC3", std::nullopt, "unknown key `\xC3`"},
        {"ctrl+\xF4\x90\x80\x80", std::nullopt, "unknown key `\xF4\x90\x80\x80`"},
        {"ctrl+\xED\xA0\x80", std::nullopt, "unknown key `\xED\xA0\x80`"},
        {"ctrl+\x01", std::nullopt, "unknown key `\x01`"},
        {"\x7F", std::nullopt, "unknown key `\x7F`"},
        {"alt+\xC2\x9B", std::nullopt, "unknown key `\xC2\x9B`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chord);
        auto r = parse_chord(c.chord);
        if (c.ok) {
            // Stops here when parsing failed, since `r->key` may not be read from a result that
            // holds an error.
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->key, c.ok->key);
            EXPECT_EQ(r->modifiers, c.ok->modifiers);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ActChecks, ModifierListsAcceptOnlyTheFourNames) {
    struct Case {
        std::string text;
        std::optional<std::vector<InjectKey>> ok;
        std::string error;
    };
    // Blank text is a valid empty list here, unlike in a chord, where it is an empty part. Once
    // there is a plus, each side must name a modifier: `shift+` splits into `shift` and an empty
    // part, and the empty part is what the error quotes.
    const Case cases[] = {
        {"", std::vector<InjectKey>{}, ""},
        {"   ", std::vector<InjectKey>{}, ""},
        {" Shift + CTRL ", std::vector<InjectKey>{Named(NamedKey::LShift), Named(NamedKey::LControl)}, ""},
        {"meta+alt+meta", std::vector<InjectKey>{Named(NamedKey::Meta), Named(NamedKey::Alt), Named(NamedKey::Meta)}, ""},
        {"shift+", std::nullopt, "`` is not a modifier; expected ctrl, shift, alt or meta"},
        {"Cmd", std::nullopt, "`cmd` is not a modifier; expected ctrl, shift, alt or meta"},
        {"ctrl+a", std::nullopt, "`a` is not a modifier; expected ctrl, shift, alt or meta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_modifiers(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.ok);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ActChecks, PinnedSizeAndViewportAreCheckedInOrder) {
    using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    // `pw` and `ph` are the pinned size, `vw` and `vh` the viewport. An empty `code` marks a row
    // that must pass.
    struct Case {
        Size display;
        std::uint32_t pw, ph, vw, vh;
        std::string code, message;
    };
    // The pinned size is compared by shape: 1920x1080 against a 1280x720 display passes since both
    // are 16:9. One column more than 1920 changes the width by about 0.05 percent and passes, two
    // change it by about 0.104 percent and are refused, so the last two rows stand on either side
    // of the thousandth.
    const Case cases[] = {
        {std::nullopt, 1920, 1080, 100, 100, "frame_unavailable", "the capture pipeline produced no frame"},
        {Size({1920, 1080}), 0, 0, 100, 100, "viewport_invalidated", "the display is 1920x1080 but this session pinned 0x0"},
        {Size({1920, 1080}), 1920, 1200, 100, 100, "viewport_invalidated",
         "the display is 1920x1080 but this session pinned 1920x1200"},
        {Size({1920, 1080}), 1920, 1080, 0, 600, "invalid_request", "the viewport is empty"},
        {Size({0, 0}), 1920, 1080, 10, 10, "viewport_invalidated", "the display is 0x0 but this session pinned 1920x1080"},
        {Size({1280, 720}), 1920, 1080, 10, 10, "", ""},  // same shape, other size
        {Size({1920, 1080}), 1280, 720, 10, 10, "", ""},
        {Size({1920, 1080}), 1921, 1080, 10, 10, "", ""},  // within a thousandth
        {Size({1920, 1080}), 1922, 1080, 10, 10, "viewport_invalidated",
         "the display is 1920x1080 but this session pinned 1922x1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pw << "x" << c.ph << " " << c.vw << "x" << c.vh);
        auto r = check_viewport(c.display, c.pw, c.ph, c.vw, c.vh);
        if (c.code.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            // What comes back is the display's own size, not the pinned one: with a 1280x720
            // display and 1920x1080 pinned, the width is 1280. `c.display` is set in every passing
            // row, so it can be dereferenced.
            EXPECT_EQ(r->width, c.display->first);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, c.code);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(ActChecks, CoordinatesMapPixelCentresBothWays) {
    // The expected points come from scaling the middle of a pixel and rounding down: column 639 of
    // 1280 on a display 1920 wide gives 639.5 * 1.5 = 959.25, so 959. Scaling the left edge would
    // give 958.
    struct Case {
        std::uint32_t x, y, vw, vh;
        DisplaySize d;
        ic::ScreenPoint expect;
    };
    // The last pixel lands on the last pixel on a smaller display too: 1919.5 * 2 / 3 = 1279.67.
    // The single pixel of a 1x1 viewport maps to 0.5 * 640 = 320, the middle of the display and
    // not its corner.
    const Case to_screen[] = {
        {0, 0, 1280, 720, {1920, 1080}, {0, 0}},
        {639, 359, 1280, 720, {1920, 1080}, {959, 539}},
        {1279, 719, 1280, 720, {1920, 1080}, {1919, 1079}},
        {1919, 1079, 1920, 1080, {1280, 720}, {1279, 719}},
        {1, 1, 1920, 1080, {1280, 720}, {1, 1}},
        {0, 0, 1, 1, {640, 480}, {320, 240}},
    };
    for (const auto& c : to_screen)
        EXPECT_EQ(map_to_screen(c.x, c.y, c.vw, c.vh, c.d), c.expect) << c.x << "," << c.y;

    struct Back {
        std::int32_t px, py;
        std::uint32_t vw, vh;
        DisplaySize d;
        std::pair<std::uint32_t, std::uint32_t> expect;
    };
    // Positions off the display are held to the nearest viewport edge: -5 becomes 0 and 5000
    // becomes 319. Inside it the same middle-of-pixel rule runs backwards, so 320 of 640 gives
    // 320.5 / 2 = 160.25, hence 160.
    const Back to_view[] = {
        {-5, -7, 320, 240, {640, 480}, {0, 0}},
        {320, 240, 320, 240, {640, 480}, {160, 120}},
        {639, 479, 320, 240, {640, 480}, {319, 239}},
        {5000, 5000, 320, 240, {640, 480}, {319, 239}},
        {1919, 1079, 1280, 720, {1920, 1080}, {1279, 719}},
    };
    for (const auto& c : to_view)
        EXPECT_EQ(map_to_viewport(c.px, c.py, c.vw, c.vh, c.d), c.expect) << c.px << "," << c.py;
}

TEST(ActChecks, SubjectTokensAndReplySubjectsCannotWidenOrSplitASubject) {
    struct Case {
        std::string text;
        bool ok;
    };
    // A token must be exactly two non-empty parts around one dot. In NATS `*` and `>` match other
    // subjects, and spaces or line ends separate the fields and commands of the text protocol, so
    // a token holding one could subscribe to more than its own subject or break the command apart.
    const Case tokens[] = {
        {"compute-1.instance-1", true}, {"c.i", true},    {"compute", false}, {"a.b.c", false}, {".i", false},
        {"c.", false},                  {"c.*", false},   {"c.>", false},     {"c.i j", false}, {"c.i\r\n", false},
        {"c.i\xC2\xA0", false},  // no-break space
        {"", false},
    };
    for (const auto& c : tokens) EXPECT_EQ(is_valid_subject_token(c.text), c.ok) << c.text;
    // The prefix counts with its dot and its case, at the very start: `request-reply` and
    // `Request-reply.a` fail. Nothing has to follow the dot, but after a first part an empty one
    // is refused, both in the middle (`a..b`) and at the end (`a.`).
    const Case replies[] = {
        {"request-reply.", true},   {"request-reply.abc", true},  {"request-reply.a.b_c-9", true},
        {"request-reply", false},   {"x.request-reply.a", false}, {"request-reply.*", false},
        {"request-reply.a.>", false}, {"request-reply.a..b", false}, {"request-reply.a b", false},
        {"request-reply.a.", false}, {"Request-reply.a", false},
    };
    for (const auto& c : replies) EXPECT_EQ(is_acceptable_reply_subject(c.text), c.ok) << c.text;
}

Action click_at(std::int32_t button, std::uint32_t count, std::optional<Coordinate> at, std::string mods = "") {
    ClickAction c;
    c.button = button;
    c.count = count;
    c.coordinate = at;
    c.modifiers = std::move(mods);
    return Action{c};
}
Action drag_of(std::size_t points) {
    DragAction d;
    // The x values repeat from 0 to 99, so even a drag over the point limit stays inside the
    // 1280x720 viewport and the number of points is what gets it refused.
    for (std::size_t i = 0; i < points; ++i) d.path.push_back(Coordinate{static_cast<std::uint32_t>(i % 100), 3});
    return Action{d};
}
Action chord(std::string text, std::uint32_t repeat = 0) { return Action{KeyChordAction{std::move(text), repeat}}; }
Action scroll(std::int32_t dir, std::uint32_t amount) {
    ScrollAction s;
    s.direction = dir;
    s.amount = amount;
    return Action{s};
}

TEST(ActChecks, TheFirstBadActionRefusesTheBatchWithItsIndexAndReason) {
    const DisplaySize display{1920, 1080};
    struct Case {
        std::vector<Action> actions;
        std::size_t index;
        std::string reason;
    };
    // A coordinate equal to the viewport's width or height is already outside, as columns run from
    // 0 to 1279. In the rows with two actions the first is valid and the index must be 1, counting
    // from 0. The first chord there is 255 spaces and one letter, 256 bytes, exactly at the limit
    // and still accepted. The limits are written out in the messages, so a changed constant needs
    // its text changed as well.
    const Case cases[] = {
        {{Action{}}, 0, "no action kind set"},
        {{click_at(0, 1, std::nullopt)}, 0, "the mouse button is unspecified"},
        {{click_at(4, 1, std::nullopt)}, 0, "the mouse button is unspecified"},
        {{click_at(1, 1, Coordinate{1280, 10})}, 0, "(1280, 10) is outside the 1280x720 viewport"},
        {{click_at(1, 1, Coordinate{5, 720})}, 0, "(5, 720) is outside the 1280x720 viewport"},
        {{click_at(1, 1, Coordinate{5, 5}, "ctrl+")}, 0, "`` is not a modifier; expected ctrl, shift, alt or meta"},
        {{Action{MouseMoveAction{}}}, 0, "a mouse move needs a coordinate"},
        {{scroll(0, 1)}, 0, "the scroll direction is unspecified"},
        {{scroll(5, 1)}, 0, "the scroll direction is unspecified"},
        {{drag_of(1)}, 0, "a drag needs at least two points"},
        {{Action{MouseMoveAction{Coordinate{1, 1}}}, chord("ctrl+a+b")}, 1, "`ctrl+a+b` names more than one non-modifier key"},
        // Bounds, refused before anything is built.
        {{Action{TypeTextAction{std::string(kMaxTypeTextBytes + 1, 'x')}}}, 0, "the text is 16385 bytes, over the 16384 byte limit"},
        {{Action{SetClipboardAction{std::string(kMaxClipboardTextBytes + 1, 'x')}}}, 0,
         "the text is 5242881 bytes, over the 5242880 byte limit"},
        {{chord(std::string(kMaxChordBytes - 1, ' ') + "a"), chord(std::string(kMaxChordBytes + 1, 'a'))}, 1,
         "the chord is 257 bytes, over the 256 byte limit"},
        {{chord("a", kMaxRepeat + 1)}, 0, "the repeat count 1001 is over the limit of 1000"},
        {{click_at(1, kMaxClickCount + 1, std::nullopt)}, 0, "the click count 1001 is over the limit of 1000"},
        {{drag_of(kMaxDragPoints + 1)}, 0, "a drag may have at most 1000 points, not 1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto r = prepare_act_batch(c.actions, 1280, 720, display);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().index, c.index);
        EXPECT_EQ(r.error().reason, c.reason);
    }
}

TEST(ActChecks, ActionsConvertWithTheirDefaultsAndCaps) {
    std::vector<Action> actions = {
        chord("a"),                                   // repeat 0: once
        click_at(2, 0, std::nullopt, "shift"),         // count 0: once, at the pointer
        click_at(3, 2, Coordinate{1279, 719}),
        scroll(3, 5000),                               // left, capped
        scroll(2, 0),                                  // down, one step
        scroll(1, 7),
        drag_of(kMaxDragPoints),
        Action{TypeTextAction{""}},
        Action{SetClipboardAction{"x"}},
    };
    auto r = prepare_act_batch(actions, 1280, 720, DisplaySize{1920, 1080});
    ASSERT_TRUE(r) << r.error().reason;
    // One prepared action for each given one, in the same order; the fixed indexes below rest on
    // it. `std::get` throws, and so fails the test, when an entry is of another kind.
    ASSERT_EQ(r->size(), actions.size());
    auto& v = *r;
    EXPECT_EQ(std::get<ic::KeyChord>(v[0]).repeat, 1u);
    const auto& c1 = std::get<ic::Click>(v[1]);
    // Button 2 of the request is the right one and 3 the middle one, the other way round from X's
    // numbering.
    EXPECT_EQ(c1.button, ic::MouseButton::Right);
    EXPECT_EQ(c1.count, 1u);
    EXPECT_FALSE(c1.at);
    EXPECT_EQ(c1.modifiers, std::vector<InjectKey>{Named(NamedKey::LShift)});
    const auto& c2 = std::get<ic::Click>(v[2]);
    EXPECT_EQ(c2.button, ic::MouseButton::Middle);
    EXPECT_EQ(c2.at, (ic::ScreenPoint{1919, 1079}));
    const auto& s3 = std::get<ic::Scroll>(v[3]);
    EXPECT_EQ(s3.axis, ic::ScrollAxis::Horizontal);
    // 5000 is capped to 1000, and the sign gives the direction: left and up are negative, down is
    // positive.
    EXPECT_EQ(s3.amount, -1000);
    const auto& s4 = std::get<ic::Scroll>(v[4]);
    EXPECT_EQ(s4.axis, ic::ScrollAxis::Vertical);
    EXPECT_EQ(s4.amount, 1);
    EXPECT_EQ(std::get<ic::Scroll>(v[5]).amount, -7);
    EXPECT_EQ(std::get<ic::Drag>(v[6]).path.size(), kMaxDragPoints);
}

}  // namespace
