#include "torvex_server/latency_stamp.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gst/video/video.h>

#include "torvex_base/log.hpp"

namespace torvex_server::latency_stamp {

namespace {

constexpr std::string_view kTarget = "torvex_server::latency_stamp";

bool fits(std::size_t stride, std::size_t plane_size, int width) {
    return width >= kStampWidth && stride >= static_cast<std::size_t>(kStampWidth) &&
           plane_size / kStampRows >= stride;
}

}  // namespace

std::uint32_t stamp_time(std::chrono::system_clock::time_point now) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    if (us < 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) / 100);
}

std::array<std::uint8_t, 6> stamp_code(std::uint32_t t) {
    const auto b1 = static_cast<std::uint8_t>(t >> 24);
    const auto b2 = static_cast<std::uint8_t>(t >> 16);
    const auto b3 = static_cast<std::uint8_t>(t >> 8);
    const auto b4 = static_cast<std::uint8_t>(t);
    return {0xA5, b1, b2, b3, b4, static_cast<std::uint8_t>(b1 ^ b2 ^ b3 ^ b4)};
}

bool paint_stamp(std::uint8_t* plane, std::size_t stride, std::size_t plane_size, int width, std::uint32_t t) {
    if (!fits(stride, plane_size, width)) return false;
    const auto code = stamp_code(t);
    std::array<std::uint8_t, kStampWidth> row;
    for (int i = 0; i < kBlocks; ++i) {
        const bool one = (code[i / 8] >> (7 - i % 8)) & 1;
        std::memset(row.data() + i * kBlock, one ? kOne : kZero, kBlock);
    }
    for (int r = 0; r < kStampRows; ++r) std::memcpy(plane + r * stride, row.data(), row.size());
    return true;
}

std::optional<std::uint32_t> read_stamp(const std::uint8_t* plane, std::size_t stride, std::size_t plane_size,
                                        int width) {
    if (!fits(stride, plane_size, width)) return std::nullopt;
    std::array<std::uint8_t, 6> code{};
    const std::uint8_t* centre_row = plane + (kStampRows / 2) * stride;
    for (int i = 0; i < kBlocks; ++i) {
        if (centre_row[i * kBlock + kBlock / 2] > 125) code[i / 8] |= static_cast<std::uint8_t>(1u << (7 - i % 8));
    }
    if (code[0] != 0xA5 || (code[1] ^ code[2] ^ code[3] ^ code[4]) != code[5]) return std::nullopt;
    return (std::uint32_t{code[1]} << 24) | (std::uint32_t{code[2]} << 16) | (std::uint32_t{code[3]} << 8) |
           code[4];
}

GstPadProbeReturn latency_stamp_probe(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return GST_PAD_PROBE_OK;
    GstVideoInfo vinfo;
    const bool parsed = gst_video_info_from_caps(&vinfo, caps);
    gst_caps_unref(caps);
    if (!parsed) return GST_PAD_PROBE_OK;

    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_READWRITE)) return GST_PAD_PROBE_OK;
    const std::size_t stride = static_cast<std::size_t>(std::max(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), 0));
    const std::size_t plane_size = stride * static_cast<std::size_t>(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, 0));
    paint_stamp(static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), stride, plane_size,
                GST_VIDEO_FRAME_WIDTH(&frame), stamp_time(std::chrono::system_clock::now()));
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}

bool install_latency_stamp(GstPad* pad) {
    if (!pad || !std::getenv("TORVEX_LATENCY_STAMP")) return false;
    gchar* name = gst_pad_get_name(pad);
    torvex_base::log::info(kTarget, "latency stamp enabled on pad", {{"pad", name ? name : ""}});
    g_free(name);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, latency_stamp_probe, nullptr, nullptr);
    return true;
}

}  // namespace torvex_server::latency_stamp
