/*
 * Turns a credential bundle into a connected, subscribed NATS client and sends messages over it
 * with a flush. connect_control repeats attempt, which checks the server URLs, connects,
 * subscribes to the command subject and fills the header from the bundle. A failure marked as the
 * bundle's own ends the loop; another one is retried with a growing wait until the deadline is too
 * near. That loop covers connects that have not yet succeeded, while the reconnect delay and the
 * per-server limit are handed to the client for use after a loss.
 */
#include "torvex_compute_core/control/connection.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/control/events.hpp"

namespace torvex_compute_core::control {

namespace nats = torvex_base::nats;
namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using namespace std::chrono_literals;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

constexpr std::string_view kTarget = "torvex_compute_core::daemon";
// Bounds the wait for the flush in publish_control_message. publish_disconnect_presence puts its
// own, shorter limit over the whole publication.
constexpr auto kFlushTimeout = 10s;

// Why one attempt failed: a bundle that no retry can mend, or something worth
// trying again.
struct AttemptFailure {
    // True ends connect_control at once with a protocol error; false makes it log the text, wait
    // and try again.
    bool bundle_fault = false;
    std::string text;
};

nats::ConnectOptions control_options(const CredentialBundle& bundle, std::shared_ptr<const torvex_base::NKeyPair> key) {
    nats::ConnectOptions o;
    o.servers = bundle.nats_servers;
    // The signature covers a nonce chosen by the server, so it cannot be made ahead of time. The
    // closure owns a share of the key, which keeps the key alive for as long as the options hold
    // the closure.
    auto sign = [key = std::move(key)](std::span<const std::uint8_t> nonce) -> Result<std::vector<std::uint8_t>> {
        auto sig = key->sign(nonce);
        if (!sig) return unexpected(std::move(sig).error());
        return std::vector<std::uint8_t>(sig->begin(), sig->end());
    };
    o.auth = nats::UserJwtAuth(bundle.nats_user_jwt, std::move(sign));
    // Without a token, losing this connection for good is only logged by the handler and wakes
    // nobody through it.
    o.on_event = control_event_callback("control", std::nullopt);
    o.max_reconnects = control_reconnects_per_server(bundle.nats_servers.size());
    o.reconnect_delay = control_reconnect_delay;
    o.connect_timeout = 5s;
    o.ping_interval = 60s;
    o.request_timeout = 10s;
    o.subscription_capacity = 65536;
    o.io_buffer_size = 65535;
    return o;
}

boost::asio::awaitable<Result<ControlConnection, AttemptFailure>> attempt(const CredentialBundle& bundle,
                                                                          std::shared_ptr<const torvex_base::NKeyPair> key) {
    if (bundle.nats_servers.empty())
        co_return unexpected(AttemptFailure{true, "credential bundle listed no NATS servers"});
    // One malformed URL condemns the bundle even when the others parse: a retry would read the
    // same list and fail the same way.
    for (const auto& server : bundle.nats_servers) {
        auto parsed = nats::parse_server_url(server);
        if (!parsed) co_return unexpected(AttemptFailure{true, "invalid NATS server URL: " + parsed.error().to_string()});
    }
    auto options = control_options(bundle, std::move(key));
    auto client = co_await nats::Client::connect(std::move(options));
    if (!client) co_return unexpected(AttemptFailure{false, client.error().to_string()});
    auto subject = fmt::format("org.{}.compute.{}.command", bundle.org_id, bundle.compute_id);
    auto commands = co_await client->subscribe(subject);
    if (!commands) {
        auto text = commands.error().to_string();
        // The client is already connected here, so it is closed before the failure goes back; the
        // next attempt builds a new one.
        co_await client->close();
        co_return unexpected(AttemptFailure{false, std::move(text)});
    }
    // The two zeros are the presence and health counters, so numbering starts again at 1 with each
    // connection.
    ControlHeader header{bundle.org_id, bundle.compute_id, bundle.session_id, bundle.public_nkey,
                         bundle.connection_epoch, 0, 0};
    co_return ControlConnection{std::move(*client), std::move(*commands), std::move(header)};
}

}  // namespace

std::string control_error_text(const ControlError& e) { return identity_error_text(IdentityError(e)); }

// Attempts numbered below 2 go out without a wait, later ones after 3 s.
std::chrono::milliseconds control_reconnect_delay(int attempt) { return attempt < 2 ? 0ms : 3000ms; }

// Divides the budget of 15 and rounds down: 4 servers get 3 attempts each, 12 in all. From 15
// servers on each gets 1, so 20 servers make 20 attempts. Zero servers take the first branch,
// which also keeps the division from meeting a zero.
int control_reconnects_per_server(std::size_t servers) {
    // The client counts its attempts per server and tries every server once
    // per pass; the budget is for all of them together.
    if (servers <= 1) return kControlReconnectBudget;
    if (servers >= static_cast<std::size_t>(kControlReconnectBudget)) return 1;
    return kControlReconnectBudget / static_cast<int>(servers);
}

// Starting from 1 s the waits run 2, 4, 8, 16, 32 and then 60, since 64 is cut to the limit.
rt::Clock::duration next_connect_backoff(rt::Clock::duration backoff) {
    return std::min<rt::Clock::duration>(backoff * 2, 60s);
}

boost::asio::awaitable<Result<ConnectOutcome, IdentityError>> connect_control(
    rt::Clock::time_point deadline, const CredentialBundle& bundle, std::shared_ptr<const torvex_base::NKeyPair> key,
    ContactRecorder contact) {
    rt::Clock::duration backoff = 1s;
    for (;;) {
        auto made = co_await attempt(bundle, key);
        if (made) {
            // Reached only after the subscription has succeeded too; a bare connect does not count
            // as a contact.
            if (contact) contact();
            co_return ConnectOutcome(std::move(*made));
        }
        if (made.error().bundle_fault) co_return unexpected(IdentityError(ControlError{true, made.error().text}));
        log::warn(kTarget, "CONTROL connection failed; retrying", {{"error", made.error().text}});
        // Tests where the wait would end, not the present time: with 5 s left and a back-off of 8
        // s it returns now instead of sleeping past the deadline. The result is a value, not an
        // error, so the caller can fetch new credentials and go on.
        if (rt::Clock::now() + backoff >= deadline) co_return ConnectOutcome(DeadlineReached{});
        co_await rt::sleep(backoff);
        backoff = next_connect_backoff(backoff);
    }
}

boost::asio::awaitable<Result<void, ControlError>> publish_control_message(const ControlConnection& connection,
                                                                           std::string_view subject,
                                                                           std::span<const std::uint8_t> payload) {
    auto published = co_await connection.client.publish(subject, payload);
    if (!published) co_return unexpected(ControlError{false, published.error().to_string()});
    auto flushed = co_await connection.client.flush(kFlushTimeout);
    if (!flushed) co_return unexpected(ControlError{false, flushed.error().to_string()});
    co_return Result<void, ControlError>();
}

}  // namespace torvex_compute_core::control
