// "session.*.delete.{token}": a viewer leaves. The session is taken out of
// the hub, reported ended and closed; the reply names the session either way.
#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/nats_signaling/handler_loop.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"

namespace torvex_server::nats_signaling {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace hubns = torvex_server::session_hub;

rt::asio::awaitable<torvex_base::Status> run_session_delete(std::shared_ptr<hubns::SessionHub> hub,
                                                            rt::CancellationToken token) {
    auto subscribed =
        co_await detail::subscribe_handler(*hub, "session.*.delete", "Failed to subscribe to `session.delete` topic");
    if (!subscribed) co_return torvex_base::unexpected(subscribed.error());
    for (;;) {
        auto message = co_await detail::next_message(token, subscribed->subscription);
        if (!message) co_return torvex_base::Status{};
        if (detail::oversized(*message, kMaxRequestPayloadBytes, "session delete request")) continue;
        auto request = torvex_proto::decode<torvex_proto::SessionDeleteRequest>(message->data);
        if (!request) {
            log::error(kLogTarget,
                       fmt::format("Failed to decode session delete request (skipping): {}", request.error().to_string()));
            continue;
        }
        if (!check_subject_session_id(message->subject, request->session_id, "delete")) continue;
        std::optional<hubns::SessionEntry> removed;
        {
            auto guard = co_await hub->sessions->lock.lock();
            removed = hubns::remove_session_record(hub->sessions->map, request->session_id);
        }
        if (removed) {
            hub->emit_session_event(request->session_id, hubns::LifecycleKind::Ended, "viewer delete", std::nullopt);
            const std::string viewer = removed->viewer_name.value_or("");
            co_await hubns::close_session(std::move(*removed));
            log::info(kLogTarget, fmt::format("user '{}' disconnected", viewer));
        }
        if (message->reply.empty()) continue;
        torvex_proto::SessionAck reply;
        reply.session_id = request->session_id;
        const auto payload = torvex_proto::encode_session_ack(reply);
        auto sent = co_await subscribed->client.publish(message->reply, payload);
        if (!sent) co_return torvex_base::unexpected(sent.error());
    }
}

}  // namespace torvex_server::nats_signaling
