#include "torvex_server/cursor_capture/cursor_capture.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_display/linux/x_errors.hpp"
#include "torvex_proto/message.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace torvex_server::cursor_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
using torvex_base::unexpected;
using torvex_display::linux::XDisplay;

namespace {

// Each runtime thread that captures keeps one X connection of its own; a
// read takes it for its own length.
struct ThreadDisplay {
    XDisplay display;
    bool in_use = false;
};
thread_local ThreadDisplay t_display;

class DisplayLease {
public:
    static std::optional<DisplayLease> take() {
        if (t_display.in_use) return std::nullopt;
        if (!t_display.display || t_display.display.lost()) {
            t_display.display.reset();
            auto d = XDisplay::open(nullptr);
            if (!d) return std::nullopt;
            t_display.display = std::move(*d);
        }
        t_display.in_use = true;
        return DisplayLease();
    }
    DisplayLease(DisplayLease&& o) noexcept : owns_(o.owns_) { o.owns_ = false; }
    ~DisplayLease() {
        if (owns_) t_display.in_use = false;
    }
    Display* get() const { return t_display.display.get(); }

private:
    DisplayLease() = default;
    bool owns_ = true;
};

std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::vector<std::uint8_t> encode_cursor_data(const CursorData& c) {
    torvex_proto::CursorData m;
    m.id = c.id;
    m.hotx = c.hotx;
    m.hoty = c.hoty;
    m.width = c.width;
    m.height = c.height;
    m.x = c.x;
    m.y = c.y;
    if (c.colors) m.colors = *c.colors;
    return torvex_proto::encode(m);
}

std::vector<std::uint8_t> convert_cursor_pixels(const unsigned long* argb, std::size_t count) {
    std::vector<std::uint8_t> out(count * 4, 0);
    for (std::size_t i = 0; i < count; ++i) {
        auto p = static_cast<std::uint32_t>(argb[i]);
        std::uint8_t a = p >> 24;
        if (a == 0) continue;
        out[4 * i] = static_cast<std::uint8_t>(p >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(p >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(p);
        out[4 * i + 3] = a;
    }
    return out;
}

std::optional<std::uint64_t> read_cursor_serial() {
    auto lease = DisplayLease::take();
    if (!lease) return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(lease->get());
    if (!image) return std::nullopt;
    std::uint64_t serial = image->cursor_serial;
    XFree(image);
    return serial;
}

torvex_base::Result<CursorImage, std::string> read_cursor_image(std::uint64_t expected) {
    auto fail = [&] { return unexpected(fmt::format("Failed to get cursor image of {}", expected)); };
    auto lease = DisplayLease::take();
    if (!lease) return fail();
    XFixesCursorImage* image = XFixesGetCursorImage(lease->get());
    if (!image) return fail();
    if (image->cursor_serial != expected) {
        XFree(image);
        return fail();
    }
    CursorImage out;
    out.serial = image->cursor_serial;
    out.x = image->x;
    out.y = image->y;
    out.width = image->width;
    out.height = image->height;
    out.xhot = image->xhot;
    out.yhot = image->yhot;
    out.rgba = convert_cursor_pixels(image->pixels, std::size_t{image->width} * image->height);
    XFree(image);
    return out;
}

std::pair<std::int32_t, std::int32_t> frame_position(std::int16_t x, std::int16_t y,
                                                     const torvex_display::linux::DisplayGeometry& g) {
    std::int32_t fx = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(g.x));
    std::int32_t fy = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(g.y));
    if (g.scale > 1.0) {
        fx = saturate(static_cast<double>(fx) / g.scale);
        fy = saturate(static_cast<double>(fy) / g.scale);
    }
    return {fx, fy};
}

rt::asio::awaitable<std::optional<connection::CursorMessage>> RequestCursorSource::latest_cursor() {
    auto [tx, rx] = rt::oneshot<std::optional<CursorData>>();
    auto sent = co_await requests_.send(std::move(tx));
    if (!sent) {
        log::error(kLogTarget, fmt::format("failed to send latest cursor command: {}", rt::error_text(sent.error())));
        co_return std::nullopt;
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        log::error(kLogTarget, fmt::format("failed to get latest cursor: {}", rt::error_text(answer.error())));
        co_return std::nullopt;
    }
    if (!*answer) co_return std::nullopt;
    connection::CursorMessage m{std::make_shared<const std::vector<std::uint8_t>>(encode_cursor_data(**answer))};
    co_return m;
}

rt::asio::awaitable<void> run_cursor_capture(connection::CursorSender broadcast, CursorRequests requests,
                                             rt::WatchReceiver<torvex_display::linux::DisplayGeometry> geometry,
                                             rt::CancellationToken token) {
    std::optional<CursorData> latest;
    std::optional<std::uint64_t> last_serial;
    rt::Interval interval(kCursorPeriod);
    for (;;) {
        auto next = co_await rt::select(token.cancelled(), requests.recv(), interval.tick());
        if (next.index() == 0) {
            // The ordinary end of serving, no news to the person.
            log::debug(kLogTarget, "premature exit from cursor capture loop");
            co_return;
        }
        if (next.index() == 1) {
            auto request = std::move(std::get<1>(next));
            if (!request) continue;
            auto reply = latest;
            if (!std::move(*request).send(std::move(reply)))
                log::error(kLogTarget, fmt::format("error sending latest cursor {}", latest ? latest->id : 0));
            continue;
        }
        if (auto serial = read_cursor_serial()) {
            if (auto image = read_cursor_image(*serial)) {
                CursorData c;
                c.id = image->serial;
                c.width = image->width;
                c.height = image->height;
                c.hotx = image->xhot;
                c.hoty = image->yhot;
                c.colors = std::make_shared<const std::vector<std::uint8_t>>(std::move(image->rgba));
                auto g = geometry.borrow();
                std::tie(c.x, c.y) = frame_position(image->x, image->y, *g);
                latest = std::move(c);
                last_serial = *serial;
            }
        }
        if (broadcast.receiver_count() == 0 || !latest) continue;
        connection::CursorMessage message{std::make_shared<const std::vector<std::uint8_t>>(encode_cursor_data(*latest))};
        if (broadcast.send(std::move(message))) {
            log::debug(kLogTarget, fmt::format("broadcasted new cursor with id {}",
                                               last_serial ? fmt::format("Some({})", *last_serial) : "None"));
        } else {
            log::error(kLogTarget, fmt::format("error broadcasting cursor {}", "channel closed"));
        }
    }
}

}  // namespace torvex_server::cursor_capture
