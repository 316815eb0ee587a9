// The supervision of a connection without a viewer: whatever ends it (a
// rejected offer, the session side) ends every task of the connection within
// bounded time and is reported to the session controller.
#include <gtest/gtest.h>

#include <random>

#include "connection/quiet_services.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace {

namespace rt = torvex_base::rt;
namespace conn = torvex_server::connection;
namespace dc = torvex_server::desktop_capture;
using namespace std::chrono_literals;

struct Host {
    rt::Runtime runtime;
    rt::CancellationToken scope;
    conn::SessionControllerSender controller{16};
    torvex_test::QuietServices quiet;
    std::pair<rt::WatchSender<std::optional<conn::DisplayState>>, rt::WatchReceiver<std::optional<conn::DisplayState>>>
        display = rt::watch<std::optional<conn::DisplayState>>(std::nullopt);

    Host() { runtime.start(); }
    ~Host() {
        runtime.stop();
        runtime.join();
    }

    torvex_base::Result<conn::ViewerConnection> build(bool clipboard_allowed, conn::UdpPortRange ports) {
        conn::ConnectionParams params{
            .session_id = "s-1",
            .ice_servers = {},
            .nat_1to1 = std::nullopt,
            .port_range = ports,
            .connection_scope = scope,
            .controller = controller,
            .services = quiet.services(),
            .encoder_element = "openh264enc",
            .display_watch = display.first.subscribe(),
            .pixel_rate = 0,
            .video_codec = 1,
            .main_profile = false,
            .input_allowed = false,
            .clipboard_allowed = clipboard_allowed,
            .local_addresses = std::vector<std::string>{"127.0.0.1"},
        };
        auto r = runtime.block_on(conn::build_peer_connection(std::move(params)));
        if (!r) return torvex_base::unexpected(r.error());
        return std::move(*r);
    }

    int closed_notices() {
        int n = 0;
        while (auto c = controller.try_recv()) n += std::holds_alternative<conn::ConnectionClosedCommand>(*c);
        return n;
    }
};

conn::UdpPortRange some_ports() {
    const auto low = static_cast<std::uint16_t>(30000 + (std::random_device{}() % 20000));
    return {low, static_cast<std::uint16_t>(low + 20)};
}

TEST(ConnectionSupervision, ARejectedOfferEndsTheConnectionAndIsReported) {
    Host host;
    auto built = host.build(true, some_ports());
    ASSERT_TRUE(built) << built.error().to_string();
    auto inbound = built->inbound;
    auto supervisor = rt::spawn(host.runtime.executor(), conn::supervise_connection(std::move(*built)));
    ASSERT_TRUE(inbound.blocking_send(conn::OfferSignal{R"({"sdp":"v=0"})"}));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(supervisor.blocking_join());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(host.scope.is_cancelled());
    EXPECT_EQ(host.closed_notices(), 1);
    EXPECT_EQ(host.quiet.viewers->value(), 0u);
}

TEST(ConnectionSupervision, CancelledFromTheSessionSideEndsEveryTask) {
    Host host;
    auto built = host.build(false, some_ports());
    ASSERT_TRUE(built) << built.error().to_string();
    auto inbound = built->inbound;
    // Candidates before any offer are held (more than the 64 held are
    // dropped, oldest first) without ending anything.
    for (int i = 0; i < 70; ++i) {
        const std::string c = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 )" + std::to_string(10000 + i) +
                              R"( typ host","sdpMLineIndex":0})";
        ASSERT_TRUE(inbound.blocking_send(conn::IceSignal{c}));
    }
    ASSERT_TRUE(inbound.blocking_send(conn::IceSignal{std::string("{not json")}));
    auto supervisor = rt::spawn(host.runtime.executor(), conn::supervise_connection(std::move(*built)));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(supervisor.is_finished());
    host.scope.cancel();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(supervisor.blocking_join());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The signal task and the supervisor may both report the end.
    const int notices = host.closed_notices();
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, 2);
}

TEST(ConnectionSupervision, ABadPortRangeFailsTheBuild) {
    Host host;
    auto built = host.build(false, {24000, 23900});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "invalid UDP port range: 24000 > 23900");
}

}  // namespace
