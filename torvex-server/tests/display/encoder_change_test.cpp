// Encoder changes as every viewer of the host sees them: admitted or refused
// at once, applied through the capture's command channel (played here by the
// test, which decides when and whether the capture takes, applies and
// acknowledges the change), verified, rolled back on failure, and answered on
// the viewer's reply subject of a real nats-server.

#include <gtest/gtest.h>

#include <atomic>

#include "display/display_test_util.hpp"
#include "desktop_capture/video_test_util.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/service.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/display/display_handler.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
namespace display = torvex_server::display;
namespace rt = torvex_base::rt;
using namespace std::chrono_literals;
using torvex_proto::EncoderConf;
using torvex_proto::VideoCodec;
using Kind = dc::VideoEncoderKind;

// The same text answers both causes, a change in progress and a viewer who is joining, so the
// tests compare against one constant.
constexpr std::string_view kBusy = "another viewer is joining or changing the encoder; try again";

// Starts from the kind's preset and overrides two fields. The codec is set separately so that a
// test can ask for one that does not follow from the kind, such as Unspecified or the number 7.
EncoderConf conf_of(Kind kind, std::uint32_t bitrate, VideoCodec codec) {
    EncoderConf c = dc::encoder_preset(kind);
    c.bitrate = bitrate;
    c.codec = codec;
    return c;
}

// Turns an element name into its position in the candidate list, the form in which the settings
// record an encoder. A name that is not in the list gives 0, the same value as the first
// candidate.
std::uint32_t candidate_index(const char* element) {
    const auto candidates = dc::encoder_candidates();
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (display::encoder_element_name(candidates[i]) == element) return static_cast<std::uint32_t>(i);
    return 0;
}

// The usual order in a test is request, take_command, capture_takes, then the reply from bus_.
// request returns once the change has been admitted or refused; the wait for the capture, the
// verification and the reply continue on runtime_, which lets the test play the capture in
// between.
class EncoderChange : public ::testing::Test {
protected:
    // The running encoder is recorded outside the fixture, so each test sets it again here and
    // does not inherit what an earlier one published.
    void SetUp() override {
        torvex_test::gst_setup();
        // openh264enc runs, at its 30 fps ceiling.
        dc::publish_active_encoder(1, false, 30, "openh264enc");
        make_context(30);
    }

    // Index 7 and codec 1 are the starting values a rollback has to restore. The context takes a
    // copy of commands_ that reaches the same channel, so a test that replaces commands_ must call
    // this again afterwards, or the host would go on sending to the old channel.
    void make_context(std::int32_t framerate) {
        display::DisplayContextOptions o;
        o.mode = display::DisplayMode::ScaledMonitor;
        o.geometry.output_width = o.geometry.native_width = 640;
        o.geometry.output_height = o.geometry.native_height = 480;
        o.settings.framerate = framerate;
        o.settings.encoder_index = 7;
        o.settings.codec = 1;
        o.negotiated_size = size_.second;
        o.capture_commands = commands_;
        context_ = std::make_shared<display::DisplayContext>(std::move(o));
    }

    // Built anew for each request, so a test that swaps context_ or sessions_ needs no further
    // step for the next request to use them.
    display::DisplayHandler handler() { return {context_, sessions_}; }

    void request(const std::string& session, EncoderConf conf, display::ViewerReply reply) {
        torvex_test::run_void(runtime_, display::change_encoder(handler(), session, std::move(conf), std::move(reply)));
    }

    // The next command the host put on the capture's channel.
    dc::Configure take_command(std::chrono::milliseconds limit = 5000ms) {
        std::optional<dc::DesktopCaptureCommand> got;
        // A failed EXPECT does not stop the test, so a timeout is recorded here and the throw
        // below then leaves the test before the empty optional is read.
        EXPECT_TRUE(torvex_test::eventually([&] {
            auto r = commands_.try_recv();
            if (r) got.emplace(std::move(*r));
            return got.has_value();
        }, limit));
        if (!got) throw std::runtime_error("no capture command");
        return std::move(std::get<dc::Configure>(*got));
    }

    // What the capture does with a change it takes: claims it, records the
    // kind as running when `applies`, acknowledges.
    static void capture_takes(dc::Configure& c, bool applies) {
        std::uint8_t open = dc::kAbandonOpen;
        ASSERT_TRUE(c.abandon);
        // The claim succeeds only while the flag is still open. If the host has given up, the
        // exchange fails and the change must not be applied. An ASSERT in this helper leaves the
        // helper only, not the calling test.
        ASSERT_TRUE(c.abandon->compare_exchange_strong(open, dc::kAbandonClaimed));
        const auto& conf = std::get<torvex_proto::ConfigureScreen::Config::EncoderConf>(c.message->config);
        // When `applies` is false the change is still acknowledged but the recorded encoder stays
        // as it was. An acknowledgement alone is therefore not success: the host compares the
        // running encoder with the one it asked for.
        if (applies) {
            const auto kind = dc::encoder_kind(conf);
            ASSERT_TRUE(kind);
            const auto& info = dc::kind_info(*kind);
            dc::publish_active_encoder(info.codec, dc::uses_main_profile(*kind), info.framerate_ceiling, info.factory);
        }
        // The active encoder is published before this point because the acknowledgement lets the
        // host go on to verify it.
        ASSERT_TRUE(std::move(*c.ack).send(std::monostate{}));
        // Sending uses the sender up, but the optional would still hold the spent object, so it is
        // cleared.
        c.ack.reset();
    }

    display::CaptureSettings settings() { return torvex_test::settings_of(runtime_, context_); }
    // The guard from try_write is released on return, so the probe does not keep the lock. Tests
    // call this straight after a reply without polling, which requires the host to free the lock
    // before it answers.
    bool lock_free() {
        auto w = context_->encoder_change_lock.try_write();
        return w.has_value();
    }

    torvex_test::LogCapture log_;
    rt::Runtime runtime_;
    // Takes a reference to runtime_ and runs coroutines on it while it is being built, so it must
    // be declared after it.
    torvex_test::ReplyBus bus_{runtime_};
    dc::CommandChannel commands_{4};
    std::shared_ptr<torvex_test::FakeSessions> sessions_ = std::make_shared<torvex_test::FakeSessions>();
    // Keeping the pair keeps the sender alive as well, so the negotiated size stays available for
    // the whole test. Its 640x480 is the frame size behind the pixel rates expected below.
    std::pair<rt::WatchSender<std::optional<display::FrameSize>>, display::NegotiatedSizeReceiver> size_ =
        rt::watch<std::optional<display::FrameSize>>(display::FrameSize{640, 480});
    std::shared_ptr<display::DisplayContext> context_;
};

TEST_F(EncoderChange, ABitrateChangeRetargetsEveryConnectionAndKeepsTheCodec) {
    for (const char* id : {"s1", "s2", "s3"}) sessions_->add(id, true);
    request("s1", conf_of(Kind::Openh264, 2500, VideoCodec::H264), bus_.reply());
    auto command = take_command();
    EXPECT_EQ(command.message->session_id, "s1");
    capture_takes(command, true);

    const auto reply = bus_.next_configure_reply();
    EXPECT_EQ(reply.error, "");
    EXPECT_FALSE(reply.codec_changed);
    EXPECT_EQ(reply.framerate, 30u);
    // try_recv does not wait, so the resets must already be queued when the reply arrives. All
    // three connections get one, not just the session that asked.
    for (const char* id : {"s1", "s2", "s3"}) {
        auto reset = sessions_->resets(id).try_recv();
        ASSERT_TRUE(reset) << id;
        EXPECT_EQ(reset->encoder, "openh264enc");
        // Frame size times frame rate: 640 * 480 * 30 = 9216000 pixels per second.
        EXPECT_EQ(reset->pixel_rate, 640u * 480u * 30u);
        EXPECT_EQ(reset->requested_kbps, 2500u);
    }
    const auto s = settings();
    EXPECT_EQ(s.encoder_index, candidate_index("openh264enc"));
    EXPECT_EQ(s.codec, 1);
    EXPECT_TRUE(lock_free());
}

// Only a switch of codec counts the other sessions, connected or not; codec 0
// is H.264.
TEST_F(EncoderChange, ACodecSwitchWaitsForTheOtherViewersToLeave) {
    sessions_->add("s1", true);
    // The entry has no reset channel, yet it is in the sessions map and so counts as the 1 other
    // viewer in the refusal.
    sessions_->add("s2", false);  // has not connected yet
    const auto before = settings();
    request("s1", conf_of(Kind::Vp9, 0, VideoCodec::Vp9), bus_.reply());
    const auto refused = bus_.next_configure_reply();
    EXPECT_EQ(refused.error,
              "1 other viewer(s) are watching in the current codec; the codec changes only while one viewer is connected");
    // This flag tells a viewer that the codec was the obstacle. The same session's request without
    // a codec switch is admitted further down.
    EXPECT_TRUE(refused.codec_switch_refused);
    EXPECT_FALSE(refused.codec_changed);
    EXPECT_EQ(settings(), before);
    // The refusal comes before the capture is involved: no command was queued, the settings are
    // untouched and the lock is not left held.
    EXPECT_FALSE(commands_.try_recv());
    EXPECT_TRUE(lock_free());

    // Codec 0 with H.264 running is no switch: admitted with the other session there.
    request("s1", conf_of(Kind::Openh264, 900, VideoCodec::Unspecified), bus_.reply());
    auto command = take_command();
    // The settings take the request at admission, before the capture has claimed the command. That
    // is why a failure later needs a rollback.
    EXPECT_EQ(settings().codec, 0);  // recorded as requested
    capture_takes(command, true);
    const auto admitted = bus_.next_configure_reply();
    EXPECT_EQ(admitted.error, "");
    EXPECT_FALSE(admitted.codec_changed);
}

// The frame rate follows the new kind's ceiling down, never up.
TEST_F(EncoderChange, TheFrameRateFollowsTheKindsCeilingDownOnly) {
    // Rate before the change, requested kind and codec, then the expected rate and whether the
    // reply reports a codec change. Starting at 60 the first three kinds end at 30; the last
    // starts at 30 and stays there, since a ceiling limits the rate and never raises it.
    struct Case {
        std::int32_t before;
        Kind kind;
        VideoCodec codec;
        std::uint32_t after;
        bool codec_changed;
    };
    for (const Case c : {Case{60, Kind::Vp9, VideoCodec::Vp9, 30, true}, Case{60, Kind::Av1enc, VideoCodec::Av1, 30, true},
                         Case{60, Kind::Openh264, VideoCodec::H264, 30, false},
                         Case{30, Kind::Vah264, VideoCodec::H264, 30, false}}) {
        SCOPED_TRACE(std::string(dc::kind_info(c.kind).factory));
        // The pass before left its own encoder recorded as running. Without this reset the H.264
        // case after AV1 would count as a codec switch and its expected false would not hold.
        dc::publish_active_encoder(1, false, 30, "openh264enc");
        make_context(c.before);
        sessions_ = std::make_shared<torvex_test::FakeSessions>();
        sessions_->add("s1", true);
        request("s1", conf_of(c.kind, 1000, c.codec), bus_.reply());
        auto command = take_command();
        capture_takes(command, true);
        const auto reply = bus_.next_configure_reply();
        EXPECT_EQ(reply.error, "");
        EXPECT_EQ(reply.framerate, c.after);
        EXPECT_EQ(reply.codec_changed, c.codec_changed);
        EXPECT_EQ(settings().framerate, static_cast<std::int32_t>(c.after));
        // The controllers are given the lowered rate: 640 * 480 * 30 = 9216000, not the 18432000
        // that 60 fps would make.
        EXPECT_EQ(sessions_->resets("s1").try_recv()->pixel_rate, 640u * 480u * c.after);
        // The log gathers lines over all passes, but each line names its own factory, so an
        // earlier pass cannot satisfy this check. An unchanged rate has no such line to look for.
        if (c.before != static_cast<std::int32_t>(c.after)) {
            EXPECT_TRUE(log_.contains(fmt::format("{} sustains {}fps; framerate {} → {}", dc::kind_info(c.kind).factory,
                                                  c.after, c.before, c.after)));
        }
    }
}

TEST_F(EncoderChange, WhileAChangeRunsOrAViewerJoinsAnotherIsRefusedAtOnce) {
    sessions_->add("s1", true);
    request("s1", conf_of(Kind::Openh264, 1000, VideoCodec::H264), bus_.reply());
    auto first = take_command();  // taken, not yet acknowledged
    // The first change has had no answer yet, so the next reply on the bus belongs to this request
    // and shows that it was refused without waiting.
    request("s1", conf_of(Kind::Openh264, 2000, VideoCodec::H264), bus_.reply());
    auto same_codec = bus_.next_configure_reply();
    EXPECT_EQ(same_codec.error, kBusy);
    EXPECT_FALSE(same_codec.codec_switch_refused);
    request("s1", conf_of(Kind::Vp9, 2000, VideoCodec::Vp9), bus_.reply());
    auto other_codec = bus_.next_configure_reply();
    EXPECT_EQ(other_codec.error, kBusy);
    // The error is the same as for the same-codec request, but the flag is set whenever the
    // refused request would have switched the codec.
    EXPECT_TRUE(other_codec.codec_switch_refused);
    EXPECT_FALSE(commands_.try_recv());
    // The refused requests must not have disturbed the first change, which still completes
    // normally.
    capture_takes(first, true);
    EXPECT_EQ(bus_.next_configure_reply().error, "");

    // A viewer joining holds the read side.
    auto read = torvex_test::run_within(runtime_, display::read_lock_encoder_change(context_));
    // `read` holds its guard until the end of the test, so the request below meets a held read
    // side. Changing the encoder needs the write side, which cannot be had while a reader is in.
    ASSERT_TRUE(read);
    request("s1", conf_of(Kind::Openh264, 3000, VideoCodec::H264), bus_.reply());
    EXPECT_EQ(bus_.next_configure_reply().error, kBusy);
    EXPECT_FALSE(commands_.try_recv());
}

// Every way a change can fail puts the settings back, frees the lock, resets
// no connection and still publishes the display state.
TEST_F(EncoderChange, AFailedChangeRollsTheSettingsBack) {
    enum class How { NotApplied, AckDropped, CaptureGone };
    struct Case {
        How how;
        const char* error;
    };
    for (const Case c : {Case{How::NotApplied, "the encoder change did not apply"},
                         Case{How::AckDropped, "desktop capture dropped ack channel"},
                         Case{How::CaptureGone, "desktop capture is not running"}}) {
        SCOPED_TRACE(c.error);
        // A fresh channel for each pass, because the last case closes its own. It has to be
        // replaced before make_context, which copies it into the new context.
        commands_ = dc::CommandChannel(4);
        // 60 is above the 30 that a change to VP9 settles on, so a rate that was not rolled back
        // would show up as 30 in the checks below.
        make_context(60);
        sessions_ = std::make_shared<torvex_test::FakeSessions>();
        sessions_->add("s1", true);
        // Subscribed before the request, so that has_changed() below reports what the failed
        // change published.
        auto state = context_->subscribe_display_state();
        const auto before = settings();
        // Closed before the request, so the command cannot be delivered at all and there is none
        // to take.
        if (c.how == How::CaptureGone) commands_.close();
        request("s1", conf_of(Kind::Vp9, 1500, VideoCodec::Vp9), bus_.reply());
        if (c.how != How::CaptureGone) {
            auto command = take_command();
            EXPECT_EQ(settings().codec, 3);  // admitted
            // Acknowledged, but openh264enc stays recorded as running, so the check for the VP9
            // encoder fails. In the AckDropped case nothing is sent and `command` is destroyed at
            // the end of this block.
            if (c.how == How::NotApplied) capture_takes(command, false);
            // AckDropped: the command, and its acknowledgement sender, go here.
        }
        const auto reply = bus_.next_configure_reply();
        EXPECT_EQ(reply.error, c.error);
        // A failed change reports frame rate 0, not the rate that is still in force.
        EXPECT_EQ(reply.framerate, 0u);
        EXPECT_FALSE(reply.codec_changed);
        EXPECT_EQ(settings(), before);
        EXPECT_TRUE(lock_free());
        EXPECT_FALSE(sessions_->resets("s1").try_recv());
        // Checked without polling, so the state has to be published before the reply is sent. The
        // rate of 60 shows that it was built after the rollback.
        ASSERT_TRUE(state.has_changed());
        ASSERT_TRUE(*state.borrow());
        EXPECT_EQ((*state.borrow())->rate, 60u);
        EXPECT_TRUE(log_.contains(fmt::format("encoder change failed: {}", c.error)));
    }
}

// A frame rate set while the change ran is somebody else's: the rollback keeps it.
TEST_F(EncoderChange, TheRollbackKeepsAFrameRateChangedMeanwhile) {
    make_context(60);
    sessions_->add("s1", true);
    request("s1", conf_of(Kind::Vp9, 1500, VideoCodec::Vp9), bus_.reply());
    auto command = take_command();
    auto set24 = [](std::shared_ptr<display::DisplayContext> ctx) -> rt::asio::awaitable<void> {
        auto guard = co_await ctx->settings_mutex.lock();
        ctx->settings.framerate = 24;
    };
    // Runs between the admission and the acknowledgement, while the change is still open. The
    // change began at 60 and VP9 would settle on 30, so the 24 found at the end can only come from
    // here.
    torvex_test::run_void(runtime_, set24(context_));
    capture_takes(command, false);
    EXPECT_EQ(bus_.next_configure_reply().error, "the encoder change did not apply");
    const auto s = settings();
    EXPECT_EQ(s.framerate, 24);
    // Only the frame rate is spared: codec and encoder index go back to the values from
    // make_context.
    EXPECT_EQ(s.codec, 1);
    EXPECT_EQ(s.encoder_index, 7u);
}

TEST_F(EncoderChange, WithoutAReplySubjectTheChangeIsStillCarriedOut) {
    sessions_->add("s1", true);
    request("s1", conf_of(Kind::Vp9, 1200, VideoCodec::Vp9), torvex_test::ReplyBus::none());
    auto command = take_command();
    capture_takes(command, true);
    // No reply will mark the end of the change, so the test polls for the lock instead. The reset
    // is read without waiting afterwards, so it has to be queued before the lock is freed.
    ASSERT_TRUE(torvex_test::eventually([&] { return lock_free(); }));
    auto reset = sessions_->resets("s1").try_recv();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->encoder, "vp9enc");
    EXPECT_EQ(settings().codec, 3);
    // Waits a full second to see that nothing is published on any reply subject.
    EXPECT_FALSE(bus_.next(1s));
}

// An element name nobody can run: a change without an encoder choice expects
// "unknown", which no capture records.
TEST_F(EncoderChange, AChangeWithoutAnEncoderChoiceFailsVerification) {
    sessions_->add("s1", true);
    // Only the codec is filled in, and it is the one already running, so the request is admitted
    // as no codec switch and fails only at verification.
    EncoderConf none;
    none.codec = VideoCodec::H264;
    request("s1", none, bus_.reply());
    auto command = take_command();
    // Acknowledges without recording an encoder, which leaves openh264enc running; that does not
    // equal the expected "unknown".
    capture_takes(command, false);
    EXPECT_EQ(bus_.next_configure_reply().error, "the encoder change did not apply");
}

// A codec number outside 0..3 would be taken for a codec switch.
TEST_F(EncoderChange, AnUnknownCodecNumberIsRefused) {
    sessions_->add("s1", true);
    const auto before = settings();
    request("s1", conf_of(Kind::Openh264, 1000, static_cast<VideoCodec>(7)), bus_.reply());
    const auto reply = bus_.next_configure_reply();
    EXPECT_EQ(reply.error, "codec 7 is not a known codec");
    // The number is rejected before anything is recorded, so there is nothing to roll back:
    // settings, command channel and lock are as they were.
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(commands_.try_recv());
    EXPECT_TRUE(lock_free());
}

// A connection that ended since admission: its reset fails, the others are reset.
TEST_F(EncoderChange, AClosedResetChannelDoesNotStopTheOthers) {
    sessions_->add("s1", true);
    sessions_->add("s2", true);
    // The sessions map is ordered by id, so the closed channel of s1 comes before that of s2. The
    // reset for s2 therefore shows that the loop went on after a failure.
    sessions_->resets("s1").close();
    request("s2", conf_of(Kind::Openh264, 1800, VideoCodec::H264), bus_.reply());
    auto command = take_command();
    capture_takes(command, true);
    // A reset that could not be delivered is logged but does not turn the change into a failure
    // for the viewer who asked.
    EXPECT_EQ(bus_.next_configure_reply().error, "");
    EXPECT_TRUE(sessions_->resets("s2").try_recv());
    EXPECT_TRUE(log_.contains(
        "error torvex_server::nats_signaling: failed to reset quality controller for encoder change: channel closed"));
}

// Slow: the 10 s acknowledgement limit.
TEST_F(EncoderChange, SlowACaptureThatNeverTookTheChangeTimesOutAndSkipsIt) {
    sessions_->add("s1", true);
    const auto before = settings();
    request("s1", conf_of(Kind::Vp9, 1500, VideoCodec::Vp9), bus_.reply());
    const auto start = std::chrono::steady_clock::now();
    const auto reply = bus_.next_configure_reply(20s);
    // The clock is read after request has returned, when the host's 10 s may already be running,
    // so the bound is set half a second lower.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9500ms);
    EXPECT_EQ(reply.error, "pipeline reconfiguration timed out");
    EXPECT_EQ(settings(), before);
    EXPECT_TRUE(lock_free());
    // The capture reaches the command now: it finds it given up on.
    auto command = take_command();
    std::uint8_t open = dc::kAbandonOpen;
    // A failed exchange writes the value it found into `open`, which is how the next line can tell
    // that the host gave up. A capture that sees this skips the change, whose settings have
    // already been rolled back.
    EXPECT_FALSE(command.abandon->compare_exchange_strong(open, dc::kAbandonClaimed));
    EXPECT_EQ(open, dc::kAbandonGivenUp);
}

TEST_F(EncoderChange, SlowACaptureStillApplyingAfterTenSecondsIsWaitedFor) {
    sessions_->add("s1", true);
    request("s1", conf_of(Kind::Vp9, 1500, VideoCodec::Vp9), bus_.reply());
    auto command = take_command();
    std::uint8_t open = dc::kAbandonOpen;
    // Claimed by hand instead of through capture_takes, because the acknowledgement has to come
    // much later than the claim. Once the flag is claimed, the host may no longer give up at the
    // limit.
    ASSERT_TRUE(command.abandon->compare_exchange_strong(open, dc::kAbandonClaimed));
    // One second past the 10 s limit, so the host has reached it and had to choose between waiting
    // and giving up.
    std::this_thread::sleep_for(11s);
    EXPECT_TRUE(log_.contains("capture is still applying an encoder change after 10s"));
    EXPECT_FALSE(context_->encoder_change_lock.try_read());  // still write-held
    // No answer either way yet: an error now would be wrong if the capture still finished the
    // change.
    EXPECT_FALSE(bus_.next(1s));
    // Recorded before the acknowledgement, since the host verifies the running encoder as soon as
    // that arrives.
    dc::publish_active_encoder(3, true, 30, "vp9enc");
    ASSERT_TRUE(std::move(*command.ack).send(std::monostate{}));
    const auto reply = bus_.next_configure_reply();
    EXPECT_EQ(reply.error, "");
    EXPECT_TRUE(reply.codec_changed);
    EXPECT_TRUE(lock_free());
}

// The acknowledgement of the other screen configurations.
class ConfigureScreenAck : public EncoderChange {};

TEST_F(ConfigureScreenAck, AnAcknowledgementIsAnEmptyReplyAndADroppedOneAnError) {
    {
        // The value is sent before anyone waits, and the receiver still gets it. Success is a
        // message with no bytes at all, so it is read raw with next() and not decoded.
        auto [tx, rx] = rt::oneshot<std::monostate>();
        ASSERT_TRUE(std::move(tx).send(std::monostate{}));
        torvex_test::run_void(runtime_, display::await_configure_screen_ack("s1", bus_.reply(), std::move(rx)));
        auto m = bus_.next();
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->data.empty());
    }
    {
        // The sender is moved into an inner scope and destroyed there unused, so the receiver
        // finds the channel closed at once and does not wait for the time limit.
        auto [tx, rx] = rt::oneshot<std::monostate>();
        { auto gone = std::move(tx); }
        torvex_test::run_void(runtime_, display::await_configure_screen_ack("s1", bus_.reply(), std::move(rx)));
        EXPECT_EQ(bus_.next_configure_reply().error, "desktop capture dropped ack channel");
        EXPECT_TRUE(log_.contains("ConfigureScreen ack channel dropped for session s1"));
    }
}

TEST_F(ConfigureScreenAck, SlowNoAcknowledgementInTenSecondsTimesOut) {
    // `tx` stays alive until the test ends. If it were destroyed early, the result would be the
    // dropped-channel error and not the timeout.
    auto [tx, rx] = rt::oneshot<std::monostate>();
    torvex_test::run_void(runtime_, display::await_configure_screen_ack("s1", bus_.reply(), std::move(rx)), 20s);
    EXPECT_EQ(bus_.next_configure_reply().error, "pipeline reconfiguration timed out");
    EXPECT_TRUE(log_.contains("ConfigureScreen ack timed out after 10s for session s1"));
}

// A viewport that needs the capture waits for its acknowledgement only up to
// the bound: then the viewer is answered and the loop goes on.
TEST_F(ConfigureScreenAck, SlowAViewportTheCaptureNeverAcknowledgesIsAnsweredAfterTheBound) {
    // Built here because make_context leaves size_index at its default, and this test depends on
    // its value.
    display::DisplayContextOptions o;
    o.mode = display::DisplayMode::ScaledMonitor;
    o.geometry.output_width = o.geometry.native_width = 640;
    o.geometry.output_height = o.geometry.native_height = 480;
    o.settings.framerate = 30;
    o.settings.size_index = 5;  // the viewport's monitor 0 differs: the capture must change
    o.negotiated_size = size_.second;
    o.capture_commands = commands_;
    context_ = std::make_shared<display::DisplayContext>(std::move(o));
    torvex_proto::SetViewport viewport{"s1", 800, 600};
    const auto started = std::chrono::steady_clock::now();
    // The command stays queued, its acknowledgement sender alive and silent.
    torvex_test::run_void(runtime_, display::set_viewport(handler(), viewport, bus_.reply()), 30s);
    const auto took = std::chrono::steady_clock::now() - started;
    // Unlike change_encoder, set_viewport itself waits for the capture, so its running time shows
    // the bound. The upper limit catches a second wait or an unbounded one.
    EXPECT_GE(took, display::kCaptureAckTimeout);
    EXPECT_LT(took, display::kCaptureAckTimeout + 5s);
    auto m = bus_.next();
    ASSERT_TRUE(m);
    auto reply = torvex_proto::decode<torvex_proto::SetViewportReply>(std::span<const std::uint8_t>(m->data));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->screen_conf);
    // The viewer gets a regular reply naming monitor 0 although the capture never confirmed it;
    // the timeout appears only in the log.
    EXPECT_EQ(reply->screen_conf->index, 0u);
    auto command = take_command();
    // The command was still queued with its sender intact, so the wait ended because of the time
    // limit and not because the acknowledgement was dropped.
    EXPECT_TRUE(command.ack);
    EXPECT_TRUE(log_.contains(
        "error torvex_server::display_handler: handle_viewport: ConfigureScreen ack timed out after 10s for session s1"));
}

}  // namespace
