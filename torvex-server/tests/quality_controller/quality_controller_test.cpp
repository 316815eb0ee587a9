// The quality controller against a real command channel and estimator, on a
// clock of the test's own: the commands the capture would receive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/quality_controller.hpp"

namespace {

namespace rt = torvex_base::rt;
namespace cg = torvex_server::congestion;
namespace dc = torvex_server::desktop_capture;
namespace qc = torvex_server::quality_controller;
namespace tlog = torvex_base::log;
using namespace std::chrono_literals;

// 62,208,000 pixels per second, the basis of most of the limits expected below.
constexpr std::uint64_t k1080p30 = 1920ull * 1080 * 30;

// Holds the parts around the controller and a clock that moves only when a test moves it. The
// usual step is to set an estimate, advance the time, call update and then drain the commands, so
// time limits can be tested to the millisecond without sleeping.
class QualityControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.start();
        tlog::capture_for_tests(logged);
    }
    void TearDown() override {
        tlog::reset_sinks();
        // The log level is shared by the whole process; the debug test raises it, and tests after
        // it must not inherit that.
        tlog::set_target_level(qc::kBweDebugTarget, tlog::Level::info);
        runtime.stop();
        runtime.join();
    }

    qc::QualityController make(std::string encoder = "vah264enc", std::uint64_t pixel_rate = k1080p30,
                               std::optional<dc::CommandChannel> channel = std::nullopt, bool use_channel = true) {
        // The lambda holds its own share of the clock pointer, so it reads the same instant that
        // advance changes, and the instant stays alive as long as the controller does.
        auto clock = now;
        auto made = runtime.block_on(qc::QualityController::create(
            std::move(encoder), pixel_rate, bwe, use_channel ? std::optional(channel.value_or(commands)) : std::nullopt,
            [clock] { return *clock; }));
        EXPECT_TRUE(made);
        return std::move(*made);
    }
    void update(qc::QualityController& c) { ASSERT_TRUE(runtime.block_on(c.update(*now))); }
    // The bitrate commands the capture has been sent since the last call.
    std::vector<dc::SetBitrate> sent() {
        std::vector<dc::SetBitrate> out;
        // Reading empties the channel, so tests also call this just to discard earlier commands.
        // Commands that are not about bitrate are dropped on the way.
        while (auto c = commands.try_recv()) {
            if (auto* b = std::get_if<dc::SetBitrate>(&*c)) out.push_back(*b);
        }
        return out;
    }
    // An estimator whose published estimate is exactly `bps` (delay side inactive).
    void estimate_is(std::uint64_t bps) {
        // The target is kept across the reset and put back, so that the controller meets a new
        // estimate and nothing else has changed.
        const auto target = bwe.snapshot().state.target;
        bwe.reset(bps);
        bwe.set_target(target);
    }
    // The sender put `bps` on the wire over the last 200 ms (packets reported lost,
    // so the estimate does not move).
    void sent_rate_is(double bps) {
        std::vector<cg::PacketReport> reports;
        const int n = 300;
        // The packet size carries the rate: 12,000,000 bit/s for 0.2 s is 300,000 bytes, or 1000
        // for each of the 300 packets.
        const auto bytes = static_cast<std::uint64_t>(bps / 8 * 0.2 / n);
        for (int i = 0; i < n; ++i) {
            // Send times run evenly from *now to 200 ms after it; dividing by n - 1 puts the last
            // packet exactly on the end. The empty arrival time marks the packet as lost.
            reports.push_back({*now + std::chrono::microseconds(i * 200'000 / (n - 1)), std::nullopt, bytes, false});
        }
        bwe.update(*now, reports);
    }
    void advance(std::chrono::milliseconds d) { *now += d; }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches would count too.
        for (auto p = logged->find(text); p != std::string::npos; p = logged->find(text, p + 1)) ++n;
        return n;
    }

    rt::Runtime runtime;
    cg::SharedBwe bwe;
    dc::CommandChannel commands{64};
    std::shared_ptr<cg::Instant> now = std::make_shared<cg::Instant>(cg::Instant{} + 1h);
    std::shared_ptr<std::string> logged = std::make_shared<std::string>();
};

TEST_F(QualityControllerTest, FirstCommandComesFromThePixelRate) {
    struct Case {
        const char* encoder;
        std::uint64_t pixel_rate;
        std::uint32_t encoder_max, target, ceiling;
    };
    // The encoder limits come from bits per pixel: 62,208,000 × 0.25 is 15,552 kbit/s for
    // vah264enc, and × 0.15 is 9331 for openh264enc and vp9enc. The first target is the smaller of
    // 3000 and that limit, while the ceiling is the limit held between 1500 and 60000.
    for (const Case c : {
             Case{"vah264enc", k1080p30, 15552, 3000, 15552},
             Case{"openh264enc", k1080p30, 9331, 3000, 9331},
             Case{"vp9enc", k1080p30, 9331, 3000, 9331},
             Case{"x264enc", 640 * 360 * 10, 576, 576, 1500},  // not raised to the floor; the ceiling is
             Case{"nvh264enc", 7680ull * 4320 * 240, 1990656, 3000, 60000},
             Case{"x264enc", 0, 0, 0, 1500},
         }) {
        EXPECT_EQ(qc::encoder_max_kbps(c.encoder, c.pixel_rate), c.encoder_max) << c.encoder;
        auto q = make(c.encoder, c.pixel_rate);
        auto cmds = sent();
        ASSERT_EQ(cmds.size(), 1u) << c.encoder;
        EXPECT_EQ(cmds[0].target_kbps, c.target) << c.encoder;
        EXPECT_EQ(cmds[0].peak_kbps, c.ceiling) << c.encoder;
        EXPECT_EQ(bwe.snapshot().state.target, std::uint64_t{c.target} * 1000);
        // The estimate has a floor of its own at 10,000 bit/s, which shows in the case with a
        // pixel rate of zero.
        EXPECT_EQ(bwe.estimate(), std::max<std::uint64_t>(10'000, std::uint64_t{c.target} * 1000));
    }
    // A product too large for 32 bits stops at the largest value instead of wrapping to a small
    // one.
    EXPECT_EQ(qc::encoder_max_kbps("x264enc", ~0ull), 4294967295u);
}

TEST_F(QualityControllerTest, DecreasesWaitTwoSecondsAfterCreationThenFollowAtOnce) {
    auto q = make();
    (void)sent();
    estimate_is(2'000'000);
    advance(1s);
    update(q);
    // One second after creation the lower estimate is still ignored. At exactly two seconds it
    // takes effect, as 95 % of 2,000,000 bit/s, or 1900 kbit/s.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(q.target_kbps(), 3000u);
    advance(1s);
    update(q);
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].target_kbps, 1900u);
    EXPECT_EQ(cmds[0].peak_kbps, 15552u);
    EXPECT_EQ(bwe.snapshot().state.target, 1'900'000u);
    EXPECT_EQ(count("bitrate down: 3000 → 1900 kbps (estimate 2000000 bps)"), 1u);
    // Decreases are not limited in frequency.
    estimate_is(1'800'000);
    advance(10ms);
    update(q);
    cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    // Only 10 ms after the previous change, 1800 × 0.95 = 1710 is sent.
    EXPECT_EQ(cmds[0].target_kbps, 1710u);
}

// The first target is the start, not the encoder's ceiling: probes find the
// room above it, and frames sized to the ceiling would flood a smaller link.
// A send queue past half its bound lowers the target at once (start-up hold
// or not) by as much as it is long, and holds increases while it lasts.
TEST_F(QualityControllerTest, ALongSendQueueLowersTheTargetAtOnceAndHoldsIncreases) {
    auto q = make();
    (void)sent();
    double backlog = 0.8;
    // The callback reads the variable by reference, so each step changes the queue the controller
    // sees just by assigning to it.
    q.set_send_backlog([&backlog] { return backlog; });
    struct Step {
        double backlog;
        std::uint64_t estimate;
        std::chrono::milliseconds after;
        std::optional<std::uint32_t> command;
    };
    // The estimate gives 4000 × 0.95 = 3800 before the queue is considered. The reductions fit a
    // factor of 1.5 minus the backlog, with the backlog counted as 1 at most: 0.8 gives 0.7 and
    // 1.2 gives 0.5. The last step can rise only 10 ms after the step before it because that one
    // changed nothing; the last real change is 2010 ms old, and 19,000 is cut to the encoder's
    // 15,552.
    for (const Step s : {
             Step{0.8, 4'000'000, 100ms, 2660},   // 3800 × 0.7, within the start-up hold
             Step{0.0, 4'000'000, 1000ms, 3800},  // the estimate decides again
             Step{1.2, 4'000'000, 10ms, 1900},    // at the bound and past it: half
             Step{0.6, 20'000'000, 2000ms, std::nullopt},  // no increase while it is long
             Step{0.0, 20'000'000, 10ms, 15552},
         }) {
        backlog = s.backlog;
        estimate_is(s.estimate);
        advance(s.after);
        update(q);
        auto cmds = sent();
        if (!s.command) {
            EXPECT_TRUE(cmds.empty()) << s.backlog;
            continue;
        }
        ASSERT_EQ(cmds.size(), 1u) << s.backlog;
        EXPECT_EQ(cmds[0].target_kbps, *s.command) << s.backlog;
    }
    EXPECT_EQ(count("bitrate down: 3000 → 2660 kbps (send queue at 80 % of its bound)"), 1u) << *logged;
}

TEST_F(QualityControllerTest, IncreasesNeedFivePercentAndASecond) {
    auto q = make();
    advance(2s);
    estimate_is(10'526'316);  // 95 % of it is 10,000 kbit/s
    update(q);
    ASSERT_EQ(q.target_kbps(), 10000u);
    (void)sent();

    // 95 % of this is 10,400 kbit/s, and a second has passed, so only the size of the step can
    // hold it back.
    estimate_is(10'947'369);  // 10,400: 4 %
    advance(1s);
    update(q);
    EXPECT_TRUE(sent().empty());

    estimate_is(11'052'632);  // 10,500: 5 %, but the last change is not a second old
    *now -= 1ms;
    update(q);
    EXPECT_TRUE(sent().empty());
    // The clock now stands exactly one second after the change to 10,000, and at 999 ms the same
    // estimate was refused. Both limits include their boundary: 5 % and one second are enough.
    advance(1ms);
    update(q);
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].target_kbps, 10500u);
}

TEST_F(QualityControllerTest, TargetsStayWithinTheFloorAndTheEncodersCeiling) {
    {
        auto q = make("vah264enc", k1080p30);
        advance(3s);
        estimate_is(100'000'000);
        update(q);
        EXPECT_EQ(q.target_kbps(), 15552u);
        // 95 % of 10,000 bit/s would be under 10 kbit/s, so the floor of 1500 decides.
        estimate_is(10'000);
        advance(3s);
        update(q);
        EXPECT_EQ(q.target_kbps(), 1500u);
    }
    (void)sent();
    {
        // An encoder that can use less than the floor gets the floor.
        auto q = make("x264enc", 640 * 360 * 10);
        (void)sent();
        advance(3s);
        estimate_is(50'000'000);
        update(q);
        auto cmds = sent();
        // The encoder limit here is 576, so the target starts below the floor and the first
        // increase takes it to 1500. The ceiling was raised to the same value, which leaves target
        // and peak equal.
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].target_kbps, 1500u);
        EXPECT_EQ(cmds[0].peak_kbps, 1500u);
    }
}

TEST_F(QualityControllerTest, OvershootIsReportedAtMostEveryFiveSecondsAndNotRightAfterAChange) {
    auto q = make();
    advance(2s);
    estimate_is(10'526'316);
    update(q);
    ASSERT_EQ(q.target_kbps(), 10000u);
    estimate_is(10'526'316);
    // The report starts at 1.15 times the target, 11,500 kbit/s here, so 12,000 is over it and the
    // 11,400 used at the end is not.
    const std::string line = "encoder overshoot: 12000 kbps on the wire against a 10000 kbps target\n";

    advance(400ms);  // within 500 ms of the change
    sent_rate_is(12'000'000);
    update(q);
    EXPECT_EQ(count(line), 0u);
    advance(100ms);
    // Exactly 500 ms after the change the report is allowed, and the packets registered 100 ms
    // earlier still count towards the sent rate.
    update(q);
    EXPECT_EQ(count(line), 1u);
    advance(4s);
    sent_rate_is(12'000'000);
    update(q);
    // Four seconds after the first report the second is held back; one more second makes five and
    // lets it through.
    EXPECT_EQ(count(line), 1u);
    advance(1s);
    sent_rate_is(12'000'000);
    update(q);
    EXPECT_EQ(count(line), 2u);
    // Under 1.15 × target: nothing.
    advance(6s);
    sent_rate_is(11'400'000);
    update(q);
    EXPECT_EQ(count("encoder overshoot"), 2u);
}

TEST_F(QualityControllerTest, ClosedCommandChannelIsLoggedAndTheControllerCarriesOn) {
    dc::CommandChannel closed(4);
    closed.close();
    auto q = make("vah264enc", k1080p30, closed);
    EXPECT_EQ(q.target_kbps(), 3000u);
    advance(3s);
    estimate_is(3'000'000);
    update(q);
    // The target follows the estimate, 3000 × 0.95 = 2850, and reaches the estimator even though
    // no command could be delivered.
    EXPECT_EQ(q.target_kbps(), 2850u);
    EXPECT_EQ(bwe.snapshot().state.target, 2'850'000u);
    // One failure comes from the first command at creation and one from the update.
    EXPECT_EQ(count("failed to send bitrate command: channel closed"), 2u);
}

TEST_F(QualityControllerTest, EncoderChangeResetsTheEstimatorWithinTheNewEncodersBounds) {
    auto q = make();
    (void)sent();
    struct Case {
        std::uint32_t requested, expected;
    };
    // The requested rate is held between the floor of 1500 and the 9331 that openh264enc may use
    // at this pixel rate; 4000 lies between them and passes unchanged.
    for (const Case c : {Case{20000, 9331}, Case{4000, 4000}, Case{100, 1500}}) {
        qc::EncoderChange change{"openh264enc", k1080p30, c.requested};
        ASSERT_TRUE(runtime.block_on(q.reset(change)));
        auto cmds = sent();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].target_kbps, c.expected);
        EXPECT_EQ(cmds[0].peak_kbps, 9331u);
        const auto s = bwe.snapshot();
        EXPECT_EQ(s.estimate, std::uint64_t{c.expected} * 1000);
        EXPECT_EQ(s.state.target, std::uint64_t{c.expected} * 1000);
        EXPECT_FALSE(s.state.delay_based_active);
    }
    // The old value in the line is the previous case's result, which shows that each reset starts
    // from the current target.
    EXPECT_EQ(count("quality controller reset: 4000 → 1500 kbps (encoder_max: Some(9331))"), 1u);
    // The start-up hold is once per connection, not once per encoder.
    advance(2s);
    qc::EncoderChange change{"openh264enc", k1080p30, 9000};
    ASSERT_TRUE(runtime.block_on(q.reset(change)));
    (void)sent();
    estimate_is(5'000'000);
    advance(10ms);
    // Only 10 ms after the reset, but more than two seconds after creation, so the decrease to
    // 5000 × 0.95 = 4750 goes out at once.
    update(q);
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].target_kbps, 4750u);
}

TEST_F(QualityControllerTest, DebugLineOnlyWhenEnabledAndAtMostOncePerSecond) {
    auto q = make();
    update(q);
    EXPECT_EQ(count("torvex_bwe"), 0u);

    ::setenv("TORVEX_BWE_DEBUG", "", 1);
    // The variable counts as set by being present, even when empty, and is read during this call,
    // so it can be removed straight after.
    qc::apply_bwe_debug_setting();
    ::unsetenv("TORVEX_BWE_DEBUG");
    ASSERT_TRUE(tlog::enabled(tlog::Level::debug, qc::kBweDebugTarget));
    auto fresh = make();
    advance(1s);
    update(fresh);
    // Matching the whole line with its line end fixes the field order and number formats. No
    // packets have been reported to the estimator, so the measured values print as None and the
    // counters as zero.
    EXPECT_EQ(count("debug torvex_bwe: published=3000000 delay_active=false A=3000000 state=Hold "
                    "capacity_guess=None As=3000000 acked=None sent=None hypothesis=Normal trend=0.0000 "
                    "threshold_ms=12.50 num_deltas=0 fb=0/0 empty deltas=0 matched=0\n"),
              1u)
        << *logged;
    // At 999 ms after the first line the second is still held back, and the next millisecond
    // releases it.
    advance(999ms);
    update(fresh);
    EXPECT_EQ(count("torvex_bwe:"), 1u);
    advance(1ms);
    update(fresh);
    EXPECT_EQ(count("torvex_bwe:"), 2u);
}

}  // namespace
