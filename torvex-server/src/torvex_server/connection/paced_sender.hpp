#pragma once
// The video track's pacer in the connection's pipeline: every RTP packet the
// payloader makes waits in a `Pacer` and leaves for webrtcbin from a thread
// of its own, at the rate of the connection's bandwidth estimate (absent:
// at once). webrtcbin's RTP session stamps each packet's transport-wide
// sequence number and send time as it leaves here, so the estimator sees
// the time a packet went out, not the time the encoder made it.
//
// A serialized event (caps, segment, EOS) waits until what was queued before
// it has left, so that no packet meets a format that came after it; a flush
// empties the queue.

#include <gst/gst.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "torvex_server/connection/pacer.hpp"
#include "torvex_server/connection/peer_connection.hpp"

namespace torvex_server::connection {

class PacedSender {
public:
    using HooksFn = std::function<std::shared_ptr<const FeedbackHooks>()>;

    // Takes over the buffers that leave `src` (the track's last pad before
    // webrtcbin), from now on.
    static std::shared_ptr<PacedSender> attach(GstPad* src, HooksFn hooks, Pacer::Settings settings);
    static std::shared_ptr<PacedSender> attach(GstPad* src, HooksFn hooks) {
        return attach(src, std::move(hooks), Pacer::Settings{});
    }
    ~PacedSender();
    PacedSender(const PacedSender&) = delete;
    PacedSender& operator=(const PacedSender&) = delete;

    // Before a frame enters the track: false when the queue has no room for
    // it even past its bound (the frame is to be left out; a keyframe is
    // asked for through the hooks, which may hold the request back).
    bool admit_frame(std::size_t bytes, bool keyframe);
    // Whether the queue is under its bound: the capture encodes the next
    // frame only while some viewer's queue is.
    bool has_room();
    // Bytes that left outside the queue (retransmissions, audio).
    void charge(std::size_t bytes);
    // What waits, as a share of the queue's bound (1: at the bound).
    double backlog();
    std::size_t queued_bytes();

    // Ends the thread and releases what waits; packets after it are dropped.
    void stop();

    struct Shared;

private:
    explicit PacedSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace torvex_server::connection
