// Session-grant verification against the fake platform's key set: building
// the authenticator, turning request credentials into presented ones, and one
// table of grants good and bad.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/support.hpp"
#include "torvex_base/log.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_fakes/signing_key.hpp"
#include "torvex_server/auth/session_grant.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvex_base::Secret;
using torvex_server::auth::AuthenticatedIdentity;
using torvex_server::auth::AuthenticatorOptions;
using torvex_server::auth::AuthError;
using torvex_server::auth::AuthErrorKind;
using torvex_server::auth::AuthResult;
using torvex_server::auth::CredentialKind;
using torvex_server::auth::SessionCredentials;
using torvex_server::auth::SessionGrantAuthenticator;
using torvex_server::auth::testing::ManualClock;
using torvex_server::auth::testing::MemoryFetcher;
using torvex_server::auth::testing::run;
using torvex_fakes::base64url;

// Instance id the authenticators are built for and the one claims() puts into its grants. Two
// table cases spell it out by hand: "INSTANCE-7F3A" has to differ from it in case alone, and the
// repeated "iid" member has to carry the same value. Change them together with this constant.
constexpr const char* kInstance = "instance-7f3a";
constexpr const char* kSession = "session-42";

// ---------------------------------------------------------------------------
// Construction

TEST(SessionGrantAuthenticator, IssuerComesFromTheKeySetUrl) {
    struct Case {
        std::string url;
        std::optional<std::string> issuer;  // nothing: construction fails
    };
    const std::vector<Case> cases = {
        {"https://platform.test/api/signaling/platform-jwks", "https://platform.test"},
        {"https://platform.test/api/signaling/platform-jwks/", "https://platform.test"},
        {"https://platform.test/api/signaling/platform-jwks///", "https://platform.test"},
        {"https://platform.test/base/api/signaling/platform-jwks", "https://platform.test/base"},
        {"x/api/signaling/platform-jwks", "x"},
        {"/api/signaling/platform-jwks", std::nullopt},
        {"/api/signaling/platform-jwks/", std::nullopt},
        {"https://platform.test/api/signaling/jwks", std::nullopt},
        {"https://platform.test/api/signaling/platform-jwks?x=1", std::nullopt},
        {"https://platform.test/API/signaling/platform-jwks", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The test keeps its own pointer to the fetcher because options is moved into create(),
        // and the fetch count is read afterwards.
        auto fetcher = std::make_shared<MemoryFetcher>();
        AuthenticatorOptions options;
        options.fetcher = fetcher;
        auto a = SessionGrantAuthenticator::create(kInstance, c.url, std::move(options));
        if (!c.issuer) {
            ASSERT_FALSE(a);
            // The text has to quote the URL exactly as it was passed in, trailing slashes
            // included, so the row "/api/signaling/platform-jwks/" expects its slash in the
            // message.
            EXPECT_EQ(a.error(), AuthError::internal("platform JWKS URL must end in /api/signaling/platform-jwks, got " +
                                                     c.url));
            continue;
        }
        ASSERT_TRUE(a) << a.error().display();
        EXPECT_EQ((*a)->issuer(), *c.issuer);
        EXPECT_EQ((*a)->instance_id(), kInstance);
        EXPECT_EQ((*a)->key_cache().url(), c.url) << "the cache keeps the URL as given";
        EXPECT_EQ((*a)->key_cache().label(), "platform JWKS");
        // Construction must not touch the network. The key set is loaded when a grant first needs
        // it, which is why the table further down expects one fetch per case that gets as far as
        // the key lookup.
        EXPECT_EQ(fetcher->fetches(), 0u);
    }
}

// Pins the texts and numbers callers may rely on. display() puts a prefix for the kind before the
// text, and the fmt formatter has to give the same string.
TEST(SessionGrantAuthenticator, ErrorsDisplayWithTheirKindsPrefix) {
    EXPECT_EQ(AuthError::invalid_credentials("x").display(), "invalid credentials: x");
    EXPECT_EQ(AuthError::malformed_request("x").display(), "malformed request: x");
    EXPECT_EQ(AuthError::internal("x").display(), "internal error: x");
    EXPECT_EQ(fmt::format("{}", AuthError::internal("y")), "internal error: y");
    // The numeric values are fixed here, so inserting a new kind ahead of an existing one, or
    // reordering them, fails this test.
    EXPECT_EQ(static_cast<int>(AuthErrorKind::InvalidCredentials), 0);
    EXPECT_EQ(static_cast<int>(AuthErrorKind::MalformedRequest), 1);
    EXPECT_EQ(static_cast<int>(AuthErrorKind::Internal), 2);
}

// Uses one request throughout and replaces its credentials step by step. Each emplace discards the
// alternative held before, so from_request() sees a single kind at a time.
TEST(SessionCredentials, ComeFromTheRequestsCredentials) {
    torvex_proto::SessionCreateRequest request;
    request.username = "alice";
    // A username by itself is no credential: with nothing set in credentials the result is empty
    // rather than an error or an access code with no text.
    EXPECT_FALSE(SessionCredentials::from_request(request));

    request.credentials.emplace<torvex_proto::SessionCreateRequest::Credentials::AccessCode>("1234");
    auto code = SessionCredentials::from_request(request);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->kind(), CredentialKind::AccessCode);
    EXPECT_EQ(std::get<SessionCredentials::AccessCode>(code->value).code.expose(), "1234");
    // The username is a field of the request, not of its access code, so from_request() has to
    // join the two into one AccessCode value.
    EXPECT_EQ(std::get<SessionCredentials::AccessCode>(code->value).username, "alice");

    request.credentials.emplace<torvex_proto::SessionCreateRequest::Credentials::BearerToken>("bearer");
    auto bearer = SessionCredentials::from_request(request);
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->kind(), CredentialKind::BearerToken);

    request.credentials.emplace<torvex_proto::SessionCreateRequest::Credentials::SessionGrant>("a.b.c");
    auto grant = SessionCredentials::from_request(request);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->kind(), CredentialKind::SessionGrant);
    EXPECT_EQ(std::get<SessionCredentials::SessionGrant>(grant->value).token.expose(), "a.b.c");
    // Formatting a Secret must give the placeholder; the real text comes out through expose(), as
    // in the check before this one. A formatter that printed the value would put grants into logs.
    EXPECT_EQ(fmt::format("{}", std::get<SessionCredentials::SessionGrant>(grant->value).token), "[redacted]");

    EXPECT_EQ(torvex_server::auth::credential_kind_name(CredentialKind::AccessCode), "AccessCode");
    EXPECT_EQ(torvex_server::auth::credential_kind_name(CredentialKind::BearerToken), "BearerToken");
    EXPECT_EQ(torvex_server::auth::credential_kind_name(CredentialKind::SessionGrant), "SessionGrant");
}

// ---------------------------------------------------------------------------
// Verification

// Serves the fake platform's published key set from memory and pins both
// clocks, so every case sees the same "now".
class GrantTest : public ::testing::Test {
public:
    // The platform, and with it the signing key, is shared by the tests of this suite. A test that
    // changes the published keys must put them back, or later tests run against a different key
    // set.
    static void SetUpTestSuite() { platform_ = new torvex_fakes::FakePlatform(); }
    static void TearDownTestSuite() {
        delete platform_;
        platform_ = nullptr;
    }

    // Builds a new authenticator with an empty key cache. gtest calls it before each test, and
    // some tests call it again by hand to start over. Such a call keeps the clock's position and
    // the fetcher's running count, but it does reset the fetcher's answer to the platform's key
    // set.
    void SetUp() override {
        // The lambda runs when the key set is requested, not here, so it serves whatever the
        // platform publishes at that moment. The key rotation test depends on that. It captures
        // nothing because platform_ is static.
        fetcher->answer_with([] {
            std::vector<const torvex_fakes::SigningKey*> keys;
            for (const auto& k : platform_->published_keys()) keys.push_back(k.get());
            return torvex_base::Result<std::string>(torvex_fakes::jwks(keys).dump());
        });
        AuthenticatorOptions options;
        options.fetcher = fetcher;
        options.clock = clock;
        auto a = SessionGrantAuthenticator::create(kInstance, platform_->jwks_url(), std::move(options));
        // A failure here returns from SetUp() alone. gtest then skips the test body, but a test
        // that called SetUp() itself carries on with the authenticator it had before.
        ASSERT_TRUE(a) << a.error().display();
        authenticator = *a;
    }

    static torvex_fakes::FakePlatform& platform() { return *platform_; }

    // Claim times must come from this clock, the one given to the authenticator, and not from the
    // system time. Otherwise the cases at 60 s and 61 s would depend on how long the test run
    // takes.
    std::int64_t now() const { return clock->unix_seconds(); }

    // A header that passes the checks. Cases take it and alter a single member, so a refusal can
    // be put down to that member.
    json header() const { return {{"alg", "EdDSA"}, {"kid", platform().key()->kid()}, {"typ", "session-grant+jwt"}}; }
    // Starts from the platform's own claims and replaces the three times with ones from the pinned
    // clock. With now() at 1000 the grant expires at 1300 and, given 60 s of leeway, is still
    // accepted at 1360.
    json claims() const {
        json c = platform().grant_claims(kInstance, kSession);
        c["iat"] = now();
        c["nbf"] = now();
        c["exp"] = now() + 300;
        return c;
    }
    // Signs with the platform's key whatever the header says, so a header naming HS256 still
    // carries a real EdDSA signature. json keeps object members sorted by key, which makes dump()
    // give the same text for equal content.
    std::string sign(const json& h, const json& c) const { return platform().key()->sign_compact(h.dump(), c.dump()); }
    std::string good() const { return sign(header(), claims()); }
    // The edit is applied before signing, so the signature stays valid and the refusal must come
    // from the changed claim itself.
    std::string with_claims(const std::function<void(json&)>& edit) const {
        json c = claims();
        edit(c);
        return sign(header(), c);
    }
    // Counterpart of with_claims(): the edited header is covered by the signature too, and the
    // claims are left good.
    std::string with_header(const std::function<void(json&)>& edit) const {
        json h = header();
        edit(h);
        return sign(h, claims());
    }
    // header.claims as given, signed with the platform's key.
    std::string signed_raw(std::string_view header_segment, std::string_view claims_segment) const {
        std::string input = std::string(header_segment) + "." + std::string(claims_segment);
        return input + "." + base64url(platform().key()->sign(input));
    }

    // Presents the token as a session grant and hands back the outcome as a plain result. The
    // token is taken by value and moved into the Secret, so callers that need the text afterwards
    // keep their own copy.
    AuthResult<AuthenticatedIdentity> check(std::string token) {
        return run(authenticator->authenticate_session_grant(
            SessionCredentials{SessionCredentials::SessionGrant{Secret<std::string>(std::move(token))}}));
    }

    // Starts at the current time in whole seconds and is then moved by the tests through
    // advance(). gtest makes a new fixture object for each test, so an advance in one test does
    // not carry over to the next.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Shared with the authenticator, so a test can change the answer or read the number of fetches
    // after the authenticator has been built.
    std::shared_ptr<MemoryFetcher> fetcher = std::make_shared<MemoryFetcher>();
    std::shared_ptr<SessionGrantAuthenticator> authenticator;

private:
    static torvex_fakes::FakePlatform* platform_;
};

torvex_fakes::FakePlatform* GrantTest::platform_ = nullptr;

// What a table case must produce. The helpers below group the outcomes by how far a token gets:
// header faults are refused before the key set is needed, while validation faults are reported
// after it has been fetched.
struct Expect {
    std::optional<AuthErrorKind> kind;  // nothing: accepted
    std::string text;                   // the whole text, or its start when `prefix`
    bool prefix = false;
    // Key set fetches the case must cause, counted from an empty cache. 0 shows the token was
    // refused before the key lookup, 1 that the lookup took place.
    std::size_t fetches = 0;

    // An accepted grant needs the key, so it costs one fetch.
    static Expect ok() { return {std::nullopt, {}, false, 1}; }
    // For refusals whose text has no common beginning. A wrong typ passes 0 because it is found
    // before the lookup; an unknown kid or another instance keeps the default of 1.
    static Expect invalid(std::string t, std::size_t fetches = 1) {
        return {AuthErrorKind::InvalidCredentials, std::move(t), false, fetches};
    }
    static Expect validation(std::string detail) {
        return {AuthErrorKind::InvalidCredentials, "grant validation failed: " + detail, false, 1};
    }
    // For messages that end in a parser's own wording. Just the beginning is compared, so the
    // cases do not depend on how that detail is phrased.
    static Expect validation_prefix(std::string detail) {
        return {AuthErrorKind::InvalidCredentials, "grant validation failed: " + detail, true, 1};
    }
    // A header that cannot be read is a malformed request, not a bad credential, and must not
    // cause a fetch.
    static Expect header(std::string detail, bool prefix = false) {
        return {AuthErrorKind::MalformedRequest, "invalid grant header: " + detail, prefix, 0};
    }
};

// One row of the table. The token is a function and not a string because it depends on the
// fixture's clock and on the platform's key, which are at hand once a test is running.
struct GrantCase {
    const char* name;
    std::function<std::string(const GrantTest&)> token;
    Expect expect;
};

// Besides the outcomes, the rows pin the order of checks. An unknown algorithm name fails with the
// header and costs no fetch, while a known but unwanted one such as RS256 is refused after the key
// lookup. Changed claims fail on the signature before their content counts, missing claims are
// reported before expiry, and expiry before a wrong instance. The time limits are inclusive: 60 s
// past exp is accepted, 61 s is not.
std::vector<GrantCase> grant_cases() {
    using T = const GrantTest&;
    auto cast = [](auto f) { return std::function<std::string(const GrantTest&)>(f); };
    // Lambdas capture this by value, since they are called after grant_cases() has returned.
    const auto b64 = [](std::string_view s) { return base64url(s); };
    return {
        {"good grant", cast([](T t) { return t.good(); }), Expect::ok()},

        // Header: typ and kid.
        {"typ of a plain JWT", cast([](T t) { return t.with_header([](json& h) { h["typ"] = "JWT"; }); }),
         Expect::invalid("token is not a session grant", 0)},
        {"typ differing in case",
         cast([](T t) { return t.with_header([](json& h) { h["typ"] = "Session-Grant+JWT"; }); }),
         Expect::invalid("token is not a session grant", 0)},
        {"typ absent", cast([](T t) { return t.with_header([](json& h) { h.erase("typ"); }); }),
         Expect::invalid("token is not a session grant", 0)},
        {"typ null", cast([](T t) { return t.with_header([](json& h) { h["typ"] = nullptr; }); }),
         Expect::invalid("token is not a session grant", 0)},
        {"kid absent", cast([](T t) { return t.with_header([](json& h) { h.erase("kid"); }); }),
         {AuthErrorKind::MalformedRequest, "grant missing kid", false, 0}},
        {"kid null", cast([](T t) { return t.with_header([](json& h) { h["kid"] = nullptr; }); }),
         {AuthErrorKind::MalformedRequest, "grant missing kid", false, 0}},
        {"kid empty is looked up", cast([](T t) { return t.with_header([](json& h) { h["kid"] = ""; }); }),
         Expect::invalid("signing key '' not found in platform JWKS")},
        {"unknown kid", cast([](T t) { return t.with_header([](json& h) { h["kid"] = "retired-key"; }); }),
         Expect::invalid("signing key 'retired-key' not found in platform JWKS")},

        // Algorithm.
        {"alg HS256", cast([](T t) { return t.with_header([](json& h) { h["alg"] = "HS256"; }); }),
         Expect::validation("algorithm HS256 is not allowed")},
        {"alg RS256", cast([](T t) { return t.with_header([](json& h) { h["alg"] = "RS256"; }); }),
         Expect::validation("algorithm RS256 is not allowed")},
        {"alg ES256", cast([](T t) { return t.with_header([](json& h) { h["alg"] = "ES256"; }); }),
         Expect::validation("algorithm ES256 is not allowed")},
        {"alg none without signature",
         cast([b64](T t) {
             json h = t.header();
             h["alg"] = "none";
             // The closing dot leaves an empty third segment. Without it the token would have two
             // segments and be refused for its shape instead of its algorithm.
             return b64(h.dump()) + "." + b64(t.claims().dump()) + ".";
         }),
         Expect::header("header names an unknown algorithm")},
        {"alg none with a valid EdDSA signature",
         cast([](T t) { return t.with_header([](json& h) { h["alg"] = "none"; }); }),
         Expect::header("header names an unknown algorithm")},
        {"alg in other case", cast([](T t) { return t.with_header([](json& h) { h["alg"] = "eddsa"; }); }),
         Expect::header("header names an unknown algorithm")},
        {"alg Ed25519", cast([](T t) { return t.with_header([](json& h) { h["alg"] = "Ed25519"; }); }),
         Expect::header("header names an unknown algorithm")},
        {"alg absent", cast([](T t) { return t.with_header([](json& h) { h.erase("alg"); }); }),
         Expect::header("missing required key \"alg\" in JWT header")},
        {"alg not a text", cast([](T t) { return t.with_header([](json& h) { h["alg"] = json::array({"EdDSA"}); }); }),
         Expect::header("key \"alg\" must be a string, not an array in JWT header")},
        {"critical extension", cast([](T t) { return t.with_header([](json& h) { h["crit"] = json::array({"exp"}); }); }),
         Expect::validation("critical header extensions are not supported")},
        {"key named in the header is not used",
         cast([stranger = std::make_shared<torvex_fakes::SigningKey>("platform-key-1")](T t) {
             // The header keeps the platform's kid but also offers the stranger's public key and
             // an address to load keys from. The lookup must go by kid in the configured key set
             // alone, so the stranger's signature is checked against the platform's key and fails.
             // The single expected fetch shows that the extra address is not loaded. The stranger
             // sits in a shared_ptr so that copies of the lambda share one key.
             json h = t.header();
             h["jwk"] = stranger->jwk();
             h["jku"] = "https://attacker.test/jwks";
             return stranger->sign_compact(h.dump(), t.claims().dump());
         }),
         Expect::validation("signature does not verify")},

        // Signature.
        {"signature of another key with the same kid",
         cast([stranger = std::make_shared<torvex_fakes::SigningKey>("platform-key-1")](T t) {
             // Everything but the signing key is good here. A kid that matches must not be enough
             // for acceptance.
             return stranger->sign_compact(t.header().dump(), t.claims().dump());
         }),
         Expect::validation("signature does not verify")},
        {"flipped signature bit",
         cast([](T t) {
             std::string token = t.good();
             // The tenth character from the end lies well inside the signature. The last character
             // would be a poor choice: 64 bytes take 86 base64url characters, whose final one has
             // spare bits, so a change there might leave the decoded bytes as they were.
             char& c = token[token.size() - 10];
             // Two replacement letters are needed so the character changes even when it already is
             // an 'A'.
             c = c == 'A' ? 'B' : 'A';
             return token;
         }),
         Expect::validation("signature does not verify")},
        {"claims changed after signing",
         cast([b64](T t) {
             std::string token = t.good();
             json c = t.claims();
             // This iid would also be refused as another instance. Expecting the signature message
             // shows that the signature is checked before the claims are acted on.
             c["iid"] = "another";
             const auto first = token.find('.');
             const auto last = token.rfind('.');
             // Swaps the middle segment alone; substr(last) begins with the second dot, so header
             // and signature stay as issued.
             return token.substr(0, first + 1) + b64(c.dump()) + token.substr(last);
         }),
         Expect::validation("signature does not verify")},
        {"empty signature",
         cast([](T t) {
             std::string token = t.good();
             // The + 1 keeps the second dot, so the token still has three segments and fails for
             // its signature, not for its shape.
             return token.substr(0, token.rfind('.') + 1);
         }),
         Expect::validation("signature does not verify")},
        {"truncated signature",
         cast([b64](T t) {
             std::string input = b64(t.header().dump()) + "." + b64(t.claims().dump());
             // An Ed25519 signature is 64 bytes. Its first 63 still encode to well-formed
             // base64url, so the refusal must come from the length or the verification and not
             // from decoding.
             return input + "." + b64(t.platform().key()->sign(input).substr(0, 63));
         }),
         Expect::validation("signature does not verify")},
        {"padded signature", cast([](T t) { return t.good() + "=="; }),
         Expect::validation_prefix("signature is not base64url: ")},
        {"signature of the header and claims without the dot",
         cast([b64](T t) {
             std::string h = b64(t.header().dump());
             std::string c = b64(t.claims().dump());
             // The token itself is laid out properly; the signature was made over h + c, while the
             // signed input of a compact JWT is h + "." + c.
             return h + "." + c + "." + b64(t.platform().key()->sign(h + c));
         }),
         Expect::validation("signature does not verify")},

        // Validity window, with 60 s of leeway.
        {"expired 59 s ago", cast([](T t) { return t.with_claims([&](json& c) { c["exp"] = t.now() - 59; }); }),
         Expect::ok()},
        {"expired 60 s ago", cast([](T t) { return t.with_claims([&](json& c) { c["exp"] = t.now() - 60; }); }),
         Expect::ok()},
        {"expired 61 s ago", cast([](T t) { return t.with_claims([&](json& c) { c["exp"] = t.now() - 61; }); }),
         Expect::validation("token has expired")},
        {"not before 59 s ahead", cast([](T t) { return t.with_claims([&](json& c) { c["nbf"] = t.now() + 59; }); }),
         Expect::ok()},
        {"not before 60 s ahead", cast([](T t) { return t.with_claims([&](json& c) { c["nbf"] = t.now() + 60; }); }),
         Expect::ok()},
        {"not before 61 s ahead", cast([](T t) { return t.with_claims([&](json& c) { c["nbf"] = t.now() + 61; }); }),
         Expect::validation("token is not valid yet")},
        {"exp with a fraction", cast([](T t) { return t.with_claims([&](json& c) { c["exp"] = t.now() + 300.5; }); }),
         Expect::validation("claim \"exp\" must be an integer NumericDate")},
        {"exp as text", cast([](T t) { return t.with_claims([&](json& c) { c["exp"] = std::to_string(t.now() + 300); }); }),
         Expect::validation("claim \"exp\" must be an integer NumericDate")},
        {"exp beyond 64 bits signed",
         cast([](T t) { return t.with_claims([](json& c) { c["exp"] = std::uint64_t{1} << 63; }); }),
         Expect::validation("claim \"exp\" is out of range")},
        {"nbf negative", cast([](T t) { return t.with_claims([](json& c) { c["nbf"] = -5; }); }), Expect::ok()},

        // Required registered claims.
        {"exp missing", cast([](T t) { return t.with_claims([](json& c) { c.erase("exp"); }); }),
         Expect::validation("missing required claim \"exp\"")},
        {"nbf missing", cast([](T t) { return t.with_claims([](json& c) { c.erase("nbf"); }); }),
         Expect::validation("missing required claim \"nbf\"")},
        {"iss missing", cast([](T t) { return t.with_claims([](json& c) { c.erase("iss"); }); }),
         Expect::validation("missing required claim \"iss\"")},
        {"aud missing", cast([](T t) { return t.with_claims([](json& c) { c.erase("aud"); }); }),
         Expect::validation("missing required claim \"aud\"")},
        {"nbf null", cast([](T t) { return t.with_claims([](json& c) { c["nbf"] = nullptr; }); }),
         Expect::validation("missing required claim \"nbf\"")},
        {"expired and missing aud: presence first",
         cast([](T t) {
             return t.with_claims([&](json& c) {
                 // Far beyond the 60 s of leeway, so expiry would be reported if it were looked at
                 // before the presence of aud.
                 c["exp"] = t.now() - 1000;
                 c.erase("aud");
             });
         }),
         Expect::validation("missing required claim \"aud\"")},
        {"iat and jti are not checked",
         cast([](T t) {
             return t.with_claims([&](json& c) {
                 // Both values have the wrong type on purpose. Acceptance shows that these two
                 // claims play no part in the decision.
                 c["iat"] = "yesterday";
                 c["jti"] = 5;
             });
         }),
         Expect::ok()},

        // Issuer and audience.
        {"other issuer", cast([](T t) { return t.with_claims([](json& c) { c["iss"] = "https://other.test"; }); }),
         Expect::validation("issuer does not match")},
        {"issuer with trailing slash",
         cast([](T t) { return t.with_claims([&](json& c) { c["iss"] = t.platform().issuer() + "/"; }); }),
         Expect::validation("issuer does not match")},
        {"issuer in an array",
         cast([](T t) { return t.with_claims([&](json& c) { c["iss"] = json::array({"x", t.platform().issuer()}); }); }),
         Expect::ok()},
        {"issuer not a text", cast([](T t) { return t.with_claims([](json& c) { c["iss"] = 1; }); }),
         Expect::validation("claim \"iss\" must be a text or an array of texts")},
        {"audience in an array",
         cast([](T t) { return t.with_claims([](json& c) { c["aud"] = json::array({"other", "torvex-target"}); }); }),
         Expect::ok()},
        {"audience in other case", cast([](T t) { return t.with_claims([](json& c) { c["aud"] = "Torvex-Target"; }); }),
         Expect::validation("audience does not match")},
        {"audience empty array", cast([](T t) { return t.with_claims([](json& c) { c["aud"] = json::array(); }); }),
         Expect::validation("audience does not match")},
        {"audience array with a number",
         cast([](T t) { return t.with_claims([](json& c) { c["aud"] = json::array({"torvex-target", 1}); }); }),
         Expect::validation("claim \"aud\" must be a text or an array of texts")},

        // Instance.
        {"other instance", cast([](T t) { return t.with_claims([](json& c) { c["iid"] = "instance-other"; }); }),
         Expect::invalid("grant is for a different instance")},
        {"instance differing in case",
         cast([](T t) { return t.with_claims([](json& c) { c["iid"] = "INSTANCE-7F3A"; }); }),
         Expect::invalid("grant is for a different instance")},
        {"other instance and expired: validity first",
         cast([](T t) {
             return t.with_claims([&](json& c) {
                 c["iid"] = "instance-other";
                 // Both claims are bad, and the result must name the expiry. The instance is
                 // compared after the validity window.
                 c["exp"] = t.now() - 1000;
             });
         }),
         Expect::validation("token has expired")},

        // Session-grant claims.
        {"sub missing", cast([](T t) { return t.with_claims([](json& c) { c.erase("sub"); }); }),
         Expect::validation("missing required key \"sub\" in SessionGrantClaims")},
        {"caps missing", cast([](T t) { return t.with_claims([](json& c) { c.erase("caps"); }); }),
         Expect::validation("missing required key \"caps\" in SessionGrantClaims")},
        {"caps with a number", cast([](T t) { return t.with_claims([](json& c) { c["caps"] = json::array({"input", 1}); }); }),
         Expect::validation("element \"caps[1]\" must be a string, not a number in SessionGrantClaims")},
        {"caps empty", cast([](T t) { return t.with_claims([](json& c) { c["caps"] = json::array(); }); }), Expect::ok()},
        {"ice null", cast([](T t) { return t.with_claims([](json& c) { c["ice"] = nullptr; }); }),
         Expect::validation_prefix("key \"ice\" must be an array")},
        {"ice an object", cast([](T t) { return t.with_claims([](json& c) { c["ice"] = json::object(); }); }),
         Expect::validation_prefix("key \"ice\" must be an array")},
        {"ice server without urls",
         cast([](T t) { return t.with_claims([](json& c) { c["ice"] = json::array({{{"username", "u"}}}); }); }),
         Expect::validation("missing required key \"ice[0].urls\" in SessionGrantClaims")},
        {"repeated claim",
         cast([b64](T t) {
             std::string c = t.claims().dump();
             // A json object cannot hold a key twice, so the second iid is inserted into the
             // dumped text, right after the opening brace. Its value is the right one, so the
             // repetition itself is what gets refused.
             c.insert(1, "\"iid\":\"instance-7f3a\",");
             return t.signed_raw(b64(t.header().dump()), b64(c));
         }),
         Expect::validation("claims are not JSON: repeated key \"iid\"")},

        // Malformed tokens.
        {"no dot", cast([](T) { return std::string("abc"); }), Expect::header("token does not have three segments")},
        {"one dot",
         cast([b64](T t) { return b64(t.header().dump()) + "." + b64(t.claims().dump()); }),
         Expect::header("token does not have three segments")},
        {"four segments", cast([](T t) { return "e30." + t.good(); }), Expect::header("header is not base64url: ", true)},
        {"empty token", cast([](T) { return std::string(); }), Expect::header("token does not have three segments")},
        {"only dots", cast([](T) { return std::string(".."); }), Expect::header("header is not JSON: ", true)},
        {"header with padding",
         cast([](T t) {
             std::string token = t.good();
             // Puts the padding sign at the end of the header segment, just before the first dot.
             // The signature no longer fits either, but the header is decoded first and no key is
             // fetched.
             return token.insert(token.find('.'), "=");
         }),
         Expect::header("header is not base64url: ", true)},
        {"header in the standard alphabet",
         cast([](T t) {
             std::string token = t.good();
             // '+' belongs to the standard base64 alphabet, where base64url has '-'. A decoder
             // that took both alphabets would miss this case.
             token[0] = '+';
             return token;
         }),
         Expect::header("header is not base64url: ", true)},
        {"header with white space", cast([](T t) { return " " + t.good(); }), Expect::header("header is not base64url: ", true)},
        {"header not JSON",
         cast([b64](T t) { return t.signed_raw(b64("{alg:EdDSA}"), b64(t.claims().dump())); }),
         Expect::header("header is not JSON: ", true)},
        {"header an array",
         cast([b64](T t) { return t.signed_raw(b64("[\"EdDSA\"]"), b64(t.claims().dump())); }),
         Expect::header("JWT header must be an object, not an array")},
        {"header with a repeated member",
         cast([b64](T t) {
             // Both alg members hold the same acceptable value, so neither reading of the header
             // would be wrong in content. The repetition is refused in itself.
             return t.signed_raw(b64(R"({"alg":"EdDSA","alg":"EdDSA","kid":"platform-key-1","typ":"session-grant+jwt"})"),
                                 b64(t.claims().dump()));
         }),
         Expect::header("header is not JSON: repeated key \"alg\"")},
        {"header not UTF-8",
         cast([b64](T t) {
             // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it. The header is written
             // as raw text because json's dump() throws on invalid UTF-8.
             return t.signed_raw(b64("{\"alg\":\"EdDSA\",\"x\":\"\xc3\"}"), b64(t.claims().dump()));
         }),
         Expect::header("header is not JSON: ", true)},
        {"claims not base64url",
         cast([b64](T t) { return t.signed_raw(b64(t.header().dump()), b64(t.claims().dump()) + "*"); }),
         Expect::validation_prefix("claims is not base64url: ")},
        {"claims not JSON",
         cast([b64](T t) { return t.signed_raw(b64(t.header().dump()), b64("{\"sub\":")); }),
         Expect::validation_prefix("claims are not JSON: ")},
        {"claims an array",
         cast([b64](T t) { return t.signed_raw(b64(t.header().dump()), b64("[]")); }),
         Expect::validation("SessionGrantClaims must be an object, not an array")},
        {"claims followed by more JSON",
         cast([b64](T t) { return t.signed_raw(b64(t.header().dump()), b64(t.claims().dump() + "{}")); }),
         Expect::validation_prefix("claims are not JSON: ")},

        // Size.
        {"grant at the size bound",
         cast([](T t) {
             json c = t.claims();
             // Length without the pad claim, from which the remaining room is worked out.
             const std::size_t base = t.sign(t.header(), c).size();
             // Each 3 bytes of padding claim add 4 characters to the token.
             const std::size_t room = (torvex_server::auth::jwt::max_token_bytes - base - 16) / 4 * 3;
             c["pad"] = std::string(room, 'a');
             std::string token = t.sign(t.header(), c);
             // Closes the remaining gap byte by byte. One more byte adds one or two characters, so
             // the exact bound can be stepped over; in the example three more bytes add the
             // missing 4.
             while (token.size() < torvex_server::auth::jwt::max_token_bytes) {
                 c["pad"] = c["pad"].get<std::string>() + "a";
                 std::string next = t.sign(t.header(), c);
                 // Leaves token at the longest one that still fits. Without this exit the loop
                 // would run past the bound and return an oversize grant.
                 if (next.size() > torvex_server::auth::jwt::max_token_bytes) break;
                 token = std::move(next);
             }
             return token;
         }),
         Expect::ok()},
        {"oversize grant",
         cast([](T t) {
             // The padding by itself is as long as the bound, and base64url makes it a third
             // longer, so the token is too long whatever the other claims take. The length is
             // checked before the header is read and before a key is fetched.
             return t.with_claims([](json& c) { c["pad"] = std::string(torvex_server::auth::jwt::max_token_bytes, 'a'); });
         }),
         Expect::header("token is longer than 65536 bytes")},
        {"oversize garbage", cast([](T) { return std::string(10'000'000, '.'); }),
         Expect::header("token is longer than 65536 bytes")},
    };
}

// Runs the table through one fixture. The trace names the case in a failure message, since the
// assertions are the same lines for each row.
TEST_F(GrantTest, TableOfGrants) {
    for (const auto& c : grant_cases()) {
        SCOPED_TRACE(c.name);
        SetUp();  // a new authenticator with an empty key cache per case
        // The fetcher outlives the repeated SetUp() and goes on counting, so the case is judged by
        // the difference.
        const auto before = fetcher->fetches();
        auto r = check(c.token(*this));
        EXPECT_EQ(fetcher->fetches() - before, c.expect.fetches);
        if (!c.expect.kind) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // called on an accepted result.
            EXPECT_TRUE(r) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r);
        // Compares names instead of enum values so that a mismatch prints readable words.
        EXPECT_EQ(kind_name(r.error().kind), kind_name(*c.expect.kind)) << r.error().display();
        if (c.expect.prefix) {
            // rfind with position 0 can match at the very start only, which makes this a test for
            // the beginning of the text.
            EXPECT_EQ(r.error().text.rfind(c.expect.text, 0), 0u) << r.error().text;
            // A prefix case must also have something after the prefix, so a message that lost its
            // detail is noticed.
            EXPECT_GT(r.error().text.size(), c.expect.text.size()) << r.error().text;
        } else {
            EXPECT_EQ(r.error().text, c.expect.text);
        }
    }
}

TEST_F(GrantTest, GoodGrantNamesTheViewerSessionCapabilitiesAndIceServers) {
    auto r = check(with_claims([](json& c) {
        // "Input" and "input" must both come through, in the order given: capabilities are neither
        // folded in case, sorted nor merged.
        c["caps"] = json::array({"clipboard", "Input", "input"});
        // Three servers for the different shapes: urls alone, credentials plus a member that is
        // not known, and an empty urls list with a null username and an empty credential.
        c["ice"] = json::array({
            {{"urls", {"stun:stun.test:3478"}}},
            {{"urls", {"turn:turn.test:3478?transport=udp", "turns:turn.test:5349"}},
             {"username", "u1"},
             {"credential", "c1"},
             {"extra", true}},
            {{"urls", json::array()}, {"username", nullptr}, {"credential", ""}},
        });
    }));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, "viewer-1");
    EXPECT_EQ(r->display_name, "Test Viewer");
    // The session is the one claims() asked the platform to name in the grant.
    EXPECT_EQ(r->session_id, std::optional<std::string>(kSession));
    EXPECT_EQ(r->capabilities, (std::vector<std::string>{"clipboard", "Input", "input"}));
    EXPECT_EQ(r->kind, CredentialKind::SessionGrant);
    ASSERT_EQ(r->ice_servers.size(), 3u);
    EXPECT_EQ(r->ice_servers[0], (torvex_proto::IceServer{{"stun:stun.test:3478"}, std::nullopt, std::nullopt}));
    EXPECT_EQ(r->ice_servers[1],
              (torvex_proto::IceServer{{"turn:turn.test:3478?transport=udp", "turns:turn.test:5349"}, "u1", "c1"}));
    // A null username counts as absent, but an empty credential stays an empty string. The two
    // must not be treated alike.
    EXPECT_EQ(r->ice_servers[2], (torvex_proto::IceServer{{}, std::nullopt, std::string()}));

    auto plain = check(good());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->ice_servers.empty()) << "no ice member: no ICE servers";
}

// The other kinds carry a grant that would pass, so their refusal can rest on the kind alone. That
// no fetch happens shows it is decided before the key lookup.
TEST_F(GrantTest, OtherCredentialKindsAreRefusedUnread) {
    const std::vector<SessionCredentials> others = {
        {SessionCredentials::AccessCode{Secret<std::string>(good()), "alice"}},
        {SessionCredentials::BearerToken{Secret<std::string>(good())}},
    };
    for (const auto& creds : others) {
        auto r = run(authenticator->authenticate_session_grant(creds));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AuthError::malformed_request("expected session grant credentials"));
    }
    EXPECT_EQ(fetcher->fetches(), 0u);
}

// A grant is not used up by being accepted: three checks of one token succeed. They share one
// fetch because the first fills the key cache.
TEST_F(GrantTest, KeysAreFetchedOnceAndTheSameGrantIsAcceptedAgain) {
    const std::string grant = good();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check(grant));
    EXPECT_EQ(fetcher->fetches(), 1u);
    EXPECT_EQ(fetcher->last_url(), platform().jwks_url());
}

// Trouble with the key set is reported as an internal error, not as bad credentials, since the
// grant has not been judged.
TEST_F(GrantTest, KeySetFailuresAreInternalAndTheAuthenticatorStaysUsable) {
    fetcher->answer_failure("connection refused");
    auto r = check(good());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AuthError::internal("platform JWKS fetch failed: connection refused"));

    // The same authenticator is asked again with the clock unmoved. Getting a parse error now, and
    // not the earlier fetch error, shows that the first failure was not remembered.
    fetcher->answer_body("<html>404</html>");
    r = check(good());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthErrorKind::Internal);
    EXPECT_EQ(r.error().text.rfind("platform JWKS parse failed: ", 0), 0u);

    // Gives the fetcher its good answer back and also replaces the authenticator, so the last
    // check runs on a new one.
    SetUp();
    EXPECT_TRUE(check(good()));
}

// The first check fills the cache with the old key set. A grant naming a kid that is not in it
// then leads to a second fetch, which finds the new key.
TEST_F(GrantTest, RotatedKeyIsFetchedWhenAGrantNamesIt) {
    ASSERT_TRUE(check(good()));
    // Saved before add_key() so that the published set can be restored at the end.
    auto old_keys = platform().published_keys();
    auto rotated = platform().add_key("platform-key-2");
    const std::string grant = rotated->sign_grant(claims());
    clock->advance(10s);
    auto r = check(grant);
    // Done before the assertion, which would leave the test on failure. The platform is shared, so
    // the extra key would otherwise stay published for later tests.
    platform().publish_keys(old_keys);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(fetcher->fetches(), 2u);
}

TEST_F(GrantTest, ExpiryFollowsTheClock) {
    const std::string grant = good();  // valid for 300 s, plus 60 s of leeway
    // Exactly at the limit: exp is now 60 s in the past, which the leeway still covers. One more
    // second makes it 61 and the same token is refused.
    clock->advance(360s);
    EXPECT_TRUE(check(grant));
    clock->advance(1s);
    auto r = check(grant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AuthError::invalid_credentials("grant validation failed: token has expired"));
}

// No failure text carries the grant or a piece of it, and nothing the check
// logs does either.
TEST_F(GrantTest, GrantsAppearInNoErrorOrLogRecord) {
    auto out = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(out);
    // The lowest level is set so that the detailed records are captured as well.
    torvex_base::log::set_level(torvex_base::log::Level::trace);
    std::vector<std::string> tokens;
    // The tokens are made up front. The clock does not move in this test, so they are as valid
    // later as when they were made.
    for (const auto& c : grant_cases()) tokens.push_back(c.token(*this));
    for (const auto& token : tokens) {
        SetUp();
        auto r = check(token);
        if (r) continue;
        // Looks for the whole first segment and the whole last one. In a token without a dot,
        // find() gives npos and rfind() + 1 wraps round to 0, so both parts are the full text.
        for (const auto& part : {token.substr(0, token.find('.')), token.substr(token.rfind('.') + 1)}) {
            // Short parts would match by accident. An empty one, as in the cases with no
            // signature, is found in every string and would fail the test at once.
            if (part.size() < 12) continue;
            EXPECT_EQ(r.error().text.find(part), std::string::npos) << r.error().text;
            EXPECT_EQ(out->find(part), std::string::npos);
        }
    }
    // The sink and the level belong to the process, not to the fixture, so they are put back for
    // the tests that follow. The loop uses EXPECT, which does not leave the function, so a
    // mismatch there still gets to this point.
    torvex_base::log::reset_sinks();
    torvex_base::log::set_level(torvex_base::log::Level::info);
}

}  // namespace
