// Whole sessions over NATS with a headless Chromium viewer: creation, the
// offer through the start subject, the answer and candidates both ways
// through the controller and the message subject, live session messages,
// connection replacement, deletion, host shutdown and expiry.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "connection/harness.hpp"
#include "signalling/canned_offer.hpp"
#include "signalling/host_fixture.hpp"
#include "signalling/viewer_link.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_server/input_capture/injection_thread.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_test_support/x_server.hpp"
// Xlib's macros (Status, ...) last.
#include "input_capture/x_recorder.hpp"

namespace torvex_test::signalling {
namespace {

using Json = nlohmann::json;

// Test video on the host's frame broadcast, with a keyframe when the first
// viewer starts receiving (what the desktop capture does).
struct LiveServices {
    QuietServices quiet;
    std::optional<TestVideo> video;
    std::atomic<bool> stop{false};
    std::thread keyframes;

    LiveServices() {
        video.emplace(h264_encoder(), 640, 360, quiet.frames.first);
        keyframes = std::thread([this] {
            std::uint64_t seen = 0;
            while (!stop.load()) {
                const auto n = quiet.viewers->value();
                if (n > seen) video->force_keyframe();
                seen = n;
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~LiveServices() {
        stop = true;
        keyframes.join();
    }
};

TEST(SignallingViewer, ASessionRunsFromCreationToDeletion) {
    LiveServices live;
    Host host(live.quiet.services());
    host.create_admitted("sess-e2e");

    ViewerLink first(host, "sess-e2e");
    first.start({"inputs"});
    ASSERT_TRUE(first.connected()) << first.viewer.transcript();
    ASSERT_TRUE(first.viewer.wait_for("first-frame", 20s)) << first.viewer.transcript();
    ASSERT_TRUE(first.ack());
    EXPECT_EQ(first.ack()->session_id, "sess-e2e");
    EXPECT_GT(first.remote_candidates_sent(), 0);
    EXPECT_GT(first.local_candidates_received(), 0);
    // Both capabilities granted: the host opened the clipboard channel.
    EXPECT_TRUE(first.viewer.wait_for("dc-open", 10s, [](const Json& j) { return j["label"] == "clipboard"; }));

    // Live session messages reach the display side and are answered there.
    auto send = [&](proto::SessionMessage::MsgValue v) {
        proto::SessionMessage m;
        m.msg = std::move(v);
        return host.request(std::string("session.sess-e2e.msg.") + kToken, proto::encode(m), 2s).has_value();
    };
    using C = proto::ConfigureScreen::Config;
    proto::ConfigureScreen cs;
    cs.session_id = "sess-e2e";
    cs.config.emplace<C::ScreenConf>(proto::ScreenConf{2, 60});
    EXPECT_TRUE(send(cs));
    cs.config.emplace<C::ChangeMonitor>(0);
    EXPECT_TRUE(send(cs));
    cs.config.emplace<C::SetFramerate>(60);
    EXPECT_TRUE(send(cs));
    proto::EncoderConf conf;
    conf.bitrate = 3000;
    cs.config.emplace<C::EncoderConf>(conf);
    EXPECT_TRUE(send(cs));
    proto::SetViewport vp;
    vp.session_id = "sess-e2e";
    vp.width = 1366;
    vp.height = 768;
    EXPECT_TRUE(send(vp));
    EXPECT_EQ(host.display->calls(),
              (std::vector<std::string>{"configure:sess-e2e:1", "configure:sess-e2e:2", "configure:sess-e2e:4",
                                        "encoder:sess-e2e:3000", "viewport:sess-e2e:1366x768"}));

    // A second start (another browser, no reconnect flag) replaces the
    // connection: the old one is cancelled, the new viewer streams.
    const auto old_token = connection_token(host, "sess-e2e");
    ViewerLink second(host, "sess-e2e");
    second.start({"inputs"});
    ASSERT_TRUE(second.connected()) << second.viewer.transcript();
    ASSERT_TRUE(second.viewer.wait_for("first-frame", 20s)) << second.viewer.transcript();
    EXPECT_TRUE(old_token.is_cancelled());
    const auto new_token = connection_token(host, "sess-e2e");
    EXPECT_FALSE(new_token.is_cancelled());
    EXPECT_EQ(host.session_count(), 1u);

    // The viewer leaves: the session is gone and its connection stopped,
    // with no end announcement.
    proto::SessionDeleteRequest del;
    del.session_id = "sess-e2e";
    auto raw = host.request(std::string("session.sess-e2e.delete.") + kToken, proto::encode(del), 10s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(proto::decode<proto::SessionAck>(raw->data)->session_id, "sess-e2e");
    EXPECT_FALSE(host.has_session("sess-e2e"));
    EXPECT_TRUE(new_token.is_cancelled());
    EXPECT_TRUE(second.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }))
        << second.viewer.transcript();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(first.ended().empty());
    EXPECT_TRUE(second.ended().empty());
}

TEST(SignallingViewer, AGrantWithoutCapabilitiesGetsNoClipboardChannel) {
    LiveServices live;
    Host host(live.quiet.services());
    host.create_admitted("sess-bare", {});
    ViewerLink link(host, "sess-bare");
    link.start({"inputs"});
    ASSERT_TRUE(link.connected()) << link.viewer.transcript();
    ASSERT_TRUE(link.viewer.wait_for("dc-open", 10s, [](const Json& j) { return j["label"] == "display"; }))
        << link.viewer.transcript();
    EXPECT_FALSE(link.viewer.wait_for("dc-open", 2s, [](const Json& j) { return j["label"] == "clipboard"; }));
}

TEST(SignallingViewer, HostShutdownEndsALiveSessionWithOneAnnouncement) {
    LiveServices live;
    Host host(live.quiet.services());
    host.create_admitted("sess-live");
    ViewerLink link(host, "sess-live");
    link.start();
    ASSERT_TRUE(link.connected()) << link.viewer.transcript();
    const auto token = connection_token(host, "sess-live");
    host.hub->shutdown.cancel();
    ASSERT_TRUE(host.controller_task.blocking_join());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(host.with_sessions([](auto& m) { return m.at("sess-live").connection.has_value(); }));
    std::this_thread::sleep_for(500ms);
    auto ended = link.ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].code, 3);
    EXPECT_EQ(ended[0].reason, "target shutdown");
    EXPECT_TRUE(link.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }));
}

TEST(SignallingViewer, AViewerThatGoesAwayIsReleasedWithOneAnnouncement) {
    LiveServices live;
    Host host(live.quiet.services());
    host.create_admitted("sess-gone");
    ViewerLink link(host, "sess-gone");
    link.start();
    ASSERT_TRUE(link.connected()) << link.viewer.transcript();
    const auto since = std::chrono::steady_clock::now();
    link.viewer.kill_browser();
    // The connection notices the dead peer, the controller takes it out, and
    // the no-transport rule ends the session: well before any age limit.
    std::vector<proto::SessionEnded> ended;
    while (ended.empty() && std::chrono::steady_clock::now() - since < 75s) {
        std::this_thread::sleep_for(250ms);
        ended = link.ended();
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].code, 2);
    EXPECT_EQ(ended[0].reason, "no transport");
    EXPECT_FALSE(host.has_session("sess-gone"));
    std::this_thread::sleep_for(11s);  // one more sweep: still one announcement
    EXPECT_EQ(link.ended().size(), 1u);
}

// The viewer's input channel, through the connection and the input seam, to
// the injection thread and an X client under Xvfb; a grant without "input"
// moves nothing.
TEST(SignallingViewer, ViewerInputReachesAnXClientOnlyWithTheInputCapability) {
    auto server = torvex_test::XServer::xvfb("800x600x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    torvex_test::XRecorder recorder(server->display());
    namespace ic = torvex_server::input_capture;
    ic::InputCommandChannel commands(ic::kInputCommandCapacity);
    auto [gtx, grx] = rt::watch(torvex_display::linux::DisplayGeometry{});
    rt::CancellationToken stop_injection;
    torvex_test::JoinedThread injection(
        [c = commands, g = std::move(grx), t = stop_injection] { ic::run_input_injection_thread(c, g, t); },
        [&] {
            stop_injection.cancel();
            commands.close();
        });

    LiveServices live;
    hubns::HostServiceChannels channels;
    channels.input = commands;
    {
        Host host(live.quiet.services(), true, channels);
        host.create_admitted("without-input", {"clipboard"});
        auto move_to = [](int x, int y) {
            proto::InputEvent e;
            e.input = proto::MouseMoveEvent{x, y};
            return torvex_base::encode_base64(proto::encode(e));
        };
        {
            ViewerLink link(host, "without-input");
            link.start({"inputs"});
            ASSERT_TRUE(link.connected()) << link.viewer.transcript();
            ASSERT_TRUE(link.viewer.wait_for("dc-open", 10s, [](const Json& j) { return j["label"] == "inputs"; }));
            std::this_thread::sleep_for(500ms);
            link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", move_to(123, 45)}});
            EXPECT_FALSE(recorder.next_of({MotionNotify}, 2s)) << "input moved the pointer without the capability";
        }
        // Created now: a session left unstarted this long would have expired.
        host.create_admitted("with-input", {"input"});
        ViewerLink link(host, "with-input");
        link.start({"inputs"});
        ASSERT_TRUE(link.connected()) << link.viewer.transcript();
        ASSERT_TRUE(link.viewer.wait_for("dc-open", 10s, [](const Json& j) { return j["label"] == "inputs"; }));
        std::this_thread::sleep_for(500ms);
        link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", move_to(321, 54)}});
        std::optional<torvex_test::RecordedEvent> moved;
        while (auto m = recorder.next_of({MotionNotify}, 5s)) {
            if (m->x == 321 && m->y == 54) {
                moved = m;
                break;
            }
        }
        EXPECT_TRUE(moved) << link.viewer.transcript();
    }
    stop_injection.cancel();
    commands.close();
    injection.join();
}

TEST(SignallingViewer, ASessionNeverStartedExpiresWithoutTransport) {
    Host host;
    Listener ended(host, "session.*.ended.>");
    const auto created = std::chrono::steady_clock::now();
    host.create_admitted("sess-idle");
    auto m = ended.next(30s);
    const auto after = std::chrono::steady_clock::now() - created;
    ASSERT_TRUE(m);
    auto e = proto::decode<proto::SessionEnded>(m->data);
    EXPECT_EQ(e->session_id, "sess-idle");
    EXPECT_EQ(e->code, 2);
    EXPECT_EQ(e->reason, "no transport");
    EXPECT_GE(after, 15s);
    EXPECT_LE(after, 26s);
    EXPECT_FALSE(host.has_session("sess-idle"));
}

// Answered, but its viewer never sends a candidate and never connects: the
// session ends as one without transport would, counted from the answer.
TEST(SignallingViewer, AnAnsweredSessionWhoseViewerNeverConnectsExpiresWithoutTransport) {
    Host host;
    Listener answers(host, "session.sess-mute.answer.>");
    Listener ended(host, "session.*.ended.>");
    host.create_admitted("sess-mute");
    proto::SessionStartRequest start;
    start.session_id = "sess-mute";
    start.offer = canned_offer_json();
    ASSERT_TRUE(host.request(std::string("session.sess-mute.start.") + kToken, proto::encode(start), 10s));
    ASSERT_TRUE(answers.next(10s));
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.with_sessions([](auto& m) { return m.at("sess-mute").connection.has_value(); }));
    auto m = ended.next(40s);
    const auto after = std::chrono::steady_clock::now() - answered;
    ASSERT_TRUE(m) << "the session outlived its answer by 40 s without a transport";
    auto e = proto::decode<proto::SessionEnded>(m->data);
    EXPECT_EQ(e->session_id, "sess-mute");
    EXPECT_EQ(e->code, 2);
    EXPECT_EQ(e->reason, "no transport");
    // The host's clock starts a moment before this one saw the answer.
    EXPECT_GE(after, 14500ms);
    EXPECT_LE(after, 26s);
    EXPECT_FALSE(host.has_session("sess-mute"));
}

// The heap in use and the resident set of this process, in bytes.
std::size_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;  // chunks in the arenas and mapped chunks
}
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
// The least of several samples a little apart: other threads' passing
// allocations only ever add.
template <class F>
std::size_t least_of(F sample) {
    std::size_t least = SIZE_MAX;
    for (int i = 0; i < 7; ++i) {
        least = std::min(least, sample());
        std::this_thread::sleep_for(150ms);
    }
    return least;
}

// Sessions of viewers that offer as many sections as the host takes, each
// on a transport of its own: `count` of them live at once (four viewers,
// each holding as many as it may), answered, then all deleted.
void hostile_round(Host& host, const std::string& prefix, int count) {
    const int most = static_cast<int>(conn::kMaxOfferedMediaSections);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        const std::string id = prefix + "-" + std::to_string(i);
        auto claims = host.platform.grant_claims(kInstance, id);
        claims["sub"] = "viewer-" + std::to_string(i % 4);
        claims["ice"] = nlohmann::json::array();
        auto r = host.create(Host::grant_request(host.platform.sign_grant(claims)));
        ASSERT_TRUE(r && r->ok) << id << ": " << (r ? r->error : "no reply");
        Listener answers(host, "session." + id + ".answer.>");
        proto::SessionStartRequest start;
        start.session_id = id;
        start.offer = canned_offer_json(most, false);
        ASSERT_TRUE(host.request("session." + id + ".start." + kToken, proto::encode(start), 10s));
        ASSERT_TRUE(answers.next(10s)) << id;
        ids.push_back(id);
    }
    for (const auto& id : ids) {
        proto::SessionDeleteRequest del;
        del.session_id = id;
        ASSERT_TRUE(host.request("session." + id + ".delete." + kToken, proto::encode(del), 15s)) << id;
    }
}

// Rounds of as many hostile sessions as four viewers may hold, created,
// answered and deleted: what they used goes back. The heap in use comes back
// near where it was (nothing of a session stays behind), and so does the
// resident set: the allocator is made to return the freed pages, which it
// would otherwise keep (tens of megabytes a round here).
TEST(SignallingViewer, HostileSessionsGiveTheirMemoryBackOnceDeleted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine and is not glibc's";
#endif
    Host host;
    constexpr int kLive = 16;
    // The first round loads and caches what every later session shares.
    ASSERT_NO_FATAL_FAILURE(hostile_round(host, "warm", kLive));
    std::this_thread::sleep_for(1s);
    const auto heap_before = least_of(heap_in_use);
    const auto rss_before = least_of(resident_bytes);
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(hostile_round(host, "hostile" + std::to_string(i), kLive));
    std::this_thread::sleep_for(1s);
    const auto heap_after = least_of(heap_in_use);
    const auto rss_after = least_of(resident_bytes);
    const auto grown = [](std::size_t a, std::size_t b) { return b > a ? b - a : 0; };
    constexpr std::size_t MiB = 1024 * 1024;
    // 64 sessions: about 2 MiB of heap and 10 MiB resident stay (GLib's
    // slice caches and the allocator's own); without handing the freed pages
    // back the resident set grew by 60 MiB and more.
    EXPECT_LT(grown(heap_before, heap_after), 8 * MiB) << heap_before << " -> " << heap_after;
    EXPECT_LT(grown(rss_before, rss_after), 32 * MiB) << rss_before << " -> " << rss_after;
}

}  // namespace
}  // namespace torvex_test::signalling
