#pragma once
// One WebRTC data channel of a viewer connection, over webrtcbin's
// GstWebRTCDataChannel: its events arrive on a bounded queue that the
// channel's event pump reads; sends fail (as values) when the channel is not
// open or the message is larger than the viewer accepts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace torvex_server::connection {

struct ChannelOpen {};
struct ChannelClose {};
struct ChannelMessage {
    std::vector<std::uint8_t> payload;
    bool text = false;
};
// webrtcbin's other notifications (errors, buffered amount low), passed on unexamined.
struct ChannelNotice {
    std::string what;
};
using ChannelEvent = std::variant<ChannelOpen, ChannelClose, ChannelMessage, ChannelNotice>;

// What one channel may hold of the viewer's messages that nobody has read
// yet; beyond it new messages are dropped (and logged), so a viewer cannot
// make the host buffer without bound.
inline constexpr std::size_t kMaxQueuedEventBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxQueuedEvents = 1024;

// What keeps sends off a connection that is being torn down: webrtcbin frees
// a channel's transport while it goes to NULL, and a send racing that from
// another thread lands in freed memory. Sends take it shared without
// waiting; the teardown holds it exclusively and marks the connection closed.
struct SendGate {
    std::shared_mutex mu;
    bool closed = false;  // guarded by mu
};

class DataChannel {
public:
    // Takes a reference of `channel`; `max_message_size` bounds what is sent;
    // `gate` is the connection's.
    static std::shared_ptr<DataChannel> wrap(GstWebRTCDataChannel* channel, std::size_t max_message_size,
                                             std::shared_ptr<SendGate> gate);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::uint64_t id() const;
    std::string label() const;

    // The next event; Closed once the channel has closed (after its close
    // event) or the connection is gone.
    torvex_base::rt::asio::awaitable<torvex_base::Result<ChannelEvent, torvex_base::rt::ChannelError>> next_event();

    torvex_base::Status send_text(std::string_view text);
    torvex_base::Status send_binary(std::span<const std::uint8_t> bytes);

    // Ends the event stream (the connection is closing).
    void end_events();

    struct Bridge;

private:
    DataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Bridge> bridge, std::size_t max_message_size,
                std::shared_ptr<SendGate> gate);
    torvex_base::Status refuse_unless_open() const;
    GstWebRTCDataChannel* channel_;
    std::shared_ptr<Bridge> bridge_;
    std::size_t max_message_size_;
    std::shared_ptr<SendGate> gate_;
};

}  // namespace torvex_server::connection
