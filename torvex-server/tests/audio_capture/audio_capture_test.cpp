// Audio capture with a private PulseAudio whose only sink is a null sink: a
// tone played into the sink comes out as Opus packets that decode back to the
// tone's frequency, each stamped with the time its sound was captured.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "torvex_base/log.hpp"
#include "torvex_server/audio_capture/audio_capture.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/pulse_audio.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::audio_capture;
namespace rt = torvex_base::rt;
using torvex_server::connection::EncodedAudioPacket;

void gst_once() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Decodes Opus packets (48 kHz stereo) to interleaved 16-bit samples.
std::vector<std::int16_t> decode_opus(const std::vector<EncodedAudioPacket>& packets) {
    GError* err = nullptr;
    GstElement* pipe = gst_parse_launch(
        "appsrc name=src format=time caps=\"audio/x-opus,rate=48000,channels=2,channel-mapping-family=0\" "
        "! opusdec ! audioconvert ! audio/x-raw,format=S16LE,channels=2,rate=48000 ! appsink name=sink sync=false",
        &err);
    EXPECT_TRUE(pipe) << (err ? err->message : "");
    if (!pipe) return {};
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    for (const auto& p : packets) {
        GstBuffer* b = gst_buffer_new_memdup(p.data->data(), p.data->size());
        GST_BUFFER_PTS(b) = p.pts;
        if (p.duration) GST_BUFFER_DURATION(b) = *p.duration;
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    std::vector<std::int16_t> out;
    for (;;) {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        if (!s) break;
        GstMapInfo map;
        GstBuffer* buf = gst_sample_get_buffer(s);
        gst_buffer_map(buf, &map, GST_MAP_READ);
        auto* v = reinterpret_cast<const std::int16_t*>(map.data);
        out.insert(out.end(), v, v + map.size / 2);
        gst_buffer_unmap(buf, &map);
        gst_sample_unref(s);
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    return out;
}

// The dominant frequency of the left channel, from its rising zero crossings.
double tone_frequency(const std::vector<std::int16_t>& stereo) {
    std::size_t crossings = 0, first = 0, last = 0;
    for (std::size_t i = 2; i < stereo.size(); i += 2) {
        if (stereo[i - 2] < 0 && stereo[i] >= 0) {
            if (crossings == 0) first = i / 2;
            last = i / 2;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * 48000.0 / static_cast<double>(last - first);
}

// The tone's frequency in each 100 ms window that carries it. On a busy
// machine a stretch of the capture can go astray (a player that falls behind
// the sink leaves a gap, whose faint noise crosses zero at random): under
// sixteen busy loops on two cores one window of fifteen read 943 Hz while the
// rest read 880, and a count over the whole capture takes such a stretch in.
// Windows without the tone's amplitude are left out, and the tone is judged
// by the median.
std::vector<double> tone_frequencies(const std::vector<std::int16_t>& stereo) {
    constexpr std::size_t kWindow = 4800 * 2;
    std::vector<double> out;
    for (std::size_t at = 0; at + kWindow <= stereo.size(); at += kWindow) {
        const std::vector<std::int16_t> window(stereo.begin() + static_cast<std::ptrdiff_t>(at),
                                               stereo.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
        int peak = 0;
        for (std::size_t i = 0; i < window.size(); i += 2) peak = std::max(peak, std::abs(int{window[i]}));
        if (peak >= 4000) out.push_back(tone_frequency(window));
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The tone comes back; stopping the capture, the ordinary end of serving,
// is a debug line only.
TEST(AudioCapture, AToneInTheSinkDecodesBackToItsFrequency) {
    gst_once();
    torvex_testenv::PulseAudio pulse;
    torvex_testenv::ScopedEnv env(pulse.env());
    rt::Runtime runtime;
    runtime.start();
    auto [tx, rx] = rt::broadcast<EncodedAudioPacket>(kAudioBroadcastCapacity);
    rt::CancellationToken token;
    auto task = rt::spawn(runtime.executor(), run_audio_capture(kDefaultMonitorDevice, tx, AudioCaptureCommands(4),
                                                                nullptr, token.child()));

    torvex_testenv::ProcessOptions tone;
    tone.argv = {"gst-launch-1.0", "-q", "audiotestsrc", "freq=880", "volume=0.5", "is-live=true", "!",
                 "audioconvert", "!", "pulsesink", "device=nullsink"};
    for (const auto& [k, v] : pulse.env()) tone.env[k] = v;
    tone.log = pulse.dir() / "tone.log";
    torvex_testenv::ChildProcess player(tone);

    // Skip the start (the tone may begin mid-stream), then take 1.5 s.
    std::vector<EncodedAudioPacket> packets;
    std::vector<std::uint64_t> received_at;  // CLOCK_MONOTONIC ns
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint64_t taken_ns = 0;
    int skipped = 0;
    while (taken_ns < 1'500'000'000ULL && std::chrono::steady_clock::now() < deadline) {
        auto r = rx.try_recv();
        if (!r) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        ASSERT_TRUE(r->data);
        if (skipped++ < 50) continue;
        taken_ns += r->duration.value_or(20'000'000);
        packets.push_back(*r);
        received_at.push_back(torvex_server::desktop_capture::monotonic_now_ns());
    }
    ASSERT_GE(taken_ns, 1'500'000'000ULL) << "too few packets";
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].pts, packets[i - 1].pts);
    // Each packet carries the time its sound was captured: before it came
    // out of the encoder, within the capture's and the encoder's delay of
    // it, and as far from the first packet's as the buffers' own timestamps.
    ASSERT_TRUE(packets.front().captured_at);
    const std::uint64_t first_capture = *packets.front().captured_at, first_pts = packets.front().pts;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        ASSERT_TRUE(packets[i].captured_at);
        const auto captured = *packets[i].captured_at;
        EXPECT_LE(captured, received_at[i]);
        EXPECT_LT(received_at[i] - captured, 1'000'000'000u);
        const auto by_capture = static_cast<std::int64_t>(captured - first_capture);
        const auto by_pts = static_cast<std::int64_t>(packets[i].pts - first_pts);
        EXPECT_NEAR(static_cast<double>(by_capture - by_pts), 0.0, 10e6);
    }
    auto samples = decode_opus(packets);
    ASSERT_GT(samples.size(), 48000u);
    // 1.5 s make fifteen windows; most of them carry the tone.
    const auto frequencies = tone_frequencies(samples);
    EXPECT_GE(frequencies.size(), 10u) << "the tone was missing from most of the capture";
    EXPECT_NEAR(median(frequencies), 880.0, 880.0 * 0.03);

    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    torvex_base::log::set_level(torvex_base::log::Level::debug);
    token.cancel();
    const bool joined = static_cast<bool>(task.blocking_join());
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    torvex_base::log::set_level(torvex_base::log::Level::info);
    ASSERT_TRUE(joined);
    EXPECT_NE(log->find("debug torvex_server::audio_capture: premature exit from audio capture loop"), std::string::npos)
        << *log;
    EXPECT_EQ(log->find("info torvex_server::audio_capture: premature exit"), std::string::npos) << *log;
}

TEST(AudioCapture, FailuresDisableAudioAndEndTheTask) {
    gst_once();
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    rt::Runtime runtime;
    runtime.start();
    auto [tx, rx] = rt::broadcast<EncodedAudioPacket>(kAudioBroadcastCapacity);
    // No sound server reachable: the change to PLAYING fails and the task ends by itself.
    torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"PULSE_SERVER", "unix:/nonexistent/pulse"}});
    auto task = rt::spawn(runtime.executor(), run_audio_capture(kDefaultMonitorDevice, tx, AudioCaptureCommands(4),
                                                                nullptr, rt::CancellationToken()));
    auto outcome = task.blocking_join();
    torvex_base::log::reset_sinks();
    ASSERT_TRUE(outcome);
    // A warning (the host serves on without audio) that says why.
    EXPECT_NE(log->find("warning torvex_server::audio_capture: audio capture disabled: unable to set audio pipeline to "
                        "Playing: no sound server reachable ("),
              std::string::npos)
        << *log;
    EXPECT_EQ(make_pulsesrc_error("x"), "failed to create pulsesrc: x");
}

}  // namespace
