#pragma once
// Cursor capture: every 100 ms the X server's cursor image (XFixes) becomes a
// CursorData record, image, hotspot and pointer position in captured-frame
// coordinates, published to the viewers; a viewer that has just joined can
// ask for the latest record at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/host_services.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_proto/host_input.hpp"

namespace torvex_server::cursor_capture {

inline constexpr std::string_view kLogTarget = "torvex_server::cursor_capture";
inline constexpr std::chrono::milliseconds kCursorPeriod{100};
inline constexpr std::size_t kCursorBroadcastCapacity = 8;

struct CursorData {
    std::uint64_t id = 0;  // the X server's cursor serial
    std::int32_t hotx = 0;
    std::int32_t hoty = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;  // pointer in captured-frame coordinates
    std::int32_t y = 0;
    // width x height RGBA, premultiplied as XFixes gives it; shared by copies.
    std::shared_ptr<const std::vector<std::uint8_t>> colors = std::make_shared<const std::vector<std::uint8_t>>();
};

// The "cursor_data" channel's payload.
std::vector<std::uint8_t> encode_cursor_data(const CursorData& cursor);

struct CursorImage {
    std::uint64_t serial = 0;
    std::int16_t x = 0;  // hotspot position on the root window
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t xhot = 0;
    std::uint16_t yhot = 0;
    std::vector<std::uint8_t> rgba;
};

// XFixes ARGB pixels (low 32 bits of each) to RGBA bytes; alpha 0 gives four zeros.
std::vector<std::uint8_t> convert_cursor_pixels(const unsigned long* argb, std::size_t count);

// The current cursor's serial, through this thread's X connection.
std::optional<std::uint64_t> read_cursor_serial();
// The current cursor, when its serial is still `expected`.
torvex_base::Result<CursorImage, std::string> read_cursor_image(std::uint64_t expected);

// The pointer in captured-frame coordinates: minus the origin, divided by a
// scale above 1.0 (truncated, saturated, NaN as 0).
std::pair<std::int32_t, std::int32_t> frame_position(std::int16_t x, std::int16_t y,
                                                     const torvex_display::linux::DisplayGeometry& g);

// A request for the latest record; answered with nothing before the first capture.
using LatestCursorRequest = torvex_base::rt::OneshotSender<std::optional<CursorData>>;
using CursorRequests = torvex_base::rt::Channel<LatestCursorRequest>;  // capacity 1

// A viewer connection's request for the latest cursor, through the capture's
// request channel; nothing when there is none yet or the capture has gone.
class RequestCursorSource final : public connection::CursorSource {
public:
    explicit RequestCursorSource(CursorRequests::Sender requests) : requests_(std::move(requests)) {}
    torvex_base::rt::asio::awaitable<std::optional<connection::CursorMessage>> latest_cursor() override;

private:
    CursorRequests::Sender requests_;
};

// Each capture goes out on `broadcast` encoded once, as the viewers'
// "cursor_data" channels send it. The task holds both ends of `requests`
// for its whole life: once it ends, requests fail at once and those still
// queued are dropped unanswered.
torvex_base::rt::asio::awaitable<void> run_cursor_capture(
    connection::CursorSender broadcast, CursorRequests requests,
    torvex_base::rt::WatchReceiver<torvex_display::linux::DisplayGeometry> geometry,
    torvex_base::rt::CancellationToken token);

}  // namespace torvex_server::cursor_capture
