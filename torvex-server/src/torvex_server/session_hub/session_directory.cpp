/*
 * Gives an encoder change a locked view of the hub's sessions, and builds the display side over a
 * map that the hub later shares.
 */
#include "torvex_server/session_hub/session_directory.hpp"

namespace torvex_server::session_hub {

namespace rt = torvex_base::rt;

rt::asio::awaitable<display::SessionsForEncoderChange> HubSessionDirectory::lock_for_encoder_change(
    std::string session_id) {
    display::SessionsForEncoderChange out;
    // The guard travels out in the result, so the map stays locked for as long as the caller keeps
    // that result.
    out.sessions_guard = co_await sessions_->lock.lock();
    for (const auto& [id, entry] : sessions_->map) {
        if (id != session_id) ++out.other_sessions;
        if (entry.connection) out.quality_resets.push_back(entry.connection->quality_resets);
    }
    co_return out;
}

HubDisplay make_hub_display(std::shared_ptr<display::DisplayContext> context) {
    HubDisplay out;
    out.sessions = std::make_shared<Sessions>();
    out.display =
        std::make_shared<display::SessionDisplay>(std::move(context), std::make_shared<HubSessionDirectory>(out.sessions));
    return out;
}

}  // namespace torvex_server::session_hub
