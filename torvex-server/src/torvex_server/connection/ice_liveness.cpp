// The viewer's liveness: each packet from the ICE transport stamps the time,
// and the watch turns silence into disconnected and failed states.
#include "torvex_server/connection/peer_connection_internal.hpp"

#include <algorithm>

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Status;
// From the other parts of the connection.
using detail::steady_ns;

namespace detail {

GstPadProbeReturn on_inbound(GstPad*, GstPadProbeInfo*, gpointer data) {
    bridge_of(data).last_inbound.store(steady_ns());
    return GST_PAD_PROBE_OK;
}

void free_probe_bridge(gpointer data) { delete static_cast<BridgePtr*>(data); }

}  // namespace detail

rt::asio::awaitable<Status> PeerConnection::watch_liveness(std::chrono::milliseconds disconnected,
                                                          std::chrono::milliseconds failed, rt::CancellationToken scope) {
    using namespace std::chrono_literals;
    auto impl = impl_;
    const auto tick = std::clamp(std::min(disconnected, failed) / 10, std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(250));
    const auto disconnected_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(disconnected).count();
    const auto failed_ns = disconnected_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(failed).count();
    bool is_disconnected = false;
    for (;;) {
        auto r = co_await rt::select(scope.cancelled(), rt::sleep(tick));
        if (r.index() == 0) co_return Status{};
        {
            std::lock_guard lock(impl->mu);
            if (impl->closed) co_return Status{};
        }
        const std::int64_t last = impl->bridge->last_inbound.load();
        if (last == 0) continue;  // not connected yet
        const std::int64_t silent = steady_ns() - last;
        if (silent > failed_ns) {
            log::info(kLogTarget, "viewer silent too long; ICE has failed", {{"silent_ms", silent / 1000000}});
            impl->bridge->push(IceConnectionEvent{IceConnectionState::Failed});
            impl->bridge->push(PeerStateEvent{PeerState::Failed});
            co_return Status{};
        }
        if (silent > disconnected_ns && !is_disconnected) {
            is_disconnected = true;
            impl->bridge->push(IceConnectionEvent{IceConnectionState::Disconnected});
            impl->bridge->push(PeerStateEvent{PeerState::Disconnected});
        } else if (silent <= disconnected_ns && is_disconnected) {
            is_disconnected = false;
            impl->bridge->push(IceConnectionEvent{IceConnectionState::Connected});
            impl->bridge->push(PeerStateEvent{PeerState::Connected});
        }
    }
}

}  // namespace torvex_server::connection
