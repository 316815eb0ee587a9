/*
 * Builds a NATS event handler that logs server errors and an exhausted reconnect budget, and
 * cancels the given token when the client gives up or closes.
 */
#include "torvex_compute_core/control/events.hpp"

#include <string>

#include "torvex_base/log.hpp"

namespace torvex_compute_core::control {

namespace nats = torvex_base::nats;
namespace log = torvex_base::log;

namespace {
constexpr std::string_view kTarget = "torvex_compute_core::control";
}

nats::EventHandler control_event_callback(std::string_view link, std::optional<torvex_base::rt::CancellationToken> closed) {
    // The link name is copied into a string because the handler can be called long after the
    // caller's view has gone.
    return [link = std::string(link), closed = std::move(closed)](const nats::Event& event) {
        switch (event.kind) {
            case nats::EventKind::ServerError:
                log::warn(kTarget, "NATS server error", {{"link", link}, {"error", event.text}});
                break;
            case nats::EventKind::ReconnectBudgetExhausted:
                log::warn(kTarget, "NATS reconnect budget exhausted; the client has given up", {{"link", link}});
                if (closed) closed->cancel();
                break;
            case nats::EventKind::Closed:
                if (closed) closed->cancel();
                break;
            // Other kinds of event are ignored: they neither log nor cancel the token.
            default: break;
        }
    };
}

}  // namespace torvex_compute_core::control
