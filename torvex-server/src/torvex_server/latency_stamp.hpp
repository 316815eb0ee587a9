#pragma once
// The latency stamp: the wall-clock time a frame reached the encoder, painted
// as 48 black and white 32x32 blocks into the top-left corner of the luma
// plane, so that it can be read back from the decoded picture. Enabled for a
// pipeline when TORVEX_LATENCY_STAMP is present in the environment.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <gst/gst.h>

namespace torvex_server::latency_stamp {

inline constexpr int kBlock = 32;                        // pixels per block side
inline constexpr int kBlocks = 48;                       // one per code bit
inline constexpr int kStampWidth = kBlock * kBlocks;     // 1536 columns
inline constexpr int kStampRows = kBlock;                // 32 rows
inline constexpr std::uint8_t kOne = 235;
inline constexpr std::uint8_t kZero = 16;

// The stamp time of a wall-clock reading: 100 µs units since the epoch,
// modulo 2^32; 0 for a time before the epoch.
std::uint32_t stamp_time(std::chrono::system_clock::time_point now);

// A5, the four bytes of t (most significant first), their exclusive or.
std::array<std::uint8_t, 6> stamp_code(std::uint32_t t);

// Paints the code of t over the first 1536 bytes of the first 32 rows of a
// luma plane. Does nothing (false) unless the frame is at least 1536 pixels
// wide, the stride at least 1536 bytes and the plane at least 32 rows.
bool paint_stamp(std::uint8_t* plane, std::size_t stride, std::size_t plane_size, int width, std::uint32_t t);

// Reads a painted stamp back (each block by its centre, 1 above mid-grey);
// nothing when the plane is too small or the marker or check byte is wrong.
std::optional<std::uint32_t> read_stamp(const std::uint8_t* plane, std::size_t stride, std::size_t plane_size,
                                        int width);

// The buffer probe: stamps every raw frame that passes, always lets it pass.
GstPadProbeReturn latency_stamp_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);

// When TORVEX_LATENCY_STAMP is present (any value, empty included): logs
// "latency stamp enabled on pad {}" and adds the probe to `pad` (the source pad
// of the queue that feeds the encoder). True when the probe was added.
bool install_latency_stamp(GstPad* pad);

}  // namespace torvex_server::latency_stamp
