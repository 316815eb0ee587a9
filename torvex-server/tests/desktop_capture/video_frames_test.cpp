// The viewers' frame receiver: what a viewer that falls behind is given, and
// that what it is given still decodes to the right pictures.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "desktop_capture/video_test_util.hpp"
#include "gst_test_util.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"

namespace {

namespace dc = torvex_server::desktop_capture;
namespace rt = torvex_base::rt;
using torvex_test::Pipeline;
using torvex_test::Sample;

// Frames are sent in bursts: every frame of a burst is sent before the
// receiver is asked for anything, then `take` frames are taken from it (all
// when negative).
struct Burst {
    int first, last;  // frame indexes, inclusive
    int take = -1;
};

std::vector<Burst> singles(int first, int last) {
    std::vector<Burst> out;
    for (int i = first; i <= last; ++i) out.push_back({i, i});
    return out;
}

std::vector<Burst> operator+(std::vector<Burst> a, const std::vector<Burst>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) out.push_back(i);
    return out;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Yielded {
    std::vector<dc::ReceivedFrame> frames;
    int keyframe_requests = 0;
    std::vector<int> indexes() const {
        std::vector<int> out;
        for (const auto& f : frames) out.push_back(static_cast<int>(f.frame.dts));
        return out;
    }
};

// Plays `bursts` of `stream` through a FrameReceiver on a broadcast of
// `capacity` frames. Each frame's dts is overwritten with its index.
Yielded play(const std::vector<dc::EncodedVideoFrame>& stream, const std::vector<Burst>& bursts,
             std::size_t capacity = 16) {
    auto [tx, rx0] = rt::broadcast<dc::EncodedVideoFrame>(capacity);
    auto rx = dc::FrameReceiver::subscribe(tx);
    Yielded out;
    rx.on_keyframe_needed([&out] { ++out.keyframe_requests; });
    for (const auto& b : bursts) {
        for (int i = b.first; i <= b.last; ++i) {
            auto f = stream.at(static_cast<std::size_t>(i));
            f.dts = static_cast<std::uint64_t>(i);
            (void)tx.send(std::move(f));
        }
        for (int n = 0; b.take < 0 || n < b.take; ++n) {
            auto f = rx.try_take();
            if (!f) break;
            out.frames.push_back(std::move(*f));
        }
    }
    return out;
}

// A stream of one-byte frames, keyframes where `keys` says.
std::vector<dc::EncodedVideoFrame> synthetic(int n, const std::vector<int>& keys) {
    std::vector<dc::EncodedVideoFrame> out;
    for (int i = 0; i < n; ++i) {
        const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
        out.push_back({std::make_shared<const std::vector<std::uint8_t>>(1, static_cast<std::uint8_t>(i)),
                       static_cast<std::uint64_t>(i), 0, 1, key});
    }
    return out;
}

struct RuleCase {
    const char* name;
    std::vector<int> keys;
    std::vector<Burst> bursts;
    std::size_t capacity;
    std::vector<int> expected;            // frame indexes given out, in order
    std::map<int, std::uint64_t> skipped;  // frames given out after a skip, with its size
    int keyframe_requests;
};

TEST(FrameReceiver, AViewerThatFallsBehindResumesAtTheFirstQueuedKeyframe) {
    const std::vector<RuleCase> cases = {
        {"four queued are all sent", {0}, singles(0, 1) + std::vector<Burst>{{2, 5}}, 16, range(0, 5), {}, 0},
        {"six queued, the third a keyframe: two dropped, the rest kept",
         {0, 4}, singles(0, 1) + std::vector<Burst>{{2, 7}} + singles(8, 9), 16, range(0, 1) + range(4, 9),
         {{4, 2}}, 0},
        {"five queued with a keyframe at their head: none dropped",
         {0, 2}, singles(0, 1) + std::vector<Burst>{{2, 6}}, 16, range(0, 6), {}, 0},
        {"the first queued keyframe wins over a later one",
         {0, 3, 6}, singles(0, 1) + std::vector<Burst>{{2, 8}}, 16, range(0, 1) + range(3, 8), {{3, 1}}, 0},
        {"everything behind a rescued keyframe is kept, however much",
         {0, 3}, singles(0, 1) + std::vector<Burst>{{2, 13}}, 16, range(0, 1) + range(3, 13), {{3, 1}}, 0},
        {"no keyframe queued: nothing until the next keyframe",
         {0, 12}, singles(0, 1) + std::vector<Burst>{{2, 6}} + singles(7, 14), 16, range(0, 1) + range(12, 14),
         {{12, 10}}, 1},
        {"overwritten in the broadcast: resumes at the first keyframe still held",
         {0, 10}, singles(0, 1) + std::vector<Burst>{{2, 21}} + singles(22, 23), 16, range(0, 1) + range(10, 23),
         {{10, 8}}, 1},
        {"overwritten with no keyframe held: nothing until the next keyframe",
         {0, 30}, singles(0, 1) + std::vector<Burst>{{2, 25}} + singles(26, 31), 16, range(0, 1) + range(30, 31),
         {{30, 28}}, 1},
        {"overwritten while frames are kept: they go too, up to the next keyframe",
         {0, 3, 24}, singles(0, 1) + std::vector<Burst>{{2, 10, 2}, {11, 27}}, 16, range(0, 1) + range(3, 4) + range(24, 27),
         {{3, 1}, {24, 19}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int last = 0;
        for (const auto& b : c.bursts) last = std::max(last, b.last);
        auto y = play(synthetic(last + 1, c.keys), c.bursts, c.capacity);
        EXPECT_EQ(y.indexes(), c.expected);
        for (const auto& f : y.frames) {
            const int i = static_cast<int>(f.frame.dts);
            auto it = c.skipped.find(i);
            EXPECT_EQ(f.skipped, it == c.skipped.end() ? 0u : it->second) << "frame " << i;
            if (f.skipped > 0) {
                EXPECT_TRUE(f.frame.keyframe) << "frame " << i;
            }
        }
        EXPECT_EQ(y.keyframe_requests, c.keyframe_requests);
    }
}

TEST(FrameReceiver, NeedsAKeyframeOnlyUntilOneArrives) {
    auto [tx, rx0] = rt::broadcast<dc::EncodedVideoFrame>(16);
    auto rx = dc::FrameReceiver::subscribe(tx);
    auto stream = synthetic(10, {0, 8});
    int requests = 0;
    rx.on_keyframe_needed([&requests] { ++requests; });
    for (int i = 0; i < 6; ++i) (void)tx.send(stream[static_cast<std::size_t>(i + 1)]);
    EXPECT_FALSE(rx.try_take());
    EXPECT_TRUE(rx.needs_keyframe());
    (void)tx.send(stream[7]);
    EXPECT_FALSE(rx.try_take());
    EXPECT_EQ(requests, 1);  // asked once per wait, not once per frame held back
    (void)tx.send(stream[8]);
    auto k = rx.try_take();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->frame.pts, 8u);
    EXPECT_EQ(k->skipped, 7u);
    EXPECT_FALSE(rx.needs_keyframe());
}

TEST(FrameReceiver, WaitsForFramesAndEndsWhenTheCaptureEnds) {
    rt::Runtime runtime;
    auto [tx, rx0] = rt::broadcast<dc::EncodedVideoFrame>(8);
    auto rx = dc::FrameReceiver::subscribe(tx);
    auto stream = synthetic(2, {0});
    std::thread sender([tx = std::move(tx), f = stream[0]]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)tx.send(std::move(f));
    });
    auto task = [&rx]() -> rt::asio::awaitable<std::pair<std::uint64_t, bool>> {
        auto first = co_await rx.recv();
        auto end = co_await rx.recv();
        co_return std::make_pair(first ? first->frame.pts + 1 : 0, !end && end.error() == rt::ChannelError::Closed);
    };
    auto r = runtime.block_on(task());
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 1u);
    EXPECT_TRUE(r->second);
}

// A recv() that finds the broadcast overran it keeps waiting instead of
// coming back without a frame.
TEST(FrameReceiver, RecvWaitsPastAnOverrunForTheNextKeyframe) {
    rt::Runtime runtime;
    auto channel = rt::broadcast<dc::EncodedVideoFrame>(4);
    auto& tx = channel.first;
    auto rx = dc::FrameReceiver::subscribe(tx);
    auto stream = synthetic(12, {0, 11});
    for (int i = 1; i <= 10; ++i) (void)tx.send(stream[static_cast<std::size_t>(i)]);
    std::thread sender([&tx, f = stream[11]]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)tx.send(std::move(f));
    });
    auto task = [&rx]() -> rt::asio::awaitable<std::uint64_t> {
        auto f = co_await rx.recv();
        co_return f ? f->frame.pts : 0;
    };
    auto r = runtime.block_on(task());
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 11u);
}

// Real streams: a moving test pattern encoded with a keyframe every 15 frames.
struct Codec {
    const char* name;
    const char* encode;  // encoder and parser, from raw I420 to the broadcast's form
    const char* decode;  // from the broadcast's form to a decoder
};

const Codec kCodecs[] = {
    {"H.264 (openh264)",
     "openh264enc gop-size=15 ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au",
     "video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! avdec_h264"},
    {"VP9", "vp9enc keyframe-max-dist=15 deadline=1 cpu-used=8 lag-in-frames=0 ! video/x-vp9", "video/x-vp9 ! vp9parse ! vp9dec"},
};

constexpr int kStreamFrames = 48;

std::vector<dc::EncodedVideoFrame> encode(const Codec& c) {
    Pipeline p(std::string("videotestsrc num-buffers=") + std::to_string(kStreamFrames) +
               " pattern=smpte horizontal-speed=5 ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! " +
               c.encode + " ! appsink name=sink sync=false");
    if (p.play() == GST_STATE_CHANGE_FAILURE) throw std::runtime_error("encoder does not start");
    std::vector<dc::EncodedVideoFrame> out;
    while (Sample s{p.pull(std::chrono::seconds(20))}) {
        auto f = dc::frame_from_buffer(gst_sample_get_buffer(s.get()));
        if (f) out.push_back(std::move(*f));
    }
    return out;
}

struct Decoded {
    std::map<std::uint64_t, std::vector<std::uint8_t>> pictures;  // by pts
    std::size_t count = 0;
    std::vector<std::string> problems;  // error and warning messages of the pipeline
};

Decoded decode(const Codec& c, const std::vector<dc::EncodedVideoFrame>& frames) {
    Pipeline p(std::string("appsrc name=src format=time caps=") + c.decode +
               " ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false");
    if (p.play() == GST_STATE_CHANGE_FAILURE) throw std::runtime_error("decoder does not start");
    GstAppSrc* src = GST_APP_SRC(p.element("src"));
    for (const auto& f : frames) {
        GstBuffer* b = gst_buffer_new_memdup(f.data->data(), f.data->size());
        GST_BUFFER_PTS(b) = f.pts;
        if (!f.keyframe) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(src, b);
    }
    gst_app_src_end_of_stream(src);
    Decoded out;
    while (Sample s{p.pull(std::chrono::seconds(20))}) {
        GstBuffer* buf = gst_sample_get_buffer(s.get());
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_READ)) continue;
        out.pictures[GST_BUFFER_PTS(buf)] = std::vector<std::uint8_t>(map.data, map.data + map.size);
        gst_buffer_unmap(buf, &map);
        ++out.count;
    }
    while (GstMessage* m = gst_bus_pop_filtered(p.bus(),
                                                static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, &dbg);
        else gst_message_parse_warning(m, &err, &dbg);
        out.problems.push_back(std::string(err->message) + " (" + (dbg ? dbg : "") + ")");
        g_error_free(err);
        g_free(dbg);
        gst_message_unref(m);
    }
    return out;
}

double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

struct Overrun {
    const char* name;
    std::vector<Burst> bursts;
    std::vector<int> expected;
};

// Keyframes at 0, 15, 30 and 45.
const std::vector<Overrun> kOverruns = {
    {"a keyframe queued", singles(0, 4) + std::vector<Burst>{{5, 19}} + singles(20, 24), range(0, 4) + range(15, 24)},
    {"no keyframe queued", singles(0, 4) + std::vector<Burst>{{5, 10}} + singles(11, 20), range(0, 4) + range(15, 20)},
    {"overwritten in the broadcast", singles(0, 4) + std::vector<Burst>{{5, 33}} + singles(34, 36),
     range(0, 4) + range(30, 36)},
};

TEST(FrameReceiver, WhatALaggingViewerIsGivenDecodesToTheRightPictures) {
    for (const auto& codec : kCodecs) {
        SCOPED_TRACE(codec.name);
        const auto stream = encode(codec);
        ASSERT_EQ(stream.size(), static_cast<std::size_t>(kStreamFrames));
        for (int i = 0; i < kStreamFrames; ++i)
            ASSERT_EQ(stream[static_cast<std::size_t>(i)].keyframe, i % 15 == 0) << "frame " << i;
        const auto reference = decode(codec, stream);
        ASSERT_EQ(reference.count, stream.size());
        ASSERT_TRUE(reference.problems.empty()) << reference.problems.front();
        // The pattern moves: neighbouring pictures differ, so a picture built
        // on the wrong references cannot pass for the right one.
        ASSERT_GT(mean_difference(reference.pictures.at(stream[16].pts), reference.pictures.at(stream[17].pts)), 2.0);

        for (const auto& o : kOverruns) {
            SCOPED_TRACE(o.name);
            auto y = play(stream, o.bursts);
            ASSERT_EQ(y.indexes(), o.expected);
            std::vector<dc::EncodedVideoFrame> given;
            for (const auto& f : y.frames) given.push_back(f.frame);
            const auto got = decode(codec, given);
            EXPECT_TRUE(got.problems.empty()) << got.problems.front();
            EXPECT_EQ(got.count, given.size());
            for (const auto& f : given) {
                auto it = got.pictures.find(f.pts);
                ASSERT_NE(it, got.pictures.end()) << "frame " << f.dts << " not decoded";
                EXPECT_LT(mean_difference(it->second, reference.pictures.at(f.pts)), 0.5) << "frame " << f.dts;
            }
        }
    }
}

// Each broadcast frame says when it was captured, on CLOCK_MONOTONIC: its
// PTS on the capture pipeline's clock, carried over. Capture times are as
// far apart as the PTS, and a little in the past when the frame arrives.
TEST(FrameBroadcast, EachFrameCarriesItsCaptureTimeOnTheMonotonicClock) {
    Pipeline p("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=50/1 ! "
               "appsink name=sink sync=false max-buffers=2 drop=true emit-signals=false");
    auto [tx, rx] = rt::broadcast<dc::EncodedVideoFrame>(64);
    dc::attach_frame_handler(p.element("sink"), tx);
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    auto frames = torvex_test::collect(rx, 20, std::chrono::seconds(20));
    const std::uint64_t now = dc::monotonic_now_ns();
    ASSERT_EQ(frames.size(), 20u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(frames[i].captured_at);
        EXPECT_LE(*frames[i].captured_at, now);
        if (i == 0) continue;
        const auto captured = static_cast<std::int64_t>(*frames[i].captured_at - *frames[i - 1].captured_at);
        const auto pts = static_cast<std::int64_t>(frames[i].pts - frames[i - 1].pts);
        EXPECT_NEAR(static_cast<double>(captured), static_cast<double>(pts), 1e6);  // within 1 ms
    }
    EXPECT_LT(now - *frames.back().captured_at, 1'000'000'000u);
}

}  // namespace
