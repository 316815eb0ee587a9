#pragma once
// A broker that logs the machine in as the platform's do: an operator and an
// account preloaded into a memory resolver, the machine's user token (a user
// JWT for the machine NKey, whose server nonce must be signed with that key)
// allowed only the Compute's own subjects, and a platform user that sees
// everything.

#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_test_support/nats_user.hpp"
#include "torvex_testenv/nats_server.hpp"

namespace torvex_compute_core::test {

namespace tb = torvex_base;
namespace nats = torvex_base::nats;

inline constexpr const char* kOrg = "org-7";
inline constexpr const char* kCompute = "cmp-9";

inline std::string b64(const std::string& text) { return tb::encode_base64url(tb::as_bytes(text)); }

inline std::string make_jwt(const tb::NKeyPair& issuer, const std::string& subject, nlohmann::json nats_claims) {
    nlohmann::json header = {{"typ", "JWT"}, {"alg", "ed25519-nkey"}};
    nlohmann::json claims = {{"iat", std::time(nullptr)},
                             {"iss", issuer.public_key()},
                             {"name", subject.substr(0, 8)},
                             {"sub", subject},
                             {"nats", std::move(nats_claims)}};
    auto digest = tb::sha256(tb::as_bytes(claims.dump())).value();
    claims["jti"] = tb::encode_base32(digest, tb::Padding::Unpadded);
    auto input = b64(header.dump()) + "." + b64(claims.dump());
    return input + "." + tb::encode_base64url(issuer.sign(tb::as_bytes(input)).value());
}

inline nlohmann::json user_claims(nlohmann::json permissions = nlohmann::json::object()) {
    nlohmann::json c = {{"type", "user"}, {"version", 2}, {"subs", -1}, {"data", -1}, {"payload", -1}};
    c.update(permissions);
    return c;
}

// The broker side of the platform: one account, the machine's token limited
// to the Compute's subjects, and a platform user that sees everything.
struct Broker {
    tb::NKeyPair operator_key = tb::NKeyPair::generate(tb::NKeyType::Operator).value();
    tb::NKeyPair account_key = tb::NKeyPair::generate(tb::NKeyType::Account).value();
    std::shared_ptr<const tb::NKeyPair> machine_key =
        std::make_shared<tb::NKeyPair>(tb::NKeyPair::generate(tb::NKeyType::User).value());
    tb::NKeyPair platform_key = tb::NKeyPair::generate(tb::NKeyType::User).value();
    std::string machine_jwt;
    std::string platform_jwt;
    torvex_testenv::NatsConfig config;

    Broker() {
        auto operator_jwt = make_jwt(operator_key, operator_key.public_key(), {{"type", "operator"}, {"version", 2}});
        auto account_jwt = make_jwt(operator_key, account_key.public_key(),
                                    {{"type", "account"},
                                     {"version", 2},
                                     {"limits",
                                      {{"subs", -1}, {"data", -1}, {"payload", -1}, {"imports", -1},
                                       {"exports", -1}, {"wildcards", true}, {"conn", -1}, {"leaf", -1}}}});
        const std::string own = std::string("org.") + kOrg + ".compute." + kCompute;
        machine_jwt = make_jwt(account_key, machine_key->public_key(),
                               user_claims({{"pub", {{"allow", {own + ".presence.*", own + ".health.*"}}}},
                                            {"sub", {{"allow", {own + ".command"}}}}}));
        platform_jwt = make_jwt(account_key, platform_key.public_key(), user_claims());
        config.extra("operator: \"" + operator_jwt + "\"\nresolver: MEMORY\nresolver_preload: {\n  \"" +
                     account_key.public_key() + "\": \"" + account_jwt + "\"\n}");
    }

    CredentialBundle bundle(const std::vector<std::string>& servers, std::uint64_t epoch = 4) const {
        CredentialBundle b;
        b.compute_id = kCompute;
        b.org_id = kOrg;
        b.workspace_id = "ws-1";
        b.public_nkey = machine_key->public_key();
        b.session_id = "ses-5";
        b.nats_user_jwt = tb::Secret<std::string>(machine_jwt);
        b.nats_servers = servers;
        b.connection_epoch = epoch;
        return b;
    }

    boost::asio::awaitable<tb::Result<nats::Client>> platform(const std::string& url) const {
        return torvex_test::connect_user(url, platform_jwt, platform_key);
    }
};

}  // namespace torvex_compute_core::test
