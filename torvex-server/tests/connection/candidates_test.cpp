// The host's candidates: trickled to the viewer on a port of the configured
// range, with the 1:1 NAT addresses advertised in place of (Host) or beside
// (Srflx) the gathered host candidate.
#include "connection/session_fixture.hpp"
#include "torvex_server/ice_nat_mapping.hpp"

namespace torvex_test {
namespace {

struct NatCase {
    const char* name;
    conn::NatCandidateType type;
    std::vector<std::string> external;
    bool gathered_published;
    std::vector<std::string> advertised;  // "type address"
};
// Its name in test listings, so that the listed test names stay the same
// from run to run.
inline void PrintTo(const NatCase& c, std::ostream* os) { *os << c.name; }

class HostCandidates : public ::testing::TestWithParam<NatCase> {};

TEST_P(HostCandidates, FollowTheNatSettingAndThePortRange) {
    const auto& c = GetParam();
    SessionOptions o;
    o.nat = conn::Nat1to1Config{c.external, c.type};
    o.ports = random_range(3);
    o.audio = false;
    Session s(o);
    s.start();
    ASSERT_TRUE(s.viewer.wait_for("first-frame", 20s)) << s.viewer.transcript();
    std::vector<std::string> seen;
    for (const auto& line : s.local_candidates()) {
        auto cand = torvex_server::ice_nat_mapping::parse_candidate(line);
        ASSERT_TRUE(cand) << line;
        EXPECT_GE(cand->port, o.ports->low) << line;
        EXPECT_LE(cand->port, o.ports->high) << line;
        EXPECT_EQ(cand->protocol, "udp") << line;
        seen.push_back(cand->type + " " + cand->address);
    }
    // Candidates in the answer itself follow the setting too.
    for (const auto& cmd : s.commands()) {
        auto* answer = std::get_if<conn::AnswerCommand>(&cmd);
        if (!answer) continue;
        const std::string sdp = Json::parse(answer->answer_json)["sdp"].get<std::string>();
        std::size_t pos = 0;
        while ((pos = sdp.find("a=candidate:", pos)) != std::string::npos) {
            const std::string line = sdp.substr(pos + 2, sdp.find("\r\n", pos) - pos - 2);
            auto cand = torvex_server::ice_nat_mapping::parse_candidate(line);
            ASSERT_TRUE(cand) << line;
            seen.push_back(cand->type + " " + cand->address);
            ++pos;
        }
    }
    const bool gathered = std::find(seen.begin(), seen.end(), "host 127.0.0.1") != seen.end();
    EXPECT_EQ(gathered, c.gathered_published);
    for (const auto& a : c.advertised) EXPECT_NE(std::find(seen.begin(), seen.end(), a), seen.end()) << a;
    // The end of the host's candidates was signalled once. Gathering may end
    // after the first frame has been decoded: wait for it.
    const auto ends = [&s] {
        const auto commands = s.commands();
        return std::count_if(commands.begin(), commands.end(), [](const auto& cmd) {
            auto* ice = std::get_if<conn::LocalIceCommand>(&cmd);
            return ice && !ice->candidate_json;
        });
    };
    for (int i = 0; i < 200 && ends() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ends(), 1);
    // The viewer took the advertised addresses as the host's.
    auto stats = s.viewer.stats();
    ASSERT_TRUE(stats);
    std::string remote = (*stats)["remote"].dump();
    for (const auto& a : c.advertised) {
        EXPECT_NE(remote.find(a.substr(a.find(' ') + 1)), std::string::npos) << remote;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nat, HostCandidates,
    ::testing::Values(NatCase{"None", conn::NatCandidateType::Unspecified, {}, true, {}},
                      NatCase{"Srflx", conn::NatCandidateType::Srflx, {"127.0.0.2"}, true, {"srflx 127.0.0.2"}},
                      NatCase{"Host", conn::NatCandidateType::Host, {"127.0.0.3", "not-an-address"}, false,
                              {"host 127.0.0.3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex_test
