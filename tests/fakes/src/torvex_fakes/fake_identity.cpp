/*
 * Plays the platform's side of machine identity: it enrolls and recovers computes against one-time
 * grants, and refreshes their sessions by challenge and signature. A grant made by the test is
 * spent in `handle`, which checks an Ed25519 proof, creates or updates a compute and answers with
 * credentials. Later `challenge` hands out a payload to sign, and `refresh` checks the signature
 * and issues new credentials. The routes work on one State under one mutex. Computes, issued
 * tokens and the outcome of calls stay there for the test to inspect.
 */
#include "torvex_fakes/fake_identity.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "torvex_fakes/nkey_text.hpp"
#include "torvex_fakes/signing_key.hpp"

namespace torvex_fakes {

using nlohmann::json;

namespace {

// Strict decoder for base64url without padding; '=' is outside the alphabet and gives nullopt, as
// does any other foreign character. "TQ" is 19 and 16, so 12 bits: the upper 8 make 77, 'M', and
// the 4 left over are zero.
std::optional<std::string> unbase64url(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto i = alphabet.find(c);
        if (i == std::string::npos) return std::nullopt;
        // Old bits are shifted out at the top, which is well defined for unsigned. Just the lowest
        // `bits` bits still matter.
        buffer = (buffer << 6) | static_cast<unsigned>(i);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Six spare bits mean a lone last character that cannot make a byte. Spare bits that are not
    // zero mean a second spelling of the same bytes: "TR" would otherwise decode to "M" just like
    // "TQ".
    if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Takes the raw key bytes, not the text form. A key of the wrong length yields no EVP_PKEY and so
// counts as a failed check.
bool verify(const std::string& public_key, const std::string& message, const std::string& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and OpenSSL offers it through the
    // one-shot call alone. The result must equal 1, since errors can be negative and would pass as
    // true.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Appends a four-byte big-endian length and then the bytes, so "abc" becomes 0, 0, 0, 3, 'a', 'b',
// 'c'. The lengths keep neighbours apart: "ab" and "c" do not sign the same as "a" and "bc". An
// empty value still adds four zero bytes.
void field(std::string& out, const std::string& value) {
    std::uint32_t n = static_cast<std::uint32_t>(value.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += value;
}

// Gives the 32 raw bytes, not hex text; the proof payload signs them in this form.
std::string sha256(const std::string& text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Also used for grants, which `handle` decodes again and requires to be 32 bytes long.
std::string random_token() {
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32) != 1) throw std::runtime_error("RAND_bytes failed");
    return base64url(bytes);
}

Reply refuse(const std::string& code, const std::string& message, int status = 401) {
    return Reply::json(status, json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

// Uses the system clock because the results are compared with, or sent as, Unix times.
std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shared by the FakeMachineIdentity and its route handlers. The route methods take the mutex
// themselves, while `bundle` and `find_compute` expect the caller to hold it.
struct FakeMachineIdentity::State {
    std::string origin;
    // What a session refresh was promised, frozen when the challenge is issued. `epoch` is the
    // compute's connection epoch at that moment.
    struct Challenge {
        std::string compute_id, session_id, payload;
        bool rotate = false;
        std::uint64_t epoch = 0;
    };
    // By challenge id. An entry is removed when a refresh takes it up.
    std::map<std::string, Challenge> challenges;
    std::deque<Reply> challenge_replies;
    // When this is empty, a bundle gets a made-up placeholder in place of a user JWT.
    std::function<std::string(const std::string&)> nats_user_jwt;
    std::vector<std::string> nats_servers = {"nats://127.0.0.1:4222"};
    std::int64_t token_expiry = 4102444800000;
    int next_challenge = 0;

    // Makes new credentials for a compute and notes the API token, so that api_token_valid knows
    // it. This happens on a const State, hence the mutable token map. Earlier tokens stay valid
    // until their own expiry.
    json bundle(const FakeCompute& c) const {
        const std::string token = "api-access-" + random_token();
        api_tokens[token] = token_expiry;
        return {{"computeId", c.compute_id},
                {"orgId", c.org_id},
                {"workspaceId", c.workspace_id},
                {"publicNkey", c.public_nkey},
                {"sessionId", c.session_id},
                {"apiAccessToken", token},
                {"apiAccessExpiresAtUnixMs", token_expiry},
                {"natsUserJwt", nats_user_jwt ? nats_user_jwt(c.public_nkey) : "nats-jwt-" + random_token()},
                {"natsExpiresAtUnixMs", token_expiry},
                {"natsServers", nats_servers},
                {"connectionEpoch", c.connection_epoch},
                {"inventoryRevision", 0},
                {"controlProtocolVersion", 1}};
    }

    // Points into `computes`, so the result holds just until a compute is added or the lock is
    // released. Null if the id is unknown.
    FakeCompute* find_compute(const std::string& id) {
        for (auto& c : computes)
            if (c.compute_id == id) return &c;
        return nullptr;
    }

    // POST /api/compute/session-challenges
    Reply challenge(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        // Broken JSON does not throw here; it gives a discarded value, which fails the is_object
        // test below and is answered with 400.
        IdentityCall call{"/api/compute/session-challenges", false, {}, json::parse(r.body, nullptr, false)};
        // Notes why the call failed and passes the reply on, so a test can tell apart refusals
        // that look alike to the client.
        auto refused = [&](const std::string& why, Reply reply) {
            call.refusal = why;
            calls.push_back(call);
            return reply;
        };
        // Scripted replies come before any validation, so even a malformed request uses one up.
        if (!challenge_replies.empty()) {
            auto scripted = std::move(challenge_replies.front());
            challenge_replies.pop_front();
            return refused("scripted", std::move(scripted));
        }
        const json& body = call.request;
        // The size test together with the five lookups demands exactly these keys. A missing key
        // reads as null and fails its type check. is_object has to come first, because value()
        // throws on anything else.
        if (!body.is_object() || body.size() != 5 || body.value("protocolVersion", json()) != 1 ||
            !body.value("computeId", json()).is_string() || !body.value("sessionId", json()).is_string() ||
            !body.value("publicNkey", json()).is_string() || !body.value("rotateConnectionEpoch", json()).is_boolean())
            return refused("malformed request", refuse("bad_request", "malformed", 400));
        // These calls prove themselves by signature, so a client that also sends an access token
        // is refused.
        if (r.header("Authorization")) return refused("authorization header", refuse("bad_request", "authorization", 400));
        auto* compute = find_compute(body["computeId"].get<std::string>());
        if (!compute || compute->session_id != body["sessionId"].get<std::string>() ||
            compute->public_nkey != body["publicNkey"].get<std::string>())
            return refused("unknown session", refuse("invalid_session", "no such machine session"));

        Challenge c{compute->compute_id, compute->session_id, {}, body["rotateConnectionEpoch"].get<bool>(),
                    compute->connection_epoch};
        auto id = "challenge-" + std::to_string(++next_challenge);
        std::string nonce(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 32) != 1) throw std::runtime_error("RAND_bytes failed");
        std::string epoch;
        // Eight bytes, highest first: epoch 258 becomes six zero bytes, then 1 and 2.
        for (int shift = 56; shift >= 0; shift -= 8) epoch += static_cast<char>((c.epoch >> shift) & 0xFF);
        c.payload = "torvex-compute-session-refresh-v1";
        // Added as a char on purpose: the string literal "\0" would append nothing. The zero byte
        // ends the prefix, which sets these payloads apart from those of enrollment and recovery.
        c.payload += '\0';
        // The order and number of fields are part of what is signed. The client gets these exact
        // bytes as proofPayload and must send them back unchanged.
        field(c.payload, origin);
        field(c.payload, "torvex-compute-session");
        field(c.payload, c.compute_id);
        field(c.payload, c.session_id);
        field(c.payload, id);
        field(c.payload, nonce);
        field(c.payload, epoch);
        field(c.payload, std::string(1, c.rotate ? '\1' : '\0'));
        json answer = {{"protocolVersion", 1},
                       {"challengeId", id},
                       {"proofPayload", base64url(c.payload)},
                       {"expiresAtUnixMs", unix_ms_now() + 60000}};
        // The move empties `c`, so the answer, which needs the payload, has to be built before it.
        challenges[id] = std::move(c);
        call.accepted = true;
        calls.push_back(call);
        return Reply::json(200, answer.dump());
    }

    // POST /api/compute/sessions/{id}/refresh
    Reply refresh(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        IdentityCall call{r.path(), false, {}, json::parse(r.body, nullptr, false)};
        auto refused = [&](const std::string& why, Reply reply) {
            call.refusal = why;
            calls.push_back(call);
            return reply;
        };
        const std::string prefix = "/api/compute/sessions/", suffix = "/refresh";
        auto path = r.path();
        // The route matches by prefix, so the ending is checked here. Prefix and suffix take 22
        // and 8 characters; a path of 30 or fewer has no session id, while one ending in
        // "session-1/refresh" has 39 and leaves the 9 of "session-1". A path refused here is not
        // added to `calls`.
        if (path.size() <= prefix.size() + suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
            return Reply::text(404, "no route");
        auto session = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        const json& body = call.request;
        if (!body.is_object() || body.size() != 4 || body.value("protocolVersion", json()) != 1 ||
            !body.value("challengeId", json()).is_string() || !body.value("signature", json()).is_string() ||
            !body.value("proofPayload", json()).is_string())
            return refused("malformed request", refuse("bad_request", "malformed", 400));
        if (r.header("Authorization")) return refused("authorization header", refuse("bad_request", "authorization", 400));
        auto it = challenges.find(body["challengeId"].get<std::string>());
        if (it == challenges.end()) return refused("unknown challenge", refuse("invalid_challenge", "no such challenge"));
        // Copied and erased before the proof is looked at, so a challenge works once even if the
        // proof is wrong. A malformed request is refused earlier and leaves it in place.
        Challenge c = it->second;
        challenges.erase(it);
        auto* compute = find_compute(c.compute_id);
        auto payload = unbase64url(body["proofPayload"].get<std::string>());
        auto signature = unbase64url(body["signature"].get<std::string>());
        // The session in the path, in the challenge and in the compute must all agree. A recovery
        // after the challenge was issued gives the compute a new session, and the old challenge
        // then fails here.
        if (!compute || session != c.session_id || compute->session_id != c.session_id || !payload ||
            *payload != c.payload)
            return refused("challenge mismatch", refuse("invalid_challenge", "the challenge does not match"));
        // The key comes from the compute's record, not from the request.
        auto key = user_public_key(compute->public_nkey);
        if (!key || !signature || !verify(*key, c.payload, *signature))
            return refused("bad signature", refuse("invalid_proof", "bad signature"));
        // Counts from the epoch in the signed payload: a rotating challenge issued at 3 leads to
        // 4. It must come before `bundle`, which copies the epoch into the credentials.
        if (c.rotate) compute->connection_epoch = c.epoch + 1;
        json answer = bundle(*compute);
        call.accepted = true;
        calls.push_back(call);
        return Reply::json(200, answer.dump());
    }

    // Held for a whole request, so the `nats_user_jwt` and `tamper` callbacks run under it. It is
    // not recursive: a callback that calls a method of FakeMachineIdentity would deadlock.
    mutable std::mutex mutex;
    // Every API access token issued, with its expiry (Unix ms).
    mutable std::map<std::string, std::int64_t> api_tokens;
    // An enrollment grant carries the organisation and workspace, a recovery grant the compute;
    // the other fields stay empty.
    struct Grant {
        bool recovery = false;
        std::string org_id, workspace_id, compute_id;
    };
    // By token text. A grant leaves the map when it succeeds, so it works once.
    std::map<std::string, Grant> grants;
    // Maps an owner token to the user id it stands for.
    std::map<std::string, std::string> owners;
    // Grows and is never shortened, which keeps the ids made from its size unique.
    std::vector<FakeCompute> computes;
    std::vector<IdentityCall> calls;
    std::function<void(json&)> tamper;
    int next_session = 0;

    // Serves both enrollment and recovery, with the route deciding which. State is left untouched
    // until the signature has been checked; a refusal before that adds just an entry to `calls`.
    Reply handle(const std::string& route, const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        IdentityCall call{route, false, {}, json()};
        auto refused = [&](const std::string& why, Reply reply) {
            call.refusal = why;
            calls.push_back(call);
            return reply;
        };
        bool recovery = route == "/api/compute/recoveries";
        json body = json::parse(r.body, nullptr, false);
        call.request = body;
        static const std::vector<std::string> keys = {"protocolVersion", "grantToken", "publicNkey",
                                                      "clientNonce",     "signature",  "ownerToken"};
        // With the size equal and every key found below, the body has exactly these keys and no
        // others.
        if (!body.is_object() || body.size() != keys.size()) return refused("malformed request", refuse("bad_request", "malformed", 400));
        for (const auto& k : keys)
            if (!body.contains(k)) return refused("missing " + k, refuse("bad_request", "missing " + k, 400));
        for (const auto& k : {"grantToken", "publicNkey", "clientNonce", "signature", "ownerToken"})
            if (!body[k].is_string()) return refused(std::string(k) + " is not a string", refuse("bad_request", k, 400));
        if (body["protocolVersion"] != 1) return refused("protocol version", refuse("bad_request", "version", 400));
        if (r.header("Authorization")) return refused("authorization header", refuse("bad_request", "authorization", 400));

        auto grant_text = body["grantToken"].get<std::string>();
        auto grant_it = grants.find(grant_text);
        // A grant for the other route is refused in the same way as one that does not exist.
        if (grant_it == grants.end() || grant_it->second.recovery != recovery)
            return refused("unknown grant", refuse("invalid_grant", "the grant is not valid"));
        auto key = user_public_key(body["publicNkey"].get<std::string>());
        auto grant = unbase64url(grant_text);
        auto nonce = unbase64url(body["clientNonce"].get<std::string>());
        auto signature = unbase64url(body["signature"].get<std::string>());
        // The sizes are those of the 32 random bytes in a grant, a nonce of equal length and an
        // Ed25519 signature.
        if (!key || !grant || grant->size() != 32 || !nonce || nonce->size() != 32 || !signature || signature->size() != 64)
            return refused("malformed proof", refuse("invalid_proof", "malformed proof"));

        auto owner_token = body["ownerToken"].get<std::string>();
        std::string owner;
        // An empty owner token is allowed and means that no owner is named; one that is not empty
        // must be known.
        if (!owner_token.empty()) {
            auto o = owners.find(owner_token);
            if (o == owners.end()) return refused("unknown owner token", refuse("invalid_owner", "unknown owner"));
            owner = o->second;
        }

        // Rebuilt here from the request's parts and the platform's origin, unlike a refresh, where
        // the payload itself is sent back. A client that signs for another origin or the other
        // operation fails the check.
        std::string payload = recovery ? "torvex-compute-recovery-v2" : "torvex-compute-enrollment-v2";
        payload += '\0';
        field(payload, origin);
        field(payload, recovery ? "torvex-compute-recovery" : "torvex-compute-enrollment");
        // The grant and nonce go in as decoded bytes, the public key as its text. Mixing up the
        // two forms breaks the signature.
        field(payload, *grant);
        field(payload, body["publicNkey"].get<std::string>());
        field(payload, *nonce);
        field(payload, owner_token.empty() ? std::string() : sha256(owner_token));
        if (!verify(*key, payload, *signature)) return refused("bad signature", refuse("invalid_proof", "bad signature"));

        FakeCompute* compute = nullptr;
        if (recovery) {
            for (auto& c : computes)
                if (c.compute_id == grant_it->second.compute_id) compute = &c;
            if (!compute) return refused("no such compute", refuse("not_found", "no such compute", 404));
            // Without an owner token the compute keeps the owner it had.
            if (!owner.empty()) compute->owner_user_id = owner;
            // Enrollment starts at 1, so the first recovery makes it 2.
            compute->connection_epoch += 1;
        } else {
            FakeCompute c;
            c.compute_id = "compute-" + std::to_string(computes.size() + 1);
            c.org_id = grant_it->second.org_id;
            c.workspace_id = grant_it->second.workspace_id;
            c.owner_user_id = owner;
            c.connection_epoch = 1;
            computes.push_back(c);
            // Taken after push_back, which may move the vector's elements.
            compute = &computes.back();
        }
        // For a recovery this replaces the old key and session, so a refresh with either of the
        // old ones is refused from now on.
        compute->public_nkey = body["publicNkey"].get<std::string>();
        compute->session_id = "session-" + std::to_string(++next_session);
        // Done after the last use of `grant_it`, which erasing invalidates. Refused attempts
        // return earlier and leave the grant usable.
        grants.erase(grant_it);

        // A recovery without an owner token reports an empty owner, although the compute still has
        // one on record.
        json answer = {
            {"protocolVersion", 1},
            {"credentials", bundle(*compute)},
            {"ownerUserId", recovery && owner_token.empty() ? std::string() : compute->owner_user_id},
        };
        // Alters just the answer. The compute and the spent grant stay as they are, so a test can
        // see how a client copes with a bad reply to a call that succeeded.
        if (tamper) tamper(answer);
        call.accepted = true;
        calls.push_back(call);
        return Reply::json(200, answer.dump());
    }
};

// The handlers hold the state by shared_ptr and not `this`, so they do not depend on this object's
// lifetime.
FakeMachineIdentity::FakeMachineIdentity(FakePlatform& platform) : state_(std::make_shared<State>()) {
    state_->origin = platform.origin();
    for (std::string route : {"/api/compute/enrollments", "/api/compute/recoveries"}) {
        platform.server().route("POST", route,
                                [state = state_, route](const RecordedRequest& r) { return state->handle(route, r); });
    }
    platform.server().route("POST", "/api/compute/session-challenges",
                            [state = state_](const RecordedRequest& r) { return state->challenge(r); });
    platform.server().route(
        "POST", "/api/compute/sessions/", [state = state_](const RecordedRequest& r) { return state->refresh(r); },
        Match::prefix);
    // Not owned; the platform's server has to be alive when serve_enrollment_grants is called.
    serve_grants_on_ = &platform.server();
}

std::string FakeMachineIdentity::enrollment_grant(const std::string& org_id, const std::string& workspace_id) {
    auto token = random_token();
    std::lock_guard lock(state_->mutex);
    state_->grants[token] = {false, org_id, workspace_id, ""};
    return token;
}

// The id is not checked here. A grant for an unknown compute is refused with 404 when it is used.
std::string FakeMachineIdentity::recovery_grant(const std::string& compute_id) {
    auto token = random_token();
    std::lock_guard lock(state_->mutex);
    state_->grants[token] = {true, "", "", compute_id};
    return token;
}

// Optional: without this call, grants come from the test through enrollment_grant. Once
// registered, the route hands out a grant for whatever organisation and workspace the path names.
void FakeMachineIdentity::serve_enrollment_grants() {
    serve_grants_on_->route(
        "POST", "/api/organizations/",
        [state = state_](const RecordedRequest& r) {
            // /api/organizations/{org}/workspaces/{ws}/compute-enrollment-grants
            auto path = r.path();
            std::vector<std::string> parts;
            // Starts at 1 to skip the leading slash. A full path gives six parts, with the
            // organisation at index 2 and the workspace at 4. A trailing slash adds an empty
            // seventh part, so such a path gets 404.
            for (std::size_t at = 1; at <= path.size();) {
                auto end = path.find('/', at);
                if (end == std::string::npos) end = path.size();
                parts.push_back(path.substr(at, end - at));
                at = end + 1;
            }
            if (parts.size() != 6 || parts[3] != "workspaces" || parts[5] != "compute-enrollment-grants")
                return Reply::text(404, "no route");
            auto token = random_token();
            std::lock_guard lock(state->mutex);
            state->grants[token] = {false, parts[2], parts[4], ""};
            return Reply::json(200, json{{"token", token}}.dump());
        },
        Match::prefix);
}

void FakeMachineIdentity::add_owner(const std::string& token, const std::string& user_id) {
    std::lock_guard lock(state_->mutex);
    state_->owners[token] = user_id;
}

// Applies to later enrollments and recoveries, not to session refreshes. An empty function turns
// it off.
void FakeMachineIdentity::tamper(std::function<void(json&)> change) {
    std::lock_guard lock(state_->mutex);
    state_->tamper = std::move(change);
}

// Adds behind replies still waiting. Once they are used up, challenges are answered normally
// again.
void FakeMachineIdentity::script_challenge_replies(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& r : replies) state_->challenge_replies.push_back(std::move(r));
}

void FakeMachineIdentity::issue_nats(std::function<std::string(const std::string& public_nkey)> user_jwt,
                                     std::vector<std::string> servers) {
    std::lock_guard lock(state_->mutex);
    state_->nats_user_jwt = std::move(user_jwt);
    state_->nats_servers = std::move(servers);
}

// Affects credentials issued from now on. Tokens already given out keep the expiry they were
// stored with.
void FakeMachineIdentity::set_token_expiry(std::int64_t unix_ms) {
    std::lock_guard lock(state_->mutex);
    state_->token_expiry = unix_ms;
}

// False for a token that was not issued here, and from the expiry millisecond onwards.
bool FakeMachineIdentity::api_token_valid(const std::string& token) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->api_tokens.find(token);
    return it != state_->api_tokens.end() && unix_ms_now() < it->second;
}

std::vector<FakeCompute> FakeMachineIdentity::computes() const {
    std::lock_guard lock(state_->mutex);
    return state_->computes;
}

// A copy in the order the calls were decided, refused ones included with their reason.
std::vector<IdentityCall> FakeMachineIdentity::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace torvex_fakes
