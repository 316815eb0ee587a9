// About a hundred thousand random and mutated tokens, claims and key sets
// through the grant check's decoders (the checks the fuzz target makes), and a
// share of them through a whole authenticator: nothing crashes, and every
// refusal has its proper kind and text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../fuzz/auth_decoders.hpp"
#include "auth/support.hpp"
#include "torvex_test_support/paths.hpp"

namespace {

using nlohmann::json;
using torvex_base::Secret;
using namespace torvex_server::auth;

std::string b64(std::string_view s) { return torvex_base::encode_base64url(torvex_base::as_bytes(s)); }

std::string sign_fixed(std::string_view header_json, std::string_view claims_json) {
    std::string input = b64(header_json) + "." + b64(claims_json);
    auto sig = fuzz::fixed_key_pair().sign(torvex_base::as_bytes(input));
    return input + "." + torvex_base::encode_base64url(sig.value());
}

json good_claims() {
    const auto rules = fuzz::fixed_rules();
    return {{"sub", "viewer"}, {"name", "V"}, {"sid", "s1"}, {"iid", "i1"}, {"caps", {"input", "clipboard"}},
            {"ice", {{{"urls", {"stun:a"}}, {"username", "u"}, {"credential", nullptr}}}},
            {"iss", rules.issuer}, {"aud", json::array({"x", rules.audience})},
            {"nbf", rules.now}, {"exp", rules.now + 300}, {"iat", rules.now}};
}

json good_header() { return {{"alg", "EdDSA"}, {"kid", "fixed"}, {"typ", "session-grant+jwt"}}; }

std::string fixed_key_set() {
    const auto key = fuzz::fixed_key();
    return json{{"keys",
                 {{{"kid", "other"}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}},
                  {{"kid", "fixed"}, {"kty", "OKP"}, {"crv", "Ed25519"},
                   {"x", torvex_base::encode_base64url(key.ed25519_public_key)}, {"use", "sig"}}}}}
        .dump();
}

// Seeds, each prefixed with the byte that picks its decoder.
std::vector<std::string> seeds() {
    std::vector<std::string> out;
    out.push_back('\0' + fixed_key_set());
    out.push_back(std::string(1, '\0') + R"({"keys":[{"kid":"a","kty":"OKP","crv":"Ed25519","x":null}],"x":1})");
    out.push_back('\1' + sign_fixed(good_header().dump(), good_claims().dump()));
    json none = good_header();
    none["alg"] = "none";
    out.push_back('\1' + b64(none.dump()) + "." + b64(good_claims().dump()) + ".");
    out.push_back('\2' + good_claims().dump());
    out.push_back('\3' + good_header().dump() + "\n" + good_claims().dump());
    json crit = good_header();
    crit["crit"] = {"b64"};
    out.push_back('\3' + crit.dump() + "\n" + good_claims().dump());
    return out;
}

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    char interesting() {
        static constexpr std::string_view set = ".=+/-_{}[]\":,\\ \t\n0129eE-nulltrue\xff\xc3\x80\x00AZaz";
        return set[below(set.size())];
    }

    void mutate(std::string& s, const std::vector<std::string>& pool) {
        switch (below(8)) {
            case 0:
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:
                if (!s.empty()) s[below(s.size())] = interesting();
                break;
            case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)), interesting()); break;
            case 3:
                if (!s.empty()) {
                    const auto at = below(s.size());
                    s.erase(at, below(s.size() - at) + 1);
                }
                break;
            case 4:
                if (!s.empty()) {
                    const auto at = below(s.size());
                    const auto n = below(std::min<std::size_t>(s.size() - at, 64)) + 1;
                    s.insert(below(s.size()), s.substr(at, n));
                }
                break;
            case 5: {
                const auto& other = pool[below(pool.size())];
                if (other.size() > 1) {
                    const auto at = below(other.size() - 1) + 1;
                    s.insert(below(s.size() + 1), other.substr(at, below(other.size() - at) + 1));
                }
                break;
            }
            default: mutate_segment(s); break;
        }
    }

    std::string random_bytes(std::size_t max) {
        std::string s(below(max), '\0');
        for (auto& c : s) c = static_cast<char>(below(256));
        return s;
    }

private:
    // Changes the JSON inside one base64url segment of a token, so that
    // mutations reach past the base64 layer.
    void mutate_segment(std::string& s) {
        std::vector<std::size_t> dots;
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '.') dots.push_back(i);
        }
        if (dots.size() < 2) {
            if (!s.empty()) s[below(s.size())] = interesting();
            return;
        }
        const bool header = below(2) == 0;
        const std::size_t begin = header ? 1 : dots[dots.size() - 2] + 1;
        const std::size_t end = header ? dots[dots.size() - 2] : dots.back();
        auto decoded = torvex_base::decode_base64url(std::string_view(s).substr(begin, end - begin));
        if (!decoded) return;
        std::string text = torvex_base::bytes_to_string(*decoded);
        if (!text.empty()) text[below(text.size())] = interesting();
        s.replace(begin, end - begin, b64(text));
    }

    std::mt19937 rng_;
};

// Whether a refusal of the whole check is one of the kinds and texts it has.
bool known_refusal(const AuthError& e) {
    switch (e.kind) {
        case AuthErrorKind::MalformedRequest:
            return e.text == "grant missing kid" || fuzz::starts_with(e.text, "invalid grant header: ");
        case AuthErrorKind::InvalidCredentials:
            return e.text == "token is not a session grant" || e.text == "grant is for a different instance" ||
                   fuzz::starts_with(e.text, "grant validation failed: ") ||
                   (fuzz::starts_with(e.text, "signing key '") && e.text.ends_with("' not found in platform JWKS"));
        case AuthErrorKind::Internal: return false;  // the key set is always there
    }
    return false;
}

struct Tally {
    fuzz::Outcome outcome;
    std::size_t through_authenticator = 0;
    std::size_t admitted = 0;
};

// `inputs` random and mutated inputs for decoder `mode`; every tenth token
// also goes through a whole authenticator for the instance the seeds name.
void break_nothing(char mode, std::size_t inputs, std::uint32_t seed, Tally& run) {
    Mutator m(seed);
    const auto all = seeds();
    std::vector<std::string> pool;
    for (const auto& s : all) {
        if (s[0] == mode) pool.push_back(s.substr(1));
    }
    ASSERT_FALSE(pool.empty());

    AuthenticatorOptions options;
    auto fetcher = std::make_shared<torvex_server::auth::testing::MemoryFetcher>();
    fetcher->answer_body(fixed_key_set());
    options.fetcher = fetcher;
    options.clock = std::make_shared<torvex_server::auth::testing::ManualClock>(fuzz::fixed_rules().now);
    auto authenticator = SessionGrantAuthenticator::create("i1", "https://p/api/signaling/platform-jwks", options);
    ASSERT_TRUE(authenticator);

    for (std::size_t i = 0; i < inputs; ++i) {
        std::string payload;
        if (m.below(10) == 0) {
            payload = m.random_bytes(300);
        } else {
            payload = pool[m.below(pool.size())];
            const auto rounds = m.below(4) + 1;
            for (std::size_t r = 0; r < rounds; ++r) m.mutate(payload, pool);
        }
        const std::string input = mode + payload;
        const auto broke = fuzz::check_auth_decoders(torvex_base::as_bytes(input), run.outcome);
        ASSERT_TRUE(broke.empty()) << broke << " (input " << i << ", seed " << seed << ")";

        if ((mode != 1 && mode != 3) || i % 10 != 0) continue;
        std::string token = payload;
        if (mode == 3) {
            const auto nl = payload.find('\n');
            token = sign_fixed(payload.substr(0, nl), nl == std::string::npos ? "" : payload.substr(nl + 1));
        }
        ++run.through_authenticator;
        auto r = torvex_server::auth::testing::run((*authenticator)->authenticate_session_grant(
            SessionCredentials{SessionCredentials::SessionGrant{Secret<std::string>(std::move(token))}}));
        if (r) {
            ++run.admitted;
        } else {
            ASSERT_TRUE(known_refusal(r.error())) << r.error().display() << " (input " << i << ")";
        }
    }
}

// A quarter of the inputs for each decoder, in tests of their own so that they
// run side by side. Sanitizer builds, where every allocation (OpenSSL's
// included) costs many times more, run a quarter of that; the fuzz target goes
// much further in any case.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kInputsPerDecoder = 6'250;
#else
constexpr std::size_t kInputsPerDecoder = 25'000;
#endif

TEST(AuthRobustness, MutatedKeySetsBreakNothing) {
    Tally run;
    break_nothing(0, kInputsPerDecoder, 11, run);
    EXPECT_GT(run.outcome.accepted, kInputsPerDecoder / 50);
    EXPECT_GT(run.outcome.refused, kInputsPerDecoder / 4);
}

TEST(AuthRobustness, MutatedTokensBreakNothing) {
    Tally run;
    break_nothing(1, kInputsPerDecoder, 12, run);
    EXPECT_GT(run.outcome.refused, kInputsPerDecoder / 2);
    EXPECT_GT(run.through_authenticator, kInputsPerDecoder / 20);
}

TEST(AuthRobustness, MutatedClaimsBreakNothing) {
    Tally run;
    break_nothing(2, kInputsPerDecoder, 13, run);
    EXPECT_GT(run.outcome.accepted, kInputsPerDecoder / 50);
    EXPECT_GT(run.outcome.refused, kInputsPerDecoder / 4);
}

// Correctly signed tokens over mutated headers and claims: the signature
// always verifies when the header allows it, and the authenticator admits
// some and refuses the rest properly.
TEST(AuthRobustness, MutatedSignedTokensBreakNothing) {
    Tally run;
    break_nothing(3, kInputsPerDecoder, 14, run);
    EXPECT_GT(run.outcome.accepted, kInputsPerDecoder / 100);
    EXPECT_GT(run.through_authenticator, kInputsPerDecoder / 20);
    EXPECT_GT(run.admitted, 0u);
}

// The fuzz target's seeds stay what they say: each passes the checks, and the
// signed grant among them is admitted by a whole authenticator.
TEST(AuthRobustness, FuzzCorpusSeedsPassTheChecks) {
    const std::filesystem::path dir =
        std::filesystem::path(torvex_test::paths::source_dir()) / "torvex-server/fuzz/corpus";
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fuzz::Outcome outcome;
        EXPECT_EQ(fuzz::check_auth_decoders(torvex_base::as_bytes(input), outcome), "");
        ++seen;
    }
    EXPECT_GE(seen, 5u);

    std::ifstream in(dir / "02-grant", std::ios::binary);
    const std::string grant((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(grant.empty());
    auto fetcher = std::make_shared<torvex_server::auth::testing::MemoryFetcher>();
    fetcher->answer_body(fixed_key_set());
    AuthenticatorOptions options;
    options.fetcher = fetcher;
    options.clock = std::make_shared<torvex_server::auth::testing::ManualClock>(fuzz::fixed_rules().now);
    auto authenticator = SessionGrantAuthenticator::create("i1", "https://p/api/signaling/platform-jwks", options);
    ASSERT_TRUE(authenticator);
    auto r = torvex_server::auth::testing::run((*authenticator)->authenticate_session_grant(
        SessionCredentials{SessionCredentials::SessionGrant{Secret<std::string>(grant.substr(1))}}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, "viewer");
}

}  // namespace
