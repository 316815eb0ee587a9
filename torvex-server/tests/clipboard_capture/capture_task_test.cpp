// The clipboard capture task: publication, change detection, viewer writes
// and the paste chord, the host's requests, and its end.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "torvex_server/clipboard_capture/clipboard_capture.hpp"
#include "torvex_server/clipboard_capture/clipboard_sink.hpp"
#include "torvex_server/input_capture/injection_thread.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/x_server.hpp"
#include "torvex_testenv/wait.hpp"

#include <X11/Xlib.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::clipboard_capture;
namespace rt = torvex_base::rt;
namespace input_capture = torvex_server::input_capture;
using torvex_proto::ClipboardData;
using torvex_proto::ClipboardImage;
using torvex_proto::ClipboardText;

// A desktop clipboard in memory, shared with the test.
struct FakeDesktop {
    std::mutex mu;
    std::optional<std::string> text;
    std::optional<RgbaImage> image;
    int reads = 0;
    int writes = 0;
    // How long each text read takes: a clipboard owner slow to answer.
    std::chrono::milliseconds read_delay{0};
};

class FakeClipboard final : public DesktopClipboard {
public:
    explicit FakeClipboard(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
    torvex_base::Result<std::string, std::string> read_text() override {
        std::chrono::milliseconds delay;
        {
            std::lock_guard l(d_->mu);
            delay = d_->read_delay;
        }
        std::this_thread::sleep_for(delay);
        std::lock_guard l(d_->mu);
        ++d_->reads;
        if (!d_->text) return torvex_base::unexpected(std::string("no text"));
        return *d_->text;
    }
    torvex_base::Result<RgbaImage, std::string> read_image() override {
        std::lock_guard l(d_->mu);
        if (!d_->image) return torvex_base::unexpected(std::string("no image"));
        return *d_->image;
    }
    Status write_text(const std::string& t) override {
        std::lock_guard l(d_->mu);
        ++d_->writes;
        d_->text = t;
        d_->image.reset();
        return {};
    }
    Status write_html(const std::string&, const std::string& t) override { return write_text(t); }
    Status write_image(const RgbaImage& i) override {
        std::lock_guard l(d_->mu);
        ++d_->writes;
        d_->image = i;
        d_->text.reset();
        return {};
    }

private:
    std::shared_ptr<FakeDesktop> d_;
};

class CaptureTask : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_.start();
        auto [tx, rx] = rt::broadcast<torvex_server::connection::ClipboardMessage>(kClipboardBroadcastCapacity);
        viewer_.emplace(std::move(rx));
        ClipboardChannels channels{tx, std::move(bundle_)};
        auto desktop = desktop_;
        ClipboardOpener open = [desktop]() -> torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> {
            return std::unique_ptr<DesktopClipboard>(new FakeClipboard(desktop));
        };
        task_ = rt::spawn(runtime_.executor(), run_clipboard_capture(std::move(channels), input_, token_.child(), open));
    }
    void TearDown() override {
        token_.cancel();
        (void)task_.blocking_join();
    }

    // The next publication the viewer receives, or nothing within `limit`.
    std::optional<ClipboardData> next(std::chrono::milliseconds limit = 3000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = viewer_->try_recv();
            if (r) {
                auto d = torvex_proto::decode<ClipboardData>(std::span<const std::uint8_t>(*r->encoded));
                EXPECT_TRUE(d) << "a publication that does not decode";
                if (d) return *d;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    void set_host_text(std::string t) {
        std::lock_guard l(desktop_->mu);
        desktop_->text = std::move(t);
        desktop_->image.reset();
    }
    void send(ClipboardCommand c) { ASSERT_TRUE(commands_.blocking_send(std::move(c))); }
    // Through the connection's side of the bridge, as a viewer's channel does.
    void viewer_writes(ClipboardData d, bool may_paste) {
        CommandClipboardSink sink(commands_, may_paste);
        ASSERT_TRUE(runtime_.block_on(sink.viewer_clipboard(torvex_proto::encode(d))));
    }

    rt::Runtime runtime_;
    std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
    // The task gets the channel whole; the test keeps a sending side only.
    ClipboardCommandChannel bundle_{kClipboardCommandCapacity};
    ClipboardCommandChannel::Sender commands_ = bundle_.sender();
    input_capture::InputCommandChannel input_{input_capture::kInputCommandCapacity};
    std::optional<rt::BroadcastReceiver<torvex_server::connection::ClipboardMessage>> viewer_;
    rt::CancellationToken token_;
    rt::JoinHandle<void> task_;
};

ClipboardData text_data(std::string plain, std::string html = {}, bool paste = false, bool shift = false) {
    ClipboardData d;
    ClipboardText t;
    t.plain = std::move(plain);
    t.html = std::move(html);
    d.content = std::move(t);
    d.paste = paste;
    d.paste_shift = shift;
    return d;
}

std::string plain_of(const ClipboardData& d) { return std::get<ClipboardText>(d.content).plain; }

TEST_F(CaptureTask, PublishesChangesOnceWithRisingNumbers) {
    set_host_text("A");
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(plain_of(*first), "A");
    EXPECT_FALSE(first->paste || first->paste_shift);
    EXPECT_FALSE(next(1200ms));  // unchanged: not again
    set_host_text("B");
    auto b = next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sequence, 2u);
    set_host_text("A");
    auto a = next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sequence, 3u);
    EXPECT_EQ(plain_of(*a), "A");

    // An image goes out as a PNG of its pixels.
    {
        std::lock_guard l(desktop_->mu);
        desktop_->text.reset();
        desktop_->image = RgbaImage{Bytes(2 * 3 * 4, 0x80), 2, 3};
    }
    auto img = next();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->sequence, 4u);
    const auto& ci = std::get<ClipboardImage>(img->content);
    EXPECT_EQ(ci.width, 2u);
    EXPECT_EQ(ci.height, 3u);
    auto decoded = decode_png_rgba(ci.data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, Bytes(24, 0x80));
}

TEST_F(CaptureTask, WithoutViewersTheHostClipboardIsNotRead) {
    viewer_.reset();
    std::this_thread::sleep_for(100ms);  // a tick at start may have read once
    int before;
    {
        std::lock_guard l(desktop_->mu);
        before = desktop_->reads;
    }
    set_host_text("secret");
    std::this_thread::sleep_for(1200ms);
    std::lock_guard l(desktop_->mu);
    EXPECT_EQ(desktop_->reads, before);
}

TEST_F(CaptureTask, ViewerWritesAndThePasteNeedsTheInputCapability) {
    // With the capability: written, then Control+Shift+V on the input channel.
    viewer_writes(text_data("from viewer", "", true, true), true);
    std::vector<std::string> chord;
    for (int i = 0; i < 6; ++i) {
        auto c = input_.blocking_recv();
        ASSERT_TRUE(c);
        const auto& k = std::get<torvex_proto::InputEvent::Input::Keyboard>(std::get<torvex_proto::InputEvent>(c->value).input);
        chord.push_back(k.code + ":" + k.event_type);
    }
    EXPECT_EQ(chord, (std::vector<std::string>{"ControlLeft:keydown", "ShiftLeft:keydown", "KeyV:keydown", "KeyV:keyup",
                                               "ShiftLeft:keyup", "ControlLeft:keyup"}));
    {
        std::lock_guard l(desktop_->mu);
        EXPECT_EQ(desktop_->text, "from viewer");
    }

    // Without it: written, but nothing is typed.
    viewer_writes(text_data("no paste", "", true), false);
    EXPECT_TRUE(torvex_testenv::wait_until([&] {
        std::lock_guard l(desktop_->mu);
        return desktop_->text == "no paste";
    }, 3s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(input_.size(), 0u);

    // No content: nothing written, nothing typed; an over-long field drops the
    // whole message, at exactly the limit it is taken.
    int writes_before;
    {
        std::lock_guard l(desktop_->mu);
        writes_before = desktop_->writes;
    }
    ClipboardData empty;
    empty.paste = true;
    viewer_writes(empty, true);
    viewer_writes(text_data("short", std::string(kMaxClipboardBytes + 1, 'h'), true), true);
    viewer_writes(text_data(std::string(kMaxClipboardBytes, 'p')), true);
    EXPECT_TRUE(torvex_testenv::wait_until([&] {
        std::lock_guard l(desktop_->mu);
        return desktop_->text && desktop_->text->size() == kMaxClipboardBytes;
    }, 3s));
    std::lock_guard l(desktop_->mu);
    EXPECT_EQ(desktop_->writes, writes_before + 1);
    EXPECT_EQ(input_.size(), 0u);
}

TEST_F(CaptureTask, StagesAndReadsForTheHost) {
    std::promise<StageOutcome> p;
    auto f = p.get_future();
    send(ClipboardCommand{ClipboardCommand::StageClipboardText{"staged", std::move(p)}});
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f.get(), StageOutcome::Written);

    auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
    send(ClipboardCommand{ClipboardCommand::ReadClipboardText{std::move(tx)}});
    auto answer = rx.blocking_recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, ClipboardTextAnswer::Kind::Text);
    EXPECT_EQ(answer->text, "staged");
}

// A clipboard slower to read than the poll period: at most one poll is
// outstanding, so a request queued behind the polls waits for one read at
// most instead of for every poll that piled up meanwhile.
TEST_F(CaptureTask, ASlowClipboardKeepsOnePollOutstanding) {
    set_host_text("slow");
    {
        std::lock_guard l(desktop_->mu);
        desktop_->read_delay = 1500ms;
    }
    std::this_thread::sleep_for(3s);  // six poll periods, two reads
    std::promise<StageOutcome> p;
    auto f = p.get_future();
    auto queued = std::chrono::steady_clock::now();
    send(ClipboardCommand{ClipboardCommand::StageClipboardText{"staged", std::move(p)}});
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "the write waited behind a queue of polls";
    EXPECT_LT(std::chrono::steady_clock::now() - queued, 1800ms);
    EXPECT_EQ(f.get(), StageOutcome::Written);
    {
        std::lock_guard l(desktop_->mu);
        desktop_->read_delay = 0ms;
    }
    // Polling goes on: the staged text comes back to the viewer.
    std::optional<ClipboardData> got;
    for (int i = 0; i < 3 && !(got && plain_of(*got) == "staged"); ++i) got = next();
    ASSERT_TRUE(got);
    EXPECT_EQ(plain_of(*got), "staged");
}

TEST_F(CaptureTask, CancelEndsTheTaskAndClosesItsChannel) {
    token_.cancel();
    ASSERT_TRUE(task_.blocking_join());
    std::promise<StageOutcome> p;
    EXPECT_FALSE(commands_.try_send(ClipboardCommand{ClipboardCommand::StageClipboardText{"late", std::move(p)}}));
}

// A program that takes the X clipboard and then never answers a request for
// it (it never reads its events). Counts what it was asked.
class SilentOwner {
public:
    explicit SilentOwner(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), win_, CurrentTime);
        XSync(dpy_, False);
    }
    ~SilentOwner() { XCloseDisplay(dpy_); }
    SilentOwner(const SilentOwner&) = delete;
    SilentOwner& operator=(const SilentOwner&) = delete;
    bool owns() { return XGetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False)) == win_; }
    // The requests sent to it so far (taken from its queue, still unanswered).
    int requests() {
        XSync(dpy_, False);
        XEvent e;
        while (XCheckTypedEvent(dpy_, SelectionRequest, &e)) ++requests_;
        return requests_;
    }

private:
    Display* dpy_;
    Window win_;
    int requests_ = 0;
};

// Behind a clipboard owner that never answers, polling goes on while a viewer
// listens, and the host's reads and writes are still answered in time.
TEST(ClipboardCaptureOnX, AnOwnerThatNeverAnswersHoldsUpNoRequest) {
    auto server = torvex_test::XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    SilentOwner owner(server->display());
    rt::Runtime runtime;
    runtime.start();
    auto [btx, viewer] = rt::broadcast<torvex_server::connection::ClipboardMessage>(kClipboardBroadcastCapacity);
    ClipboardChannels channels{btx, ClipboardCommandChannel(kClipboardCommandCapacity)};
    ClipboardCommandChannel::Sender commands = channels.commands.sender();
    input_capture::InputCommandChannel input(input_capture::kInputCommandCapacity);
    rt::CancellationToken token;
    auto task = rt::spawn(runtime.executor(), run_clipboard_capture(std::move(channels), input, token.child()));
    std::this_thread::sleep_for(3s);  // six poll periods against the silent owner
    EXPECT_GE(owner.requests(), 1) << "the clipboard was never polled";

    auto read = [&]() -> std::optional<ClipboardTextAnswer> {
        auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
        EXPECT_TRUE(commands.blocking_send(ClipboardCommand{ClipboardCommand::ReadClipboardText{std::move(tx)}}));
        auto deadline = std::chrono::steady_clock::now() + torvex_server::request_plane::kClipboardReadWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto a = rx.try_recv()) return *a;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    };
    // Read while the silent owner holds the clipboard: nothing readable, in time.
    auto first = read();
    ASSERT_TRUE(first) << "the read missed its deadline";
    EXPECT_EQ(first->kind, ClipboardTextAnswer::Kind::Text);
    EXPECT_EQ(first->text, "");

    // The host stages a text: acknowledged in time; the clipboard is ours then.
    std::promise<StageOutcome> p;
    auto ack = p.get_future();
    ASSERT_TRUE(commands.blocking_send(ClipboardCommand{ClipboardCommand::StageClipboardText{"staged", std::move(p)}}));
    ASSERT_EQ(ack.wait_for(torvex_server::input_capture::kClipboardAckWait), std::future_status::ready)
        << "the write missed its deadline";
    EXPECT_EQ(ack.get(), StageOutcome::Written);
    EXPECT_FALSE(owner.owns());
    auto second = read();
    ASSERT_TRUE(second) << "the read missed its deadline";
    EXPECT_EQ(second->text, "staged");

    token.cancel();
    ASSERT_TRUE(task.blocking_join());
}

// The real pair under load: the clipboard task types paste chords into the
// input thread's channel while that thread, flooded with viewer input, runs
// set-clipboard actions that wait on the clipboard task. Nothing may hang.
TEST(ClipboardAndInput, PastesAndStagesUnderAnInputFloodDoNotDeadlock) {
    auto server = torvex_test::XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    rt::Runtime runtime;
    runtime.start();
    auto [btx, brx] = rt::broadcast<torvex_server::connection::ClipboardMessage>(kClipboardBroadcastCapacity);
    ClipboardCommandChannel commands(kClipboardCommandCapacity);
    // The input thread holds the only receiving side: once it stops, the
    // clipboard task's paste chords fail instead of waiting for room.
    auto [input, input_rx] = rt::channel<input_capture::InputCommand>(input_capture::kInputCommandCapacity);
    auto [gtx, grx] = rt::watch(torvex_display::linux::DisplayGeometry{});
    rt::CancellationToken token;
    torvex_test::JoinedThread injector(
        [rx = std::move(input_rx), g = std::move(grx), token]() mutable {
            input_capture::run_input_injection_thread(std::move(rx), g, token);
        },
        [&] {
            token.cancel();
            input.close();
        });
    auto task = rt::spawn(runtime.executor(), run_clipboard_capture(ClipboardChannels{btx, commands}, input, token.child()));

    std::atomic<bool> flooding{true};
    torvex_test::JoinedThread flood(
        [&] {
            int i = 0;
            while (flooding) {
                torvex_proto::InputEvent e;
                e.input = torvex_proto::MouseMoveEvent{i % 600, i % 400};
                if (!input.blocking_send(input_capture::InputCommand::event(std::move(e)))) break;
                ++i;
            }
        },
        [&] {
            flooding = false;
            token.cancel();
            input.close();
        });
    std::vector<rt::OneshotReceiver<std::vector<input_capture::ActionOutcome>>> replies;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(commands.blocking_send(ClipboardCommand{ClipboardCommand::ClientClipboard{text_data("p" + std::to_string(round), "", true), true}}));
        auto [tx, rx] = rt::oneshot<std::vector<input_capture::ActionOutcome>>();
        std::vector<input_capture::DesktopAction> actions{input_capture::SetClipboard{"s" + std::to_string(round)}};
        ASSERT_TRUE(input.blocking_send(input_capture::InputCommand{input_capture::InputCommand::Act{actions, commands, std::move(tx)}}));
        replies.push_back(std::move(rx));
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& r : replies) {
        std::optional<std::vector<input_capture::ActionOutcome>> got;
        while (!got && std::chrono::steady_clock::now() < deadline) {
            auto v = r.try_recv();
            if (v) got = *v;
            else std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(got) << "an act batch was never answered";
        ASSERT_EQ(got->size(), 1u);
        // Written, or refused in time when the clipboard was busy: never a hang.
        EXPECT_NE((*got)[0].kind, input_capture::ActionOutcome::Kind::NotRun);
    }
    flooding = false;
    token.cancel();
    ASSERT_TRUE(task.blocking_join());
    input.close();
    flood.join();
    injector.join();
}

}  // namespace
