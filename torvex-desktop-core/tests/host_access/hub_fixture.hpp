#pragma once
// One served instance's session hub as host access assembles it, over a
// private nats-server and the fake platform's grants: the real grant check,
// the given consent gate, the hub's display side over a display handle, and
// the capture run's queues and broadcasts (or bare broadcasts without one).
// A second NATS client plays the platform's viewer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvex_base/nats.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/capture.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_directory.hpp"
#include "torvex_server/session_hub/session_hub.hpp"
#include "torvex_testenv/nats_server.hpp"

namespace host_access_test {

namespace nats = torvex_base::nats;
namespace hubns = torvex_server::session_hub;
namespace sess = torvex_server::session;
namespace proto = torvex_proto;

inline nats::Client connect_nats(torvex_base::rt::Runtime& runtime, const std::string& url) {
    auto job = [](std::string u) -> torvex_base::rt::asio::awaitable<nats::Client> {
        nats::ConnectOptions o;
        o.servers = {u};
        o.request_timeout = std::chrono::seconds(5);
        auto c = co_await nats::Client::connect(std::move(o));
        if (!c) throw std::runtime_error(c.error().to_string());
        co_return std::move(*c);
    };
    auto r = runtime.block_on(job(url));
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

// Broadcasts and a display handle for a hub served without a capture run.
struct BareServices {
    BareServices() {
        torvex_server::display::DisplayContextOptions o;
        o.mode = torvex_server::display::DisplayMode::ScaledMonitor;
        display = std::make_shared<torvex_server::display::DisplayContext>(std::move(o));
    }
    torvex_server::connection::ConnectionServices services() const {
        return torvex_server::connection::ConnectionServices{
            .input = nullptr,
            .frames = frames.first,
            .capture_commands = std::nullopt,
            .video_viewer_count = viewers,
            .frame_admission = nullptr,
            .audio = audio.first,
            .cursor = cursor.first,
            .cursor_source = nullptr,
            .host_clipboard = clipboard.first,
            .clipboard = nullptr,
        };
    }
    std::pair<torvex_server::desktop_capture::FrameSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::desktop_capture::EncodedVideoFrame>>
        frames = torvex_base::rt::broadcast<torvex_server::desktop_capture::EncodedVideoFrame>(16);
    std::pair<torvex_server::connection::AudioPacketSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::connection::EncodedAudioPacket>>
        audio = torvex_base::rt::broadcast<torvex_server::connection::EncodedAudioPacket>(8);
    std::pair<torvex_server::connection::CursorSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::connection::CursorMessage>>
        cursor = torvex_base::rt::broadcast<torvex_server::connection::CursorMessage>(8);
    std::pair<torvex_server::connection::HostClipboardSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::connection::ClipboardMessage>>
        clipboard = torvex_base::rt::broadcast<torvex_server::connection::ClipboardMessage>(4);
    std::shared_ptr<torvex_server::connection::VideoViewerCount> viewers =
        std::make_shared<torvex_server::connection::VideoViewerCount>();
    std::shared_ptr<torvex_server::display::DisplayContext> display;
};

// A hub with its signalling endpoint and controller started.
struct ServedHub {
    std::shared_ptr<hubns::SessionHub> hub;
    std::shared_ptr<sess::SessionController> controller;
    torvex_base::rt::JoinHandle<void> task;
};

inline ServedHub serve_hub(torvex_base::rt::Runtime& runtime, const nats::Client& host, const std::string& token,
                           const std::string& instance, torvex_fakes::FakePlatform& platform,
                           std::shared_ptr<hubns::ConsentGate> consent,
                           const torvex_desktop_core::capture::CapturePipelines* capture, const BareServices* bare,
                           std::optional<torvex_server::desktop_capture::CommandChannel::Sender> capture_commands =
                               std::nullopt) {
    torvex_server::auth::AuthenticatorOptions ao;
    ao.http.client.ca_file = platform.ca().ca_file();
    auto a = torvex_server::auth::SessionGrantAuthenticator::create(runtime.executor(), instance, platform.jwks_url(),
                                                                    std::move(ao));
    if (!a) throw std::runtime_error(a.error().display());
    auto joined = hubns::make_hub_display(capture ? capture->display : bare->display);
    hubns::HubConfig config{
        .publisher = hubns::SignalingPublisher{host, token},
        .sessions = joined.sessions,
        .authenticator = *a,
        .consent = std::move(consent),
        .display = joined.display,
        .services = capture ? capture->connection_services() : bare->services(),
        .host_channels = capture ? capture->host_channels() : hubns::HostServiceChannels{},
        .port_range = torvex_server::connection::UdpPortRange{},
        .nat_1to1 = std::nullopt,
        .local_addresses = std::vector<std::string>{"127.0.0.1"},
        .request_plane = capture ? capture->request_plane() : nullptr,
    };
    // A test's tap between the connections and the capture's queue.
    if (capture_commands) config.services.capture_commands = std::move(capture_commands);
    ServedHub s;
    s.hub = std::make_shared<hubns::SessionHub>(std::move(config));
    s.controller = std::make_shared<sess::SessionController>(s.hub, runtime.executor());
    torvex_server::nats_signaling::run_signaling_endpoint(*s.controller);
    s.task = sess::start_session_controller(s.controller);
    // Every handler has subscribed once the host's connection has flushed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto flush = [](nats::Client c) -> torvex_base::rt::asio::awaitable<int> {
        (void)co_await c.flush(std::chrono::seconds(2));
        co_return 0;
    };
    (void)runtime.block_on(flush(host));
    return s;
}

}  // namespace host_access_test
