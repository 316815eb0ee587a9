#pragma once

// One encoded Opus packet as the desktop-audio capture publishes it and every
// viewer connection's audio sender consumes it (encode once, send to many).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "torvex_base/rt_broadcast.hpp"

namespace torvex_server::connection {

struct EncodedAudioPacket {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    // Presentation time and duration in nanoseconds, as the capture's buffers carry them.
    std::uint64_t pts = 0;
    std::optional<std::uint64_t> duration;
    // CLOCK_MONOTONIC ns at which the capture took the packet's first sample
    // (its PTS on the capture pipeline's clock); nothing when that is unknown.
    std::optional<std::uint64_t> captured_at;
};

using AudioPacketSender = torvex_base::rt::BroadcastSender<EncodedAudioPacket>;
using AudioPacketReceiver = torvex_base::rt::BroadcastReceiver<EncodedAudioPacket>;

}  // namespace torvex_server::connection
