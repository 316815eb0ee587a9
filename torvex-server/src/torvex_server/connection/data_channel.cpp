/*
 * Bridges GObject signals, which can fire on a foreign thread, to coroutines that await channel
 * events, and sends messages the other way. Signal callbacks turn their arguments into a
 * ChannelEvent and push it into a shared Bridge, which enforces the byte and count limits;
 * next_event takes events out and gives their bytes back to the budget. Both sides own the Bridge
 * through shared pointers, so it outlives whichever lets go first. Sends skip the queue: they
 * check size, then the teardown gate, then the channel state, and hold the gate shared until the
 * GStreamer call returns.
 */
#include "torvex_server/connection/data_channel.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cstring>

#include "torvex_base/log.hpp"
#include "torvex_server/connection/types.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::unexpected;

struct DataChannel::Bridge {
    // Bounds the number of waiting events, while queued_bytes bounds their total payload; a flood
    // of tiny messages hits the first limit, a few huge ones the second.
    rt::Channel<ChannelEvent> events{kMaxQueuedEvents};
    std::mutex mu;
    std::size_t queued_bytes = 0;
    bool open_reported = false;
    bool ended = false;
    std::uint64_t id = 0;

    // Runs inside the signal callbacks and does not wait for room: an event that does not fit is
    // dropped.
    void push(ChannelEvent ev) {
        std::size_t size = 0;
        if (auto* m = std::get_if<ChannelMessage>(&ev)) size = m->payload.size();
        {
            std::lock_guard lock(mu);
            if (ended) return;
            if (std::holds_alternative<ChannelOpen>(ev)) {
                // wrap may report an open that the signal also reports, so the second one is
                // swallowed here.
                if (open_reported) return;
                open_reported = true;
            }
            // The limit is 8388608 bytes: with 8388000 queued, a message of 608 bytes still fits
            // and one of 609 is dropped. Events without payload skip this test.
            if (size > 0 && queued_bytes + size > kMaxQueuedEventBytes) {
                log::warn(kLogTarget,
                          fmt::format("data channel {} backlog full; viewer message of {} bytes dropped", id, size));
                return;
            }
            // Counted before the event is queued, because a reader may take it at once;
            // subtracting first would wrap the unsigned total.
            queued_bytes += size;
        }
        const bool closing = std::holds_alternative<ChannelClose>(ev);
        // The event count can be exhausted while bytes remain, so the reservation made above is
        // given back.
        if (!events.try_send(std::move(ev))) {
            std::lock_guard lock(mu);
            queued_bytes -= size;
            if (!closing) {
                log::warn(kLogTarget, fmt::format("data channel {} backlog full; viewer message dropped", id));
            }
        }
        // Done even if the close event found no room: closing the queue still tells the reader
        // that the stream is over.
        if (closing) end();
    }
    // Counterpart of the reservation in push; must run once for each event received, or the byte
    // budget shrinks for good.
    void taken(const ChannelEvent& ev) {
        if (auto* m = std::get_if<ChannelMessage>(&ev)) {
            std::lock_guard lock(mu);
            queued_bytes -= m->payload.size();
        }
    }
    void end() {
        {
            std::lock_guard lock(mu);
            // Set before the queue closes, so that a later push returns early instead of failing
            // on a closed queue and logging a false backlog warning.
            ended = true;
        }
        events.close();
    }
};

namespace {

using BridgePtr = std::shared_ptr<DataChannel::Bridge>;

// GLib calls this when a handler's closure is released; it deletes the heap-held shared pointer,
// not the Bridge itself.
void free_bridge(gpointer data, GClosure*) { delete static_cast<BridgePtr*>(data); }

void on_open(GstWebRTCDataChannel*, gpointer data) { (*static_cast<BridgePtr*>(data))->push(ChannelOpen{}); }
void on_close(GstWebRTCDataChannel*, gpointer data) { (*static_cast<BridgePtr*>(data))->push(ChannelClose{}); }
void on_error(GstWebRTCDataChannel*, GError* err, gpointer data) {
    (*static_cast<BridgePtr*>(data))->push(ChannelNotice{std::string("error: ") + (err ? err->message : "")});
}
void on_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    ChannelMessage m;
    // GLib owns the string just for the duration of the signal, so its bytes are copied; a null
    // string becomes an empty text message.
    if (str) m.payload.assign(str, str + std::strlen(str));
    m.text = true;
    (*static_cast<BridgePtr*>(data))->push(std::move(m));
}
void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    ChannelMessage m;
    // Null or empty bytes still produce a message, with an empty payload and text left false.
    if (bytes) {
        gsize n = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
        if (p) m.payload.assign(p, p + n);
    }
    (*static_cast<BridgePtr*>(data))->push(std::move(m));
}

template <class F>
void connect(GstWebRTCDataChannel* ch, const char* signal, F handler, const BridgePtr& bridge) {
    // Gives the handler its own shared pointer to the Bridge, so a callback can use it even when
    // the DataChannel is already being destroyed.
    g_signal_connect_data(ch, signal, G_CALLBACK(handler), new BridgePtr(bridge), free_bridge, GConnectFlags(0));
}

}  // namespace

std::shared_ptr<DataChannel> DataChannel::wrap(GstWebRTCDataChannel* channel, std::size_t max_message_size,
                                               std::shared_ptr<SendGate> gate) {
    auto bridge = std::make_shared<Bridge>();
    gint id = -1;
    g_object_get(channel, "id", &id, nullptr);
    // The id property is -1 until one is assigned; 0 then stands in for it in the log lines.
    bridge->id = id < 0 ? 0 : static_cast<std::uint64_t>(id);
    connect(channel, "on-open", on_open, bridge);
    connect(channel, "on-close", on_close, bridge);
    connect(channel, "on-error", on_error, bridge);
    connect(channel, "on-message-string", on_string, bridge);
    connect(channel, "on-message-data", on_data, bridge);
    // A channel that opened before the handlers were in place still reports it.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // Read after the handlers are connected: an open before this point shows in the state, a later
    // one raises the signal, and push removes the duplicate if both happen.
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) bridge->push(ChannelOpen{});
    // This reference is the one the destructor gives back.
    gst_object_ref(channel);
    return std::shared_ptr<DataChannel>(new DataChannel(channel, std::move(bridge), max_message_size, std::move(gate)));
}

DataChannel::DataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Bridge> bridge, std::size_t max_message_size,
                         std::shared_ptr<SendGate> gate)
    : channel_(channel), bridge_(std::move(bridge)), max_message_size_(max_message_size), gate_(std::move(gate)) {}

DataChannel::~DataChannel() {
    // The GStreamer object may live on after this wrapper, so its callbacks are detached while our
    // reference still keeps it valid.
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_open), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_close), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_error), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_string), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_data), nullptr);
    gst_object_unref(channel_);
}

std::uint64_t DataChannel::id() const {
    gint id = -1;
    g_object_get(channel_, "id", &id, nullptr);
    // Asks the live object first, since the id may have been assigned after wrap; the value stored
    // at wrap is the fallback.
    return id < 0 ? bridge_->id : static_cast<std::uint64_t>(id);
}

std::string DataChannel::label() const {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string out = label ? label : "";
    // g_object_get hands out a newly allocated copy of a string property, which the caller must
    // free.
    g_free(label);
    return out;
}

rt::asio::awaitable<torvex_base::Result<ChannelEvent, rt::ChannelError>> DataChannel::next_event() {
    // The local shared pointer keeps the queue alive while this coroutine is suspended, even if
    // the DataChannel is destroyed meanwhile.
    auto bridge = bridge_;
    auto ev = co_await bridge->events.recv();
    if (ev) bridge->taken(*ev);
    co_return ev;
}

// webrtcbin drops a channel's transport once the channel closes, and a send
// after that reaches for it.
torvex_base::Status DataChannel::refuse_unless_open() const {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return unexpected(Error("the data channel is not open"));
    return {};
}

torvex_base::Status DataChannel::send_text(std::string_view text) {
    if (text.size() > max_message_size_) {
        return unexpected(Error("message of " + std::to_string(text.size()) + " bytes exceeds the viewer's limit of " +
                                std::to_string(max_message_size_) + " bytes"));
    }
    // A teardown holding the gate makes this fail at once instead of blocking the caller. The lock
    // stays held to the end of the function, so teardown cannot take the gate in the middle of a
    // send.
    std::shared_lock open(gate_->mu, std::try_to_lock);
    if (!open.owns_lock() || gate_->closed) return unexpected(Error("the connection is closing"));
    if (auto closed = refuse_unless_open(); !closed) return closed;
    // A string_view need not end in a null byte, which the C call relies on.
    std::string copy(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &err)) {
        Error e(err ? err->message : "data channel send failed");
        if (err) g_error_free(err);
        return unexpected(std::move(e));
    }
    return {};
}

torvex_base::Status DataChannel::send_binary(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_message_size_) {
        return unexpected(Error("message of " + std::to_string(bytes.size()) + " bytes exceeds the viewer's limit of " +
                                std::to_string(max_message_size_) + " bytes"));
    }
    std::shared_lock open(gate_->mu, std::try_to_lock);
    if (!open.owns_lock() || gate_->closed) return unexpected(Error("the connection is closing"));
    if (auto closed = refuse_unless_open(); !closed) return closed;
    // g_bytes_new copies the data, so the caller's span need not outlive this call.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &err);
    // Drops our own reference whether the send worked or not, before the early return below.
    g_bytes_unref(data);
    if (!ok) {
        Error e(err ? err->message : "data channel send failed");
        if (err) g_error_free(err);
        return unexpected(std::move(e));
    }
    return {};
}

// Leaves the WebRTC channel itself open; just the Bridge stops accepting events.
void DataChannel::end_events() { bridge_->end(); }

}  // namespace torvex_server::connection
