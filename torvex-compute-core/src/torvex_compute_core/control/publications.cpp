/*
 * Builds presence and health messages, numbers them and publishes them on a CONTROL connection.
 * Both kinds take their common fields from the connection's header, and each has its own counter
 * there, so building a message changes the connection's state. The publish functions build first
 * and send second: a build error leaves before anything reaches the client.
 */
#include "torvex_compute_core/control/publications.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/rt_select.hpp"
#include "torvex_base/rt_time.hpp"
#include "torvex_base/uuid.hpp"

namespace torvex_compute_core::control {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using namespace std::chrono_literals;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

constexpr std::string_view kTarget = "torvex_compute_core::daemon";
// Covers building, publishing and flushing together, so a stopping daemon is not held for the 10 s
// the flush alone could take.
constexpr auto kDisconnectLimit = 2s;

Result<std::string, ControlError> new_message_id() {
    auto id = torvex_base::Uuid::new_v7();
    if (!id) return unexpected(ControlError{true, "cannot make a message id: " + id.error().to_string()});
    return id->to_string();
}

// Fields 1 to 9, shared by both messages.
template <class M>
Result<M, ControlError> header_fields(const ControlHeader& c, std::uint64_t sequence, std::uint64_t sent_at) {
    // The id is the one step here that can fail, so it comes first; the callers move their counter
    // only after this function has succeeded.
    auto id = new_message_id();
    if (!id) return unexpected(std::move(id).error());
    M m;
    m.version = 1;
    m.message_id = std::move(*id);
    m.org_id = c.org_id;
    m.compute_id = c.compute_id;
    m.session_id = c.session_id;
    m.public_nkey = c.public_nkey;
    m.connection_epoch = c.connection_epoch;
    m.sequence = sequence;
    m.sent_at_unix_ms = sent_at;
    return m;
}

}  // namespace

std::uint64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would turn into a huge number in the
    // unsigned casts below.
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    auto s = static_cast<std::uint64_t>(secs.count());
    // Leaves room for the largest millisecond part, 999, so that the sum below can neither
    // overflow nor pass the limit. Parts of a millisecond are dropped: 1.9996 s gives 1999.
    if (s > (kMax - 999) / 1000) return kMax;
    return std::min<std::uint64_t>(s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000, kMax);
}

std::string presence_subject(const ControlHeader& c) {
    return fmt::format("org.{}.compute.{}.presence.{}", c.org_id, c.compute_id, c.connection_epoch);
}

std::string health_subject(const ControlHeader& c) {
    return fmt::format("org.{}.compute.{}.health.{}", c.org_id, c.compute_id, c.connection_epoch);
}

Result<torvex_proto::Bytes, ControlError> build_presence(ControlHeader& c, PresenceStatus status) {
    auto sent_at = unix_millis_now();
    // The next number is passed without being stored. With the counter at 4 the message carries 5,
    // and the counter becomes 5 only once the header fields are complete; a failure leaves it at
    // 4.
    auto m = header_fields<torvex_proto::PresenceMessage>(c, c.presence_sequence + 1, sent_at);
    if (!m) return unexpected(std::move(m).error());
    ++c.presence_sequence;
    m->status = static_cast<std::int32_t>(status);
    return torvex_proto::encode(*m);
}

Result<torvex_proto::Bytes, ControlError> build_health(ControlHeader& c, std::vector<HealthCheck> checks) {
    auto sent_at = unix_millis_now();
    // Looked for before a number is taken, so a refused report leaves no gap in the health
    // sequence.
    bool has_daemon_check = std::any_of(checks.begin(), checks.end(),
                                        [](const HealthCheck& check) { return check.kind == kDaemonCheckKind; });
    if (!has_daemon_check) return unexpected(ControlError{true, "health report must include a daemon check"});
    auto m = header_fields<torvex_proto::HealthMessage>(c, c.health_sequence + 1, sent_at);
    if (!m) return unexpected(std::move(m).error());
    ++c.health_sequence;
    m->checks = std::move(checks);
    return torvex_proto::encode(*m);
}

boost::asio::awaitable<Result<void, ControlError>> publish_presence(ControlConnection& c, PresenceStatus status) {
    // The number is spent once the message is built. If the publication then fails, the next
    // message carries the following number and the sequence has a gap.
    auto bytes = build_presence(c.header, status);
    if (!bytes) co_return unexpected(std::move(bytes).error());
    co_return co_await publish_control_message(c, presence_subject(c.header), *bytes);
}

boost::asio::awaitable<Result<void, ControlError>> publish_health(ControlConnection& c, std::vector<HealthCheck> checks) {
    auto bytes = build_health(c.header, std::move(checks));
    if (!bytes) co_return unexpected(std::move(bytes).error());
    co_return co_await publish_control_message(c, health_subject(c.header), *bytes);
}

boost::asio::awaitable<void> publish_disconnect_presence(ControlConnection& c) {
    auto publication = publish_presence(c, PresenceStatus::Disconnect);
    auto limit = rt::sleep(kDisconnectLimit);
    auto outcome = co_await rt::select(std::move(publication), std::move(limit));
    // Index 1 means the time limit finished first. Nothing is returned to the caller, which goes
    // on to close the connection either way.
    if (outcome.index() == 1) {
        log::warn(kTarget, "disconnect presence publish timed out; the lease will expire instead");
        co_return;
    }
    auto& published = std::get<0>(outcome);
    if (!published) log::warn(kTarget, "disconnect presence publish failed", {{"error", control_error_text(published.error())}});
}

}  // namespace torvex_compute_core::control
