#pragma once
// AV1 over RTP: the GStreamer element "torvexav1pay" (Debian's GStreamer has
// no AV1 payloader) and the packetising it is built on.
//
// The element takes temporal units of a low-overhead OBU stream
// (video/x-av1, stream-format=obu-stream, alignment=tu: what av1enc and
// av1parse produce) and sends RTP packets of at most "mtu" bytes
// (application/x-rtp, media=video, encoding-name=AV1, clock-rate=90000,
// payload type "pt"), the marker bit on the last packet of each temporal unit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "torvex_base/error.hpp"
#include "torvex_base/result.hpp"

namespace torvex_server::connection {

inline constexpr const char* kAv1PayloaderFactory = "torvexav1pay";
inline constexpr unsigned kAv1PayloaderDefaultPt = 96;
inline constexpr unsigned kAv1PayloaderDefaultMtu = 1200;

// Registers "torvexav1pay" with GStreamer (initialising GStreamer first when
// nobody has). Safe to call any number of times, from any thread.
void register_av1_payloader();

// The RTP payload (aggregation header and OBU elements) of one packet.
struct Av1RtpPayload {
    std::vector<std::uint8_t> bytes;
    bool marker = false;  // the last packet of its temporal unit
};

// The smallest payload size packetising accepts: the aggregation header and
// room for a fragment.
inline constexpr std::size_t kAv1MinPayload = 4;

// Splits one temporal unit (OBUs, each with its size field but the last
// possibly without) into RTP payloads of at most `max_payload` bytes.
// Temporal delimiters, tile lists and padding are left out; every other OBU
// goes out whole, in order, without its size field, aggregated with others or
// fragmented across packets. The first packet of a temporal unit that holds a
// sequence header and a key frame is marked as starting a coded video
// sequence. A unit with nothing to send gives no payload. A malformed unit, or
// `max_payload` below kAv1MinPayload, is an error.
torvex_base::Result<std::vector<Av1RtpPayload>> packetize_av1_temporal_unit(std::span<const std::uint8_t> unit,
                                                                            std::size_t max_payload);

}  // namespace torvex_server::connection
