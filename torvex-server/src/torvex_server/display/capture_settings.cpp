#include "torvex_server/display/capture_settings.hpp"

#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"

namespace torvex_server::display {

namespace rt = torvex_base::rt;
namespace dc = torvex_server::desktop_capture;
using torvex_display::linux::DisplayGeometry;

DisplayMode display_mode_from_value(std::int32_t value) {
    return value == 1 ? DisplayMode::ScaledMonitor : DisplayMode::ScreenResize;
}

namespace {
rt::WatchSender<DisplayGeometry> geometry_sender(const DisplayGeometry& g) { return rt::watch(g).first; }
DisplayStateSender state_sender() { return rt::watch<std::optional<connection::DisplayState>>(std::nullopt).first; }
}  // namespace

DisplayContext::DisplayContext(DisplayContextOptions options)
    : settings(options.settings),
      mode_(options.mode),
      geometry_(options.geometry),
      geometry_tx_(geometry_sender(options.geometry)),
      negotiated_size_(std::move(options.negotiated_size)),
      display_state_tx_(state_sender()),
      capture_commands_(std::move(options.capture_commands)) {}

DisplayGeometry DisplayContext::geometry() const {
    std::lock_guard lock(geometry_mu_);
    return geometry_;
}

void DisplayContext::set_geometry(const DisplayGeometry& g) {
    std::lock_guard lock(geometry_mu_);
    geometry_ = g;
}

bool DisplayContext::offer_geometry(const DisplayGeometry& g) const {
    if (geometry_tx_.receiver_count() == 0) return false;
    geometry_tx_.send(g);
    return true;
}

std::optional<FrameSize> DisplayContext::negotiated_frame_size() const {
    if (!negotiated_size_) return std::nullopt;
    return *negotiated_size_->borrow();
}

std::int32_t normalised_codec(std::int32_t codec) { return codec == 0 ? 1 : codec; }

std::string encoder_element_name(const torvex_proto::EncoderConf& conf) {
    return std::string(dc::encoder_factory_name(conf));
}

std::int32_t encoder_ceiling(const torvex_proto::EncoderConf& conf) {
    return static_cast<std::int32_t>(dc::encoder_framerate_ceiling(conf));
}

std::string active_encoder_name() {
    if (auto recorded = dc::active_encoder().factory) return *recorded;
    const auto candidates = dc::encoder_candidates();
    if (candidates.empty()) return "openh264enc";
    return encoder_element_name(candidates.front());
}

rt::asio::awaitable<std::optional<rt::ReadGuard>> read_lock_encoder_change(std::shared_ptr<DisplayContext> context,
                                                                           std::chrono::milliseconds timeout) {
    auto r = co_await rt::select(context->encoder_change_lock.read(), rt::sleep(timeout));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

}  // namespace torvex_server::display
