#include "torvex_desktop_core/host_access/signaling.hpp"

#include <fmt/format.h>

#include <limits>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/nats_link.hpp"
#include "torvex_compute_core/signaling/credentials.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_desktop_core::host_access {

namespace rt = torvex_base::rt;
namespace nats = torvex_base::nats;
namespace log = torvex_base::log;
using torvex_compute_core::Async;
using torvex_compute_core::ExecResult;
using torvex_compute_core::ExecutorError;
using torvex_base::unexpected;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshLead = 120s;
constexpr auto kMinimumWait = 30s;
constexpr int kRefreshAttempts = 3;
constexpr auto kAttemptPause = 2s;
constexpr auto kAfterFailedRefresh = 30s;

ExecutorError credentials_error(const torvex_compute_core::MachineIdentityError& e) {
    return ExecutorError(fmt::format("cannot obtain signaling credentials: {}",
                                     torvex_compute_core::machine_identity_error_text(e)));
}

Async<void> restart_endpoint(std::shared_ptr<torvex_server::session::SessionController> controller,
                             nats::Client client, std::string subject_token) {
    co_await torvex_server::nats_signaling::run_signaling_handler(*controller, std::move(client),
                                                                  std::move(subject_token));
}

}  // namespace

std::int64_t unix_now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto ms = duration_cast<milliseconds>(since).count();
    return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

torvex_base::Result<std::vector<std::uint8_t>> sign_server_nonce(const torvex_base::NKeyPair& machine_key,
                                                                 std::span<const std::uint8_t> nonce) {
    auto signature = machine_key.sign(torvex_base::ByteView(nonce.data(), nonce.size()));
    if (!signature)
        return unexpected(torvex_base::Error(nats::NatsError::AuthenticationFailed, signature.error().to_string()));
    return std::vector<std::uint8_t>(signature->begin(), signature->end());
}

Async<ExecResult<SignalingLink>> connect_signaling(torvex_client_core::PlatformClient platform,
                                                  torvex_base::Secret<std::string> access_token,
                                                  std::shared_ptr<const torvex_base::NKeyPair> machine_key) {
    auto credentials =
        co_await torvex_compute_core::signaling::fetch_signaling_credentials(std::move(platform), std::move(access_token));
    if (!credentials) co_return unexpected(credentials_error(credentials.error()));
    // The compute id becomes a token of every subject the host subscribes
    // and publishes on: one that is not a single token would reach subjects
    // of other hosts.
    if (!torvex_server::session_hub::is_subject_token(credentials->compute_id))
        co_return unexpected(credentials_error(torvex_compute_core::protocol_error(
            "invalid response body: computeId is not a single NATS subject token")));

    rt::CancellationToken ended;
    nats::ConnectOptions options;
    options.servers = {credentials->nats_url};
    auto key = std::move(machine_key);
    nats::NonceSigner signer = [key](std::span<const std::uint8_t> nonce) { return sign_server_nonce(*key, nonce); };
    options.auth = nats::UserJwtAuth(std::move(credentials->nats_user_jwt), std::move(signer));
    options.on_event = torvex_compute_core::link_event_callback("signaling", ended);
    options.max_reconnects = 15;
    options.reconnect_delay = torvex_compute_core::link_reconnect_delay;
    options.connect_timeout = 5s;
    options.ping_interval = 60s;
    options.request_timeout = 10s;
    auto client = co_await nats::Client::connect(std::move(options));
    if (!client)
        co_return unexpected(ExecutorError(fmt::format("cannot connect to SIGNALING NATS at {}: {}",
                                                       credentials->nats_url, client.error().to_string())));
    SignalingLink link{std::move(*client), std::move(credentials->compute_id), std::move(ended),
                       credentials->nats_expires_at_unix_ms};
    co_return link;
}

Async<void> move_endpoints(std::vector<ServedEndpoint> endpoints, const SignalingLink& link) {
    auto executor = co_await torvex_base::rt::asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> restarts;
    restarts.reserve(endpoints.size());
    for (auto& endpoint : endpoints) {
        auto token = fmt::format("{}.{}", link.compute_id, endpoint.instance_id);
        restarts.push_back(rt::spawn(executor, restart_endpoint(endpoint.controller, link.client, std::move(token))));
    }
    for (auto& restart : restarts) (void)co_await restart.join();
}

rt::Clock::duration refresh_wait(std::int64_t expires_at_unix_ms, std::int64_t now_unix_ms) {
    const std::int64_t remaining = expires_at_unix_ms > now_unix_ms ? expires_at_unix_ms - now_unix_ms : 0;
    const std::int64_t lead_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshLead).count();
    const std::int64_t lead = remaining > lead_ms ? remaining - lead_ms : 0;
    const auto wait = std::max(std::chrono::milliseconds(lead), std::chrono::milliseconds(kMinimumWait));
    // The platform's expiry may lie centuries ahead: in the clock's own unit
    // that overflows into a negative wait, and the refresh would spin.
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::duration::max());
    if (wait >= kLongest) return rt::Clock::duration::max();
    return std::chrono::duration_cast<rt::Clock::duration>(wait);
}

Async<void> refresh_signaling_credentials(rt::CancellationToken token, std::shared_ptr<LinkKeeper> keeper) {
    while (!token.is_cancelled()) {
        auto seen = co_await rt::select(token.cancelled(), keeper->current_link());
        if (seen.index() == 0) co_return;
        auto link = std::move(std::get<1>(seen));
        if (!link) co_return;
        const std::int64_t expiry = link->expires_at_unix_ms;

        auto waited = co_await rt::select(token.cancelled(), link->ended.cancelled(),
                                          rt::sleep(refresh_wait(expiry, unix_now_ms())));
        if (waited.index() == 0) co_return;
        if (waited.index() == 1) log::warn(kLogTarget, "the signaling connection ended; reissuing credentials");

        auto again = co_await rt::select(token.cancelled(), keeper->current_link());
        if (again.index() == 0) co_return;
        auto now_stored = std::move(std::get<1>(again));
        if (!now_stored) co_return;
        // Another path replaced the link meanwhile: follow the new one.
        if (now_stored->expires_at_unix_ms != expiry) continue;

        bool refreshed = false;
        for (int attempt = 1; attempt <= kRefreshAttempts && !refreshed; ++attempt) {
            auto connected = co_await rt::select(token.cancelled(), keeper->connect());
            if (connected.index() == 0) co_return;
            auto fresh = std::move(std::get<1>(connected));
            if (fresh) {
                if (!co_await keeper->install(std::move(*fresh), token)) co_return;
                log::info(kLogTarget, "signaling credentials refreshed; endpoints swapped");
                refreshed = true;
                break;
            }
            log::warn(kLogTarget, "signaling credential refresh failed",
                      {{"error", fresh.error().to_string()}, {"attempt", attempt}});
            auto paused = co_await rt::select(token.cancelled(), rt::sleep(kAttemptPause * attempt));
            if (paused.index() == 0) co_return;
        }
        if (!refreshed) {
            auto paused = co_await rt::select(token.cancelled(), rt::sleep(kAfterFailedRefresh));
            if (paused.index() == 0) co_return;
        }
    }
}

}  // namespace torvex_desktop_core::host_access
