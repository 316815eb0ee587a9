#pragma once
// One served instance as the signalling tests run it: a private nats-server,
// the fake platform with its grant keys and the real grant check, a hub and
// controller with their handlers started on a runtime, a scripted owner
// consent and a display side that records what reaches it. A second NATS
// client plays the platform / viewer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/quiet_services.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session/display_seam.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_directory.hpp"
#include "torvex_server/session_hub/session_hub.hpp"
#include "torvex_testenv/nats_server.hpp"

namespace torvex_test::signalling {

namespace rt = torvex_base::rt;
namespace nats = torvex_base::nats;
namespace conn = torvex_server::connection;
namespace hubns = torvex_server::session_hub;
namespace sess = torvex_server::session;
namespace sig = torvex_server::nats_signaling;
namespace proto = torvex_proto;
using namespace std::chrono_literals;

inline constexpr const char* kCompute = "compute-1";
inline constexpr const char* kInstance = "inst-1";
inline constexpr const char* kToken = "compute-1.inst-1";

// The owner: admits, declines, never answers in time, or keeps the request
// open until the caller stops waiting.
class ScriptedConsent final : public hubns::ConsentGate {
public:
    enum class Mode { Admit, Decline, NoAnswer, Hang };
    rt::asio::awaitable<hubns::ConsentDecision> resolve_session_consent(std::string, hubns::ViewerIdentity) override {
        asked.fetch_add(1);
        switch (mode.load()) {
            case Mode::Admit: co_return hubns::ConsentDecision::Allowed;
            case Mode::Decline: co_return hubns::ConsentDecision::Denied;
            case Mode::NoAnswer: co_return hubns::ConsentDecision::TimedOut;
            case Mode::Hang: break;
        }
        co_await rt::sleep(std::chrono::hours(1));
        co_return hubns::ConsentDecision::TimedOut;
    }
    std::atomic<Mode> mode{Mode::Admit};
    std::atomic<int> asked{0};
};

// The display side: fixed sizes and selection, an encoder-change lock the
// test can keep taken, and a record of the viewer requests handed over, each
// answered with a marker reply so the test sees who answered.
class RecordingDisplay final : public sess::DisplayMessages {
public:
    RecordingDisplay() : state_(rt::watch<std::optional<conn::DisplayState>>(std::nullopt)) {}

    rt::asio::awaitable<std::optional<sess::EncoderChangeHold>> read_lock_encoder_change() override {
        if (encoder_change_running.load()) co_return std::nullopt;
        co_return std::make_shared<int>(0);
    }
    rt::asio::awaitable<sess::DisplaySelection> current_display_selection() override {
        std::lock_guard lock(mu_);
        co_return selection_;
    }
    rt::asio::awaitable<sess::DisplayOffer> display_offer() override {
        std::lock_guard lock(mu_);
        co_return offer_;
    }
    // What later creations are offered and find selected.
    void set_display(sess::DisplayOffer offer, sess::DisplaySelection selection) {
        std::lock_guard lock(mu_);
        offer_ = std::move(offer);
        selection_ = selection;
    }
    rt::asio::awaitable<void> publish_display_state() override {
        conn::DisplayState s;
        s.width = 640;
        s.height = 360;
        s.rate = 30;
        state_.first.send(s);
        published.fetch_add(1);
        co_return;
    }
    rt::asio::awaitable<sess::VideoSetup> video_setup() override {
        sess::VideoSetup v;
        v.codec = 1;
        v.encoder_name = "openh264enc";
        v.pixel_rate = 640 * 360 * 30;
        co_return v;
    }
    conn::DisplayWatch subscribe_display_state() override { return state_.first.subscribe(); }
    rt::asio::awaitable<void> report_display_state(rt::CancellationToken token) override {
        reporters.fetch_add(1);
        co_await token.cancelled();
        reporters.fetch_sub(1);
    }

    rt::asio::awaitable<void> configure_screen(proto::ConfigureScreen message, sess::ViewerReply reply) override {
        record("configure:" + message.session_id + ":" + std::to_string(message.config.index()));
        co_await answer(reply, "configure");
    }
    rt::asio::awaitable<void> change_encoder(std::string session_id, proto::EncoderConf conf,
                                             sess::ViewerReply reply) override {
        record("encoder:" + session_id + ":" + std::to_string(conf.bitrate));
        co_await answer(reply, "encoder");
    }
    rt::asio::awaitable<void> set_viewport(proto::SetViewport message, sess::ViewerReply reply) override {
        record("viewport:" + message.session_id + ":" + std::to_string(message.width) + "x" +
               std::to_string(message.height));
        co_await answer(reply, "viewport");
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::atomic<bool> encoder_change_running{false};
    std::atomic<int> published{0};
    std::atomic<int> reporters{0};  // display-state reporters running

private:
    void record(std::string s) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(s));
    }
    static rt::asio::awaitable<void> answer(const sess::ViewerReply& reply, std::string marker) {
        proto::ConfigureScreenReply r;
        r.error = "answered by " + marker;
        (void)co_await reply.publish(proto::encode(r));
    }
    static sess::DisplayOffer default_offer() {
        sess::DisplayOffer offer;
        proto::ScreenSize size;
        size.width = 1280;
        size.height = 720;
        size.rates = {{0, 30}, {1, 60}};
        offer.sizes = {{1, size}};
        proto::Monitor m;
        m.primary = true;
        m.width = 1280;
        m.height = 720;
        offer.monitors = {m};
        return offer;
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
    sess::DisplayOffer offer_ = default_offer();
    sess::DisplaySelection selection_{1, 30, 0, 0};
    std::pair<rt::WatchSender<std::optional<conn::DisplayState>>, rt::WatchReceiver<std::optional<conn::DisplayState>>>
        state_;
};

inline nats::Client connect_client(rt::Runtime& runtime, const std::string& url) {
    auto job = [url]() -> rt::asio::awaitable<nats::Client> {
        nats::ConnectOptions o;
        o.servers = {url};
        o.request_timeout = 5s;
        auto c = co_await nats::Client::connect(std::move(o));
        if (!c) throw std::runtime_error(c.error().to_string());
        co_return std::move(*c);
    };
    auto r = runtime.block_on(job());
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

class Host {
public:
    // With `display_context`, the display side is the real one over that
    // context and this hub's sessions (as host access assembles it); without,
    // the recording stand-in `display`.
    explicit Host(std::optional<conn::ConnectionServices> services = std::nullopt, bool start_now = true,
                  hubns::HostServiceChannels host_channels = {},
                  std::shared_ptr<const torvex_server::request_plane::RequestPlaneHandles> request_plane = nullptr,
                  std::shared_ptr<torvex_server::display::DisplayContext> display_context = nullptr) {
        runtime.start();
        host_client.emplace(connect_client(runtime, nats.url()));
        viewer.emplace(connect_client(runtime, nats.url()));
        torvex_server::auth::AuthenticatorOptions ao;
        ao.http.client.ca_file = platform.ca().ca_file();
        auto a = torvex_server::auth::SessionGrantAuthenticator::create(runtime.executor(), kInstance,
                                                                        platform.jwks_url(), std::move(ao));
        if (!a) throw std::runtime_error(a.error().display());
        auto sessions = std::make_shared<hubns::Sessions>();
        std::shared_ptr<sess::DisplayMessages> display_side = display;
        if (display_context) {
            auto joined = hubns::make_hub_display(std::move(display_context));
            sessions = joined.sessions;
            real_display = joined.display;
            display_side = real_display;
        }
        hubns::HubConfig config{
            .publisher = hubns::SignalingPublisher{*host_client, kToken},
            .sessions = sessions,
            .authenticator = *a,
            .consent = consent,
            .display = std::move(display_side),
            .services = services ? *services : quiet.services(),
            .host_channels = std::move(host_channels),
            .port_range = conn::UdpPortRange{},
            .nat_1to1 = std::nullopt,
            .local_addresses = std::vector<std::string>{"127.0.0.1"},
            .request_plane = std::move(request_plane),
        };
        hub = std::make_shared<hubns::SessionHub>(std::move(config));
        hub->set_lifecycle_sink(lifecycle);
        controller = std::make_shared<sess::SessionController>(hub, runtime.executor());
        if (start_now) start();
    }

    ~Host() {
        hub->shutdown.cancel();
        if (controller_task.valid()) (void)controller_task.blocking_join();
        runtime.stop();
        runtime.join();
    }

    template <class F>
    auto run(F f) {
        auto r = runtime.block_on(f());
        if (!r) throw std::runtime_error(r.error().to_string());
        if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
    }

    void start() {
        sig::run_signaling_endpoint(*controller);
        controller_task = sess::start_session_controller(controller);
        // Every handler has subscribed once a request of the slowest kind
        // round-trips; a flush on the host's connection orders the SUBs first.
        std::this_thread::sleep_for(100ms);
        run([this]() -> rt::asio::awaitable<void> { (void)co_await host_client->flush(2s); });
    }

    std::string grant(const std::string& session_id, std::vector<std::string> caps = {"input", "clipboard"},
                      nlohmann::json ice = nlohmann::json::array({{{"urls", {"stun:127.0.0.1:9"}}}})) {
        auto claims = platform.grant_claims(kInstance, session_id);
        claims["caps"] = caps;
        claims["ice"] = ice;
        return platform.sign_grant(claims);
    }

    static proto::SessionCreateRequest grant_request(std::string token) {
        proto::SessionCreateRequest r;
        r.username = "viewer";
        r.credentials.emplace<proto::SessionCreateRequest::Credentials::SessionGrant>(std::move(token));
        return r;
    }

    // A NATS request from the viewer side; nothing when no answer comes.
    std::optional<nats::Message> request(const std::string& subject, std::vector<std::uint8_t> payload,
                                         std::chrono::milliseconds timeout = 5s) {
        return run([&]() -> rt::asio::awaitable<std::optional<nats::Message>> {
            auto r = co_await viewer->request(subject, payload, timeout);
            if (!r) co_return std::nullopt;
            co_return std::move(*r);
        });
    }
    void publish(const std::string& subject, std::vector<std::uint8_t> payload) {
        run([&]() -> rt::asio::awaitable<void> {
            (void)co_await viewer->publish(subject, payload);
            (void)co_await viewer->flush(2s);
        });
    }

    std::optional<proto::SessionCreateReply> create(const proto::SessionCreateRequest& req) {
        auto m = request(std::string("session.create.") + kToken, proto::encode(req));
        if (!m) return std::nullopt;
        auto d = proto::decode<proto::SessionCreateReply>(m->data);
        if (!d) throw std::runtime_error("undecodable create reply");
        return std::move(*d);
    }
    proto::SessionCreateReply create_admitted(const std::string& session_id,
                                              std::vector<std::string> caps = {"input", "clipboard"}) {
        auto r = create(grant_request(grant(session_id, std::move(caps))));
        if (!r || !r->ok) throw std::runtime_error("creation refused: " + (r ? r->error : std::string("no reply")));
        return *r;
    }

    // Runs `f` with the sessions map locked.
    template <class F>
    auto with_sessions(F f) {
        return run([&]() -> rt::asio::awaitable<decltype(f(hub->sessions->map))> {
            auto guard = co_await hub->sessions->lock.lock();
            co_return f(hub->sessions->map);
        });
    }
    bool has_session(const std::string& id) {
        return with_sessions([&](auto& m) { return m.count(id) == 1; });
    }
    std::size_t session_count() {
        return with_sessions([](auto& m) { return m.size(); });
    }

    std::vector<hubns::SessionLifecycleEvent> events() {
        std::vector<hubns::SessionLifecycleEvent> out;
        while (auto e = lifecycle.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    rt::Runtime runtime;
    torvex_testenv::NatsServer nats;
    torvex_fakes::FakePlatform platform;
    std::optional<nats::Client> host_client;
    std::optional<nats::Client> viewer;
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<torvex_server::display::SessionDisplay> real_display;  // when built with a display context
    QuietServices quiet;
    hubns::LifecycleSink lifecycle = hubns::make_lifecycle_sink();
    std::shared_ptr<hubns::SessionHub> hub;
    std::shared_ptr<sess::SessionController> controller;
    rt::JoinHandle<void> controller_task;
};

// Messages on one subject (wildcards allowed), collected on the runtime.
// `H` is whatever plays the platform's side: it runs tasks and has the
// viewer's NATS client.
template <class H = Host>
class Listener {
public:
    Listener(H& host, const std::string& subject) : host_(host) {
        sub_.emplace(host.run([&]() -> rt::asio::awaitable<nats::Subscription> {
            auto s = co_await host.viewer->subscribe(subject);
            if (!s) throw std::runtime_error(s.error().to_string());
            (void)co_await host.viewer->flush(2s);
            co_return std::move(*s);
        }));
    }
    // The next message within `timeout`, or nothing.
    std::optional<nats::Message> next(std::chrono::milliseconds timeout = 5s) {
        return host_.run([&]() -> rt::asio::awaitable<std::optional<nats::Message>> {
            auto r = co_await rt::select(sub_->next(), rt::sleep(timeout));
            if (r.index() == 1) co_return std::nullopt;
            auto m = std::move(std::get<0>(r));
            if (!m) co_return std::nullopt;
            co_return std::move(*m);
        });
    }

private:
    H& host_;
    std::optional<nats::Subscription> sub_;
};

}  // namespace torvex_test::signalling
