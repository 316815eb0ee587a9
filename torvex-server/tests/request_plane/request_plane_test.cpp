// The request plane end to end: a real nats-server, Xvfb with the screen
// source feeding the still latch, the input injection thread, the clipboard
// capture task on the X11 clipboard, and the subscription task answering on
// "request.{token}". Requests go out as a platform would send them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "gst_test_util.hpp"
#include "image_decode.hpp"
#include "torvex_server/clipboard_capture/clipboard_capture.hpp"
#include "torvex_server/clipboard_capture/png_codec.hpp"
#include "torvex_server/input_capture/injection_thread.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"
// Last: Xlib's macros.
#include <X11/keysym.h>
#include "input_capture/x_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::request_plane;
namespace rt = torvex_base::rt;
namespace nats = torvex_base::nats;
namespace ic = torvex_server::input_capture;
namespace cc = torvex_server::clipboard_capture;
namespace sc = torvex_server::still_capture;
using Bytes = std::vector<std::uint8_t>;

// A token is two parts joined by a dot, and the host answers on it behind `request.`. The
// publisher gets just kToken and the caller sends to kSubject, so both must change together.
constexpr const char* kToken = "compute-7.instance-3";
constexpr const char* kSubject = "request.compute-7.instance-3";

struct Rgb {
    int r, g, b;
};
// The four quadrants of the painted desktop.
constexpr Rgb kQuadrants[4] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};

void paint_quadrants(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const int s = DefaultScreen(d);
    const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    GC gc = XCreateGC(d, RootWindow(d, s), 0, nullptr);
    // q % 2 picks the column and q / 2 the row, the same order the checks use to find a quadrant's
    // colour. On 640x480 quadrant 3 starts at (320, 240).
    for (int q = 0; q < 4; ++q) {
        const Rgb c = kQuadrants[q];
        XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
        XFillRectangle(d, RootWindow(d, s), gc, (q % 2) * w / 2, (q / 2) * h / 2, w / 2, h / 2);
    }
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

// `url` is taken by value because a coroutine may still be running after the caller's temporary
// string is gone. A failed connection becomes an exception, as a test assertion cannot end a
// function that returns a value.
rt::asio::awaitable<nats::Client> connect(std::string url) {
    nats::ConnectOptions o;
    o.servers = {url};
    auto c = co_await nats::Client::connect(o);
    if (!c) throw std::runtime_error(c.error().to_string());
    co_return std::move(*c);
}

// Publishes `payload` on `subject` with `reply` and waits up to `wait` for
// the first message on `reply` (`listen`: the subject the caller listens on).
rt::asio::awaitable<std::optional<Bytes>> ask_raw(nats::Client caller, std::string subject, Bytes payload,
                                                  std::string reply, std::string listen, std::chrono::milliseconds wait) {
    auto sub = co_await caller.subscribe(listen);
    if (!sub) throw std::runtime_error(sub.error().to_string());
    // The subscription has to be known to the server before the request goes out, or a quick reply
    // would find no listener and be lost.
    auto flushed = co_await caller.flush(5000ms);
    if (!flushed) throw std::runtime_error(flushed.error().to_string());
    auto sent = co_await caller.publish(subject, std::span<const std::uint8_t>(payload), reply);
    if (!sent) throw std::runtime_error(sent.error().to_string());
    auto r = co_await rt::select(sub->next(), rt::sleep(wait));
    if (r.index() == 1) co_return std::nullopt;
    auto m = std::move(std::get<0>(r));
    // An empty message is the server's "no responders" status: nobody was
    // subscribed to the request subject yet. Every real reply has content.
    if (!m || m->data.empty()) co_return std::nullopt;
    co_return std::move(m->data);
}

RequestEnvelope envelope(RequestEnvelope::Verb verb, std::string id = "req-1") {
    RequestEnvelope e;
    e.protocol_version = 2;
    e.request_id = std::move(id);
    e.request_session_id = "session-9";
    e.verb = std::move(verb);
    return e;
}

RequestError error_of(const RequestReply& r) {
    auto* e = std::get_if<RequestError>(&r.outcome);
    // A reply that is no error turns into a made-up one whose code matches none of the expected
    // codes and whose message shows the reply, so a failed comparison prints what came back
    // instead of throwing.
    return e ? *e : RequestError{"<no error>", torvex_proto::readable(r)};
}

class RequestPlaneHost : public ::testing::Test {
protected:
    void SetUp() override {
        torvex_test::gst_setup();
        x_ = torvex_test::XServer::xvfb("640x480x24");
        env_.emplace(x_->display());
        paint_quadrants(x_->display());
        // The sink holds at most one frame and drops older ones, so frames keep flowing past the
        // source pad without anybody pulling them; the latch is attached to that pad, not to the
        // sink.
        pipeline_ = std::make_unique<torvex_test::Pipeline>(
            "torvexx11screensrc name=src ! video/x-raw,framerate=30/1 ! appsink name=sink sync=false drop=true max-buffers=1");
        GstPad* pad = gst_element_get_static_pad(pipeline_->element("src"), "src");
        latch_->attach(pad);
        gst_object_unref(pad);
        // Starting up may finish later, which GStreamer reports as ASYNC, so FAILURE alone counts
        // as a fault.
        ASSERT_NE(pipeline_->play(), GST_STATE_CHANGE_FAILURE);

        nats_.emplace();
        host_client_ = torvex_test::run_within(runtime_, connect(nats_->url()));
        caller_ = torvex_test::run_within(runtime_, connect(nats_->url()));

        auto [gtx, grx] = rt::watch(torvex_display::linux::DisplayGeometry{});
        geometry_ = std::move(gtx);
        // The channel and the token are captured by copy and the receiver is moved in, so the
        // thread holds no reference into the fixture. Closing input_ in TearDown still reaches it,
        // since copies of the channel share one queue.
        input_thread_ = std::thread([c = input_, g = std::move(grx), t = shutdown_] { ic::run_input_injection_thread(c, g, t); });

        auto [btx, brx] = rt::broadcast<torvex_server::connection::ClipboardMessage>(cc::kClipboardBroadcastCapacity);
        clipboard_viewer_.emplace(std::move(brx));
        cc::ClipboardChannels channels{btx, clipboard_};
        clipboard_task_ = rt::spawn(runtime_.executor(), cc::run_clipboard_capture(std::move(channels), input_, shutdown_.child()));

        RequestPlanePublisher publisher(*host_client_, kToken);
        serve_task_ = rt::spawn(runtime_.executor(), serve_request_plane(std::move(publisher), shutdown_.child(), handles()));
        // Listening once a request is answered.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The serving task subscribes in its own time, so early requests may find nobody and
            // come back empty; they are repeated until one is answered. The 3 seconds are longer
            // than the 2 seconds display_info may wait for a frame, so a plane that is listening
            // but has no frame yet still gets its answer in.
            if (ask(envelope(DisplayInfoRequest{}), 3000ms)) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the request plane never answered";
    }
    // Runs even when SetUp stopped half-way, which is why the thread and the tasks are checked
    // before they are joined. Cancelling and closing the input channel come first, because the
    // joins below wait for work that ends on those signals. The pipeline goes last, once the plane
    // no longer serves requests from its frames.
    void TearDown() override {
        shutdown_.cancel();
        input_.close();
        if (input_thread_.joinable()) input_thread_.join();
        if (clipboard_task_) (void)clipboard_task_->blocking_join();
        if (serve_task_) {
            auto outcome = serve_task_->blocking_join();
            EXPECT_TRUE(outcome && *outcome);
        }
        pipeline_.reset();
    }

    RequestPlaneHandles handles() const { return RequestPlaneHandles{latch_, input_, clipboard_}; }

    std::optional<Bytes> ask_bytes(Bytes payload, std::string reply, std::chrono::milliseconds wait = 10000ms) {
        return torvex_test::run_within(runtime_, ask_raw(*caller_, kSubject, std::move(payload), reply, reply, wait));
    }
    // Empty means no reply in time or one that cannot be decoded; the second also fails the test.
    // SetUp polls with this and relies on the first not being a failure.
    std::optional<RequestReply> ask(const RequestEnvelope& e, std::chrono::milliseconds wait = 10000ms) {
        auto bytes = ask_bytes(torvex_proto::encode(e), next_reply(), wait);
        if (!bytes) return std::nullopt;
        auto reply = torvex_proto::decode<RequestReply>(*bytes);
        EXPECT_TRUE(reply) << reply.error().to_string();
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->protocol_version, 2u);
        return *reply;
    }
    RequestReply must_ask(const RequestEnvelope& e) {
        auto r = ask(e);
        if (!r) throw std::runtime_error("no reply");
        return *r;
    }
    // A new subject for each request, so that a late reply to an earlier one cannot be taken for
    // the answer to the next.
    std::string next_reply() { return "request-reply.t" + std::to_string(++replies_); }

    // The default viewport is half the 640x480 display in each direction, and the pinned size is
    // the display's own, so the size check passes and the actions themselves are what is tested.
    ActReply must_act(std::vector<Action> actions, std::uint32_t vw = 320, std::uint32_t vh = 240) {
        ActRequest a;
        a.viewport_width = vw;
        a.viewport_height = vh;
        a.pinned_display_width = 640;
        a.pinned_display_height = 480;
        a.actions = std::move(actions);
        auto r = must_ask(envelope(a));
        auto* act = std::get_if<ActReply>(&r.outcome);
        if (!act) throw std::runtime_error("not an act reply: " + torvex_proto::readable(r));
        return *act;
    }

    // Declared first and so destroyed last: the clients, task handles and channels below go while
    // the runtime still exists.
    rt::Runtime runtime_;
    std::unique_ptr<torvex_test::XServer> x_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    std::unique_ptr<torvex_test::Pipeline> pipeline_;
    std::shared_ptr<sc::StillLatch> latch_ = sc::StillLatch::create();
    std::optional<torvex_testenv::NatsServer> nats_;
    std::optional<nats::Client> host_client_, caller_;
    rt::CancellationToken shutdown_;
    ic::InputCommandChannel input_{ic::kInputCommandCapacity};
    cc::ClipboardCommandChannel clipboard_{cc::kClipboardCommandCapacity};
    std::optional<rt::WatchSender<torvex_display::linux::DisplayGeometry>> geometry_;
    std::optional<rt::BroadcastReceiver<torvex_server::connection::ClipboardMessage>> clipboard_viewer_;
    std::thread input_thread_;
    std::optional<rt::JoinHandle<void>> clipboard_task_;
    std::optional<rt::JoinHandle<torvex_base::Status>> serve_task_;
    int replies_ = 0;
};

Bytes raw(std::initializer_list<int> b) {
    Bytes out;
    for (int v : b) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST_F(RequestPlaneHost, EnvelopeFaultsAreAnsweredWithTheirCodes) {
    struct Case {
        const char* what;
        Bytes payload;
        std::string id, code, message;
    };
    // Each field starts with a key, the field number times 8 plus the wire type: 0x08 is field 1,
    // the version; 0x12 field 2, the id; 0x22 field 4, display_info. 0x0F asks for wire type 7,
    // which does not exist; 0x80 promises another byte; the overrunning verb claims 5 bytes and
    // has 1. When decoding fails the id comes back empty. A missing version reads as 0, and the
    // version is checked before the verb, so version 1 without a verb is refused for its version.
    const Case cases[] = {
        {"wire type 7", raw({0x0F}), "", "invalid_request", "undecodable envelope"},
        {"truncated varint", raw({0x08, 0x80}), "", "invalid_request", "undecodable envelope"},
        {"a verb that overruns", raw({0x08, 0x02, 0x22, 0x05, 0x08}), "", "invalid_request", "undecodable envelope"},
        // request_id "r1", display_info, no version
        {"no version", raw({0x12, 0x02, 'r', '1', 0x22, 0x00}), "r1", "unsupported_protocol_version",
         "this target speaks request-plane protocol 2, not 0"},
        {"version 1 without a verb", raw({0x08, 0x01, 0x12, 0x02, 'r', '2'}), "r2", "unsupported_protocol_version",
         "this target speaks request-plane protocol 2, not 1"},
        {"no verb", raw({0x08, 0x02, 0x12, 0x02, 'r', '3'}), "r3", "invalid_request", "no verb set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = ask_bytes(c.payload, next_reply());
        ASSERT_TRUE(bytes);
        auto reply = torvex_proto::decode<RequestReply>(*bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->protocol_version, 2u);
        EXPECT_EQ(reply->request_id, c.id);
        auto e = error_of(*reply);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    // Unknown fields, inside the verb and beyond tag 8, are skipped.
    for (Bytes payload : {raw({0x08, 0x02, 0x12, 0x02, 'r', '4', 0x22, 0x02, 0x08, 0x05}),
                          raw({0x08, 0x02, 0x12, 0x02, 'r', '4', 0x22, 0x00, 0xA0, 0x01, 0x07})}) {
        // The first payload has field 1 with value 5 inside the verb. The second ends with A0 01,
        // a two-byte key of value 160, so field 20 as a varint, holding 7.
        auto bytes = ask_bytes(payload, next_reply());
        ASSERT_TRUE(bytes);
        auto reply = torvex_proto::decode<RequestReply>(*bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->request_id, "r4");
        auto* info = std::get_if<DisplayInfoReply>(&reply->outcome);
        ASSERT_NE(info, nullptr) << torvex_proto::readable(*reply);
        EXPECT_EQ(info->width, 640u);
        EXPECT_EQ(info->height, 480u);
        EXPECT_TRUE(info->frame_available);
    }
}

TEST_F(RequestPlaneHost, RepliesGoOnlyToSubjectsUnderTheReplyPrefix) {
    const Bytes payload = torvex_proto::encode(envelope(DisplayInfoRequest{}));
    struct Case {
        std::string reply, listen;
    };
    const Case refused[] = {
        {"request-reply", "request-reply"},
        {"x.request-reply.a", "x.request-reply.a"},
        // Wildcards would make the host's reply a publication to a pattern.
        {"request-reply.*", "request-reply.*"},
        {"request-reply.a.>", "request-reply.>"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.reply);
        // Silence is the expected result, so each row waits the full second. ask_raw is used
        // directly because ask_bytes listens on the reply subject itself, while the last row needs
        // a wider listener.
        auto got = torvex_test::run_within(runtime_, ask_raw(*caller_, kSubject, payload, c.reply, c.listen, 1000ms));
        EXPECT_FALSE(got);
    }
    // No reply subject at all: dropped.
    auto none = torvex_test::run_within(runtime_, ask_raw(*caller_, kSubject, payload, "", "request-reply.>", 1000ms));
    EXPECT_FALSE(none);
    // And the host still serves.
    auto r = ask(envelope(DisplayInfoRequest{}, "after"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request_id, "after");
}

TEST_F(RequestPlaneHost, ScreenshotsDecodeToTheViewportWithTheDesktopsColours) {
    // Taken before the request goes out: together with the clock read after the reply it shows
    // that the frame was captured in between and is not an old one.
    const auto before = sc::wall_clock_ms();
    ScreenshotRequest s;
    s.viewport_width = 320;
    s.viewport_height = 200;  // not the display's shape: stretched
    s.format = kImageJpeg;
    s.quality = 85;
    s.min_quality = 20;
    s.max_bytes = 60000;
    auto r = must_ask(envelope(s, "shot"));
    auto* shot = std::get_if<ScreenshotReply>(&r.outcome);
    ASSERT_NE(shot, nullptr) << torvex_proto::readable(r);
    EXPECT_EQ(r.request_id, "shot");
    EXPECT_EQ(shot->width, 320u);
    EXPECT_EQ(shot->height, 200u);
    EXPECT_EQ(shot->source_width, 640u);
    EXPECT_EQ(shot->source_height, 480u);
    EXPECT_LE(shot->data.size(), 60000u);
    EXPECT_GE(shot->captured_at_unix_ms, before);
    EXPECT_LE(shot->captured_at_unix_ms, sc::wall_clock_ms());
    auto jpeg = torvex_test::decode_jpeg(shot->data);
    ASSERT_TRUE(jpeg);
    ASSERT_EQ(jpeg->width, 320u);
    ASSERT_EQ(jpeg->height, 200u);
    for (int q = 0; q < 4; ++q) {
        // The middle of each quadrant in the 320x200 image, far from the borders where scaling and
        // JPEG mix colours; quadrant 3 is read at (240, 150). The tolerance of 10 allows for the
        // loss of JPEG itself.
        const std::uint32_t x = (q % 2) * 160 + 80, y = (q / 2) * 100 + 50;
        const std::uint8_t* p = &jpeg->rgb[(std::size_t{y} * 320 + x) * 3];
        EXPECT_NEAR(p[0], kQuadrants[q].r, 10) << q;
        EXPECT_NEAR(p[1], kQuadrants[q].g, 10) << q;
        EXPECT_NEAR(p[2], kQuadrants[q].b, 10) << q;
    }

    // A tight budget is met by falling quality; PNG at the display's size is exact.
    s.max_bytes = 2500;
    s.min_quality = 1;
    auto tight = must_ask(envelope(s));
    auto* small = std::get_if<ScreenshotReply>(&tight.outcome);
    ASSERT_NE(small, nullptr) << torvex_proto::readable(tight);
    EXPECT_LE(small->data.size(), 2500u);
    EXPECT_TRUE(torvex_test::decode_jpeg(small->data));

    ScreenshotRequest p;
    p.viewport_width = 640;
    p.viewport_height = 480;
    p.format = kImagePng;
    p.max_bytes = 1 << 20;
    auto png_reply = must_ask(envelope(p));
    auto* png = std::get_if<ScreenshotReply>(&png_reply.outcome);
    ASSERT_NE(png, nullptr) << torvex_proto::readable(png_reply);
    auto img = cc::decode_png_rgba(png->data);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 640u);
    // Mismatches are counted and checked once, since a shifted image could otherwise print a
    // failure for each point: the step of 7 still gives 69 * 92 = 6348 of them. PNG loses nothing
    // and the viewport equals the display, so the colours must match exactly.
    int bad = 0;
    for (std::uint32_t y = 0; y < 480; y += 7)
        for (std::uint32_t x = 0; x < 640; x += 7) {
            const Rgb want = kQuadrants[(y >= 240 ? 2 : 0) + (x >= 320 ? 1 : 0)];
            const std::uint8_t* px = &img->pixels[(std::size_t{y} * 640 + x) * 4];
            if (px[0] != want.r || px[1] != want.g || px[2] != want.b) ++bad;
        }
    EXPECT_EQ(bad, 0);
}

TEST_F(RequestPlaneHost, ScreenshotRefusalsAndBoundsLeaveTheHostServing) {
    struct Case {
        std::uint32_t w, h;
        std::int32_t format;
        std::uint32_t max_bytes;
        std::string code, message;
    };
    // The 8192x8192 row is refused although its budget is about 4 GB, so the size is judged apart
    // from the bytes allowed. A budget of 0 is not read as no limit: no encoded frame fits in it.
    // A refused viewport is reported as internal_error, an unspecified format as invalid_request.
    const Case cases[] = {
        {100, 100, 0, 1000000, "invalid_request", "image format is unspecified"},
        {100, 100, 3, 1000000, "invalid_request", "image format is unspecified"},
        {0, 600, kImageJpeg, 1000000, "internal_error", "invalid viewport"},
        {70000, 10, kImagePng, 1000000, "internal_error", "invalid viewport"},
        {8192, 8192, kImageJpeg, 4000000000u, "internal_error", "invalid viewport"},
        {100, 100, kImageJpeg, 0, "frame_too_large", "the encoded frame exceeds the transport cap"},
        {100, 100, kImagePng, 0, "frame_too_large", "the encoded frame exceeds the transport cap"},
        {640, 480, kImagePng, 50, "frame_too_large", "the encoded frame exceeds the transport cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " format " << c.format << " budget " << c.max_bytes);
        ScreenshotRequest s;
        s.viewport_width = c.w;
        s.viewport_height = c.h;
        s.format = c.format;
        s.quality = 90;
        s.max_bytes = c.max_bytes;
        auto r = must_ask(envelope(s, "bad"));
        EXPECT_EQ(r.request_id, "bad");
        auto e = error_of(r);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    auto ok = must_ask(envelope(DisplayInfoRequest{}));
    EXPECT_TRUE(std::get<DisplayInfoReply>(ok.outcome).frame_available);
}

TEST_F(RequestPlaneHost, RequestsWaitingTogetherShareOneFrame) {
    // Hold the source so both requests are registered before the next frame.
    ASSERT_NE(gst_element_set_state(pipeline_->get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ScreenshotRequest s{64, 48, kImagePng, 0, 1 << 20, 0};
    const Bytes shot = torvex_proto::encode(envelope(s, "a"));
    const Bytes info = torvex_proto::encode(envelope(DisplayInfoRequest{}, "b"));
    auto first = rt::spawn(runtime_.executor(), dispatch_request(shot, handles()));
    auto second = rt::spawn(runtime_.executor(), dispatch_request(shot, handles()));
    auto third = rt::spawn(runtime_.executor(), dispatch_request(info, handles()));
    // Gives the three requests time to reach the latch. It must stay well under the 2 seconds a
    // request waits for a frame, or they would give up before the source starts again.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(latch_->wanted());
    ASSERT_NE(pipeline_->play(), GST_STATE_CHANGE_FAILURE);
    auto a = first.blocking_join();
    auto b = second.blocking_join();
    auto c = third.blocking_join();
    ASSERT_TRUE(a && b && c);
    auto* sa = std::get_if<ScreenshotReply>(&a->outcome);
    auto* sb = std::get_if<ScreenshotReply>(&b->outcome);
    ASSERT_TRUE(sa && sb) << torvex_proto::readable(*a) << torvex_proto::readable(*b);
    // Equal capture times and equal bytes show that one frame served both. The two requests ask
    // for the same size and format, so their encodings can be compared byte by byte.
    EXPECT_EQ(sa->captured_at_unix_ms, sb->captured_at_unix_ms);
    EXPECT_EQ(sa->data, sb->data);
    EXPECT_TRUE(std::get<DisplayInfoReply>(c->outcome).frame_available);
    // Nobody is waiting any more, so the latch must not ask for another frame.
    EXPECT_FALSE(latch_->wanted());
}

// --- desktop actions, at a recording client -----------------------------------

class RequestPlaneDesktop : public RequestPlaneHost {
protected:
    void SetUp() override {
        RequestPlaneHost::SetUp();
        // A fatal failure in the base SetUp only returns from that function; going on could use x_
        // before the server exists.
        if (HasFatalFailure()) return;
        recorder_.emplace(x_->display());
    }
    void TearDown() override {
        recorder_.reset();
        RequestPlaneHost::TearDown();
    }
    std::optional<torvex_test::XRecorder> recorder_;
};

Action move_to(std::uint32_t x, std::uint32_t y) { return Action{MouseMoveAction{Coordinate{x, y}}}; }
Action click(std::int32_t button, std::optional<Coordinate> at, std::string mods = "", std::uint32_t count = 0) {
    ClickAction c;
    c.button = button;
    c.coordinate = at;
    c.modifiers = std::move(mods);
    c.count = count;
    return Action{c};
}

// One result is expected for each action, in a reply that also carries the display's size even
// when the batch is empty. The ASSERT ends this helper alone; the calling test goes on.
void expect_all_done(const ActReply& r, std::size_t n) {
    ASSERT_EQ(r.results.size(), n);
    for (const auto& res : r.results) {
        EXPECT_EQ(res.status, kStatusDone);
        EXPECT_FALSE(res.error);
    }
    EXPECT_EQ(r.display_width, 640u);
    EXPECT_EQ(r.display_height, 480u);
}

TEST_F(RequestPlaneDesktop, PointerActionsArriveAtTheMappedPositions) {
    // Viewport 320x240 on the 640x480 display: (x, y) lands on (2x+1, 2y+1).
    expect_all_done(must_act({move_to(100, 50)}), 1);
    auto m = recorder_->next_of({MotionNotify});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 201);
    EXPECT_EQ(m->y, 101);

    // Count 2 must give two separate presses, both with Shift held. The last two clicks give no
    // coordinate, so they act wherever the pointer stands, and their order in the batch is the
    // order the recorder must see.
    expect_all_done(must_act({click(1, Coordinate{10, 10}, "shift", 2), click(2, std::nullopt), click(3, std::nullopt)}), 3);
    for (int i = 0; i < 2; ++i) {
        auto press = recorder_->next_of({ButtonPress});
        ASSERT_TRUE(press);
        EXPECT_EQ(press->button, 1u);
        EXPECT_EQ(press->x, 21);
        EXPECT_EQ(press->y, 21);
        EXPECT_TRUE(press->state & ShiftMask);
    }
    auto right = recorder_->next_of({ButtonPress});
    ASSERT_TRUE(right);
    EXPECT_EQ(right->button, 3u);  // right is X button 3
    EXPECT_FALSE(right->state & ShiftMask);  // the modifier was released
    auto middle = recorder_->next_of({ButtonPress});
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->button, 2u);

    ScrollAction down;
    down.direction = 2;
    down.amount = 3;
    down.coordinate = Coordinate{300, 200};
    ScrollAction left;
    left.direction = 3;
    left.amount = 0;
    expect_all_done(must_act({Action{down}, Action{left}}), 2);
    // X reports the wheel as button presses, 5 for down and 6 for left. Three steps down give
    // three presses at 300 * 2 + 1 = 601 and 200 * 2 + 1 = 401; the scroll with amount 0 still
    // makes one step, and without a coordinate it stays there.
    for (unsigned want : {5u, 5u, 5u, 6u}) {
        auto e = recorder_->next_of({ButtonPress});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->button, want);
        EXPECT_EQ(e->x, 601);
        EXPECT_EQ(e->y, 401);
    }
    EXPECT_FALSE(recorder_->next_of({ButtonPress}, 300ms));

    DragAction drag;
    drag.path = {Coordinate{10, 10}, Coordinate{50, 10}, Coordinate{90, 10}};
    drag.modifiers = "ctrl";
    const auto start = std::chrono::steady_clock::now();
    expect_all_done(must_act({Action{drag}}), 1);
    // A lower bound only: the drag is paced between its points and not sent in one burst, and the
    // reply comes after it is finished.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6ms);
    auto press = recorder_->next_of({ButtonPress});
    ASSERT_TRUE(press);
    EXPECT_EQ(press->button, 1u);
    EXPECT_EQ(press->x, 21);
    EXPECT_TRUE(press->state & ControlMask);
    bool dragged_through = false;
    std::optional<torvex_test::RecordedEvent> release;
    // Reads on past other motions until the release, or until no further event comes, in which
    // case `release` stays empty and the ASSERT below fails. The middle point (50, 10) must be
    // seen at x = 101 with button 1 held, so a jump from the first to the last point would not
    // pass.
    while (auto e = recorder_->next_of({MotionNotify, ButtonRelease})) {
        if (e->type == MotionNotify && e->x == 101 && (e->state & Button1Mask)) dragged_through = true;
        if (e->type == ButtonRelease) {
            release = e;
            break;
        }
    }
    EXPECT_TRUE(dragged_through);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->x, 181);
    EXPECT_EQ(release->y, 21);
    // The button and Ctrl must both be let go, or the next input on this desktop would act as a
    // drag or a shortcut.
    EXPECT_EQ(recorder_->pointer_buttons(), 0u);
    EXPECT_FALSE(recorder_->any_key_down());
}

TEST_F(RequestPlaneDesktop, TextAndChordsArriveAsKeys) {
    expect_all_done(must_act({Action{TypeTextAction{"hi"}}, Action{KeyChordAction{"Ctrl+Shift+T", 2}}}), 2);
    std::vector<torvex_test::RecordedEvent> presses;
    while (auto e = recorder_->next_of({KeyPress}, 1000ms)) presses.push_back(*e);
    std::vector<unsigned long> typed;
    int chords = 0;
    for (const auto& e : presses) {
        // The modifiers' own presses are recorded too and are skipped here. Either keysym of the T
        // key counts, as Shift can change which one is reported; what makes it the chord is Ctrl
        // and Shift in the state.
        if (e.keysym == XK_h || e.keysym == XK_i) typed.push_back(e.keysym);
        if ((e.keysym == XK_t || e.keysym == XK_T) && (e.state & ControlMask) && (e.state & ShiftMask)) ++chords;
    }
    EXPECT_EQ(typed, (std::vector<unsigned long>{XK_h, XK_i}));
    EXPECT_EQ(chords, 2);
    EXPECT_FALSE(recorder_->any_key_down());
}

TEST_F(RequestPlaneDesktop, ARefusedBatchRunsNothingAndBoundsAreRefusedWhole) {
    struct Case {
        std::vector<Action> actions;
        std::string message;
    };
    DragAction long_drag;
    long_drag.path.assign(kMaxDragPoints + 1, Coordinate{1, 1});
    // Three rows put a valid move before the bad action, so a batch that ran up to its fault would
    // show up as a motion. The `action N:` in front is added to the reason that the check gives;
    // the last row breaks the limit on the number of actions, which no single one causes, so its
    // message has no index. Columns of the 320x240 viewport stop at 319, so x = 320 is outside.
    const Case cases[] = {
        {{move_to(100, 50), move_to(320, 5)}, "action 1: (320, 5) is outside the 320x240 viewport"},
        {{move_to(100, 50), Action{TypeTextAction{std::string(kMaxTypeTextBytes + 1, 'a')}}},
         "action 1: the text is 16385 bytes, over the 16384 byte limit"},
        {{move_to(100, 50), Action{long_drag}}, "action 1: a drag may have at most 1000 points, not 1001"},
        {{Action{KeyChordAction{std::string(300, 'a'), 0}}}, "action 0: the chord is 300 bytes, over the 256 byte limit"},
        {{Action{KeyChordAction{"a", 5000}}}, "action 0: the repeat count 5000 is over the limit of 1000"},
        {std::vector<Action>(kMaxActions + 1, move_to(1, 1)), "the request holds 1001 actions, over the limit of 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ActRequest a;
        a.viewport_width = 320;
        a.viewport_height = 240;
        a.pinned_display_width = 640;
        a.pinned_display_height = 480;
        a.actions = c.actions;
        auto r = must_ask(envelope(a));
        auto e = error_of(r);
        EXPECT_EQ(e.code, "invalid_request");
        EXPECT_EQ(e.message, c.message);
    }
    // Nothing of any refused batch reached the desktop.
    EXPECT_FALSE(recorder_->next_of({MotionNotify, KeyPress, ButtonPress}, 500ms));
    // The host keeps serving, and an empty batch answers with the display size.
    expect_all_done(must_act({}), 0);

    // The pinned size is checked before anything else.
    ActRequest stale;
    stale.viewport_width = 320;
    stale.viewport_height = 240;
    // 1920x1200 is 16:10 against the display's 4:3, and the action below is valid, so the pinned
    // size is the one thing wrong.
    stale.pinned_display_width = 1920;
    stale.pinned_display_height = 1200;
    stale.actions = {move_to(1, 1)};
    auto e = error_of(must_ask(envelope(stale)));
    EXPECT_EQ(e.code, "viewport_invalidated");
    EXPECT_EQ(e.message, "the display is 640x480 but this session pinned 1920x1200");
}

TEST_F(RequestPlaneDesktop, CursorPositionReadsThePointerInViewportPixels) {
    expect_all_done(must_act({move_to(100, 50)}), 1);
    CursorPositionRequest c;
    c.viewport_width = 320;
    c.viewport_height = 240;
    c.pinned_display_width = 1280;  // same shape as the display
    c.pinned_display_height = 960;
    auto r = must_ask(envelope(c));
    auto* pos = std::get_if<CursorPositionReply>(&r.outcome);
    ASSERT_NE(pos, nullptr) << torvex_proto::readable(r);
    // The pointer stands at (201, 101) after the move; back in the viewport that is 201.5 / 2 =
    // 100.75 and 101.5 / 2 = 50.75, rounded down to the point that was asked for.
    EXPECT_EQ(pos->x, 100u);
    EXPECT_EQ(pos->y, 50u);
    EXPECT_EQ(pos->display_width, 640u);
    EXPECT_EQ(pos->display_height, 480u);

    XWarpPointer(recorder_->display(), 0L, DefaultRootWindow(recorder_->display()), 0, 0, 0, 0, 639, 479);
    // The request does not travel over this X connection, so the server must have carried out the
    // move before the request is sent.
    XSync(recorder_->display(), False);
    c.viewport_width = 64;
    c.viewport_height = 48;
    auto corner = must_ask(envelope(c));
    ASSERT_TRUE(std::holds_alternative<CursorPositionReply>(corner.outcome));
    EXPECT_EQ(std::get<CursorPositionReply>(corner.outcome).x, 63u);
    EXPECT_EQ(std::get<CursorPositionReply>(corner.outcome).y, 47u);

    c.viewport_width = 0;
    auto empty = error_of(must_ask(envelope(c)));
    EXPECT_EQ(empty.code, "invalid_request");
    EXPECT_EQ(empty.message, "the viewport is empty");
}

TEST_F(RequestPlaneDesktop, SetClipboardThenReadClipboardRoundTrips) {
    const std::string text = "h\xC3\xA9llo from the platform";  // é: two bytes
    expect_all_done(must_act({Action{SetClipboardAction{text}}}), 1);
    ClipboardReadRequest read;
    // The text is 23 characters but 24 bytes. The limit counts bytes and is inclusive: 24 is
    // enough, and 23, which would do if characters were counted, is refused below.
    read.max_bytes = static_cast<std::uint32_t>(text.size());
    auto r = must_ask(envelope(read));
    auto* got = std::get_if<ClipboardReadReply>(&r.outcome);
    ASSERT_NE(got, nullptr) << torvex_proto::readable(r);
    EXPECT_EQ(got->text, text);

    read.max_bytes = static_cast<std::uint32_t>(text.size() - 1);
    auto e = error_of(must_ask(envelope(read)));
    EXPECT_EQ(e.code, "clipboard_too_large");
    EXPECT_EQ(e.message, "the clipboard holds 24 bytes, over the 23 byte limit");
}

// A batch whose middle action fails on the input thread: the clipboard
// service is gone, so the set-clipboard step fails and the rest is not run.
TEST_F(RequestPlaneDesktop, AFailureOnTheInputThreadStopsTheRestOfTheBatch) {
    // A copy whose clipboard channel is replaced and closed; the fixture's own channel stays open.
    // The plane started in SetUp keeps its handles, so the requests here go straight to
    // dispatch_request.
    auto handles_gone = handles();
    handles_gone.clipboard = cc::ClipboardCommandChannel(1);
    handles_gone.clipboard.close();
    ActRequest a;
    a.viewport_width = 320;
    a.viewport_height = 240;
    a.pinned_display_width = 640;
    a.pinned_display_height = 480;
    a.actions = {move_to(100, 50), Action{SetClipboardAction{"x"}}, move_to(10, 10)};
    auto r = torvex_test::run_within(runtime_, dispatch_request(torvex_proto::encode(envelope(a)), handles_gone));
    auto* act = std::get_if<ActReply>(&r.outcome);
    // A failure while running is part of a normal act reply, with a status for each action, unlike
    // a failed check, which refuses the batch with an error and runs nothing.
    ASSERT_NE(act, nullptr) << torvex_proto::readable(r);
    ASSERT_EQ(act->results.size(), 3u);
    EXPECT_EQ(act->results[0].status, kStatusDone);
    EXPECT_EQ(act->results[1].status, kStatusFailed);
    ASSERT_TRUE(act->results[1].error);
    EXPECT_EQ(act->results[1].error->code, "injection_failed");
    EXPECT_EQ(act->results[1].error->message, "the clipboard service is not running");
    EXPECT_EQ(act->results[2].status, kStatusNotRun);
    EXPECT_FALSE(act->results[2].error);
    auto m = recorder_->next_of({MotionNotify});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 201);
    EXPECT_FALSE(recorder_->next_of({MotionNotify}, 300ms));  // the third never ran

    // The clipboard read side of the same loss, and a gone input thread.
    ClipboardReadRequest read;
    read.max_bytes = 100;
    auto cr = torvex_test::run_within(runtime_, dispatch_request(torvex_proto::encode(envelope(read)), handles_gone));
    EXPECT_EQ(error_of(cr).code, "clipboard_unavailable");
    EXPECT_EQ(error_of(cr).message, "the clipboard service is not running");

    auto no_input = handles();
    no_input.input = ic::InputCommandChannel(1);
    no_input.input.close();
    auto ar = torvex_test::run_within(runtime_, dispatch_request(torvex_proto::encode(envelope(a)), no_input));
    // With the input thread gone no action can start, so the answer is an error for the whole
    // request and not a list of results.
    EXPECT_EQ(error_of(ar).code, "internal_error");
    EXPECT_EQ(error_of(ar).message, "the input injection thread is not running");
    CursorPositionRequest c{320, 240, 640, 480};
    auto pr = torvex_test::run_within(runtime_, dispatch_request(torvex_proto::encode(envelope(c)), no_input));
    EXPECT_EQ(error_of(pr).message, "the input injection thread is not running");
}

// --- without a capture pipeline, and clipboards that do not answer -----------

class RequestPlaneAlone : public ::testing::Test {
protected:
    RequestReply dispatch(const RequestEnvelope& e, RequestPlaneHandles h) {
        return torvex_test::run_within(runtime_, dispatch_request(torvex_proto::encode(e), std::move(h)));
    }
    RequestPlaneHandles handles() const { return RequestPlaneHandles{latch_, input_, clipboard_}; }
    rt::Runtime runtime_;
    std::shared_ptr<sc::StillLatch> latch_ = sc::StillLatch::create();  // attached to nothing
    // Open, but nobody reads it or the clipboard channel unless a test starts a reader.
    ic::InputCommandChannel input_{ic::kInputCommandCapacity};
    cc::ClipboardCommandChannel clipboard_{cc::kClipboardCommandCapacity};
};

TEST_F(RequestPlaneAlone, WithoutFramesVerbsAnswerAfterTheWaitOrAtOnce) {
    auto t0 = std::chrono::steady_clock::now();
    auto info = dispatch(envelope(DisplayInfoRequest{}), handles());
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(std::holds_alternative<DisplayInfoReply>(info.outcome));
    // No frame is not an error for display_info: after the wait it answers with a default reply.
    EXPECT_EQ(std::get<DisplayInfoReply>(info.outcome), DisplayInfoReply{});
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4000ms);
    EXPECT_FALSE(latch_->wanted());  // the lone waiter gave up and disarmed the latch
    // The empty member is still written: key 3, length 0.
    const Bytes encoded = torvex_proto::encode(info);
    ASSERT_GE(encoded.size(), 2u);
    // 0x1A is field 3 with wire type 2, 3 * 8 + 2 = 26. Without these two bytes a reader could not
    // tell which kind of reply came.
    EXPECT_EQ(encoded[encoded.size() - 2], 0x1A);
    EXPECT_EQ(encoded.back(), 0x00);

    ScreenshotRequest s{100, 100, 0, 80, 100000, 10};
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(dispatch(envelope(s), handles())).message, "image format is unspecified");
    // The format is checked before the wait for a frame, so this refusal comes at once; with a
    // valid format the same request ends by reporting the missing frame.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    s.format = kImagePng;
    auto none = error_of(dispatch(envelope(s), handles()));
    EXPECT_EQ(none.code, "frame_unavailable");
    EXPECT_EQ(none.message, "the capture pipeline produced no frame");

    ActRequest a;
    a.viewport_width = a.viewport_height = 10;
    a.pinned_display_width = a.pinned_display_height = 10;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(dispatch(envelope(a), handles())).code, "frame_unavailable");
    EXPECT_EQ(error_of(dispatch(envelope(CursorPositionRequest{10, 10, 10, 10}), handles())).code, "frame_unavailable");
    // Unlike display_info, act and cursor position do not wait for a frame, so the two together
    // stay far below the 2 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(RequestPlaneAlone, ASubjectTokenThatWouldWidenTheSubjectIsNotSubscribed) {
    torvex_testenv::NatsServer server;
    auto client = torvex_test::run_within(runtime_, connect(server.url()));
    auto caller = torvex_test::run_within(runtime_, connect(server.url()));
    for (std::string token : {"compute-7.*", "compute-7.>", "compute-7", "compute-7.instance 3", "a.b.c"}) {
        SCOPED_TRACE(token);
        RequestPlanePublisher publisher(client, token);
        // The cancellation token here is never cancelled, so a plane that accepted the subject
        // token would go on serving. Returning at all, with a failed status, is the sign that it
        // refused.
        auto status = torvex_test::run_within(runtime_, serve_request_plane(std::move(publisher), rt::CancellationToken(), handles()));
        EXPECT_FALSE(status);
    }
    // Nobody listens on the plane: a request there finds no responder.
    const Bytes payload = torvex_proto::encode(envelope(DisplayInfoRequest{}));
    auto got = torvex_test::run_within(runtime_, ask_raw(caller, "request.compute-7.instance-3", payload,
                                                         "request-reply.x", "request-reply.x", 1000ms));
    EXPECT_FALSE(got);
}

// Requests beyond the bound of those running at once are answered "busy" at
// once, with their id; the ones taken run to their end, and a request after
// them is taken again.
TEST_F(RequestPlaneAlone, RequestsBeyondTheBoundAreAnsweredBusy) {
    torvex_testenv::NatsServer server;
    auto client = torvex_test::run_within(runtime_, connect(server.url()));
    auto caller = torvex_test::run_within(runtime_, connect(server.url()));
    rt::CancellationToken stop;
    auto serving = rt::spawn(runtime_.executor(),
                             serve_request_plane(RequestPlanePublisher(client, kToken), stop.child(), handles()));
    // 24 more than can run at once. They are meant to arrive during the 2 seconds the first ones
    // wait, so no slot is free for the rest.
    constexpr std::size_t kRequests = kMaxRequestsInFlight + 24;
    // Each display_info waits 2 s for a frame that never comes (no pipeline).
    auto flood = [&](nats::Client c, std::size_t n, std::string batch) -> rt::asio::awaitable<std::vector<RequestReply>> {
        // One wildcard subscription collects the whole batch, while each request names its own
        // reply subject below it; a separate batch name keeps late replies of one flood out of the
        // next.
        auto sub = co_await c.subscribe("request-reply." + batch + ".*");
        if (!sub) throw std::runtime_error(sub.error().to_string());
        (void)co_await c.flush(5000ms);
        for (std::size_t i = 0; i < n; ++i) {
            const Bytes payload = torvex_proto::encode(envelope(DisplayInfoRequest{}, "r" + std::to_string(i)));
            (void)co_await c.publish(kSubject, std::span<const std::uint8_t>(payload),
                                     "request-reply." + batch + "." + std::to_string(i));
        }
        std::vector<RequestReply> replies;
        // Ends when all have answered or nothing has come for 8 seconds, well over the 2 seconds
        // an accepted request takes, so missing replies show up in the size check below.
        while (replies.size() < n) {
            auto r = co_await rt::select(sub->next(), rt::sleep(8000ms));
            if (r.index() == 1) break;
            auto m = std::move(std::get<0>(r));
            if (!m || m->data.empty()) continue;
            auto reply = torvex_proto::decode<RequestReply>(m->data);
            if (reply) replies.push_back(std::move(*reply));
        }
        co_return replies;
    };
    // Once the plane answers at all.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The probe is answered before the flood begins and takes no part in it; a slot still in use
    // then would change the exact counts below.
    while (torvex_test::run_within(runtime_, ask_raw(caller, kSubject, torvex_proto::encode(envelope(DisplayInfoRequest{})),
                                                     "request-reply.w", "request-reply.w", 3000ms)) == std::nullopt &&
           std::chrono::steady_clock::now() < deadline) {
    }
    auto replies = torvex_test::run_within(runtime_, flood(caller, kRequests, "b"));
    ASSERT_EQ(replies.size(), kRequests);
    std::size_t busy = 0, answered = 0;
    std::set<std::string> ids;
    for (const auto& r : replies) {
        ids.insert(r.request_id);
        if (auto* e = std::get_if<RequestError>(&r.outcome)) {
            EXPECT_EQ(e->code, "busy");
            ++busy;
        } else {
            EXPECT_TRUE(std::holds_alternative<DisplayInfoReply>(r.outcome));
            ++answered;
        }
    }
    // As many different ids as requests, with as many replies: each request was answered once,
    // under its own id.
    EXPECT_EQ(ids.size(), kRequests);
    EXPECT_EQ(answered, kMaxRequestsInFlight);
    EXPECT_EQ(busy, kRequests - kMaxRequestsInFlight);
    // The slots are free again.
    auto again = torvex_test::run_within(runtime_, flood(caller, 1, "c"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<DisplayInfoReply>(again[0].outcome));
    stop.cancel();
    EXPECT_TRUE(serving.blocking_join());
}

TEST_F(RequestPlaneAlone, ClipboardReadsThatGetNoAnswer) {
    ClipboardReadRequest read{100};
    // Nobody reads the channel: the wait ends after half a second.
    auto t0 = std::chrono::steady_clock::now();
    auto silent = error_of(dispatch(envelope(read), handles()));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(silent.code, "clipboard_unavailable");
    EXPECT_EQ(silent.message, "the clipboard did not answer");
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 2000ms);

    // A clipboard side that drops the request, or answers each way.
    struct Case {
        std::optional<cc::ClipboardTextAnswer> answer;  // nothing: dropped
        std::uint32_t max_bytes;
        std::string code, message;
    };
    // An empty `code` marks success, and `message` is then the text expected. The limit is
    // inclusive, 4 bytes fit a limit of 4, and an empty clipboard text is a valid answer even with
    // a limit of 0.
    const Case cases[] = {
        {std::nullopt, 100, "clipboard_unavailable", "the clipboard dropped the request"},
        {cc::ClipboardTextAnswer{cc::ClipboardTextAnswer::Kind::NoClipboard, ""}, 100, "clipboard_unavailable",
         "this desktop has no usable clipboard"},
        {cc::ClipboardTextAnswer{cc::ClipboardTextAnswer::Kind::NotText, ""}, 100, "clipboard_unavailable",
         "the clipboard holds content that is not text"},
        {cc::ClipboardTextAnswer{cc::ClipboardTextAnswer::Kind::Text, "abcd"}, 3, "clipboard_too_large",
         "the clipboard holds 4 bytes, over the 3 byte limit"},
        {cc::ClipboardTextAnswer{cc::ClipboardTextAnswer::Kind::Text, "abcd"}, 4, "", "abcd"},
        {cc::ClipboardTextAnswer{cc::ClipboardTextAnswer::Kind::Text, ""}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        cc::ClipboardCommandChannel channel(1);
        // Plays the clipboard task for one command. It gets a copy of the channel, which shares
        // the queue with the one put in the handles.
        std::thread side([channel, answer = c.answer] {
            auto cmd = channel.blocking_recv();
            if (!cmd) return;
            auto* read = std::get_if<cc::ClipboardCommand::ReadClipboardText>(&cmd->value);
            // Sending uses up the reply sender. With no answer set nothing is sent, and the sender
            // is destroyed with the command when the thread's function ends, which the waiting
            // side sees as a dropped request and not as silence.
            if (read && answer) (void)std::move(read->reply).send(*answer);
        });
        auto h = handles();
        h.clipboard = channel;
        auto r = dispatch(envelope(ClipboardReadRequest{c.max_bytes}), h);
        // A thread must be joined before its object goes, or the program is terminated; the reply
        // is here by now, so the thread has had its command and is at its end.
        side.join();
        if (c.code.empty()) {
            auto* got = std::get_if<ClipboardReadReply>(&r.outcome);
            ASSERT_NE(got, nullptr) << torvex_proto::readable(r);
            EXPECT_EQ(got->text, c.message);
        } else {
            EXPECT_EQ(error_of(r).code, c.code);
            EXPECT_EQ(error_of(r).message, c.message);
        }
    }
}

}  // namespace
