// The end of a connection: however it ends (the viewer vanishes, the session
// side sends Close or closes the signal channel), the supervision leaves no
// task, thread or pipeline of the connection behind.
#include <filesystem>
#include <fstream>

#include "torvex_test_support/own_network.hpp"
#include "connection/session_fixture.hpp"

namespace torvex_test {
namespace {

template <class F>
bool eventually(std::chrono::milliseconds limit, F pred) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

std::string thread_names() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string n;
        std::getline(f, n);
        out += n + "\n";
    }
    return out;
}

// Threads that live as long as the process or the runtime once started (the
// system clock's wait thread, the runtime's blocking pool) are started before
// the baseline, so that what is counted is the connection's own.
void start_process_threads(Session& s) {
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + GST_MSECOND);
    gst_clock_id_wait_async(id, [](GstClock*, GstClockTime, GstClockID, gpointer) -> gboolean { return TRUE; },
                            nullptr, nullptr);
    std::this_thread::sleep_for(20ms);
    gst_clock_id_unschedule(id);
    gst_clock_id_unref(id);
    gst_object_unref(clock);
    auto noop = [] {};
    (void)s.runtime.block_on(rt::spawn_blocking(noop));
}

enum class Ending { KilledBrowser, CloseSignal, SignalChannelClosed };

struct EndCase {
    const char* name;
    Ending ending;
    // How soon the connection must notice.
    std::chrono::milliseconds noticed_within;
};
inline void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ConnectionTeardown : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionTeardown, EndsTheConnectionAndLeavesNoThreadOrPipeline) {
    const auto& c = GetParam();
    Session s;
    start_process_threads(s);
    // Everything the test itself runs (runtime, test encoders) is up before the baseline.
    std::this_thread::sleep_for(500ms);
    const std::size_t threads_before = thread_count();
    const std::string names_before = thread_names();
    ASSERT_EQ(conn::PeerConnection::live_pipelines(), 0u);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    EXPECT_EQ(conn::PeerConnection::live_pipelines(), 1u);
    EXPECT_GT(thread_count(), threads_before);
    EXPECT_EQ(s.viewers->value(), 1u);

    const auto ended_at = std::chrono::steady_clock::now();
    switch (c.ending) {
        case Ending::KilledBrowser: s.viewer.kill_browser(); break;
        case Ending::CloseSignal: ASSERT_TRUE(s.inbound->try_send(conn::CloseSignal{})); break;
        case Ending::SignalChannelClosed: s.inbound->close(); break;
    }
    ASSERT_TRUE(eventually(c.noticed_within + 5s, [&] { return s.scope.is_cancelled(); }))
        << "connection never noticed its end";
    const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
    std::printf("end noticed after %lld ms\n", static_cast<long long>(noticed.count()));
    EXPECT_LE(noticed, c.noticed_within);
    auto outcome = s.supervisor.blocking_join();
    ASSERT_TRUE(outcome);
    const auto closed_notices = [&s] {
        const auto commands = s.commands();
        return std::count_if(commands.begin(), commands.end(), [](const auto& cmd) {
            return std::holds_alternative<conn::ConnectionClosedCommand>(cmd);
        });
    };
    // The supervisor's last notice may still be on its way through the
    // test's command pump.
    EXPECT_TRUE(eventually(2s, [&] { return closed_notices() >= 1; }));
    const auto closed = closed_notices();
    EXPECT_LE(closed, 2);
    if (c.ending == Ending::KilledBrowser) {
        EXPECT_GE(s.input->releases.load(), 1) << "held input was not released";
    }
    EXPECT_EQ(s.viewers->value(), 0u);
    // The session side finds the ended connection's signal channel closed.
    EXPECT_FALSE(s.inbound->try_send(conn::IceSignal{}));

    s.peer.reset();
    EXPECT_TRUE(eventually(5s, [] { return conn::PeerConnection::live_pipelines() == 0; }))
        << conn::PeerConnection::live_pipelines() << " viewer pipelines still alive";
    // Idle pooled GStreamer threads linger up to 15 s before they exit.
    EXPECT_TRUE(eventually(20s, [&] { return thread_count() <= threads_before; }))
        << "threads before the connection:\n" << names_before << "after it:\n" << thread_names();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ConnectionTeardown,
    // A killed viewer is silent: disconnected after 5 s, failed 10 s later.
    ::testing::Values(EndCase{"KilledBrowser", Ending::KilledBrowser, 17s},
                      EndCase{"CloseSignal", Ending::CloseSignal, 2s},
                      EndCase{"SignalChannelClosed", Ending::SignalChannelClosed, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

// When the viewer's network goes silent.
enum class SilenceFrom { FirstFrame, Connected };
struct SilenceCase {
    const char* name;
    SilenceFrom from;
};
inline void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class ConnectionLiveness : public ::testing::TestWithParam<SilenceCase> {};

// A viewer whose network goes silent for less than the failure time is
// reported disconnected and, once it is heard again, connected: the
// connection lives on and the viewer decodes video again. Also when the
// silence begins as soon as the connection is up, before the viewer's
// video has started.
//
// The silence is a packet filter dropping every UDP packet on the loopback
// of a network namespace the test runs in, so that nothing the host or the
// viewer sends in it arrives, as on a network that went away. Stopping the
// browser's processes instead is not a silent network: the kernel holds
// every packet the host sends meanwhile and hands them to the browser at
// once when it resumes, and Chromium's receive timing takes those seconds of
// backlog for network delay, holding and then dropping hundreds of frames
// before it decodes in time again.
TEST_P(ConnectionLiveness, AViewerSilentForAWhileIsDisconnectedAndComesBack) {
    static constexpr const char* kInNamespace = "TORVEX_TEST_OWN_NETNS";
    if (!std::getenv(kInNamespace)) {
        EXPECT_EQ(run_in_own_network_namespace(kInNamespace), 0);
        return;
    }
    ASSERT_TRUE(run_ok({"ip", "link", "set", "lo", "up"}));
    // The host's encoder makes no keyframe of its own here, as in the
    // product: a viewer that lost one has to ask for the next.
    dc::CommandChannel commands(16);
    SessionOptions o;
    o.capture_commands = commands;
    o.encoder =
        "openh264enc gop-size=100000 ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline";
    Session s(o);
    CapturePump pump(commands, s);
    s.start();
    const auto state = [&s] { return *s.peer_state->borrow(); };
    if (GetParam().from == SilenceFrom::FirstFrame) {
        ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
        ASSERT_EQ(state(), conn::PeerState::Connected);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (state() != conn::PeerState::Connected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(state(), conn::PeerState::Connected) << s.viewer.transcript();
    }

    const auto rule = [](const char* op) {
        return std::vector<std::string>{"iptables", "-w", op, "INPUT", "-i", "lo", "-p", "udp", "-j", "DROP"};
    };
    ASSERT_TRUE(run_ok(rule("-I")));
    const auto silent_from = std::chrono::steady_clock::now();
    const bool disconnected = eventually(8s, [&] { return state() == conn::PeerState::Disconnected; });
    const auto noticed = std::chrono::steady_clock::now() - silent_from;
    // Silent well past the point where a keepalive the host sent into the
    // silence has gone unanswered, but short of the 15 s that fail the
    // connection: it stays disconnected.
    while (std::chrono::steady_clock::now() - silent_from < 12s && !s.scope.is_cancelled()) {
        std::this_thread::sleep_for(50ms);
    }
    const auto held = state();
    ASSERT_TRUE(run_ok(rule("-D")));
    ASSERT_TRUE(disconnected) << "never reported disconnected";
    EXPECT_GE(noticed, 4500ms);
    EXPECT_EQ(held, conn::PeerState::Disconnected);
    EXPECT_TRUE(eventually(5s, [&] { return state() == conn::PeerState::Connected; }));
    EXPECT_FALSE(s.scope.is_cancelled());

    // The viewer decodes again, and goes on decoding once it has caught up
    // with what was retransmitted to it.
    const auto decoded = [&s] {
        auto st = s.viewer.stats();
        return st && (*st)["video"].is_object() ? (*st)["video"]["framesDecoded"].get<int>() : -1;
    };
    const int at_resume = decoded();
    EXPECT_TRUE(eventually(5s, [&] { return decoded() > at_resume + 30; })) << s.viewer.transcript();
    std::this_thread::sleep_for(2s);
    const int later = decoded();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(decoded(), later + 30);
}

INSTANTIATE_TEST_SUITE_P(Silences, ConnectionLiveness,
                         ::testing::Values(SilenceCase{"AfterTheFirstFrame", SilenceFrom::FirstFrame},
                                           SilenceCase{"AsSoonAsConnected", SilenceFrom::Connected}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex_test
