#pragma once
// What the session side needs of the display side (capture settings, display
// state, screen configuration and encoder changes), as one interface. The
// session handlers own the NATS subjects, the sessions and their connections;
// everything about sizes, rates, monitors and encoders goes through here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/connection/host_services.hpp"

namespace torvex_server::session {

// The reply subject of one viewer message, with the client to answer on.
// A message without a reply subject gives one whose publish does nothing.
// Copyable: a task that answers later keeps its own copy.
class ViewerReply {
public:
    ViewerReply() = default;
    ViewerReply(torvex_base::nats::Client client, std::string subject)
        : client_(std::move(client)), subject_(std::move(subject)) {}

    bool wanted() const { return client_.has_value() && !subject_.empty(); }
    const std::string& subject() const { return subject_; }

    // Publishes `payload` on the reply subject; success without sending when
    // there is none.
    torvex_base::rt::asio::awaitable<torvex_base::Status> publish(std::vector<std::uint8_t> payload) const {
        if (!wanted()) co_return torvex_base::Status{};
        co_return co_await client_->publish(subject_, payload);
    }

private:
    std::optional<torvex_base::nats::Client> client_;
    std::string subject_;
};

// The selection a new viewer is told about, read under the capture settings
// (a frame rate found from the encoder record or the first candidate is
// stored back into the settings).
struct DisplaySelection {
    std::uint32_t size_index = 0;
    std::uint32_t framerate = 0;
    std::uint32_t encoder_index = 0;
    std::uint32_t monitor_index = 0;
};

// The display part of a session-create reply.
struct DisplayOffer {
    std::map<std::int32_t, torvex_proto::ScreenSize> sizes;  // size list on offer, by index
    std::vector<torvex_proto::Monitor> monitors;             // empty when the query failed
    std::vector<torvex_proto::EncoderConf> encoders;         // encoder candidates, in probe order
};

// What a starting connection is configured with.
struct VideoSetup {
    std::uint32_t codec = 1;  // 1 H.264, 2 AV1, 3 VP9
    bool main_profile = false;
    std::string encoder_name;  // the running encoder element, empty when none
    std::uint64_t pixel_rate = 0;
    // Held until the connection has been built (the capture settings stay
    // as read while a connection is made with them); may be empty.
    std::shared_ptr<void> settings_hold;
};

// A shared hold of the encoder-change lock: no encoder change begins while
// one exists. Release by dropping it.
using EncoderChangeHold = std::shared_ptr<void>;

class DisplayMessages {
public:
    virtual ~DisplayMessages() = default;

    // Session creation and start.

    // Shared hold of the encoder-change lock, waited for at most 20 s;
    // nothing when an encoder change kept it longer.
    virtual torvex_base::rt::asio::awaitable<std::optional<EncoderChangeHold>> read_lock_encoder_change() = 0;
    virtual torvex_base::rt::asio::awaitable<DisplaySelection> current_display_selection() = 0;
    virtual torvex_base::rt::asio::awaitable<DisplayOffer> display_offer() = 0;
    // Sends the current display state to every viewer's "display" channel.
    virtual torvex_base::rt::asio::awaitable<void> publish_display_state() = 0;
    virtual torvex_base::rt::asio::awaitable<VideoSetup> video_setup() = 0;
    // A new receiver of the display-state channel.
    virtual connection::DisplayWatch subscribe_display_state() = 0;
    // Reports each size the capture negotiates as the display state until
    // `token` is cancelled or the capture has gone. One runs beside each
    // hub's handlers and stops with them.
    virtual torvex_base::rt::asio::awaitable<void> report_display_state(torvex_base::rt::CancellationToken token) = 0;

    // Session messages. The session is known and the subject checked; the
    // handler owns `reply` and answers on it (or not) as the message kind's
    // rules say. A handler may start a task of its own for a wait on the
    // desktop capture; the message loop waits for the returned awaitable
    // only.

    // ScreenConf, ChangeMonitor or SetFramerate from a session that holds
    // the input capability.
    virtual torvex_base::rt::asio::awaitable<void> configure_screen(torvex_proto::ConfigureScreen message,
                                                                    ViewerReply reply) = 0;
    // EncoderConf from any session.
    virtual torvex_base::rt::asio::awaitable<void> change_encoder(std::string session_id,
                                                                  torvex_proto::EncoderConf conf,
                                                                  ViewerReply reply) = 0;
    // SetViewport with positive width and height, for a known session.
    virtual torvex_base::rt::asio::awaitable<void> set_viewport(torvex_proto::SetViewport message,
                                                                ViewerReply reply) = 0;
};

}  // namespace torvex_server::session
