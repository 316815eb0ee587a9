#pragma once
// The hub's sessions as an encoder change sees them: the display side is
// built before the hub, over the sessions map the hub is then given.

#include <memory>
#include <string>

#include "torvex_server/display/display_handler.hpp"
#include "torvex_server/display/session_display.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_server::session_hub {

class HubSessionDirectory final : public display::SessionDirectory {
public:
    explicit HubSessionDirectory(std::shared_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}

    // Locks the map; counts the entries of other ids, with or without a
    // connection, and takes a handle of the quality-reset channel of every
    // entry that has a connection (the requester's too), in map order.
    torvex_base::rt::asio::awaitable<display::SessionsForEncoderChange> lock_for_encoder_change(
        std::string session_id) override;

private:
    std::shared_ptr<Sessions> sessions_;
};

// The display side over `context`, and the sessions map it reads, which the
// hub must then be built with (HubConfig::sessions and HubConfig::display):
// a hub over another map would let a codec switch past its other viewers and
// reset none of their quality controllers.
struct HubDisplay {
    std::shared_ptr<Sessions> sessions;
    std::shared_ptr<display::SessionDisplay> display;
};
HubDisplay make_hub_display(std::shared_ptr<display::DisplayContext> context);

}  // namespace torvex_server::session_hub
