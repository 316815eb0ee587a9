#pragma once
// The connection tests' harness: a headless Chromium or Firefox viewer
// (viewer/viewer.js under Node, JSON lines over pipes), test media from GStreamer's software
// encoders on the host's broadcasts, and the signalling between the two that
// the session side does in the product.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/desktop_capture/frame_admission.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"
#include "torvex_test_support/paths.hpp"

extern "C" char** environ;

namespace torvex_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The browser engine behind viewer.js.
enum class Browser { Chromium, Firefox };
inline const char* browser_name(Browser b) { return b == Browser::Firefox ? "firefox" : "chromium"; }

// A headless browser behind viewer.js.
class Viewer {
public:
    explicit Viewer(Browser browser = Browser::Chromium) {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string dir =
            std::string(torvex_test::paths::source_dir()) + "/torvex-server/tests/connection/viewer";
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        std::string script = dir + "/viewer.js";
        std::string engine = browser_name(browser);
        char* argv[] = {const_cast<char*>("node"), script.data(), engine.data(), nullptr};
        if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
    }
    ~Viewer() {
        send({{"cmd", "quit"}});
        close(to_);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (browser_pid_ > 0) kill(browser_pid_, SIGKILL);
        reader_.join();
    }

    void send(const Json& cmd) {
        const std::string line = cmd.dump() + "\n";
        std::lock_guard lock(write_mu_);
        (void)!write(to_, line.data(), line.size());
    }

    // The next event of `type` matching `pred` (earlier ones of that type are
    // consumed), or nothing after `timeout`.
    std::optional<Json> wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Json&)>& pred = {}) {
        std::unique_lock lock(mu_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["type"] == type && (!pred || pred(*it))) {
                    Json j = std::move(*it);
                    events_.erase(it);
                    return j;
                }
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }

    // Drops the events not consumed yet and the transcript (a reused
    // browser's earlier connection).
    void forget_events() {
        std::lock_guard lock(mu_);
        events_.clear();
        seen_.clear();
    }

    std::optional<Json> stats() {
        send({{"cmd", "stats"}});
        return wait_for("stats", 10s);
    }

    // Every event so far, one line each (for failure messages).
    std::string transcript() {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto& j : seen_) out += j.dump().substr(0, 300) + "\n";
        return out;
    }

    void kill_browser() {
        if (browser_pid_ > 0) kill(browser_pid_, SIGKILL);
    }
    int browser_pid() const { return browser_pid_; }

    // Called on the reader thread for every event, before it is queued.
    void set_on_event(std::function<void(const Json&)> f) {
        std::lock_guard lock(mu_);
        on_event_ = std::move(f);
    }

private:
    void read_loop(int fd) {
        std::string buf;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                Json j = Json::parse(line, nullptr, false);
                if (j.is_discarded()) continue;
                if (j["type"] == "browser") browser_pid_ = j["pid"].get<int>();
                std::function<void(const Json&)> cb;
                {
                    std::lock_guard lock(mu_);
                    cb = on_event_;
                }
                if (cb) cb(j);
                std::lock_guard lock(mu_);
                events_.push_back(j);
                seen_.push_back(j);
                cv_.notify_all();
            }
        }
        close(fd);
    }

    pid_t pid_ = 0;
    int to_ = -1;
    std::atomic<int> browser_pid_{0};
    std::mutex write_mu_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Json> events_;
    std::deque<Json> seen_;
    std::thread reader_;
    std::function<void(const Json&)> on_event_;
};

inline void gst_once() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// A live test source encoded by a software encoder, its access units on a
// frame broadcast as the desktop capture sends them.
class TestVideo {
public:
    // `admission`, when given, is asked before each frame is encoded, as the
    // desktop capture asks it.
    TestVideo(const std::string& encoder, int width, int height, torvex_server::desktop_capture::FrameSender frames,
              const std::string& pattern = "ball",
              std::shared_ptr<torvex_server::desktop_capture::FrameAdmission> admission = {}) {
        gst_once();
        const std::string desc = "videotestsrc is-live=true pattern=" + pattern + " ! video/x-raw,width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height) +
                                 ",framerate=30/1 ! videoconvert name=admit ! " + encoder + " ! appsink name=sink sync=false";
        GError* err = nullptr;
        pipeline_ = gst_parse_launch(desc.c_str(), &err);
        if (!pipeline_) throw std::runtime_error(err ? err->message : "pipeline");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        torvex_server::desktop_capture::attach_frame_handler(sink, std::move(frames));
        gst_object_unref(sink);
        if (admission) {
            GstElement* admit = gst_bin_get_by_name(GST_BIN(pipeline_), "admit");
            GstPad* pad = gst_element_get_static_pad(admit, "src");
            torvex_server::desktop_capture::install_frame_admission(pad, std::move(admission));
            gst_object_unref(pad);
            gst_object_unref(admit);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    // What the desktop capture does when a first viewer arrives.
    void force_keyframe() {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(pad);
        gst_object_unref(sink);
    }
    // A property of an element named in the encoder description, set live.
    void set_uint(const char* element, const char* property, guint value) {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), element);
        if (!e) return;
        g_object_set(e, property, value, nullptr);
        gst_object_unref(e);
    }
    ~TestVideo() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

private:
    GstElement* pipeline_ = nullptr;
};

inline std::string h264_encoder() {
    return "openh264enc gop-size=15 ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline";
}
// 8-bit 4:2:0 in, as the desktop capture feeds its encoders: left to
// negotiate, the test source hands these encoders 4:4:4 (12-bit for VP9),
// which makes a stream of another profile than the one the answer names.
inline std::string av1_encoder() {
    return "video/x-raw,format=I420 ! av1enc usage-profile=realtime cpu-used=8 keyframe-max-dist=15 lag-in-frames=0"
           " ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu";
}
inline std::string vp9_encoder() {
    return "video/x-raw,format=I420 ! vp9enc deadline=1 cpu-used=8 keyframe-max-dist=15 lag-in-frames=0 ! video/x-vp9";
}

// audiotestsrc ! opusenc, each buffer one packet on the audio broadcast.
class TestAudio {
public:
    explicit TestAudio(torvex_server::connection::AudioPacketSender packets) : packets_(std::move(packets)) {
        gst_once();
        GError* err = nullptr;
        pipeline_ = gst_parse_launch(
            "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! appsink name=sink "
            "sync=false",
            &err);
        if (!pipeline_) throw std::runtime_error(err ? err->message : "pipeline");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstAppSinkCallbacks cb{};
        cb.new_sample = [](GstAppSink* s, gpointer data) -> GstFlowReturn {
            auto* self = static_cast<TestAudio*>(data);
            GstSample* sample = gst_app_sink_pull_sample(s);
            if (!sample) return GST_FLOW_OK;
            GstBuffer* buf = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
                torvex_server::connection::EncodedAudioPacket p;
                p.data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size);
                p.pts = GST_BUFFER_PTS_IS_VALID(buf) ? GST_BUFFER_PTS(buf) : 0;
                if (GST_BUFFER_DURATION_IS_VALID(buf)) p.duration = GST_BUFFER_DURATION(buf);
                gst_buffer_unmap(buf, &map);
                (void)self->packets_.send(std::move(p));
            }
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
        gst_object_unref(sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~TestAudio() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

private:
    torvex_server::connection::AudioPacketSender packets_;
    GstElement* pipeline_ = nullptr;
};

inline std::size_t thread_count() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace torvex_test
