#pragma once
// One viewer session as the tests run it: the host's broadcasts and fake host
// services, the connection built and supervised on a runtime, and the
// signalling pumped between the connection and the headless viewer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>

#include "connection/harness.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_test {

namespace rt = torvex_base::rt;
namespace conn = torvex_server::connection;
namespace dc = torvex_server::desktop_capture;

class RecordingInput final : public conn::InputSink {
public:
    rt::asio::awaitable<void> input_message(std::vector<std::uint8_t> payload) override {
        std::lock_guard lock(mu);
        messages.push_back(std::string(payload.begin(), payload.end()));
        co_return;
    }
    rt::asio::awaitable<torvex_base::Status> release_all() override {
        releases.fetch_add(1);
        co_return torvex_base::Status{};
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return messages;
    }
    std::mutex mu;
    std::vector<std::string> messages;
    std::atomic<int> releases{0};
};

class RecordingClipboard final : public conn::ClipboardSink {
public:
    rt::asio::awaitable<void> viewer_clipboard(std::vector<std::uint8_t> payload) override {
        std::lock_guard lock(mu);
        messages.push_back(std::string(payload.begin(), payload.end()));
        co_return;
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return messages;
    }
    std::mutex mu;
    std::vector<std::string> messages;
};

class FixedCursor final : public conn::CursorSource {
public:
    rt::asio::awaitable<std::optional<conn::CursorMessage>> latest_cursor() override {
        conn::CursorMessage m{std::make_shared<const std::vector<std::uint8_t>>(latest.begin(), latest.end())};
        co_return m;
    }
    std::string latest = "latest-cursor";
};

struct SessionOptions {
    std::uint32_t codec = 1;
    std::string encoder = h264_encoder();
    int width = 640;
    int height = 360;
    bool input_allowed = true;
    bool clipboard_allowed = true;
    std::vector<conn::IceServer> host_ice_servers;
    Json viewer_ice_servers = Json::array();
    std::string viewer_policy = "all";
    std::optional<conn::Nat1to1Config> nat;
    std::optional<conn::UdpPortRange> ports;
    std::vector<std::string> local_addresses = {"127.0.0.1"};
    std::vector<std::string> viewer_channels = {"inputs", "keyboard", "mouse", "clicks"};
    bool audio = true;
    std::string pattern = "ball";
    // The capture's command channel, the encoder the host names and its pixel
    // rate (absent: the test video's).
    std::optional<dc::CommandChannel> capture_commands;
    std::string encoder_element = "openh264enc";
    std::optional<std::uint64_t> pixel_rate;
    Browser browser = Browser::Chromium;
};

inline conn::UdpPortRange random_range(std::uint16_t width) {
    std::random_device rd;
    const auto low = static_cast<std::uint16_t>(30000 + (rd() % 20000));
    return {low, static_cast<std::uint16_t>(low + width - 1)};
}

class Session {
public:
    explicit Session(SessionOptions o = {})
        : options(std::move(o)),
          frames_pair(rt::broadcast<dc::EncodedVideoFrame>(16)),
          audio_pair(rt::broadcast<conn::EncodedAudioPacket>(8)),
          cursor_pair(rt::broadcast<conn::CursorMessage>(8)),
          clipboard_pair(rt::broadcast<conn::ClipboardMessage>(8)),
          display_pair(rt::watch<std::optional<conn::DisplayState>>(std::nullopt)),
          viewer(options.browser) {
        runtime.start();
        video.emplace(options.encoder, options.width, options.height, frames_pair.first, options.pattern, admission);
        if (options.audio) audio.emplace(audio_pair.first);
    }

    // Builds and supervises the connection, then starts the viewer.
    void start() {
        conn::ConnectionParams params{
            .session_id = "session-1",
            .ice_servers = options.host_ice_servers,
            .nat_1to1 = options.nat,
            .port_range = options.ports.value_or(random_range(40)),
            .connection_scope = scope,
            .controller = controller,
            .services = conn::ConnectionServices{
                .input = input,
                .frames = frames_pair.first,
                .capture_commands = options.capture_commands,
                .video_viewer_count = viewers,
                .frame_admission = admission,
                .audio = audio_pair.first,
                .cursor = cursor_pair.first,
                .cursor_source = cursor_source,
                .host_clipboard = clipboard_pair.first,
                .clipboard = clipboard,
            },
            .encoder_element = options.encoder_element,
            .display_watch = display_pair.first.subscribe(),
            .pixel_rate = options.pixel_rate.value_or(static_cast<std::uint64_t>(options.width) * options.height * 30),
            .video_codec = options.codec,
            .main_profile = false,
            .input_allowed = options.input_allowed,
            .clipboard_allowed = options.clipboard_allowed,
            .local_addresses = options.local_addresses,
        };
        built_at = std::chrono::steady_clock::now();
        auto built = runtime.block_on(conn::build_peer_connection(std::move(params)));
        ASSERT_TRUE(built);
        ASSERT_TRUE(*built) << (*built).error().to_string();
        inbound.emplace((**built).inbound);
        peer_state.emplace((**built).peer_state);
        peer = (**built).peer;
        encoder_changes.emplace((**built).encoder_changes);
        bandwidth = (**built).bandwidth;
        rtcp = (**built).rtcp;
        video_ssrc = (**built).video.ssrc;
        ready.store(true);
        supervisor = rt::spawn(runtime.executor(), conn::supervise_connection(std::move(**built)));
        controller_pump = std::thread([this] { pump_commands(); });
        keyframe_on_first_viewer = std::thread([this] {
            while (!scope.is_cancelled()) {
                if (viewers->value() > 0) {
                    video->force_keyframe();
                    return;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
        viewer.set_on_event([this](const Json& ev) { forward(ev); });
        viewer.send({{"cmd", "start"},
                     {"iceServers", options.viewer_ice_servers},
                     {"iceTransportPolicy", options.viewer_policy},
                     {"channels", options.viewer_channels}});
        // The tests' deadlines run from the offer: on a loaded machine the
        // browser alone can take most of 20 s to start.
        ASSERT_TRUE(viewer.wait_for("offer", 90s)) << "the viewer made no offer\n" << viewer.transcript();
    }

    ~Session() {
        viewer.set_on_event(nullptr);
        scope.cancel();
        if (supervisor.valid()) (void)supervisor.blocking_join();
        controller.close();
        if (controller_pump.joinable()) controller_pump.join();
        if (keyframe_on_first_viewer.joinable()) keyframe_on_first_viewer.join();
        peer.reset();
        rtcp.reset();
        runtime.stop();
        runtime.join();
    }

    std::vector<conn::SessionControllerCommand> commands() {
        std::lock_guard lock(mu);
        return recorded;
    }
    std::vector<std::string> local_candidates() {
        std::vector<std::string> out;
        for (auto& c : commands()) {
            if (auto* ice = std::get_if<conn::LocalIceCommand>(&c); ice && ice->candidate_json) {
                out.push_back(Json::parse(*ice->candidate_json)["candidate"].get<std::string>());
            }
        }
        return out;
    }

    SessionOptions options;
    rt::Runtime runtime;
    rt::CancellationToken scope;
    conn::SessionControllerSender controller{64};
    std::pair<dc::FrameSender, rt::BroadcastReceiver<dc::EncodedVideoFrame>> frames_pair;
    std::pair<conn::AudioPacketSender, rt::BroadcastReceiver<conn::EncodedAudioPacket>> audio_pair;
    std::pair<conn::CursorSender, rt::BroadcastReceiver<conn::CursorMessage>> cursor_pair;
    std::pair<conn::HostClipboardSender, rt::BroadcastReceiver<conn::ClipboardMessage>> clipboard_pair;
    std::pair<rt::WatchSender<std::optional<conn::DisplayState>>, rt::WatchReceiver<std::optional<conn::DisplayState>>>
        display_pair;
    std::shared_ptr<conn::VideoViewerCount> viewers = std::make_shared<conn::VideoViewerCount>();
    // The capture's frame admission, which the connection's video sender joins.
    std::shared_ptr<dc::FrameAdmission> admission = dc::FrameAdmission::create();
    std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<FixedCursor> cursor_source = std::make_shared<FixedCursor>();
    std::optional<TestVideo> video;
    std::optional<TestAudio> audio;
    std::optional<conn::InboundSignalSender> inbound;
    // The connection's peer state as its tasks see it.
    std::optional<rt::WatchReceiver<conn::PeerState>> peer_state;
    std::shared_ptr<conn::PeerConnection> peer;
    std::optional<conn::EncoderChangeSender> encoder_changes;
    torvex_server::congestion::SharedBwe bandwidth;
    std::shared_ptr<torvex_server::rtcp_forward::RtcpForwarder> rtcp;
    std::uint32_t video_ssrc = 0;
    // Set once the connection is built (its members above are then set for
    // good), before the viewer starts: another thread may use them from then on.
    std::atomic<bool> ready{false};
    rt::JoinHandle<void> supervisor;
    std::chrono::steady_clock::time_point built_at;
    Viewer viewer;

private:
    // Waits for room like the session side, but gives up once the connection
    // has ended: nobody drains its channel then, and the viewer's reader
    // thread must not block for ever.
    void deliver(conn::InboundSignal signal) {
        while (!scope.is_cancelled()) {
            auto r = inbound->try_send(signal);
            if (r || r.error() != rt::ChannelError::Full) return;
            std::this_thread::sleep_for(5ms);
        }
    }
    void forward(const Json& ev) {
        if (ev["type"] == "offer") {
            Json d = {{"type", "offer"}, {"sdp", ev["sdp"]}};
            deliver(conn::OfferSignal{d.dump()});
        } else if (ev["type"] == "candidate") {
            conn::IceSignal s;
            if (!ev["init"].is_null()) s.candidate_json = ev["init"].dump();
            deliver(std::move(s));
        }
    }
    void pump_commands() {
        for (;;) {
            auto cmd = controller.blocking_recv();
            if (!cmd) return;
            if (auto* a = std::get_if<conn::AnswerCommand>(&*cmd)) {
                auto j = Json::parse(a->answer_json);
                viewer.send({{"cmd", "answer"}, {"sdp", j["sdp"]}});
            } else if (auto* i = std::get_if<conn::LocalIceCommand>(&*cmd)) {
                if (i->candidate_json) viewer.send({{"cmd", "candidate"}, {"init", Json::parse(*i->candidate_json)}});
            }
            std::lock_guard lock(mu);
            recorded.push_back(std::move(*cmd));
        }
    }
    std::mutex mu;
    std::vector<conn::SessionControllerCommand> recorded;
    std::thread controller_pump;
    std::thread keyframe_on_first_viewer;
};

// The capture side of the command channel, as the capture service answers it:
// bitrates go to the test encoder, keyframe requests to its source.
class CapturePump {
public:
    CapturePump(dc::CommandChannel commands, Session& session) : commands_(std::move(commands)) {
        thread_ = std::thread([this, &session] {
            for (;;) {
                auto c = commands_.blocking_recv();
                if (!c) return;
                if (auto* b = std::get_if<dc::SetBitrate>(&*c)) {
                    session.video->set_uint("enc", "bitrate", b->target_kbps);
                    std::lock_guard lock(mu_);
                    bitrates_.push_back(*b);
                    times_.push_back(std::chrono::steady_clock::now());
                } else if (std::holds_alternative<dc::ForceKeyframe>(*c)) {
                    session.video->force_keyframe();
                    keyframes_.fetch_add(1);
                }
            }
        });
    }
    ~CapturePump() {
        commands_.close();
        thread_.join();
    }
    std::vector<dc::SetBitrate> bitrates() {
        std::lock_guard lock(mu_);
        return bitrates_;
    }
    bool wait_for_target(const std::function<bool(std::uint32_t)>& pred, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto b = bitrates();
            if (!b.empty() && pred(b.back().target_kbps)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    int keyframes() const { return keyframes_.load(); }
    // The commanded target over [from, to), weighted by how long each held, kbit/s.
    double mean_target(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
        std::lock_guard lock(mu_);
        double sum = 0;
        for (std::size_t i = 0; i < bitrates_.size(); ++i) {
            const auto start = std::max(from, times_[i]);
            const auto end = std::min(to, i + 1 < times_.size() ? times_[i + 1] : to);
            if (end > start) sum += bitrates_[i].target_kbps * std::chrono::duration<double>(end - start).count();
        }
        return sum / std::chrono::duration<double>(to - from).count();
    }

private:
    dc::CommandChannel commands_;
    std::mutex mu_;
    std::vector<dc::SetBitrate> bitrates_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::atomic<int> keyframes_{0};
    std::thread thread_;
};

}  // namespace torvex_test
