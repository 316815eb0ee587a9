#pragma once
// The display side as the session handlers reach it: DisplayMessages over
// the host's DisplayContext and the hub's sessions.

#include <memory>

#include "torvex_server/display/display_handler.hpp"
#include "torvex_server/session/display_seam.hpp"

namespace torvex_server::display {

class SessionDisplay final : public session::DisplayMessages {
public:
    SessionDisplay(std::shared_ptr<DisplayContext> context, std::shared_ptr<SessionDirectory> sessions)
        : handler_{std::move(context), std::move(sessions)} {}

    torvex_base::rt::asio::awaitable<std::optional<session::EncoderChangeHold>> read_lock_encoder_change() override;
    torvex_base::rt::asio::awaitable<session::DisplaySelection> current_display_selection() override;
    torvex_base::rt::asio::awaitable<session::DisplayOffer> display_offer() override;
    torvex_base::rt::asio::awaitable<void> publish_display_state() override;
    torvex_base::rt::asio::awaitable<session::VideoSetup> video_setup() override;
    connection::DisplayWatch subscribe_display_state() override;
    torvex_base::rt::asio::awaitable<void> report_display_state(torvex_base::rt::CancellationToken token) override;

    torvex_base::rt::asio::awaitable<void> configure_screen(torvex_proto::ConfigureScreen message,
                                                            session::ViewerReply reply) override;
    torvex_base::rt::asio::awaitable<void> change_encoder(std::string session_id, torvex_proto::EncoderConf conf,
                                                          session::ViewerReply reply) override;
    torvex_base::rt::asio::awaitable<void> set_viewport(torvex_proto::SetViewport message,
                                                        session::ViewerReply reply) override;

    const std::shared_ptr<DisplayContext>& context() const { return handler_.context; }

private:
    DisplayHandler handler_;
};

}  // namespace torvex_server::display
