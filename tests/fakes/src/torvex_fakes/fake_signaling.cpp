/*
 * Issues the credentials for a nats-server in operator mode: it mints operator, account and user
 * JWTs and answers a machine's HTTP request for them. The operator key signs the operator and
 * account JWTs that go into the server's configuration, and the account key signs the user JWTs,
 * so a server started from that configuration can verify them. Setters, getters and the route
 * handler share one mutex-guarded state, because the handler runs on the HTTP server's thread. A
 * request is answered from the settings it finds at that moment, so set the compute id, NKey and
 * URL before the machine asks.
 */
#include "torvex_fakes/fake_signaling.hpp"

#include <mutex>

#include <openssl/rand.h>

#include "torvex_fakes/nkey_text.hpp"
#include "torvex_fakes/signing_key.hpp"

namespace torvex_fakes {

using nlohmann::json;

namespace {

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Used as the `jti` of each token, so two tokens minted in the same second with equal claims still
// differ. 20 bytes are 160 bits, which fill exactly 32 base32 characters of 5 bits.
std::string random_id() {
    unsigned char bytes[20];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("fake signaling: no random bytes");
    return base32(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A NATS JWT (ed25519-nkey) over `claims`, signed by `issuer`.
std::string nats_jwt(const SigningKey& issuer, NKeyKind issuer_kind, const std::string& subject, json nats) {
    json claims = {{"jti", random_id()},
                   {"iat", unix_ms_now() / 1000},
                   {"iss", nkey_public_text(issuer_kind, issuer.public_key())},
                   {"name", subject.substr(0, 8)},
                   {"sub", subject},
                   {"nats", std::move(nats)}};
    return issuer.sign_compact(R"({"typ":"JWT","alg":"ed25519-nkey"})", claims.dump());
}


}  // namespace

// Owned by FakeSignaling; the route holds only a weak reference. `mu` guards the settings and the
// records, while the two keys stay unchanged after construction and are used without it.
struct FakeSignaling::State {
    SigningKey operator_key{"operator"};
    SigningKey account_key{"account"};
    mutable std::mutex mu;
    std::string compute_id = "compute-1";
    std::string user_nkey;
    std::string nats_url;
    std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
    // Sent in place of credentials while set. refuse() and answer_with() both write it, so the
    // later call wins.
    std::optional<Reply> override_reply;
    std::size_t issued = 0;
    std::vector<std::string> authorizations;
    std::int64_t last_expiry = 0;

    std::string account_public() const { return nkey_public_text(NKeyKind::Account, account_key.public_key()); }
    std::string operator_public() const { return nkey_public_text(NKeyKind::Operator, operator_key.public_key()); }

    std::string user_jwt(const std::string& user_nkey, const json& permissions,
                         std::optional<std::int64_t> expires_at_unix_s) const {
        json nats = {{"subs", -1}, {"data", -1}, {"payload", -1}, {"type", "user"}, {"version", 2}};
        // The caller's members are laid over the defaults, so one named "subs" would replace the
        // -1 (no limit). An empty or null value adds nothing.
        for (const auto& [k, v] : permissions.items()) nats[k] = v;
        json claims = {{"jti", random_id()},
                       {"iat", unix_ms_now() / 1000},
                       {"iss", account_public()},
                       {"name", "machine"},
                       {"sub", user_nkey},
                       {"nats", std::move(nats)}};
        // Without `exp` the token does not expire.
        if (expires_at_unix_s) claims["exp"] = *expires_at_unix_s;
        return account_key.sign_compact(R"({"typ":"JWT","alg":"ed25519-nkey"})", claims.dump());
    }
};

FakeSignaling::FakeSignaling(FakePlatform& platform) : state_(std::make_shared<State>()) {
    // The route stays registered on the platform's server after this object is gone. The weak
    // reference lets the handler notice that and answer 500 instead of using freed state.
    std::weak_ptr<State> weak = state_;
    platform.server().route("POST", std::string(signaling_credentials_path), [weak](const RecordedRequest& r) {
        auto s = weak.lock();
        if (!s) return Reply::text(500, "gone");
        std::string compute_id, user_nkey, url;
        std::chrono::milliseconds lifetime{};
        {
            std::lock_guard lock(s->mu);
            // A missing header is recorded as an empty string, so the list keeps one entry per
            // request to this route, in order.
            s->authorizations.push_back(r.header("Authorization").value_or(""));
            // Returns before `issued` and `last_expiry` are touched: an overridden request shows
            // up in authorizations() but not in issued().
            if (s->override_reply) return *s->override_reply;
            compute_id = s->compute_id;
            user_nkey = s->user_nkey;
            url = s->nats_url;
            lifetime = s->lifetime;
        }
        const std::int64_t expires_ms = unix_ms_now() + lifetime.count();
        // Rounds up so the JWT never expires before the millisecond expiry given in the body. An
        // expiry of 1001500 ms becomes (1001500 + 999) / 1000 = 1002 s, while an exact 1001000 ms
        // stays 1001 s.
        const std::int64_t expires_s = (expires_ms + 999) / 1000;
        // Signing works on the copies taken above, outside the lock; a setter called meanwhile
        // affects the next request, not this one.
        auto jwt = s->user_jwt(user_nkey, host_permissions(compute_id), expires_s);
        {
            std::lock_guard lock(s->mu);
            ++s->issued;
            s->last_expiry = expires_ms;
        }
        json body = {{"natsUrl", url},
                     {"natsUserJwt", jwt},
                     {"natsExpiresAtUnixMs", expires_ms},
                     {"computeId", compute_id}};
        return Reply::json(200, body.dump());
    });
}

// The operator JWT is self-signed: its issuer and subject are the same key. The operator also
// signs the account JWT, which the preload maps to the account's public key. Each call mints new
// ids and times, so the text differs between calls while the keys stay the same.
std::string FakeSignaling::nats_config() const {
    json op_claims = {{"type", "operator"}, {"version", 2}};
    auto op_jwt = nats_jwt(state_->operator_key, NKeyKind::Operator, state_->operator_public(), op_claims);
    json acc_claims = {{"limits",
                        {{"subs", -1},
                         {"conn", -1},
                         {"leaf", -1},
                         {"imports", -1},
                         {"exports", -1},
                         {"data", -1},
                         {"payload", -1},
                         {"wildcards", true}}},
                       {"type", "account"},
                       {"version", 2}};
    auto acc_jwt = nats_jwt(state_->operator_key, NKeyKind::Operator, state_->account_public(), acc_claims);
    return "operator: \"" + op_jwt + "\"\nresolver: MEMORY\nresolver_preload: {\n  " + state_->account_public() +
           ": \"" + acc_jwt + "\"\n}\n";
}

void FakeSignaling::set_compute(std::string compute_id, std::string user_nkey) {
    std::lock_guard lock(state_->mu);
    state_->compute_id = std::move(compute_id);
    state_->user_nkey = std::move(user_nkey);
}

void FakeSignaling::set_nats_url(std::string url) {
    std::lock_guard lock(state_->mu);
    state_->nats_url = std::move(url);
}

void FakeSignaling::set_lifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard lock(state_->mu);
    state_->lifetime = lifetime;
}

void FakeSignaling::refuse(int status, std::string body) {
    std::lock_guard lock(state_->mu);
    state_->override_reply = Reply::text(status, std::move(body));
}

void FakeSignaling::answer_with(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->override_reply = Reply::json(200, std::move(body));
}

void FakeSignaling::accept() {
    std::lock_guard lock(state_->mu);
    state_->override_reply.reset();
}

std::string FakeSignaling::user_jwt(const std::string& user_nkey, const json& permissions,
                                    std::optional<std::int64_t> expires_at_unix_s) const {
    return state_->user_jwt(user_nkey, permissions, expires_at_unix_s);
}

// For "compute-1" the first subject is "session.create.compute-1.*". In NATS `*` stands for
// exactly one token, so "session.create.compute-1.a" matches and "session.create.compute-1.a.b"
// does not. The id is inserted verbatim and must therefore be a single token, without dots. "resp"
// with a max of 1 allows one answer on the reply subject of a received request, which the "pub"
// list does not cover.
json FakeSignaling::host_permissions(const std::string& compute_id) {
    const std::string c = compute_id;
    return {{"sub",
             {{"allow", json::array({"session.create." + c + ".*", "session.*.start." + c + ".*",
                                     "session.*.msg." + c + ".*", "session.*.delete." + c + ".*",
                                     "request." + c + ".*"})}}},
            {"pub",
             {{"allow", json::array({"session.*.answer." + c + ".*", "session.*.ice." + c + ".*",
                                     "session.*.ended." + c + ".*"})}}},
            {"resp", {{"max", 1}, {"ttl", 0}}}};
}

std::size_t FakeSignaling::issued() const {
    std::lock_guard lock(state_->mu);
    return state_->issued;
}

std::vector<std::string> FakeSignaling::authorizations() const {
    std::lock_guard lock(state_->mu);
    return state_->authorizations;
}

std::int64_t FakeSignaling::last_expiry_unix_ms() const {
    std::lock_guard lock(state_->mu);
    return state_->last_expiry;
}

}  // namespace torvex_fakes
