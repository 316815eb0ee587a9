#pragma once
// The seams between a viewer connection and the host's services: input
// injection, the clipboard, the cursor and the display state. The services
// implement these; the connection only moves messages through them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"

namespace torvex_server::connection {

// The input injection service as a viewer connection uses it.
class InputSink {
public:
    virtual ~InputSink() = default;
    // One message of an input channel ("inputs", "keyboard", "mouse",
    // "clicks"): one InputEvent in protocol-buffer form. The service decodes
    // it (dropping what does not decode) and queues it, waiting for room.
    virtual torvex_base::rt::asio::awaitable<void> input_message(std::vector<std::uint8_t> payload) = 0;
    // Releases every key and button still held; an error when the service is gone.
    virtual torvex_base::rt::asio::awaitable<torvex_base::Status> release_all() = 0;
};

// One ClipboardData message in protocol-buffer form, as the clipboard service
// publishes it for each host clipboard change.
struct ClipboardMessage {
    std::shared_ptr<const std::vector<std::uint8_t>> encoded;
};
using HostClipboardSender = torvex_base::rt::BroadcastSender<ClipboardMessage>;

// The clipboard service's command side.
class ClipboardSink {
public:
    virtual ~ClipboardSink() = default;
    // One viewer message of "clipboard" (already bounded in size): the
    // service decodes it as ClipboardData (dropping what does not decode) and
    // queues it, waiting for room.
    virtual torvex_base::rt::asio::awaitable<void> viewer_clipboard(std::vector<std::uint8_t> payload) = 0;
};

// One CursorData message in protocol-buffer form.
struct CursorMessage {
    std::shared_ptr<const std::vector<std::uint8_t>> encoded;
};
using CursorSender = torvex_base::rt::BroadcastSender<CursorMessage>;

// The cursor capture's latest-cursor request.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The most recent cursor, or nothing when there is none (or no answer).
    virtual torvex_base::rt::asio::awaitable<std::optional<CursorMessage>> latest_cursor() = 0;
};

// The number of streaming video senders, shared with the desktop capture
// (which pauses encoding while it is zero). Changes are read-modify-write
// under one lock, so concurrent senders never lose a count.
class VideoViewerCount {
public:
    VideoViewerCount() : VideoViewerCount(torvex_base::rt::watch<std::uint64_t>(0)) {}
    torvex_base::rt::WatchReceiver<std::uint64_t> subscribe() const { return tx_.subscribe(); }
    std::uint64_t value() const { return *tx_.borrow(); }
    void raise() {
        std::lock_guard lock(mu_);
        tx_.send(*tx_.borrow() + 1);
    }
    void lower() {
        std::lock_guard lock(mu_);
        const std::uint64_t v = *tx_.borrow();
        tx_.send(v == 0 ? 0 : v - 1);
    }

private:
    explicit VideoViewerCount(std::pair<torvex_base::rt::WatchSender<std::uint64_t>,
                                        torvex_base::rt::WatchReceiver<std::uint64_t>> p)
        : tx_(std::move(p.first)) {}
    std::mutex mu_;
    torvex_base::rt::WatchSender<std::uint64_t> tx_;
};

// One screen size the display offers.
struct DisplaySize {
    std::int32_t index = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::int32_t> rates;
    bool operator==(const DisplaySize&) const = default;
};

// The display state reported to viewers on "display".
struct DisplayState {
    std::uint32_t v = 1;
    std::uint32_t index = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t rate = 0;
    std::vector<DisplaySize> sizes;
    bool operator==(const DisplayState&) const = default;
};
// Compact JSON with keys in field order; holds only integers, so it always serializes.
std::string display_state_json(const DisplayState& s);

using DisplayWatch = torvex_base::rt::WatchReceiver<std::optional<DisplayState>>;

}  // namespace torvex_server::connection
