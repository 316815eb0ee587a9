// The served host under load and faults: four viewers of one encode at full
// rate; a viewer's browser killed; the nats-server restarted under live
// sessions; the X server restarted; and many sessions in a row, after which
// the host holds what it held after the first.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <sstream>

#include "host_access/e2e/e2e_fixture.hpp"
#include "torvex_server/session/session_controller.hpp"

namespace torvex_test::host_access::e2e {
namespace {

// What one more viewer costs the host: CPU over a window, resident memory.
struct Cost {
    int viewers = 0;
    double cpu_cores = 0;
    std::size_t rss_kib = 0;
};
Cost measure(int viewers, std::chrono::seconds window) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return Cost{viewers, (cpu_seconds() - c0) / secs, resources().rss_kib};
}

// The full rate needs cores the rest of the run leaves free. In a sanitizer
// run every test beside this one costs several times what it does in the
// product build, and the four viewers there decoded 23 to 25 frames a second
// (30 with the same build alone), so there the minute only has to keep every
// viewer decoding, while the sanitizers watch its memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFourViewersLeastRate = 15.0;
#else
constexpr double kFourViewersLeastRate = 28.0;
#endif

TEST(HostAccessE2E, FourViewersOfOneEncodeEachDecodeAtFullRateForAMinute) {
    // Four headless browsers decoding 720p at 30 fps beside the host, its X
    // server and the painter need more than two cores: on two they decoded
    // 21 to 27 frames a second whenever anything else ran (another test, the
    // fuzz build), and the figure would say nothing about the host.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 4)
        GTEST_SKIP() << "four viewers at full rate need at least 4 cores; this process may use " << CPU_COUNT(&cpus);
    if (!in_own_network(std::chrono::seconds(300))) return;
    E2EHost e;
    ServedHost& h = e.host;
    LogCapture logs;
    // Motion all over the screen: every frame differs from the last.
    ScreenPainter painter(h.xserver->display(), false);
    ASSERT_OK(e.ensure());
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));

    // The four browsers start together (the host's own CPU time is what is
    // measured); each viewer joins once the one before it streams.
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 1; i <= 4; ++i) links.push_back(std::make_unique<Link>(*h.side, "sess-" + std::to_string(i)));
    constexpr auto kWindow = 3s;
    std::vector<Cost> costs{measure(0, kWindow)};
    for (int i = 1; i <= 4; ++i) {
        const std::string id = "sess-" + std::to_string(i);
        ASSERT_TRUE(e.join(*links[i - 1], id));
        ASSERT_TRUE(streams(*links[i - 1])) << id << "\n" << logs.text();
        costs.push_back(measure(i, kWindow));
    }
    EXPECT_EQ(h.sessions->list().size(), 4u);

    constexpr auto kRun = 60s;
    std::vector<std::int64_t> before;
    for (auto& l : links) before.push_back(decoded(*l).frames);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string rates;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto d = decoded(*links[i]);
        const double fps = static_cast<double>(d.frames - before[i]) / secs;
        rates += " " + std::to_string(fps);
        EXPECT_GE(fps, kFourViewersLeastRate) << "viewer " << i + 1 << " decoded " << fps << " frames/s over " << secs << " s";
        EXPECT_EQ(d.width, 1280);
        EXPECT_EQ(d.codec, "video/H264");
    }
    std::printf("four viewers, frames decoded per second:%s (load average %s)\n", rates.c_str(),
                load_average().c_str());
    if (::testing::Test::HasFailure()) {
        // What the send side did meanwhile: left-out frames, rate changes.
        std::istringstream lines(logs.text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("send queue") != std::string::npos || line.find("bitrate") != std::string::npos ||
                line.find("keyframe") != std::string::npos)
                std::printf("%s\n", line.c_str());
    }
    for (std::size_t i = 1; i < costs.size(); ++i) {
        std::printf("viewer %d: host CPU %.3f cores (+%.3f), resident %zu KiB (+%lld KiB)\n", costs[i].viewers,
                    costs[i].cpu_cores, costs[i].cpu_cores - costs[i - 1].cpu_cores, costs[i].rss_kib,
                    static_cast<long long>(costs[i].rss_kib) - static_cast<long long>(costs[i - 1].rss_kib));
        ::testing::Test::RecordProperty("cpu_cores_" + std::to_string(i), std::to_string(costs[i].cpu_cores));
        ::testing::Test::RecordProperty("rss_kib_" + std::to_string(i), std::to_string(costs[i].rss_kib));
    }
    std::printf("no viewer: host CPU %.3f cores, resident %zu KiB\n", costs[0].cpu_cores, costs[0].rss_kib);
}

TEST(HostAccessE2E, AKilledViewerBrowserEndsItsSessionAndEverythingOfItsConnection) {
    if (!in_own_network()) return;
    E2EHost e;
    ServedHost& h = e.host;
    LogCapture logs;
    // Both browsers start while the host does.
    Viewer first_browser;
    Viewer killed_browser;
    ASSERT_OK(e.ensure());
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));
    // A first session run to its end: what the served host holds between viewers.
    {
        Link first(*h.side, "sess-first", first_browser);
        ASSERT_TRUE(e.join(first, "sess-first"));
        ASSERT_TRUE(streams(first)) << logs.text();
        ASSERT_TRUE(e.delete_session("sess-first"));
        ASSERT_TRUE(eventually([&] { return !e.has_session("sess-first"); }, 15s));
    }
    // Measured with the next viewer's link (its own threads) in place.
    Link link(*h.side, "sess-killed", killed_browser);
    const auto idle = settled_resources();
    ASSERT_TRUE(e.join(link, "sess-killed"));
    ASSERT_TRUE(streams(link)) << logs.text();
    ASSERT_GT(resources().threads, idle.threads) << "a live connection runs threads of its own";

    ASSERT_TRUE(eventually([&] { return h.sessions->list().size() == 1; }, 10s));
    const auto killed = std::chrono::steady_clock::now();
    link.viewer.kill_browser();
    // The owner's list lets the viewer go with the connection, before the
    // session itself ends.
    ASSERT_TRUE(eventually([&] { return h.sessions->list().empty(); }, 25s)) << logs.text();
    std::printf("the live-session list let the viewer go %.1f s after its browser was killed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_TRUE(link.ended().empty()) << "the list waited for the session's end";
    // A silent viewer's connection ends, then its session once it has been
    // without transport for the limit, at the next sweep.
    const auto bound = 15s + torvex_server::session::kNoTransportLimit + torvex_server::session::kSweepPeriod + 10s;
    ASSERT_TRUE(eventually([&] { return !link.ended().empty(); }, bound)) << logs.text();
    const auto after = std::chrono::steady_clock::now() - killed;
    std::printf("session ended %.1f s after its browser was killed\n", std::chrono::duration<double>(after).count());
    EXPECT_EQ(link.ended().size(), 1u);
    EXPECT_EQ(link.ended()[0].reason, "no transport");
    EXPECT_FALSE(e.has_session("sess-killed"));
    // Every thread and descriptor of the connection gone (its pipeline's
    // streaming threads, its ICE sockets); the served host still serves.
    EXPECT_TRUE(eventually([&] { return resources().threads <= idle.threads; }, 15s))
        << "threads: " << resources().threads << " against " << idle.threads << " between viewers";
    EXPECT_TRUE(eventually([&] { return resources().fds <= idle.fds; }, 10s))
        << describe(resources()) << " against " << describe(idle);
    EXPECT_EQ(e.served(), std::vector<std::string>{kInstance});
    EXPECT_EQ(e.reconcile(), Observation{Observation::Running{}});
    EXPECT_TRUE(h.endpoint_answers());
}

TEST(HostAccessE2E, LiveSessionsStreamThroughANatsServerRestartAndSignallingResumes) {
    if (!in_own_network()) return;
    E2EHost e;
    ServedHost& h = e.host;
    LogCapture logs;
    Viewer live_browser;
    Viewer next_browser;
    ASSERT_OK(e.ensure());
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));
    Link link(*h.side, "sess-live", live_browser);
    ASSERT_TRUE(e.join(link, "sess-live"));
    ASSERT_TRUE(streams(link)) << logs.text();

    h.p.nats_server.stop();
    EXPECT_FALSE(h.endpoint_answers());
    EXPECT_TRUE(keeps_decoding(link, 30)) << "the media stopped with the signalling";
    h.p.nats_server.restart();
    EXPECT_TRUE(keeps_decoding(link, 30));

    // Both clients are back: the host's endpoint answers, the live session's
    // messages are answered, and a new session starts beside it.
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 30s)) << logs.text();
    proto::ConfigureScreen cs;
    cs.config.emplace<proto::ConfigureScreen::Config::SetFramerate>(30);
    auto reply = e.configure("sess-live", cs, 10s);
    ASSERT_TRUE(reply) << "the live session's messages went unanswered";
    EXPECT_EQ(reply->error, "");
    Link next(*h.side, "sess-next", next_browser);
    ASSERT_TRUE(e.join(next, "sess-next"));
    ASSERT_TRUE(streams(next)) << logs.text();
    EXPECT_TRUE(keeps_decoding(link));
    EXPECT_EQ(e.sessions_named("sess-live"), 1u);
    EXPECT_EQ(e.sessions_named("sess-next"), 1u);
    EXPECT_EQ(h.sessions->list().size(), 2u);
    EXPECT_TRUE(link.ended().empty());
    EXPECT_EQ(e.served(), std::vector<std::string>{kInstance});
}

TEST(HostAccessE2E, AnXServerRestartStopsServingUntilTheDisplayIsBack) {
    if (!in_own_network()) return;
    E2EHost e(XServer::xvfb_restartable("1280x720x24"));
    ServedHost& h = e.host;
    LogCapture logs;
    Viewer browser;  // for the viewer before the restart and the one after
    ASSERT_OK(e.ensure());
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));
    {
        Link link(*h.side, "sess-before", browser);
        ASSERT_TRUE(e.join(link, "sess-before"));
        ASSERT_TRUE(streams(link)) << logs.text();

        h.xserver->kill_now();
        // The daemon's supervision finds the display gone.
        EXPECT_EQ(e.reconcile(), Observation{Observation::Unserved{}});
        EXPECT_TRUE(logs.contains("stopping host access serving reason=\"the display session is no longer servable: "))
            << logs.text();
        EXPECT_TRUE(e.served().empty());
        EXPECT_FALSE(h.endpoint_answers());
        EXPECT_TRUE(link.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }));
        EXPECT_TRUE(eventually([&] { return !link.ended().empty(); }, 10s));
        EXPECT_TRUE(h.sessions->list().empty());
    }
    ASSERT_TRUE(reuse(browser));

    // The display is back; the daemon's next pass finds the instance absent
    // and ensures it again.
    h.xserver->restart();
    Observation seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen = e.reconcile();
            return seen == Observation{Observation::Absent{}};
        },
        30s));
    ASSERT_OK(e.ensure());
    EXPECT_EQ(e.served(), std::vector<std::string>{kInstance});
    EXPECT_EQ(e.reconcile(), Observation{Observation::Running{}});
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));
    Link link(*h.side, "sess-after", browser);
    ASSERT_TRUE(e.join(link, "sess-after"));
    ASSERT_TRUE(streams(link)) << logs.text();
    EXPECT_TRUE(eventually([&] { return decoded(link).width == 1280; }, 10s));
    EXPECT_TRUE(keeps_decoding(link));
}

TEST(HostAccessE2E, FiftySessionsInARowLeaveTheHostAsTheFirstLeftIt) {
    // glibc gives each new thread an arena of its own, up to eight per core,
    // and keeps what each has held: with every connection's threads new, the
    // resident size grows for dozens of sessions before it levels off, with
    // nothing leaked. A fixed, small number of arenas leaves the resident
    // size to what the host holds.
    if (!std::getenv(kInNamespace)) setenv("MALLOC_ARENA_MAX", "2", 1);
    if (!in_own_network(std::chrono::seconds(420))) return;
    // The desktop capture's buffer pools keep every raw frame they ever
    // allocated (1280x720 in I420: 1350 KiB each) for as long as the capture
    // runs, and allocate one more whenever more frames than before are in
    // flight at once: a session on a busy machine leaves the heap a frame or
    // two larger for good, with nothing leaked (measured: the heap after the
    // 50th session 1.4 MB over the 40th, and again 3.6 MB between the 1st and
    // the 10th). Every block of 512 KiB and more is counted apart (with glibc
    // a fixed mmap threshold maps each on its own): the rest of the heap is
    // judged by how it grows, the big blocks by how many there are.
    keep_big_blocks_apart();
    E2EHost e;
    ServedHost& h = e.host;
    ASSERT_OK(e.ensure());
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));
    Viewer browser;
    ASSERT_TRUE(browser.wait_for("browser", 60s)) << browser.transcript();

    // What a leak looks like here is growth that goes on session after
    // session; what a host that holds nothing looks like is a heap that levels
    // off. The first sessions fill caches that stay (GStreamer's types and
    // structures, Asio's and GnuTLS's recycled memory, libnice's): measured
    // under load, the heap outside raw frames grew 742, 446, 217, 99 and 44
    // KiB over each ten sessions. So the heap is measured after ten sessions
    // (warmed up), after thirty and after fifty, and its growth over the last
    // twenty must be at most two thirds of its growth over the twenty before,
    // or a floor of 2 % for the noise of a measurement (some 12 KiB a
    // session): a leak of so much a session grows as much in both.
    constexpr int kCycles = 50;
    constexpr int kWarm = 10, kMiddle = 30;
    std::optional<Resources> first, warm, middle;
    Resources last;
    for (int i = 0; i < kCycles; ++i) {
        const std::string id = "sess-c" + std::to_string(i);
        SCOPED_TRACE(id);
        {
            Link link(*h.side, id, browser);
            auto reply = h.create(id);
            ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : "no reply");
            link.start({"inputs"});
            ASSERT_TRUE(streams(link));
            auto ack = e.delete_session(id);
            ASSERT_TRUE(ack && ack->session_id == id);
            ASSERT_TRUE(eventually([&] { return !e.has_session(id); }, 15s));
            ASSERT_TRUE(link.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }));
            ASSERT_TRUE(reuse(browser));
        }
        // The measured sessions are measured once the host has let go of
        // their connection (its thread count held still), each figure the
        // least of several samples, with the allocator's free pages returned.
        // The ones between start once the connection before has ended its
        // threads, as one viewer after another would, rather than over its
        // teardown.
        const int done = i + 1;
        if (done == 1 || done == kWarm || done == kMiddle || done == kCycles) {
            Resources r = least_settled_resources();
            return_free_memory();
            r.rss_kib = resources().rss_kib;
            std::printf("after session %d: %s\n", done, describe(r).c_str());
            if (done == 1) first = r;
            if (done == kWarm) warm = r;
            if (done == kMiddle) middle = r;
            if (done == kCycles) last = r;
        } else {
            (void)eventually([&] { return thread_count() <= first->threads; }, 5s);
        }
    }
    // Threads and descriptors come back to what the first session left.
    EXPECT_LE(static_cast<double>(last.threads), first->threads * 1.05) << describe(last);
    EXPECT_LE(static_cast<double>(last.fds), first->fds * 1.05) << describe(last);
    EXPECT_LE(static_cast<double>(last.rss_kib), warm->rss_kib * 1.05) << describe(last);
    const auto grown = [](const Resources& from, const Resources& to) {
        return static_cast<double>(to.small_heap_kib()) - static_cast<double>(from.small_heap_kib());
    };
    const double floor_kib = warm->small_heap_kib() * 0.02;
    EXPECT_LE(grown(*middle, last), std::max(grown(*warm, *middle) * 2 / 3, floor_kib))
        << "the heap outside raw frames grew " << grown(*warm, *middle) << " KiB over sessions " << kWarm << " to "
        << kMiddle << " and " << grown(*middle, last) << " KiB over sessions " << kMiddle << " to " << kCycles;
    // The capture's pools hold a few raw frames at most (the queue before the
    // encoder keeps two, the converter, scaler and encoder one each); a block
    // kept per session would be dozens more.
    constexpr std::size_t kFramesInFlight = 5;
    EXPECT_LE(last.mapped_blocks, first->mapped_blocks + kFramesInFlight) << describe(last);
}

}  // namespace
}  // namespace torvex_test::host_access::e2e
