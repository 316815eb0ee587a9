/*
 * Runs first enrollment and later recovery of a machine identity, both ending in one shared
 * sequence that proves a key to the platform, checks the answer and stores the result. The two
 * entry points differ in what they settle beforehand: enrollment insists on an empty store and
 * makes a key, while recovery picks origin, key and previous owner from whatever the store still
 * holds. Each step hands back a result that is tested before the next one runs, so saving comes
 * last and is reached only after the checks on the answer pass. Protocol failures travel as
 * MachineIdentityError and are wrapped into IdentityError on the way out.
 */
#include "torvex_compute_core/identity/enrollment.hpp"

#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/platform_error.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
namespace http = torvex_base::http;
using torvex_base::unexpected;
using M = MachineIdentityError;

namespace {

constexpr const char* kDaemonTarget = "torvex_compute_core::daemon";

// Wraps a protocol failure as the Identity kind, since the flows return IdentityError while the
// helpers they call return MachineIdentityError.
IdentityError identity(MachineIdentityError e) { return IdentityError::Identity{std::move(e)}; }

// Makes a key of the User type, the same type recovery demands of a stored seed. A generation
// failure is reported as a protocol error although nothing has been sent yet.
Result<NKeyPair, IdentityError> new_key() {
    auto key = NKeyPair::generate(torvex_base::NKeyType::User);
    if (!key) return unexpected(identity(protocol_error(fmt::format("cannot make a machine key: {}", key.error().to_string()))));
    return std::move(*key);
}

// The shared second half of both flows: client, proof, exchange, checks, save.
boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> prove_and_store(
    ComputeStateStore& store, const IdentityClientSettings& settings, std::string api_origin, const NKeyPair& key,
    const ProofKind& kind, std::string_view route, const Secret<std::string>& grant,
    const std::optional<Secret<std::string>>& owner_token, std::optional<std::string> previous_owner) {
    // This moves api_origin away, so the later steps take the origin from the client. The proof,
    // the request and the saved state therefore all use the same origin text.
    auto client = identity_platform_client(std::move(api_origin), settings.executor, settings.http);
    if (!client) co_return unexpected(identity(std::move(client).error()));
    auto proof = build_identity_proof(client->origin(), key, kind, grant, owner_token);
    if (!proof) co_return unexpected(identity(std::move(proof).error()));
    auto body = encode_identity_request(grant, *proof, owner_token);
    if (!body) co_return unexpected(identity(std::move(body).error()));

    // The client is passed by value as an lvalue, so this copy remains usable for the origin
    // needed when saving.
    auto answer = co_await exchange_identity(*client, route, std::move(*body));
    if (!answer) co_return unexpected(identity(std::move(answer).error()));
    // Only the credentials are moved out of the answer here; its owner_user_id must stay intact
    // for the owner check that follows.
    auto bundle = check_credential_bundle(kind, answer->protocol_version, std::move(answer->credentials), key);
    if (!bundle) co_return unexpected(identity(std::move(bundle).error()));
    // Presence of the token is passed, not its content, because an empty token still counts as
    // given.
    auto owner = check_owner_consistency(kind.word, owner_token.has_value(), answer->owner_user_id);
    if (!owner) co_return unexpected(identity(std::move(owner).error()));
    // An answer without an owner keeps the one already on record. Enrollment passes none, so there
    // the owner stays empty; recovery passes the stored owner, which would otherwise be lost when
    // no owner token is supplied.
    if (!*owner) *owner = std::move(previous_owner);

    co_return co_await export_identity_state(store, client->origin(), key, std::move(*owner), *bundle);
}

}  // namespace

// Exposes the grant and owner token only to write them into the body. The returned text therefore
// contains both secrets and must not be logged or put into an error.
Result<std::string, MachineIdentityError> encode_identity_request(const Secret<std::string>& grant,
                                                                  const IdentityProof& proof,
                                                                  const std::optional<Secret<std::string>>& owner_token) {
    json::ObjectWriter w;
    w.set("protocolVersion", 1);
    w.set("grantToken", grant.expose());
    w.set("publicNkey", proof.public_nkey);
    w.set("clientNonce", proof.client_nonce);
    w.set("signature", proof.signature);
    // A missing token and an empty one look the same on the wire. The difference survives only in
    // the optional, which is why prove_and_store consults has_value() for the owner check.
    w.set("ownerToken", owner_token ? std::string_view(owner_token->expose()) : std::string_view());
    auto text = w.dump();
    // The writer's error names no value, only what kind of text failed.
    if (!text) return unexpected(protocol_error(fmt::format("cannot encode the request: {}", text.error().to_string())));
    return std::move(*text);
}

// Covers 1xx, 3xx and 5xx codes only, because read_identity_answer has already dealt with 2xx and
// 4xx when it asks for a phrase. Codes without an entry, such as 306 or 509, get the default text.
std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

Result<std::string, MachineIdentityError> read_identity_answer(Result<http::Response>&& answer) {
    if (!answer) return unexpected(M(M::Transport{answer.error().to_string()}));
    int status = answer->status;
    if (status >= 200 && status <= 299) {
        // A 2xx status can arrive with a body that failed midway; this has to be tested before the
        // body is handed on as complete.
        if (answer->body_error)
            return unexpected(protocol_error(fmt::format("invalid response body: {}", answer->body_error->to_string())));
        return std::move(answer->body);
    }
    // Must precede the general 4xx branch, which would otherwise turn 429 into Denied and lose the
    // retry delay.
    if (status == 429) {
        // The delay is read first because the next line moves the answer into read_error_body.
        auto retry_after = torvex_client_core::retry_after_secs(*answer);
        return unexpected(M(M::RateLimited{torvex_client_core::read_error_body(std::move(*answer)), retry_after}));
    }
    auto snippet = torvex_client_core::read_error_body(std::move(*answer));
    // Kept apart from other 4xx codes so that the text points to the route. A 404 with body "x"
    // gives Denied with status 404 and "this API does not serve the route: x".
    if (status == 404) return unexpected(M(M::Denied{404, fmt::format("this API does not serve the route: {}", snippet)}));
    // The range test guarantees that the status fits in 16 bits before the cast.
    if (status >= 400 && status <= 499) return unexpected(M(M::Denied{static_cast<std::uint16_t>(status), snippet}));
    // Reached by codes below 200, 3xx and 500 upward. A 503 with body "busy" reads "HTTP 503
    // Service Unavailable: busy"; redirects end here as errors too.
    return unexpected(M(M::Transport{fmt::format("HTTP {:03} {}: {}", status, http_reason_phrase(status), snippet)}));
}

boost::asio::awaitable<Result<IdentityResponse, MachineIdentityError>> exchange_identity(PlatformClient client,
                                                                                        std::string_view route,
                                                                                        std::string body) {
    auto url = client.url(route);
    auto request = http::Request::post_json(url, std::move(body));
    auto answer = read_identity_answer(co_await client.http()->send(std::move(request)));
    if (!answer) co_return unexpected(std::move(answer).error());
    auto decoded = decode_identity_response(*answer);
    // The decoder's own error is dropped and only the URL is named, so details of the body do not
    // reach the displayed text.
    if (!decoded)
        co_return unexpected(protocol_error(fmt::format("invalid response body: error decoding response body from {}", url)));
    co_return std::move(*decoded);
}

boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> enroll_identity(
    ComputeStateStore& store, IdentityClientSettings settings, std::string api_origin, Secret<std::string> grant,
    std::optional<Secret<std::string>> owner_token) {
    auto loaded = co_await store.load();
    // A state whose machine key is missing also stops here as a load failure, so enrollment does
    // not replace such an identity; recovery handles that case.
    if (!loaded) co_return unexpected(IdentityError(IdentityError::State{std::move(loaded).error()}));
    if (*loaded) co_return unexpected(IdentityError(IdentityError::AlreadyEnrolled{}));

    auto key = new_key();
    if (!key) co_return unexpected(std::move(key).error());
    co_return co_await prove_and_store(store, settings, std::move(api_origin), *key, kEnrollmentProof, kEnrollmentRoute,
                                       grant, owner_token, std::nullopt);
}

boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> recover_identity(
    ComputeStateStore& store, IdentityClientSettings settings, std::optional<std::string> api_origin,
    Secret<std::string> grant, std::optional<Secret<std::string>> owner_token) {
    std::optional<PersistedComputeState> state;
    bool key_missing = false;
    auto loaded = co_await store.load();
    // A successful load may still hold no state, which leaves `state` empty and leads to the
    // default origin and a fresh key below.
    if (loaded) {
        state = std::move(*loaded);
    } else if (auto* missing = loaded.error().get<ComputeStateError::MachineKeyMissing>()) {
        torvex_base::log::warn(kDaemonTarget, "machine key is gone; recovering this machine with a fresh key",
                               {{"detail", missing->text}});
        // `missing` points into the error held by `loaded`, so its state is moved out while
        // `loaded` is still alive, and after its text was logged.
        state = std::move(missing->state);
        // The flag is needed because `state` is now set but carries no usable seed; without it the
        // code below would try to parse that seed.
        key_missing = true;
    } else {
        co_return unexpected(IdentityError(IdentityError::State{std::move(loaded).error()}));
    }

    std::string origin;
    if (state) {
        // The comparison is on exact text, so even a trailing slash counts as a mismatch. It also
        // applies when the key is missing, so a recovery grant is never sent to an origin other
        // than the stored one.
        if (api_origin && *api_origin != state->api_public_origin)
            co_return unexpected(IdentityError(IdentityError::OriginMismatch{*api_origin, state->api_public_origin}));
        origin = state->api_public_origin;
    } else {
        origin = api_origin ? *api_origin : std::string(torvex_client_core::DEFAULT_API_ORIGIN);
    }

    std::optional<NKeyPair> key;
    // The stored key is used only when a state loaded together with its key. A lost key or an
    // absent state takes the fresh-key branch.
    if (state && !key_missing) {
        auto stored = NKeyPair::from_seed(state->nkey_seed.expose());
        // A seed that parses but belongs to another key type is refused as well. An unusable seed
        // ends recovery instead of falling back to a fresh key.
        if (!stored || stored->type() != torvex_base::NKeyType::User) {
            auto why = stored ? std::string("the seed is not of a user key") : stored.error().to_string();
            co_return unexpected(IdentityError(IdentityError::SeedUnusable{std::move(why)}));
        }
        key.emplace(std::move(*stored));
    } else {
        auto fresh = new_key();
        if (!fresh) co_return unexpected(std::move(fresh).error());
        key.emplace(std::move(*fresh));
    }

    // Copied from the old state so that prove_and_store can carry it into the new one when the
    // answer names no owner.
    std::optional<std::string> previous_owner = state ? state->owner_user_id : std::nullopt;
    co_return co_await prove_and_store(store, settings, std::move(origin), *key, kRecoveryProof, kRecoveryRoute, grant,
                                       owner_token, std::move(previous_owner));
}

}  // namespace torvex_compute_core
