// Host access serving a headless Chromium viewer end to end: the instance's
// session over the platform's signalling, the desktop video of the capture
// services under Xvfb, a credential refresh under the live session, and the
// two ways serving stops for the whole machine (the owner blocks host access,
// the display goes away), each ending the viewer's connection.
#include <gtest/gtest.h>

#include "torvex_test_support/own_network.hpp"
#include "host_access/served_host.hpp"

namespace torvex_test::host_access {
namespace {

using Json = nlohmann::json;
using Observation = cc::ContainerObservation;

// The viewer and the host gather ICE candidates on a veth end of a network
// namespace of the test's own (none on loopback): their media stays inside it.
constexpr const char* kInNamespace = "TORVEX_TEST_OWN_NETNS";
bool in_own_network() {
    if (std::getenv(kInNamespace)) return bring_up_namespace_links("torvexh0", "198.18.0.1/30", "198.18.0.2");
    return false;
}

// A served instance with one viewer streaming its desktop.
struct Streaming {
    explicit Streaming(ServedHost& h) : link(*h.side, "sess-1") {
        // The endpoint's handlers subscribe on their own once started.
        if (!eventually([&] { return h.endpoint_answers(); }, 5s)) throw std::runtime_error("the endpoint never answered");
        // A session nobody connects to is collected after the no-transport
        // limit; a browser slow to start under load must not outlast it.
        if (!link.viewer.wait_for("browser", 90s)) throw std::runtime_error("the browser never came up");
        auto reply = h.create("sess-1");
        if (!reply || !reply->ok) throw std::runtime_error("creation refused: " + (reply ? reply->error : "no reply"));
        link.start({"inputs"});
    }
    bool streaming() {
        return link.connected() && link.viewer.wait_for("first-frame", 30s).has_value();
    }
    bool still_decoding() {
        const auto before = frames_decoded(link);
        return eventually([&] { return frames_decoded(link) > before + 10; }, 10s);
    }
    bool connection_ended() {
        return link.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }).has_value();
    }
    Link link;
};

TEST(HostAccessViewer, AnInstanceIsServedAndItsViewerOutlivesACredentialRefresh) {
    if (!std::getenv(kInNamespace)) {
        EXPECT_EQ(run_in_own_network_namespace(kInNamespace), 0);
        return;
    }
    ASSERT_TRUE(in_own_network());
    // The user JWT expires with the credentials, and the server then closes
    // the connection: the refresh (30 s at the earliest) must replace it first.
    ServedHost h(40s);
    LogCapture logs;
    ASSERT_OK(h.ensure());
    Streaming s(h);
    ASSERT_TRUE(s.streaming()) << s.link.viewer.transcript() << logs.text();
    EXPECT_EQ(h.sessions->list().size(), 1u);

    ASSERT_TRUE(eventually([&] { return h.p.signaling.issued() == 2; }, 40s)) << logs.text();
    EXPECT_TRUE(eventually([&] { return logs.contains("signaling credentials refreshed; endpoints swapped"); }, 5s));
    EXPECT_TRUE(s.still_decoding());
    // Past the first credentials' expiry: the session lives on, its endpoint
    // answers on the new link, and nothing was announced as ended.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(s.still_decoding());
    EXPECT_TRUE(s.link.ended().empty());
    proto::SessionDeleteRequest del;
    del.session_id = "sess-1";
    auto ack = h.side->request("session.sess-1.delete." + std::string(kCompute) + "." + kInstance, proto::encode(del), 10s);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(s.connection_ended());
}

TEST(HostAccessViewer, TheOwnerBlockingHostAccessStopsServing) {
    if (!std::getenv(kInNamespace)) {
        EXPECT_EQ(run_in_own_network_namespace(kInNamespace), 0);
        return;
    }
    ASSERT_TRUE(in_own_network());
    ServedHost h;
    LogCapture logs;
    ASSERT_OK(h.ensure());
    Streaming s(h);
    ASSERT_TRUE(s.streaming()) << s.link.viewer.transcript() << logs.text();

    h.set_policy(lp::PolicyValue::blocked);
    EXPECT_TRUE(s.connection_ended()) << s.link.viewer.transcript();
    ASSERT_TRUE(eventually([&] { return h.served().empty(); }, 10s));
    EXPECT_TRUE(logs.contains("stopping host access serving reason=\"remote access to this desktop was turned off\""))
        << logs.text();
    EXPECT_TRUE(eventually([&] { return logs.contains("host capture pipelines stopped"); }, 10s));
    const auto ended = s.link.ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].code, 3);
    EXPECT_EQ(ended[0].reason, "target shutdown");
    EXPECT_TRUE(h.sessions->list().empty());
    EXPECT_FALSE(h.endpoint_answers());
    // The supervision finds it blocked too: nothing more to stop.
    EXPECT_EQ(h.reconcile(), Observation{Observation::ExecutionOff{}});
    EXPECT_EQ(logs.count("stopping host access serving"), 1u);
}

TEST(HostAccessViewer, LosingTheDisplayStopsServing) {
    if (!std::getenv(kInNamespace)) {
        EXPECT_EQ(run_in_own_network_namespace(kInNamespace), 0);
        return;
    }
    ASSERT_TRUE(in_own_network());
    // The display's number must stay unreachable once its server is gone.
    // Only the abstract socket is this network namespace's own: a client that
    // finds none there falls back to /tmp/.X11-unix/X<n>, which is shared,
    // and every other test's X server in a namespace of its own takes :0 as
    // well (the lowest number free there) and binds that same path. After
    // this test's server is gone the probe could reach one of those, find a
    // servable display, and serving rightly went on. A number far above the
    // ones other servers take keeps the check on a display really lost.
    ServedHost h(std::chrono::minutes(10), XServer::xvfb_restartable("1280x720x24"));
    LogCapture logs;
    ASSERT_OK(h.ensure());
    Streaming s(h);
    ASSERT_TRUE(s.streaming()) << s.link.viewer.transcript() << logs.text();
    EXPECT_EQ(h.reconcile(), Observation{Observation::Running{}});

    h.xserver.reset();
    EXPECT_EQ(h.reconcile(), Observation{Observation::Unserved{}});
    EXPECT_TRUE(logs.contains("stopping host access serving reason=\"the display session is no longer servable: "))
        << logs.text();
    EXPECT_TRUE(h.served().empty());
    EXPECT_TRUE(s.connection_ended()) << s.link.viewer.transcript();
    EXPECT_FALSE(h.endpoint_answers());
}

}  // namespace
}  // namespace torvex_test::host_access
