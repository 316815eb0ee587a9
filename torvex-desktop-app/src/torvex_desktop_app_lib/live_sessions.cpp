#include "torvex_desktop_app_lib/live_sessions.hpp"

#include <cmath>
#include <limits>

#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/tray.hpp"

namespace torvex_desktop_app_lib {

namespace rt = torvex_base::rt;
namespace asio = boost::asio;

int round_to_int(double value) {
    if (std::isnan(value)) return 0;
    double r = std::round(value);
    if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

IndicatorPlacement indicator_placement(const std::optional<MonitorArea>& monitor, double width, double height) {
    IndicatorPlacement p{width, height, std::nullopt};
    if (!monitor) return p;
    double s = monitor->scale;
    int margin = round_to_int(12 * s);
    int w = round_to_int(width * s);
    int h = round_to_int(height * s);
    p.position = std::pair<int, int>{monitor->x + monitor->width - (w + margin),
                                     monitor->y + monitor->height - (h + margin)};
    return p;
}

void place_indicator_window(AppHandle& app, double width, double height) {
    auto monitor = app.window_monitor("indicator");
    if (!monitor) monitor = app.primary_monitor();
    auto p = indicator_placement(monitor, width, height);
    app.set_window_size("indicator", p.width, p.height);
    if (p.position) app.set_window_position("indicator", p.position->first, p.position->second);
}

asio::awaitable<void> run_live_session_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<SupervisorFeeds> feeds,
                                            std::chrono::milliseconds collapse_delay) {
    auto rx = feeds->sessions->subscribe();
    for (;;) {
        auto sessions = rx.borrow_and_update();
        auto count = sessions->size();
        std::string payload;
        payload.reserve(128);
        serialize_live_sessions(*sessions, payload);
        sessions.reset();
        app->emit(kSessionsEvent, std::move(payload));
        update_tray_status(*app, count, *feeds->reachability->borrow());
        update_tray_update_item(*app);
        bool window = app->has_window("indicator");
        if (window) {
            if (count > 0) {
                app->show_window("indicator");
                place_indicator_window(*app, kIndicatorExpanded[0], kIndicatorExpanded[1]);
            } else {
                app->hide_window("indicator");
            }
        }
        if (count > 0) {
            auto first = co_await rt::select(rx.changed(), rt::sleep(collapse_delay));
            if (first.index() == 0) {
                if (!std::get<0>(first)) co_return;
                continue;
            }
            if (app->has_window("indicator")) place_indicator_window(*app, kIndicatorCollapsed[0], kIndicatorCollapsed[1]);
        }
        if (!co_await rx.changed()) co_return;
    }
}

}  // namespace torvex_desktop_app_lib
