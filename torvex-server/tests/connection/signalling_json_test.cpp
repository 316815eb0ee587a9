// The JSON forms of the viewer's signalling and the host's ICE candidate
// lines, including the bounds on what a viewer may send.
#include <gtest/gtest.h>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_server/connection/ice_settings.hpp"
#include "torvex_server/connection/signal_json.hpp"
#include "torvex_server/ice_nat_mapping.hpp"

namespace conn = torvex_server::connection;
namespace nat = torvex_server::ice_nat_mapping;

TEST(SessionDescriptionJson, AcceptsBothFormsAndRefusesWhatIsMalformed) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;
    };
    const Case cases[] = {
        {R"({"type":"offer","sdp":"v=0\r\n"})", true, ""},
        {R"(["answer","v=0"])", true, ""},
        {R"({"type":"offer","sdp":"v=0","extra":{"x":[1,2]}})", true, ""},
        {R"( {"sdp":"v=0","type":"rollback"} )", true, ""},
        {R"({"sdp":"v=0"})", false, "type"},
        {R"({"type":"offer"})", false, "sdp"},
        {R"({"type":"offer","type":"answer","sdp":""})", false, "type"},
        {R"({"type":"Offer","sdp":""})", false, "Offer"},
        {R"({"type":"offer","sdp":""} x)", false, ""},
        {R"(["offer"])", false, ""},
    };
    for (const auto& c : cases) {
        auto r = conn::parse_session_description(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!r && !c.error_part.empty()) {
            EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
        }
    }
}

TEST(SessionDescriptionJson, RefusesAnOversizedOfferBeforeParsing) {
    std::string big = R"({"type":"offer","sdp":")" + std::string(conn::kMaxDescriptionJsonBytes, 'a') + "\"}";
    auto r = conn::parse_session_description(big);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("exceeds"), std::string::npos);
}

TEST(SessionDescriptionJson, AnswerIsCompactTypeThenSdp) {
    conn::SessionDescription d{conn::SdpType::Answer, "v=0\r\na=\"q\"\r\n"};
    EXPECT_EQ(*conn::write_session_description(d), R"({"type":"answer","sdp":"v=0\r\na=\"q\"\r\n"})");
}

TEST(CandidateJson, OptionalFieldsAndBounds) {
    auto only = conn::parse_candidate_init(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host"})");
    ASSERT_TRUE(only);
    EXPECT_FALSE(only->sdp_mid);
    EXPECT_FALSE(only->sdp_mline_index);
    auto full = conn::parse_candidate_init(R"(["c", "0", 1, null, "stun:x"])");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full->sdp_mid, "0");
    EXPECT_EQ(*full->sdp_mline_index, 1);
    EXPECT_EQ(*full->url, "stun:x");
    EXPECT_FALSE(conn::parse_candidate_init(R"({"sdpMid":"0"})"));
    EXPECT_FALSE(conn::parse_candidate_init(R"({"candidate":"c","sdpMLineIndex":70000})"));
    EXPECT_FALSE(conn::parse_candidate_init(R"({"candidate":"c","sdpMLineIndex":-1})"));
    EXPECT_FALSE(conn::parse_candidate_init("{\"candidate\":\"" + std::string(conn::kMaxCandidateJsonBytes, 'c') + "\"}"));

    conn::CandidateInit out{"candidate:1 1 UDP 5 1.2.3.4 9 typ host", "0", 0, std::nullopt, std::nullopt};
    EXPECT_EQ(*conn::write_candidate_init(out),
              R"({"candidate":"candidate:1 1 UDP 5 1.2.3.4 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
}

// The reader's bound is on the text, and the writer's output is held to the
// same bound: whatever the host writes, a reader takes; a candidate that
// would come out longer is refused by the writer, not by the far side. What
// a viewer sends within the bound is still read, even when its written form
// (every key present, control characters escaped) would be longer.
TEST(CandidateJson, TheWriterKeepsToTheReadersBound) {
    constexpr std::size_t kMax = conn::kMaxCandidateJsonBytes;
    const conn::CandidateInit base{"", "0", 0, std::string("ufrag"), std::nullopt};
    const std::size_t overhead = conn::write_candidate_init(base)->size();
    const auto of_written_size = [&](std::size_t n) {
        auto c = base;
        c.candidate = std::string(n - overhead, 'x');
        return c;
    };
    const auto with_controls = [&](std::size_t n) {  // each one written as \u0001, six bytes
        auto c = base;
        c.candidate = std::string(n, '\x01');
        return c;
    };
    struct Case {
        const char* name;
        conn::CandidateInit candidate;
        std::optional<std::size_t> written;  // the size written, or refused
    };
    const Case cases[] = {
        {"short", of_written_size(200), 200},
        {"exactly at the bound", of_written_size(kMax), kMax},
        {"one byte over", of_written_size(kMax + 1), std::nullopt},
        {"escapes within the bound", with_controls((kMax - overhead) / 6), overhead + (kMax - overhead) / 6 * 6},
        {"escapes take it over", with_controls((kMax - overhead) / 6 + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = conn::write_candidate_init(c.candidate);
        ASSERT_EQ(w.has_value(), c.written.has_value()) << (w ? *w : w.error().to_string());
        if (!w) {
            EXPECT_TRUE(w.error().is(torvex_base::json::JsonError::too_large)) << w.error().to_string();
            continue;
        }
        EXPECT_EQ(w->size(), *c.written);
        auto back = conn::parse_candidate_init(*w);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->candidate, c.candidate.candidate);
        EXPECT_EQ(back->username_fragment, c.candidate.username_fragment);
    }

    // A viewer's array form of exactly the bound: read, but its written
    // (object) form is longer, so the writer refuses it rather than hand a
    // reader a text it refuses.
    const std::string head = R"([")";
    const std::string tail = R"(","0",0,null,null])";
    const std::string array = head + std::string(kMax - head.size() - tail.size(), 'y') + tail;
    ASSERT_EQ(array.size(), kMax);
    auto peer = conn::parse_candidate_init(array);
    ASSERT_TRUE(peer) << peer.error().to_string();
    auto rewritten = conn::write_candidate_init(*peer);
    ASSERT_FALSE(rewritten);
    EXPECT_TRUE(rewritten.error().is(torvex_base::json::JsonError::too_large));
}

TEST(NatMapping, ReplaceAndAddFollowTheExternalAddresses) {
    auto host = nat::parse_candidate("candidate:1 1 UDP 2015363327 10.0.0.5 40003 typ host");
    ASSERT_TRUE(host);
    auto replaced = nat::map_nat_1to1_candidate({"198.51.100.7", "not-an-ip", "2001:db8::1"}, *host, nat::Mode::Replace);
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(nat::candidate_line(replaced[0]), "candidate:1 1 UDP 2015363327 198.51.100.7 40003 typ host");
    EXPECT_EQ(replaced[1].address, "2001:db8::1");
    auto added = nat::map_nat_1to1_candidate({"198.51.100.7"}, *host, nat::Mode::Add);
    ASSERT_EQ(added.size(), 1u);
    const auto line = nat::candidate_line(added[0]);
    EXPECT_NE(line.find("198.51.100.7 40003 typ srflx raddr 10.0.0.5 rport 40003"), std::string::npos) << line;
    EXPECT_FALSE(nat::parse_candidate("candidate:1 1 UDP x 10.0.0.5 40003 typ host"));
    EXPECT_FALSE(nat::parse_candidate("garbage"));
}

// A viewer that does not trickle takes the host's candidates from the
// answer: they follow the 1:1 NAT setting as the trickled ones do, and
// nothing else of the description changes.
TEST(NatMapping, AnswerCandidatesFollowTheSetting) {
    const std::string sdp =
        "v=0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=candidate:1 1 UDP 2015363327 10.0.0.5 40003 typ host\r\n"
        "a=candidate:2 1 TCP 1015021823 10.0.0.5 9 typ host tcptype active\r\n"
        "a=candidate:3 1 UDP 1679819007 203.0.113.9 40003 typ srflx raddr 10.0.0.5 rport 40003\r\n"
        "a=mid:0\r\n";
    const std::string kHost = "a=candidate:1 1 UDP 2015363327 10.0.0.5 40003 typ host";
    const std::string kTcp = "a=candidate:2 1 TCP 1015021823 10.0.0.5 9 typ host tcptype active";
    const std::string kSrflx = "a=candidate:3 1 UDP 1679819007 203.0.113.9 40003 typ srflx raddr 10.0.0.5 rport 40003";
    struct Case {
        const char* name;
        std::optional<conn::Nat1to1Config> nat;
        std::vector<std::string> candidates;  // the description's candidate lines, in order
    };
    const Case cases[] = {
        {"no setting", std::nullopt, {kHost, kTcp, kSrflx}},
        {"Host replaces the udp host candidate",
         conn::Nat1to1Config{{"198.51.100.7", "not-an-ip", "2001:db8::1"}, conn::NatCandidateType::Host},
         {"a=candidate:1 1 UDP 2015363327 198.51.100.7 40003 typ host",
          "a=candidate:1 1 UDP 2015363327 2001:db8::1 40003 typ host", kTcp, kSrflx}},
        {"Srflx adds beside it", conn::Nat1to1Config{{"198.51.100.7"}, conn::NatCandidateType::Srflx},
         {kHost, "a=candidate:11 1 UDP 1694498815 198.51.100.7 40003 typ srflx raddr 10.0.0.5 rport 40003", kTcp,
          kSrflx}},
        {"Host with no usable address keeps the gathered one",
         conn::Nat1to1Config{{"not-an-ip"}, conn::NatCandidateType::Host}, {kHost, kTcp, kSrflx}},
        {"Prflx maps nothing", conn::Nat1to1Config{{"198.51.100.7"}, conn::NatCandidateType::Prflx},
         {kHost, kTcp, kSrflx}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = conn::advertise_in_sdp(c.nat, sdp);
        std::vector<std::string> candidates;
        std::string rest;
        std::size_t pos = 0;
        while (pos < out.size()) {
            const auto end = out.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos) << "line endings lost: " << out;
            const std::string line = out.substr(pos, end - pos);
            (line.rfind("a=candidate:", 0) == 0 ? candidates.push_back(line) : (void)(rest += line + "\r\n"));
            pos = end + 2;
        }
        EXPECT_EQ(candidates, c.candidates);
        EXPECT_EQ(rest, "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n");
    }
}

TEST(IcePortChoice, ProbesTheRangeAndPrefersAPortFreeEverywhere) {
    using conn::InterfaceAddress;
    const std::vector<InterfaceAddress> two = {{"10.0.0.1", false}, {"fd00::1", true}};
    // First probed port busy on the IPv6 address, the next free on both.
    std::vector<std::uint16_t> probed;
    auto probe = [&](const InterfaceAddress& a, std::uint16_t port) {
        probed.push_back(port);
        return !(port == 23900 && a.ipv6);
    };
    auto r = conn::choose_ice_sockets({23900, 23902}, two, 0, probe);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, 23901);
    EXPECT_EQ(r->sockets, (std::vector<std::string>{"10.0.0.1:23901", "[fd00::1]:23901"}));
    // Every port busy on one address: the first with the most wins, after a warning.
    auto half = [](const InterfaceAddress& a, std::uint16_t) { return !a.ipv6; };
    auto h = conn::choose_ice_sockets({24000, 24009}, two, 3, half);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->port, 24003);
    auto none = [](const InterfaceAddress&, std::uint16_t) { return false; };
    auto n = conn::choose_ice_sockets({23900, 23900}, two, 7, none);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "no free UDP port in range 23900-23900 for ICE");
    auto bad = conn::choose_ice_sockets({24000, 23900}, two, 0, none);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid UDP port range: 24000 > 23900");
    auto any = conn::choose_ice_sockets({30000, 30000}, {}, 0, [](const InterfaceAddress& a, std::uint16_t) {
        return a.address == "0.0.0.0";
    });
    ASSERT_TRUE(any);
    EXPECT_EQ(any->sockets, (std::vector<std::string>{"0.0.0.0:30000"}));
}

TEST(IcePortChoice, LoopbackAndLinkLocalAreNotUsable) {
    for (auto [a, v6, usable] : std::vector<std::tuple<std::string, bool, bool>>{
             {"127.0.0.1", false, false}, {"127.9.9.9", false, false}, {"0.0.0.0", false, false},
             {"169.254.1.2", false, false}, {"10.1.2.3", false, true}, {"::1", true, false},
             {"::", true, false}, {"fe80::1", true, false}, {"febf::1", true, false}, {"fd00::1", true, true}}) {
        EXPECT_EQ(conn::usable_address(a, v6), usable) << a;
    }
}

// The ICE set-up's lines are the sentences operators search for, under the
// connection's target.
TEST(IceSettingsLog, LinesAreTheOperatorsSentences) {
    auto lines = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(lines);
    torvex_base::log::set_level(torvex_base::log::Level::info);
    conn::check_nat_1to1(conn::Nat1to1Config{{"198.51.100.7", "203.0.113.9"}, conn::NatCandidateType::Host});
    conn::check_nat_1to1(conn::Nat1to1Config{{"198.51.100.7"}, conn::NatCandidateType::Relay});
    using conn::InterfaceAddress;
    const std::vector<InterfaceAddress> two = {{"10.0.0.1", false}, {"fd00::1", true}};
    (void)conn::choose_ice_sockets({23900, 23900}, two, 0, [](const InterfaceAddress&, std::uint16_t) { return true; });
    (void)conn::choose_ice_sockets({24000, 24001}, two, 0, [](const InterfaceAddress& a, std::uint16_t) { return !a.ipv6; });
    torvex_base::log::flush_all();
    const std::string text = *lines;
    torvex_base::log::reset_sinks();
    for (const char* line : {
             "info torvex_server::connection: nat 1to1 enabled: candidate_type Host (Replace) external_ips: "
             "[198.51.100.7, 203.0.113.9]\n",
             "warning torvex_server::connection: nat 1to1 candidate_type Relay maps nothing; only host and srflx are "
             "meaningful 1:1 NAT targets \xe2\x80\x94 external_ips [198.51.100.7] will not be advertised\n",
             "info torvex_server::connection: binding ICE sockets to 10.0.0.1:23900, [fd00::1]:23900\n",
             "warning torvex_server::connection: no UDP port in 24000-24001 is free on every interface; binding ICE to "
             "10.0.0.1:24000\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
}
