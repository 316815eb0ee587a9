// TURN: a local coturn on loopback; the viewer allows only relayed paths and
// the host gathers a relay candidate from the session's TURN server.
#include <csignal>
#include <sys/socket.h>
#include <netinet/in.h>

#include "connection/session_fixture.hpp"
#include "torvex_server/ice_nat_mapping.hpp"

namespace torvex_test {
namespace {

std::uint16_t free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class Coturn {
public:
    Coturn(const std::string& user, const std::string& password) : port(free_udp_port()) {
        dir_ = std::filesystem::temp_directory_path() / ("torvex-turn-" + std::to_string(getpid()) + "-" + std::to_string(port));
        std::filesystem::create_directories(dir_);
        const auto relay = random_range(50);
        std::vector<std::string> args = {
            "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            "--listening-port=" + std::to_string(port), "--min-port=" + std::to_string(relay.low),
            "--max-port=" + std::to_string(relay.high), "--lt-cred-mech", "--user=" + user + ":" + password,
            "--realm=torvex.test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
            "--no-multicast-peers", "--pidfile=" + (dir_ / "turn.pid").string(),
            "--log-file=" + (dir_ / "turn.log").string(), "--no-stdout-log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "turnserver", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("turnserver did not start");
        }
        std::this_thread::sleep_for(700ms);
    }
    ~Coturn() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::uint16_t port;

private:
    pid_t pid_ = 0;
    std::filesystem::path dir_;
};

struct TurnCase {
    const char* name;
    std::string password;
};
// Its name in test listings, so that the listed test names stay the same
// from run to run.
inline void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class TurnRelay : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnRelay, RelayOnlyViewerDecodesAndTheHostGathersARelayCandidate) {
    const std::string password = GetParam().password;
    Coturn turn("viewer", password);
    const std::string url = "turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=udp";
    SessionOptions o;
    o.audio = false;
    o.host_ice_servers = {conn::IceServer{{url}, "viewer", password}};
    o.viewer_ice_servers = Json::array({{{"urls", Json::array({url})}, {"username", "viewer"}, {"credential", password}}});
    o.viewer_policy = "relay";
    Session s(o);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 30s)) << s.viewer.transcript();
    auto stats = s.viewer.stats();
    ASSERT_TRUE(stats);
    ASSERT_FALSE((*stats)["pairs"].empty()) << stats->dump();
    EXPECT_NE((*stats)["pairs"][0]["local"].get<std::string>().find("relay"), std::string::npos) << stats->dump();
    bool relay = false;
    for (const auto& line : s.local_candidates()) {
        auto c = torvex_server::ice_nat_mapping::parse_candidate(line);
        relay = relay || (c && c->type == "relay");
    }
    EXPECT_TRUE(relay) << "the host gathered no relay candidate from its TURN server";
}

// A credential with URI delimiters reaches the TURN server as it is.
INSTANTIATE_TEST_SUITE_P(Credentials, TurnRelay,
                         ::testing::Values(TurnCase{"Plain", "secret"}, TurnCase{"Delimiters", "s@c/r:t?#"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex_test
