/*
 * Listens on the host's request subject and answers what arrives there. serve_request_plane reads
 * messages in a loop, skips those without a usable reply subject and spawns reply_request_plane
 * for the rest, holding a slot of a shared counter for each running task. That task lets
 * dispatch_request decode the payload, check the version and await the matching verb, then
 * publishes the resulting RequestReply. With no slot free, the loop itself publishes a busy reply
 * instead of starting a task.
 */
#include "torvex_server/request_plane/request_plane.hpp"

#include <atomic>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/text.hpp"

namespace torvex_server::request_plane {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace nats = torvex_base::nats;

namespace {

// A subject token part as NATS needs it: non-empty, no separator, no
// wildcard, nothing the protocol would split a line at.
bool is_plain_token(std::string_view part) {
    if (part.empty()) return false;
    // The bytes are read as unsigned char because a signed char would make those of 0x80 and above
    // negative, and the test for c < 0x20 would then refuse non-ASCII text.
    for (unsigned char c : part)
        if (c == '.' || c == '*' || c == '>' || c < 0x20 || c == 0x7f) return false;
    // The loop lets bytes from 0x80 up pass, so the encoding is checked here; the plain space,
    // 0x20, also gets through the loop and is caught by the white-space test.
    return torvex_base::is_utf8(part) && !torvex_base::contains_white_space(part);
}

// Counts a running request for as long as it lives.
class InFlight {
public:
    // Does not add to the count: the caller has already done so, and this object takes over the
    // duty to subtract.
    explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    // Moving leaves the source's pointer null, so just one of the two objects subtracts.
    InFlight(InFlight&& o) noexcept = default;
    InFlight(const InFlight&) = delete;
    ~InFlight() {
        if (count_) count_->fetch_sub(1);
    }

private:
    // Shared, because spawned tasks can outlive the loop that created the counter.
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The slot is a parameter, so it lives in the coroutine frame and is given back when that frame is
// destroyed, whether the task finished, threw or was dropped midway.
rt::asio::awaitable<void> counted([[maybe_unused]] InFlight slot, rt::asio::awaitable<void> task) {
    co_await std::move(task);
}

// The reply to a request that finds every slot taken: its id when the
// envelope decodes, and the busy error.
RequestReply busy_reply(std::span<const std::uint8_t> payload) {
    RequestReply reply;
    reply.protocol_version = kProtocolVersion;
    // An undecodable payload leaves request_id empty, but the busy error is still sent.
    if (auto decoded = torvex_proto::decode<RequestEnvelope>(payload)) reply.request_id = decoded->request_id;
    reply.outcome = request_error(
        "busy", fmt::format("this target is already running {} requests; try again later", kMaxRequestsInFlight));
    return reply;
}

// Parameters are taken by value so that they live in the frame across the suspension. The encoded
// bytes are a local for the same reason: publish gets just a span of them.
rt::asio::awaitable<void> publish_reply(nats::Client client, std::string subject, RequestReply reply) {
    const auto bytes = torvex_proto::encode(reply);
    auto published = co_await client.publish(subject, std::span<const std::uint8_t>(bytes));
    if (!published)
        log::error(kSignalingTarget, fmt::format("failed to publish request-plane reply: {}", published.error().to_string()));
}

}  // namespace

// Splits at the first dot; a second dot lands in the right-hand part, where is_plain_token refuses
// it. So "a.b" passes, while "ab", ".b" and "a.b.c" do not.
bool is_valid_subject_token(std::string_view token) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    return is_plain_token(token.substr(0, dot)) && is_plain_token(token.substr(dot + 1));
}

bool is_acceptable_reply_subject(std::string_view subject) {
    if (!subject.starts_with(kReplyPrefix)) return false;
    std::string_view rest = subject.substr(kReplyPrefix.size());
    // The bare prefix is a subject the caller may listen on as it stands.
    if (rest.empty()) return true;
    std::size_t start = 0;
    // For "request-reply.a..b" the parts are "a" and then "", which is refused. A trailing dot
    // fails too: start then equals the length, and substr gives an empty part.
    for (;;) {
        auto dot = rest.find('.', start);
        auto part = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_plain_token(part)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Takes a span, so the caller must keep the payload bytes alive until this coroutine has finished.
rt::asio::awaitable<RequestReply> dispatch_request(std::span<const std::uint8_t> payload, RequestPlaneHandles handles) {
    RequestReply reply;
    reply.protocol_version = kProtocolVersion;
    auto decoded = torvex_proto::decode<RequestEnvelope>(payload);
    if (!decoded) {
        log::warn(kTarget, fmt::format("undecodable request-plane envelope: {}", decoded.error().to_string()));
        reply.outcome = request_error("invalid_request", "undecodable envelope");
        co_return reply;
    }
    RequestEnvelope& envelope = *decoded;
    // Copied before the version check, so a caller with the wrong version can still match the
    // error to its request.
    reply.request_id = envelope.request_id;
    if (envelope.protocol_version != kProtocolVersion) {
        reply.outcome = request_error("unsupported_protocol_version",
                                      fmt::format("this target speaks request-plane protocol {}, not {}",
                                                  kProtocolVersion, envelope.protocol_version));
        co_return reply;
    }
    auto& verb = envelope.verb;
    if (std::holds_alternative<DisplayInfoRequest>(verb)) {
        auto verb_task = run_display_info(handles.latch);
        reply.outcome = co_await std::move(verb_task);
    } else if (auto* s = std::get_if<ScreenshotRequest>(&verb)) {
        auto verb_task = take_screenshot(*s, envelope.request_session_id, handles.latch);
        auto r = co_await std::move(verb_task);
        // Success and failure go into the same variant, so a failed verb becomes an ordinary reply
        // with a RequestError as its outcome.
        if (r) reply.outcome = std::move(*r);
        else reply.outcome = std::move(r).error();
    } else if (auto* a = std::get_if<ActRequest>(&verb)) {
        auto verb_task = run_act(std::move(*a), handles);
        auto r = co_await std::move(verb_task);
        if (r) reply.outcome = std::move(*r);
        else reply.outcome = std::move(r).error();
    } else if (auto* c = std::get_if<CursorPositionRequest>(&verb)) {
        auto verb_task = run_cursor_position(*c, handles);
        auto r = co_await std::move(verb_task);
        if (r) reply.outcome = std::move(*r);
        else reply.outcome = std::move(r).error();
    } else if (auto* k = std::get_if<ClipboardReadRequest>(&verb)) {
        auto verb_task = run_clipboard_read(*k, handles);
        auto r = co_await std::move(verb_task);
        if (r) reply.outcome = std::move(*r);
        else reply.outcome = std::move(r).error();
    } else {
        reply.outcome = request_error("invalid_request", "no verb set");
    }
    co_return reply;
}

rt::asio::awaitable<void> reply_request_plane(nats::Client client, std::string reply_subject,
                                              std::vector<std::uint8_t> payload, RequestPlaneHandles handles) {
    // Arguments with destructors are bound outside the co_await expression.
    auto dispatch = dispatch_request(payload, std::move(handles));
    // payload is a parameter of this coroutine and stays in its frame, which keeps the span held
    // by dispatch_request valid during this await.
    auto reply = co_await std::move(dispatch);
    co_await publish_reply(std::move(client), std::move(reply_subject), std::move(reply));
}

rt::asio::awaitable<torvex_base::Status> serve_request_plane(RequestPlanePublisher publisher, rt::CancellationToken token,
                                                             RequestPlaneHandles handles) {
    nats::Client client = publisher.client;
    // The token ends up in a subject: one that would widen or split it is refused.
    if (!is_valid_subject_token(publisher.subject_token)) {
        log::error(kSignalingTarget, "failed to subscribe to the request plane: the subject token is not a valid token");
        co_return torvex_base::unexpected(torvex_base::Error("the subject token is not a valid token"));
    }
    const std::string subject = fmt::format("request.{}", publisher.subject_token);
    auto subscribed = co_await client.subscribe(subject);
    if (!subscribed) {
        log::error(kSignalingTarget, fmt::format("failed to subscribe to `{}`: {}", subject, subscribed.error().to_string()));
        co_return torvex_base::unexpected(std::move(subscribed).error());
    }
    nats::Subscription subscription = std::move(*subscribed);
    log::info(kSignalingTarget, fmt::format("request plane listening on {}", subject));
    const auto executor = co_await rt::asio::this_coro::executor;
    auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        auto r = co_await rt::select(token.cancelled(), subscription.next());
        // Index 0 is cancellation. An empty message below means the subscription ended; both leave
        // the loop and return success.
        if (r.index() == 0) break;
        auto message = std::move(std::get<1>(r));
        if (!message) break;
        if (message->reply.empty()) {
            log::warn(kSignalingTarget, "request-plane message arrived with no reply subject");
            continue;
        }
        if (!is_acceptable_reply_subject(message->reply)) {
            log::warn(kSignalingTarget,
                      fmt::format("request-plane reply subject `{}` is outside `{}`", message->reply, kReplyPrefix));
            continue;
        }
        // fetch_add returns the count before the addition: 15 takes the last of the 16 slots,
        // while 16 means they are all in use and the addition is undone.
        if (in_flight->fetch_add(1) >= kMaxRequestsInFlight) {
            in_flight->fetch_sub(1);
            // Awaited in the loop itself, so the next message is not read until this reply has
            // been handed to the client; no extra task is started for it.
            co_await publish_reply(client, std::move(message->reply), busy_reply(message->data));
            continue;
        }
        InFlight slot(in_flight);
        auto task = reply_request_plane(client, std::move(message->reply), std::move(message->data), handles);
        // The loop goes on at once, and leaving it later does not wait for tasks already spawned.
        rt::spawn(executor, counted(std::move(slot), std::move(task)));
    }
    co_return torvex_base::Status{};
}

}  // namespace torvex_server::request_plane
