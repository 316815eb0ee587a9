// A headless Chromium viewer against a served instance as host access runs
// it: the capture services under Xvfb, the session hub with the consent
// broker as its gate, signalling over a private nats-server. The viewer who
// is not the owner gets no connection and no frame while the owner decides;
// once allowed it decodes the desktop, and its connection's first bitrate
// command follows the capture's pixel rate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../display_env.hpp"
#include "../hub_fixture.hpp"
#include "../state_fixture.hpp"
#include "connection/harness.hpp"
#include "desktop_capture/bitrate_tap.hpp"
#include "torvex_desktop_core/capture.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_server/quality_controller.hpp"
#include "torvex_test_support/x_server.hpp"

namespace host_access_test {
namespace {

namespace consent = torvex_desktop_core::consent;
namespace capture = torvex_desktop_core::capture;
namespace dc = torvex_server::desktop_capture;
using Json = nlohmann::json;

constexpr const char* kConsentInstance = "inst-1";
constexpr const char* kConsentToken = "compute-1.inst-1";
constexpr int kConsentWidth = 1280;
constexpr int kConsentHeight = 720;

// The platform's side of one viewer: its offer to the start subject, its
// candidates to the message subject, the host's answer and candidates back.
class Relay {
public:
    Relay(rt::Runtime& runtime, nats::Client client, std::string session, torvex_test::Viewer& viewer)
        : runtime_(runtime), client_(std::move(client)), session_(std::move(session)), viewer_(viewer) {
        auto subscribe = [](nats::Client c, std::string subject) -> rt::asio::awaitable<nats::Subscription> {
            auto s = co_await c.subscribe(subject);
            if (!s) throw std::runtime_error("subscribe");
            (void)co_await c.flush(std::chrono::seconds(2));
            co_return std::move(*s);
        };
        auto sub = runtime_.block_on(subscribe(client_, "session." + session_ + ".*." + kConsentToken));
        if (!sub) throw std::runtime_error("no subscription");
        sub_.emplace(std::move(*sub));
        viewer_.set_on_event([this](const Json& ev) { forward(ev); });
        pump_ = std::thread([this] { pump(); });
    }
    ~Relay() {
        viewer_.set_on_event(nullptr);
        stop_ = true;
        pump_.join();
    }
    int answers() const { return answers_.load(); }

private:
    void forward(const Json& ev) {
        if (ev["type"] == "offer") {
            proto::SessionStartRequest start;
            start.session_id = session_;
            start.offer = Json{{"type", "offer"}, {"sdp", ev["sdp"]}}.dump();
            auto send = [](nats::Client c, std::string subject, std::vector<std::uint8_t> p) -> rt::asio::awaitable<int> {
                (void)co_await c.request(subject, p, std::chrono::seconds(15));
                co_return 0;
            };
            (void)runtime_.block_on(send(client_, "session." + session_ + ".start." + kConsentToken, proto::encode(start)));
        } else if (ev["type"] == "candidate") {
            proto::RemoteIce ice;
            ice.session_id = session_;
            if (!ev["init"].is_null()) ice.ice = ev["init"].dump();
            proto::SessionMessage m;
            m.msg = ice;
            auto send = [](nats::Client c, std::string subject, std::vector<std::uint8_t> p) -> rt::asio::awaitable<int> {
                (void)co_await c.publish(subject, p);
                co_return 0;
            };
            (void)runtime_.block_on(send(client_, "session." + session_ + ".msg." + kConsentToken, proto::encode(m)));
        }
    }
    void pump() {
        const std::string answer = "session." + session_ + ".answer." + kConsentToken;
        const std::string ice = "session." + session_ + ".ice." + kConsentToken;
        while (!stop_.load()) {
            auto next = [](nats::Subscription& s) -> rt::asio::awaitable<std::optional<nats::Message>> {
                auto r = co_await rt::select(s.next(), rt::sleep(std::chrono::milliseconds(200)));
                if (r.index() == 1) co_return std::nullopt;
                auto m = std::move(std::get<0>(r));
                if (!m) co_return std::nullopt;
                co_return std::move(*m);
            };
            auto got = runtime_.block_on(next(*sub_));
            if (!got || !*got) continue;
            const auto& m = **got;
            if (m.subject == answer) {
                answers_.fetch_add(1);
                viewer_.send({{"cmd", "answer"}, {"sdp", Json::parse(m.text())["sdp"]}});
            } else if (m.subject == ice) {
                auto c = proto::decode<proto::RemoteIce>(m.data);
                if (c && c->ice) viewer_.send({{"cmd", "candidate"}, {"init", Json::parse(*c->ice)}});
            }
        }
    }

    rt::Runtime& runtime_;
    nats::Client client_;
    std::string session_;
    torvex_test::Viewer& viewer_;
    std::optional<nats::Subscription> sub_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::thread pump_;
};

TEST(ViewerConsent, AGuestSeesNothingUntilAllowedThenDecodesTheDesktopAtTheCapturesBitrate) {
    auto server = torvex_test::XServer::xvfb(std::to_string(kConsentWidth) + "x" + std::to_string(kConsentHeight) + "x24");
    DisplayEnv env(server->display());
    rt::Runtime runtime;
    runtime.start();
    torvex_testenv::NatsServer nats_server;
    torvex_fakes::FakePlatform platform;
    auto host = connect_nats(runtime, nats_server.url());
    auto viewer_client = connect_nats(runtime, nats_server.url());
    // The owner's window is longer than the product's 30 s: the decision
    // here waits for a browser to start, which on a loaded two-core machine
    // has taken more than 30 s, and the wait's end is not what is tested.
    auto broker = std::make_shared<consent::ConsentBroker>(180s);
    broker->set_owner("owner-1");

    auto started = torvex_test::run_within(runtime, capture::start_capture_pipelines());
    ASSERT_TRUE(started) << started.error();
    capture::CapturePipelines pipelines = std::move(*started);
    dc::CommandChannel connection_commands(8);
    rt::CancellationToken stop_tap;
    auto bitrates = std::make_shared<torvex_test::BitrateLog>();
    auto tap_task =
        rt::spawn(runtime.executor(), torvex_test::tap_bitrates(connection_commands, pipelines.desktop, stop_tap, bitrates));
    auto served = serve_hub(runtime, host, kConsentToken, kConsentInstance, platform, broker, &pipelines, nullptr,
                            connection_commands.sender());

    // The guest asks; while the owner decides, its viewer's offer builds nothing.
    auto claims = platform.grant_claims(kConsentInstance, "s-guest");
    claims["sub"] = "guest-1";
    claims["ice"] = Json::array();
    proto::SessionCreateRequest request;
    request.username = "viewer";
    request.credentials.emplace<proto::SessionCreateRequest::Credentials::SessionGrant>(platform.sign_grant(claims));
    auto ask = [](nats::Client c, std::vector<std::uint8_t> payload) -> rt::asio::awaitable<bool> {
        auto m = co_await c.request(std::string("session.create.") + kConsentToken, payload, std::chrono::seconds(200));
        if (!m) co_return false;
        auto d = proto::decode<proto::SessionCreateReply>(m->data);
        co_return d && d->ok;
    };
    auto created = rt::spawn(runtime.executor(), ask(viewer_client, proto::encode(request)));
    ASSERT_TRUE(eventually([&] { return broker->pending().size() == 1; }));
    {
        torvex_test::Viewer early;
        Relay relay(runtime, viewer_client, "s-guest", early);
        early.send({{"cmd", "start"}, {"iceServers", Json::array()}, {"channels", Json::array({"inputs"})}});
        EXPECT_FALSE(early.wait_for("first-frame", 5s)) << early.transcript();
        EXPECT_EQ(relay.answers(), 0) << "no connection answered the waiting viewer";
        EXPECT_FALSE(early.wait_for("dc-open", 100ms, [](const Json& j) { return j["label"] == "clipboard"; }));
    }
    EXPECT_EQ(pipelines.video_viewers->value(), 0u) << "nobody received video";
    EXPECT_TRUE(bitrates->seen().empty());

    {
        // The browser is up before the owner allows: a viewer has 15 s to connect.
        torvex_test::Viewer viewer;
        ASSERT_TRUE(viewer.wait_for("browser", 60s)) << viewer.transcript();
        Relay relay(runtime, viewer_client, "s-guest", viewer);
        const auto waiting = broker->pending();
        ASSERT_EQ(waiting.size(), 1u) << "the guest's request is no longer waiting for the owner";
        broker->decide_consent(waiting.front().request_id, true);
        auto ok = created.blocking_join();
        ASSERT_TRUE(ok && *ok);
        viewer.send({{"cmd", "start"}, {"iceServers", Json::array()}, {"channels", Json::array({"inputs"})}});
        ASSERT_TRUE(viewer.wait_for("first-frame", 30s)) << viewer.transcript();

        // The first bitrate follows the capture's pixel rate at its frame rate.
        auto framerate = torvex_test::run_within(
            runtime, [](std::shared_ptr<torvex_server::display::DisplayContext> d) -> rt::asio::awaitable<std::int32_t> {
                auto guard = co_await d->settings_mutex.lock();
                co_return d->settings.framerate;
            }(pipelines.display));
        const std::uint64_t pixel_rate = static_cast<std::uint64_t>(kConsentWidth) * kConsentHeight * framerate;
        // The first target is the start estimate, or the encoder's ceiling
        // for the capture when that is lower.
        const auto expected = std::min<std::uint32_t>(
            {torvex_server::quality_controller::encoder_max_kbps(torvex_server::display::active_encoder_name(), pixel_rate),
             12000, torvex_server::quality_controller::QualityController::kStartKbps});
        const auto seen = bitrates->seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().target_kbps, expected);
        EXPECT_GT(seen.front().target_kbps, 0u);
    }

    served.hub->shutdown.cancel();
    (void)served.task.blocking_join();
    stop_tap.cancel();
    (void)tap_task.blocking_join();
    auto stop = [](capture::CapturePipelines p) -> rt::asio::awaitable<int> {
        co_await capture::stop_capture_pipelines(std::move(p));
        co_return 0;
    };
    (void)torvex_test::run_within(runtime, stop(std::move(pipelines)));
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace host_access_test
