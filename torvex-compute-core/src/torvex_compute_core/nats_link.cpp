#include "torvex_compute_core/nats_link.hpp"

#include "torvex_base/log.hpp"

namespace torvex_compute_core {

namespace nats = torvex_base::nats;
namespace log = torvex_base::log;

nats::EventHandler link_event_callback(std::string link, std::optional<torvex_base::rt::CancellationToken> ended) {
    return [link = std::move(link), ended = std::move(ended)](const nats::Event& event) {
        switch (event.kind) {
            case nats::EventKind::ServerError:
                log::warn(kControlTarget, "NATS server error", {{"link", link}, {"error", event.text}});
                break;
            case nats::EventKind::ReconnectBudgetExhausted:
                log::warn(kControlTarget, "NATS reconnect budget exhausted; the client has given up", {{"link", link}});
                if (ended) ended->cancel();
                break;
            case nats::EventKind::Closed:
                if (ended) ended->cancel();
                break;
            default:
                break;
        }
    };
}

std::chrono::milliseconds link_reconnect_delay(int attempt) {
    return attempt <= 1 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(3000);
}

}  // namespace torvex_compute_core
