/*
 * Builds the token chain a nats-server in operator mode checks: the operator signs its own token
 * and the account's, and the account signs the users'. Both keys are made with the object and kept
 * for its lifetime, so a user token fits only a server configured from the same object.
 */
#include "torvex_fakes/fake_nats_accounts.hpp"
#include "torvex_fakes/nkey_text.hpp"

#include <array>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "torvex_fakes/signing_key.hpp"

namespace torvex_fakes {

using nlohmann::json;

namespace {

// The "jti" is the base32 SHA-256 of the claims without it, so the hash comes first and the claims
// are dumped again for signing. `issuer_text` must be the public text of `issuer`, as the
// signature is checked against the key named in "iss".
std::string jwt(const SigningKey& issuer, const std::string& issuer_text, const std::string& subject,
                const std::string& name, json nats, std::optional<long long> expires = std::nullopt) {
    json claims = {{"iat", static_cast<long long>(std::time(nullptr))},
                   {"iss", issuer_text},
                   {"name", name},
                   {"sub", subject},
                   {"nats", std::move(nats)}};
    if (expires) claims["exp"] = *expires;
    auto text = claims.dump();
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    claims["jti"] = base32(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return issuer.sign_compact(R"({"typ":"JWT","alg":"ed25519-nkey"})", claims.dump());
}

}  // namespace

// Members initialise in declaration order, so each key has to stay above the text derived from it.
struct FakeNatsAccounts::Keys {
    SigningKey operator_key{"operator"};
    SigningKey account_key{"account"};
    std::string operator_text = nkey_public_text(NKeyKind::Operator, operator_key.public_key());
    std::string account_text = nkey_public_text(NKeyKind::Account, account_key.public_key());
};

FakeNatsAccounts::FakeNatsAccounts() : keys_(std::make_unique<Keys>()) {}
// Defined where Keys is complete, since unique_ptr cannot delete an incomplete type.
FakeNatsAccounts::~FakeNatsAccounts() = default;

std::string FakeNatsAccounts::operator_public_key() const { return keys_->operator_text; }
std::string FakeNatsAccounts::account_public_key() const { return keys_->account_text; }

std::string FakeNatsAccounts::server_config() const {
    auto operator_jwt = jwt(keys_->operator_key, keys_->operator_text, keys_->operator_text, "platform",
                            {{"type", "operator"}, {"version", 2}});
    // Issued by the operator for the account's key; a limit of -1 means unlimited.
    auto account_jwt = jwt(keys_->operator_key, keys_->operator_text, keys_->account_text, "workspace",
                           {{"type", "account"},
                            {"version", 2},
                            {"limits",
                             {{"subs", -1}, {"data", -1}, {"payload", -1}, {"imports", -1}, {"exports", -1},
                              {"wildcards", true}, {"conn", -1}, {"leaf", -1}}}});
    return "operator: \"" + operator_jwt + "\"\nresolver: MEMORY\nresolver_preload: {\n  \"" + keys_->account_text +
           "\": \"" + account_jwt + "\"\n}";
}

std::string FakeNatsAccounts::user_jwt(const std::string& user_public_nkey,
                                       const NatsUserPermissions& permissions) const {
    json nats = {{"type", "user"}, {"version", 2}, {"subs", -1}, {"data", -1}, {"payload", -1}};
    // An empty list leaves the claim out altogether, which nats-server reads as no restriction on
    // subjects.
    if (!permissions.publish_allow.empty()) nats["pub"] = {{"allow", permissions.publish_allow}};
    if (!permissions.subscribe_allow.empty()) nats["sub"] = {{"allow", permissions.subscribe_allow}};
    return jwt(keys_->account_key, keys_->account_text, user_public_nkey, "machine", std::move(nats),
               permissions.expires_at_unix_s);
}

}  // namespace torvex_fakes
