#pragma once
// What every signalling handler does around its own work: subscribe with the
// hub's publisher at its start, then take messages one at a time until its
// token is cancelled or the subscription ends.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "torvex_base/log.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_server::nats_signaling::detail {

struct Subscribed {
    torvex_base::nats::Client client;
    std::string subject_token;
    torvex_base::nats::Subscription subscription;
};

// Subscribes to `fmt_subject` with the subject token in its placeholder;
// failure logs `fmt_failure` with the error.
inline torvex_base::rt::asio::awaitable<torvex_base::Result<Subscribed>> subscribe_handler(
    const session_hub::SessionHub& hub, std::string_view subject_prefix, std::string_view failure_text) {
    auto pub = hub.publisher();
    const std::string subject = fmt::format("{}.{}", subject_prefix, pub.subject_token);
    auto sub = co_await pub.client.subscribe(subject, kSubscriptionCapacity);
    if (!sub) {
        torvex_base::log::error(kLogTarget, fmt::format("{}: {}", failure_text, sub.error().to_string()));
        co_return torvex_base::unexpected(sub.error());
    }
    Subscribed s{std::move(pub.client), std::move(pub.subject_token), std::move(*sub)};
    co_return s;
}

// The next message, or nothing once the token is cancelled (checked first)
// or the subscription has ended.
inline torvex_base::rt::asio::awaitable<std::optional<torvex_base::nats::Message>> next_message(
    const torvex_base::rt::CancellationToken& token, const torvex_base::nats::Subscription& sub) {
    if (token.is_cancelled()) co_return std::nullopt;
    auto r = co_await torvex_base::rt::select(token.cancelled(), sub.next());
    if (r.index() == 0) co_return std::nullopt;
    auto msg = std::move(std::get<1>(r));
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
}

// Nothing when the payload fits `limit`; else the reason, already logged,
// which the caller answers on the reply subject (when there is one) in the
// reply form of its subject, instead of reading the payload.
inline std::optional<std::string> oversized(const torvex_base::nats::Message& m, std::size_t limit,
                                            std::string_view what) {
    if (m.data.size() <= limit) return std::nullopt;
    std::string why = fmt::format("the {} of {} bytes exceeds the limit of {} bytes", what, m.data.size(), limit);
    torvex_base::log::error(kLogTarget, fmt::format("refusing {}", why));
    return why;
}

}  // namespace torvex_server::nats_signaling::detail
