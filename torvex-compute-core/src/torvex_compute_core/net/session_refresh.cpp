#include "torvex_compute_core/net/session_refresh.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt_time.hpp"
#include "torvex_base/url.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/identity/proof.hpp"
#include "torvex_compute_core/net/compute_api.hpp"

namespace torvex_compute_core::net {

namespace json = torvex_base::json;
namespace log = torvex_base::log;
using torvex_base::unexpected;
using M = MachineIdentityError;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = "torvex_compute_core::daemon";
constexpr milliseconds kFirstBackoff{1000};
constexpr milliseconds kMaxWait{60000};

std::string wait_text(milliseconds wait) {
    if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
    return fmt::format("{}ms", wait.count());
}

bool retryable(const MachineIdentityError& e) {
    if (e.get<M::RateLimited>() || e.get<M::Transport>()) return true;
    auto code = api_error_status(e);
    return code && code->status == 409 && code->code == "challenge_in_progress";
}

boost::asio::awaitable<void> real_sleep(milliseconds wait) { co_await torvex_base::rt::sleep(wait); }

}  // namespace

std::string session_refresh_route(std::string_view session_id) {
    return "/api/compute/sessions/" + torvex_base::url::encode_path_segment(session_id) + "/refresh";
}

torvex_base::Result<SessionChallengeResponse> decode_session_challenge_response(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 1 << 20}));
    auto r = TORVEX_TRY(doc.object("SessionChallengeResponse", json::Unknown::refuse));
    SessionChallengeResponse answer;
    answer.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    answer.challenge_id = TORVEX_TRY(r.get<std::string>("challengeId"));
    answer.proof_payload = TORVEX_TRY(r.get<std::string>("proofPayload"));
    answer.expires_at_unix_ms = TORVEX_TRY(r.get<std::int64_t>("expiresAtUnixMs"));
    TORVEX_TRY(r.finish());
    return answer;
}

std::string encode_session_challenge_request(const PersistedComputeState& state, std::string_view public_nkey,
                                             bool rotate) {
    json::ObjectWriter w;
    w.set("protocolVersion", 1);
    w.set("computeId", state.compute_id);
    w.set("sessionId", state.session_id);
    w.set("publicNkey", public_nkey);
    w.set("rotateConnectionEpoch", rotate);
    // The values are UTF-8 texts this machine holds: the writer cannot refuse them.
    return w.dump().value_or(std::string());
}

std::string encode_session_refresh_request(std::string_view challenge_id, std::string_view signature,
                                           std::string_view proof_payload) {
    json::ObjectWriter w;
    w.set("protocolVersion", 1);
    w.set("challengeId", challenge_id);
    w.set("signature", signature);
    w.set("proofPayload", proof_payload);
    return w.dump().value_or(std::string());
}

Result<CredentialBundle, MachineIdentityError> check_refreshed_bundle(CredentialBundle bundle,
                                                                     const PersistedComputeState& state,
                                                                     std::string_view public_nkey, bool rotate,
                                                                     std::int64_t epoch) {
    if (bundle.control_protocol_version != 1)
        return unexpected(
            protocol_error(fmt::format("unsupported control protocol version {}", bundle.control_protocol_version)));
    if (bundle.compute_id != state.compute_id || bundle.session_id != state.session_id ||
        bundle.public_nkey != public_nkey)
        return unexpected(protocol_error("refreshed credentials identify a different machine session"));
    const auto observed = static_cast<std::uint64_t>(epoch);
    if (rotate ? bundle.connection_epoch <= observed : bundle.connection_epoch != observed)
        return unexpected(protocol_error(fmt::format("refreshed connection epoch {} contradicts observed epoch {}",
                                                     bundle.connection_epoch, epoch)));
    return bundle;
}

boost::asio::awaitable<Result<CredentialBundle, MachineIdentityError>> refresh_attempt(
    const torvex_client_core::PlatformClient& client, const torvex_base::NKeyPair& key,
    const PersistedComputeState& state, bool rotate) {
    const auto public_nkey = key.public_key();
    auto challenge_body = encode_session_challenge_request(state, public_nkey, rotate);
    auto answer = co_await compute_api_call<SessionChallengeResponse>(
        client, "POST", std::string(kSessionChallengeRoute), std::nullopt, std::move(challenge_body),
        decode_session_challenge_response, std::nullopt);
    if (!answer) co_return unexpected(std::move(answer).error());

    ChallengeRequest asked;
    asked.api_origin = client.origin();
    asked.compute_id = state.compute_id;
    asked.session_id = state.session_id;
    asked.rotate_connection_epoch = rotate;
    asked.machine_epoch = static_cast<std::int64_t>(state.connection_epoch);
    ChallengeAnswer challenge;
    challenge.protocol_version = answer->protocol_version;
    challenge.challenge_id = answer->challenge_id;
    challenge.proof_payload = answer->proof_payload;
    auto accepted = check_challenge(asked, challenge);
    if (!accepted) co_return unexpected(std::move(accepted).error());

    auto signature = sign_proof(key, accepted->payload);
    if (!signature) co_return unexpected(std::move(signature).error());
    auto refresh_body = encode_session_refresh_request(answer->challenge_id, *signature, answer->proof_payload);
    auto bundle = co_await compute_api_call<CredentialBundle>(client, "POST", session_refresh_route(state.session_id),
                                                              std::nullopt, std::move(refresh_body),
                                                              decode_credential_bundle, std::nullopt);
    if (!bundle) co_return unexpected(std::move(bundle).error());
    co_return check_refreshed_bundle(std::move(*bundle), state, public_nkey, rotate, accepted->epoch);
}

boost::asio::awaitable<void> report_suspension(const MachineIdentityError& refusal, InstanceExecutor& executor,
                                               const DaemonStatusHook& status) {
    log::warn(kTarget, refresh_denied_text(refusal));
    co_await executor.on_organization_suspended();
    if (status) status(refusal);
}

boost::asio::awaitable<Result<CredentialBundle, IdentityError>> refresh_machine_session(
    const torvex_client_core::PlatformClient& client, const torvex_base::NKeyPair& key,
    const PersistedComputeState& state, InstanceExecutor& executor, const DaemonStatusHook& status, bool rotate,
    bool paused, RefreshSleep sleep) {
    if (!sleep) sleep = real_sleep;
    if (state.connection_epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        co_return unexpected(IdentityError(IdentityError::EpochOutOfRange{}));

    milliseconds backoff = kFirstBackoff;
    if (paused) {
        co_await sleep(backoff);
        backoff *= 2;
    }
    for (;;) {
        auto attempt = co_await refresh_attempt(client, key, state, rotate);
        if (attempt) co_return std::move(*attempt);
        const auto& error = attempt.error();

        milliseconds wait = backoff;
        if (retryable(error)) {
            if (const auto* limited = error.get<M::RateLimited>(); limited && limited->retry_after_secs) {
                const auto asked = *limited->retry_after_secs >= 60 ? kMaxWait
                                                                     : milliseconds(*limited->retry_after_secs * 1000);
                wait = std::max(backoff, asked);
            }
            const auto text = machine_identity_error_text(error);
            if (paused)
                log::debug(kTarget, "session refresh still paused; retrying", {{"error", text}, {"wait", wait_text(wait)}});
            else
                log::warn(kTarget, "session refresh failed; retrying", {{"error", text}});
        } else if (is_organization_suspended(error)) {
            if (!rotate) co_return unexpected(IdentityError(IdentityError::RefreshDenied{error}));
            if (!paused) {
                co_await report_suspension(error, executor, status);
                paused = true;
            } else {
                log::debug(kTarget, "organization still suspended; retrying", {{"wait", wait_text(wait)}});
            }
        } else {
            co_return unexpected(IdentityError(IdentityError::RefreshDenied{error}));
        }
        co_await sleep(wait);
        backoff = std::min(backoff * 2, kMaxWait);
    }
}

}  // namespace torvex_compute_core::net
