// The input injection thread under Xvfb: what a test X client receives.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "torvex_server/input_capture/injection_thread.hpp"
#include "torvex_server/input_capture/input_capture.hpp"
#include "torvex_server/input_capture/input_sink.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/x_server.hpp"
#include "torvex_testenv/wait.hpp"

// Last: Xlib's macros.
#include <X11/keysym.h>
#include "input_capture/x_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::input_capture;
namespace clipboard_capture = torvex_server::clipboard_capture;
namespace rt = torvex_base::rt;
using torvex_display::linux::DisplayGeometry;
using torvex_proto::InputEvent;

InputEvent key_event(const char* code, const char* key, const char* type, bool repeat = false) {
    torvex_proto::KeyboardEvent k;
    k.code = code;
    k.key = key;
    k.event_type = type;
    k.repeat = repeat;
    InputEvent e;
    e.input = k;
    return e;
}
InputEvent move_event(int x, int y) {
    InputEvent e;
    e.input = torvex_proto::MouseMoveEvent{x, y};
    return e;
}
InputEvent button_event(unsigned key, unsigned type) {
    InputEvent e;
    e.input = torvex_proto::MouseKeyEvent{key, type};
    return e;
}
InputEvent scroll_event(int x, int y) {
    InputEvent e;
    e.input = torvex_proto::MouseScrollEvent{x, y};
    return e;
}

// One injection thread on a fresh Xvfb, with a recording client focused.
class Injection : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = torvex_test::XServer::xvfb("1280x720x24");
        env_.emplace(server_->display());
        recorder_.emplace(server_->display());
        auto [tx, rx] = rt::watch(DisplayGeometry{});
        geometry_ = std::move(tx);
        thread_ = std::thread([c = commands_, g = std::move(rx), t = shutdown_] { run_input_injection_thread(c, g, t); });
    }
    void TearDown() override { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        commands_.close();
        thread_.join();
    }
    void send(InputEvent e) { ASSERT_TRUE(commands_.blocking_send(InputCommand::event(std::move(e)))); }

    std::vector<ActionOutcome> act(std::vector<DesktopAction> actions,
                                   clipboard_capture::ClipboardCommandChannel clipboard = clipboard_capture::ClipboardCommandChannel(8)) {
        auto [tx, rx] = rt::oneshot<std::vector<ActionOutcome>>();
        InputCommand::Act a{std::move(actions), std::move(clipboard), std::move(tx)};
        EXPECT_TRUE(commands_.blocking_send(InputCommand{std::move(a)}));
        auto r = rx.blocking_recv();
        return r ? *r : std::vector<ActionOutcome>{};
    }

    // The capture of a monitor at (100, 20), its video scaled by 1.5.
    void capture_monitor_at_100_20_scaled_1_5() {
        DisplayGeometry g;
        g.scale = 1.5;
        g.x = 100;
        g.y = 20;
        geometry_->send(g);
    }
    // The recording client's next event of `type` is at root position (x, y).
    void expect_next_at(int type, int x, int y) {
        auto e = recorder_->next_of({type});
        ASSERT_TRUE(e) << type;
        EXPECT_EQ(e->x, x);
        EXPECT_EQ(e->y, y);
    }
    // The thread's answer to a pointer query.
    PointerPosition pointer() {
        auto [tx, rx] = rt::oneshot<PointerPosition>();
        EXPECT_TRUE(commands_.blocking_send(InputCommand{InputCommand::CursorPosition{std::move(tx)}}));
        auto answer = rx.blocking_recv();
        if (!answer) return torvex_base::unexpected(std::string("the query was dropped"));
        return std::move(*answer);
    }

    std::unique_ptr<torvex_test::XServer> server_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    std::optional<torvex_test::XRecorder> recorder_;
    std::optional<rt::WatchSender<DisplayGeometry>> geometry_;
    InputCommandChannel commands_{kInputCommandCapacity};
    rt::CancellationToken shutdown_;
    std::thread thread_;
};

TEST_F(Injection, KeysArriveWithKeysymsAndModifiers) {
    send(key_event("ShiftLeft", "Shift", "keydown"));
    send(key_event("KeyA", "A", "keydown"));
    send(key_event("KeyA", "A", "keyup"));
    send(key_event("ShiftLeft", "Shift", "keyup"));
    send(key_event("Digit1", "1", "keydown"));
    send(key_event("Digit1", "1", "keyup"));
    send(key_event("Enter", "Enter", "keydown"));
    send(key_event("Enter", "Enter", "keyup"));

    auto shift = recorder_->next_of({KeyPress});
    ASSERT_TRUE(shift);
    EXPECT_EQ(shift->keysym, XK_Shift_L);
    auto a = recorder_->next_of({KeyPress});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->keysym, XK_A);  // the 'a' key with Shift held reads as 'A'
    EXPECT_TRUE(a->state & ShiftMask);
    auto one = recorder_->next_of({KeyPress});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->keysym, XK_1);
    EXPECT_FALSE(one->state & ShiftMask);
    auto ret = recorder_->next_of({KeyPress});
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->keysym, XK_Return);
}

TEST_F(Injection, KeyupReleasesWhatItsCodePressedAndRepeatsAreNotPressedAgain) {
    send(key_event("KeyA", "a", "keydown"));
    send(key_event("KeyA", "a", "keydown", true));  // auto-repeat: no second press
    send(key_event("KeyA", "b", "keyup"));           // releases 'a', not 'b'
    send(key_event("KeyA", "a", "keypress"));        // injects nothing
    send(key_event("KeyX", "x", "keydown"));
    send(key_event("KeyX", "x", "keyup"));

    auto e1 = recorder_->next_of({KeyPress, KeyRelease});
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->type, KeyPress);
    EXPECT_EQ(e1->keysym, XK_a);
    auto e2 = recorder_->next_of({KeyPress, KeyRelease});
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->type, KeyRelease);
    EXPECT_EQ(e2->keysym, XK_a);
    auto e3 = recorder_->next_of({KeyPress, KeyRelease});
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->keysym, XK_x);  // nothing came between
}

TEST_F(Injection, CharactersWithoutKeycodeAreTyped) {
    send(key_event("KeyE", "\u20ac", "keydown"));  // the euro sign has no key in the US map
    send(key_event("KeyE", "\u20ac", "keyup"));
    auto e = recorder_->next_of({KeyPress});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->keysym, 0x010020acUL);  // the euro sign's Unicode keysym
}

TEST_F(Injection, PointerMovesFollowTheGeometry) {
    capture_monitor_at_100_20_scaled_1_5();
    send(move_event(100, 50));
    auto m = recorder_->next_of({MotionNotify});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 250);
    EXPECT_EQ(m->y, 95);

    EXPECT_EQ(map_video_to_screen(1920, 100, 1.5), 2070);
    EXPECT_EQ(map_video_to_screen(0, 75, 1.5), 112);  // truncated
    EXPECT_EQ(map_video_to_screen(0, -3, 1.5), -4);   // toward zero
    EXPECT_EQ(map_video_to_screen(5, 1, std::nan("")), 5);
    EXPECT_EQ(map_video_to_screen(0, 2'000'000'000, 4.0), std::numeric_limits<std::int32_t>::max());
}

TEST_F(Injection, ButtonsAndScrollSteps) {
    send(move_event(40, 30));
    send(button_event(2, 1));  // right press
    send(button_event(2, 2));
    send(button_event(3, 1));  // unknown: left
    send(button_event(3, 2));
    send(button_event(1, 0));  // no direction: dropped
    send(scroll_event(2, -1)); // one wheel-up, then two wheel-right
    std::vector<unsigned> presses;
    for (int i = 0; i < 5; ++i) {
        auto e = recorder_->next_of({ButtonPress});
        ASSERT_TRUE(e) << i;
        presses.push_back(e->button);
        EXPECT_EQ(e->x, 40);
        EXPECT_EQ(e->y, 30);
    }
    EXPECT_EQ(presses, (std::vector<unsigned>{3, 1, 4, 7, 7}));
    EXPECT_FALSE(recorder_->next_of({ButtonPress}, 300ms));
}

TEST_F(Injection, HeldInputIsReleasedOnReleaseAllAndAtStop) {
    send(key_event("ShiftLeft", "Shift", "keydown"));
    send(key_event("KeyQ", "q", "keydown"));
    send(button_event(0, 1));
    ASSERT_TRUE(recorder_->next_of({ButtonPress}));
    EXPECT_TRUE(recorder_->any_key_down());
    EXPECT_TRUE(recorder_->pointer_buttons() & Button1Mask);

    // A release with the value false releases all the same.
    InputEvent release;
    release.input.emplace<InputEvent::Input::ReleaseAll>(false);
    send(release);
    ASSERT_TRUE(recorder_->next_of({ButtonRelease}));
    torvex_testenv::wait_until([&] { return !recorder_->any_key_down(); }, 3s);
    EXPECT_FALSE(recorder_->any_key_down());
    EXPECT_EQ(recorder_->pointer_buttons(), 0u);

    // Held again, then the thread stops: nothing stays down.
    send(key_event("ControlLeft", "Control", "keydown"));
    send(button_event(1, 1));
    ASSERT_TRUE(recorder_->next_of({ButtonPress}));
    stop();
    torvex_testenv::wait_until([&] { return !recorder_->any_key_down() && recorder_->pointer_buttons() == 0; }, 3s);
    EXPECT_FALSE(recorder_->any_key_down());
    EXPECT_EQ(recorder_->pointer_buttons(), 0u);
}

TEST_F(Injection, ActBatchTypesClicksAndStopsAtTheFirstFailure) {
    auto out = act({TypeText{"Hi!"}, KeyChord{InjectKey::unicode('c'), {InjectKey::named(NamedKey::LControl)}, 1},
                    Click{MouseButton::Left, 2, ScreenPoint{300, 200}, {}}, KeyChord{InjectKey::named(NamedKey::Tab), {}, 0},
                    Drag{{}, {InjectKey::named(NamedKey::LShift)}}, MouseMove{1, 1}});
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], ActionOutcome::done());
    EXPECT_EQ(out[1], ActionOutcome::done());
    EXPECT_EQ(out[2], ActionOutcome::done());
    EXPECT_EQ(out[3], ActionOutcome::done());  // repeat 0 clicks nothing
    EXPECT_EQ(out[4], ActionOutcome::failed("a drag needs at least two points"));
    EXPECT_EQ(out[5], ActionOutcome::not_run());

    // Key presses other than the Shift that typing upper-case characters takes.
    std::vector<std::pair<unsigned long, bool>> typed;  // keysym, Control held
    while (typed.size() < 5) {
        auto e = recorder_->next_of({KeyPress});
        ASSERT_TRUE(e);
        if (e->keysym == XK_Shift_L) continue;
        typed.emplace_back(e->keysym, (e->state & ControlMask) != 0);
    }
    EXPECT_EQ(typed, (std::vector<std::pair<unsigned long, bool>>{
                         {XK_H, false}, {XK_i, false}, {XK_exclam, false}, {XK_Control_L, false}, {XK_c, true}}));
    auto click = recorder_->next_of({ButtonPress});
    ASSERT_TRUE(click);
    EXPECT_EQ(click->x, 300);
    EXPECT_EQ(click->y, 200);
    // The drag's Shift was pressed and released again.
    torvex_testenv::wait_until([&] { return !recorder_->any_key_down(); }, 3s);
    EXPECT_FALSE(recorder_->any_key_down());
}

TEST_F(Injection, CursorPositionAndDrag) {
    auto out = act({Drag{{{10, 10}, {50, 60}, {70, 80}}, {}}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], ActionOutcome::done());
    expect_next_at(ButtonPress, 10, 10);
    expect_next_at(ButtonRelease, 70, 80);

    auto pos = pointer();
    ASSERT_TRUE(pos) << pos.error();
    EXPECT_EQ(*pos, (std::pair<std::int32_t, std::int32_t>{70, 80}));
}

TEST_F(Injection, SetClipboardOutcomes) {
    using clipboard_capture::ClipboardCommand;
    using clipboard_capture::StageOutcome;
    // A clipboard service that answers each stage request with a given outcome.
    auto serve = [](clipboard_capture::ClipboardCommandChannel ch, std::optional<StageOutcome> answer) {
        return std::thread([ch, answer] {
            auto c = ch.blocking_recv();
            if (!c) return;
            auto& stage = std::get<ClipboardCommand::StageClipboardText>(c->value);
            if (answer) stage.reply.set_value(*answer);
            else std::this_thread::sleep_for(400ms);
        });
    };
    struct Case {
        std::optional<StageOutcome> answer;
        ActionOutcome want;
    };
    const Case cases[] = {
        {StageOutcome::Written, ActionOutcome::done()},
        {StageOutcome::Refused, ActionOutcome::failed("the desktop refused the clipboard write")},
        {StageOutcome::NoClipboard, ActionOutcome::failed("this desktop has no usable clipboard")},
        {std::nullopt, ActionOutcome::failed("the clipboard did not acknowledge the write")},
    };
    for (const auto& c : cases) {
        clipboard_capture::ClipboardCommandChannel ch(8);
        auto t = serve(ch, c.answer);
        auto started = std::chrono::steady_clock::now();
        auto out = act({SetClipboard{"x"}}, ch);
        auto took = std::chrono::steady_clock::now() - started;
        t.join();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.want);
        EXPECT_LT(took, 1s);
    }
    clipboard_capture::ClipboardCommandChannel closed(8);
    closed.close();
    EXPECT_EQ(act({SetClipboard{"x"}}, closed)[0], ActionOutcome::failed("the clipboard service is not running"));

    // A full clipboard channel that nobody reads (its task busy handing a paste
    // chord to this thread) must not hold the thread: it fails in time and the
    // thread goes on taking input.
    clipboard_capture::ClipboardCommandChannel full(1);
    std::promise<StageOutcome> p;
    ASSERT_TRUE(full.try_send(ClipboardCommand{ClipboardCommand::StageClipboardText{"y", std::move(p)}}));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(act({SetClipboard{"x"}}, full)[0], ActionOutcome::failed("the clipboard did not acknowledge the write"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// One scroll event is bounded: a viewer's y of 2^31 - 1 clicks the wheel at
// most 1000 times, and the thread answers the next command soon after.
TEST_F(Injection, AHugeScrollIsBoundedAndTheThreadStaysResponsive) {
    send(move_event(40, 30));
    send(scroll_event(0, std::numeric_limits<std::int32_t>::max()));
    auto [tx, rx] = rt::oneshot<PointerPosition>();
    ASSERT_TRUE(commands_.blocking_send(InputCommand{InputCommand::CursorPosition{std::move(tx)}}));
    std::size_t clicks = 0;
    while (clicks <= static_cast<std::size_t>(kMaxScrollClicks)) {
        auto e = recorder_->next_of({ButtonPress}, 2s);
        if (!e) break;
        EXPECT_EQ(e->button, 5u);
        ++clicks;
    }
    EXPECT_EQ(clicks, static_cast<std::size_t>(kMaxScrollClicks));
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return rx.try_recv().has_value(); }, 5s));
}

// Act-batch points and the pointer answer are in the captured display's
// pixels: the capture's origin and scale map them, as for viewer moves.
TEST_F(Injection, ActPointsAndThePointerAnswerFollowTheGeometry) {
    capture_monitor_at_100_20_scaled_1_5();
    auto out = act({MouseMove{10, 10}});
    ASSERT_EQ(out, std::vector<ActionOutcome>{ActionOutcome::done()});
    expect_next_at(MotionNotify, 115, 35);
    EXPECT_EQ(act({Click{MouseButton::Left, 1, ScreenPoint{20, 40}, {}}}), std::vector<ActionOutcome>{ActionOutcome::done()});
    expect_next_at(ButtonPress, 130, 80);

    auto pos = pointer();
    ASSERT_TRUE(pos) << pos.error();
    EXPECT_EQ(*pos, (std::pair<std::int32_t, std::int32_t>{20, 40}));

    EXPECT_EQ(map_screen_to_video(100, 115, 1.5), 10);
    EXPECT_EQ(map_screen_to_video(100, 99, 1.5), -1);  // left of the capture: rounded down
    EXPECT_EQ(map_screen_to_video(0, 7, 0.0), 7);      // no usable scale: as 1
}

// Keydowns of one code with ever-new key texts hold one key, not one per
// text, and bind few spare keycodes; the release of all input rewrites no
// keycode.
TEST_F(Injection, OneCodeWithNewTextsHoldsOneKeyAndBindsFewKeycodes) {
    auto keymap = [&] {
        Display* dpy = recorder_->display();
        int lo = 0, hi = 0, per = 0;
        XDisplayKeycodes(dpy, &lo, &hi);
        KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(lo), hi - lo + 1, &per);
        std::vector<std::vector<KeySym>> out;
        for (int c = 0; c <= hi - lo; ++c) out.emplace_back(syms + c * per, syms + c * per + std::min(per, 2));
        XFree(syms);
        return out;
    };
    auto down_keys = [&] {
        char keys[32];
        XQueryKeymap(recorder_->display(), keys);
        int n = 0;
        for (char k : keys) n += __builtin_popcount(static_cast<unsigned char>(k));
        return n;
    };
    const auto before = keymap();
    constexpr int kTexts = 600;
    for (int i = 0; i < kTexts; ++i)
        send(key_event("KeyA", key_name(InjectKey::unicode(static_cast<char32_t>(0x4E00 + i))).c_str(), "keydown"));
    // A command behind the keydowns: once it is answered they all ran.
    ASSERT_EQ(act({}), std::vector<ActionOutcome>{});
    EXPECT_LE(down_keys(), 1);
    const auto held = keymap();
    std::size_t rebound = 0;
    for (std::size_t c = 0; c < before.size(); ++c) rebound += before[c] != held[c] ? 1 : 0;
    EXPECT_LE(rebound, kMaxBoundKeycodes);

    ASSERT_TRUE(commands_.blocking_send(InputCommand::release_all()));
    ASSERT_EQ(act({}), std::vector<ActionOutcome>{});
    // The thread has sent the release, but on its own connection: the server
    // may run this client's query first.
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return down_keys() == 0; }, 2s)) << down_keys() << " keys down";
    EXPECT_EQ(keymap(), held);
}

// The input capture task on a fresh Xvfb: its command sender and token.
class InputCaptureTask : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_.start();
        auto [gtx, grx] = rt::watch(DisplayGeometry{});
        geometry_.emplace(std::move(gtx));
        InputChannels channels{std::move(initial_), std::move(grx)};
        task_.emplace(rt::spawn(runtime_.executor(), run_input_capture(std::move(channels), token_.child())));
    }
    void TearDown() override {
        token_.cancel();
        if (task_) (void)task_->blocking_join();
    }

    std::unique_ptr<torvex_test::XServer> server_ = torvex_test::XServer::xvfb("800x600x24");
    torvex_test::ScopedDisplayEnv env_{server_->display()};
    rt::Runtime runtime_;
    std::optional<rt::WatchSender<DisplayGeometry>> geometry_;
    InputCommandChannel initial_{kInputCommandCapacity};  // handed whole to the task
    InputCommandChannel::Sender commands_ = initial_.sender();
    rt::CancellationToken token_;
    std::optional<rt::JoinHandle<void>> task_;
};

// Long steps notice the thread's cancellation: a drag of 1000 points (3 s
// of pointer moves) ends at once, and the capture task's thread then stops.
TEST_F(InputCaptureTask, CancelCutsALongStepShort) {
    Drag drag;
    for (int i = 0; i < 1000; ++i) drag.path.push_back(ScreenPoint{i % 800, i % 600});
    auto [tx, rx] = rt::oneshot<std::vector<ActionOutcome>>();
    ASSERT_TRUE(commands_.blocking_send(
        InputCommand{InputCommand::Act{{drag}, clipboard_capture::ClipboardCommandChannel(8), std::move(tx)}}));
    std::this_thread::sleep_for(300ms);
    const auto cancelled = std::chrono::steady_clock::now();
    token_.cancel();
    auto out = rx.blocking_recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::vector<ActionOutcome>{ActionOutcome::failed(kInjectionStopping)});
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return commands_.is_closed(); }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
}

TEST(InjectionWithoutDisplay, ActionsFailWhileTheBackEndIsUnavailable) {
    torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"DISPLAY", ":65000"}});
    auto [gtx, grx] = rt::watch(DisplayGeometry{});
    InputCommandChannel commands(kInputCommandCapacity);
    rt::CancellationToken shutdown;
    torvex_test::JoinedThread t([c = commands, g = std::move(grx), s = shutdown] { run_input_injection_thread(c, g, s); },
                                [&] { commands.close(); });
    auto [tx, rx] = rt::oneshot<std::vector<ActionOutcome>>();
    std::vector<DesktopAction> actions{MouseMove{1, 1}, TypeText{"a"}, SetClipboard{"b"}};
    ASSERT_TRUE(commands.blocking_send(InputCommand{InputCommand::Act{actions, clipboard_capture::ClipboardCommandChannel(8), std::move(tx)}}));
    auto out = rx.blocking_recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<ActionOutcome>{ActionOutcome::failed(kBackendUnavailable), ActionOutcome::not_run(),
                                                ActionOutcome::not_run()}));
    auto [ptx, prx] = rt::oneshot<PointerPosition>();
    ASSERT_TRUE(commands.blocking_send(InputCommand{InputCommand::CursorPosition{std::move(ptx)}}));
    auto pos = prx.blocking_recv();
    ASSERT_TRUE(pos);
    ASSERT_FALSE(*pos);
    EXPECT_EQ(pos->error(), kBackendUnavailable);
    commands.close();
    t.join();
}

// Keydowns are remembered by their code; a viewer cannot grow that table
// without end (the back end is unavailable here: the bookkeeping still runs).
TEST(InjectionBookkeeping, KeysHeldAtOnceAreBounded) {
    torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"DISPLAY", ":65003"}});
    auto [gtx, grx] = rt::watch(DisplayGeometry{});
    InputInjector injector(std::move(grx));
    for (int i = 0; i < 300; ++i) {
        std::string code = "Key" + std::to_string(i);
        std::string key = key_name(InjectKey::unicode(static_cast<char32_t>(0x4E00 + i)));
        injector.execute(InputCommand::event(key_event(code.c_str(), key.c_str(), "keydown")));
    }
    EXPECT_EQ(injector.held_key_count(), kMaxPressedCodes);
    injector.execute(InputCommand::release_all());
    EXPECT_EQ(injector.held_key_count(), 0u);
    // After the release the stale codes make room again: a new key is taken
    // and its keyup finds it.
    injector.execute(InputCommand::event(key_event("KeyA", "a", "keydown")));
    EXPECT_EQ(injector.held_key_count(), 1u);
    injector.execute(InputCommand::event(key_event("KeyA", "a", "keyup")));
    EXPECT_EQ(injector.held_key_count(), 0u);
}

// The capture task: a cancel queues the release and the thread, seeing the
// cancel, releases what a viewer held and stops.
TEST_F(InputCaptureTask, CancelReleasesHeldKeysAndStopsTheThread) {
    torvex_test::XRecorder recorder(server_->display());
    ASSERT_TRUE(commands_.blocking_send(InputCommand::event(key_event("ShiftLeft", "Shift", "keydown"))));
    ASSERT_TRUE(recorder.next_of({KeyPress}));
    EXPECT_TRUE(recorder.any_key_down());
    token_.cancel();
    ASSERT_TRUE(task_->blocking_join());
    task_.reset();
    ASSERT_TRUE(recorder.next_of({KeyRelease}));
    EXPECT_FALSE(recorder.any_key_down());
    // The thread has stopped: input sent now fails at once.
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return commands_.is_closed(); }, 3s));
    EXPECT_FALSE(commands_.blocking_send(InputCommand::event(key_event("KeyB", "b", "keydown"))));
}

TEST(InputSink, ForwardsDecodedMessagesInOrderAndReportsAGoneService) {
    rt::Runtime runtime;
    runtime.start();
    InputCommandChannel input(kInputCommandCapacity);
    auto sink = std::make_shared<CommandInputSink>(input);
    auto feed = [&](torvex_proto::Bytes b) {
        ASSERT_TRUE(runtime.block_on(sink->input_message(std::move(b))));
    };
    feed({});                                      // zero bytes: an event without input
    feed({0x0a, 0x05, 0x0a});                      // malformed: dropped
    feed(torvex_proto::encode(move_event(5, 6)));
    auto first = input.blocking_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<InputEvent>(first->value).input.index(), 0u);
    auto second = input.blocking_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<InputEvent>(second->value), move_event(5, 6));
    EXPECT_EQ(input.size(), 0u);

    auto released = runtime.block_on(sink->release_all());
    ASSERT_TRUE(released && *released);
    auto release = input.blocking_recv();
    ASSERT_TRUE(release);
    EXPECT_EQ(std::get<InputEvent>(release->value).input.index(), torvex_proto::InputEvent::Input::ReleaseAll);

    // The injection thread has gone: input is dropped, a release is an error.
    input.close();
    feed(torvex_proto::encode(move_event(1, 1)));
    auto after = runtime.block_on(sink->release_all());
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

}  // namespace
