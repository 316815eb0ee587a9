#pragma once
// The encoders the host can use: what it knows of each GStreamer encoder kind,
// which of them this installation offers (in order of preference, each with
// its preset configuration), and how an encoder element is made from a
// configuration, every setting checked against the element's own property
// declaration before it is set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gst/gst.h>

#include "torvex_base/result.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_server/desktop_capture/log_target.hpp"
#include "torvex_server/desktop_capture/video_gst.hpp"

namespace torvex_server::desktop_capture {

// The members of EncoderConf's encoder choice, in its order.
enum class VideoEncoderKind : std::uint8_t {
    Nvh264 = 1,
    Openh264 = 2,
    VtencH264 = 3,
    Mfh264 = 4,
    Av1enc = 5,
    Vah264 = 6,
    Vah264lp = 7,
    Vp9 = 8,
};

struct EncoderKindInfo {
    const char* factory;
    std::uint32_t codec;  // 1 H.264, 2 AV1, 3 VP9
    const char* raw_format;
    std::uint32_t framerate_ceiling;
    const char* parser;
    const char* bitrate_property;
    bool bitrate_in_bits;  // the property takes bit/s (else kbit/s)
    std::uint32_t preset_bitrate_kbps;
};

const EncoderKindInfo& kind_info(VideoEncoderKind kind);

// The kind a configuration names, or nothing without an encoder choice.
std::optional<VideoEncoderKind> encoder_kind(const torvex_proto::EncoderConf& conf);

// Factory name and ceiling of a configuration; "unknown" and 60 without a kind.
std::string_view encoder_factory_name(const torvex_proto::EncoderConf& conf);
std::uint32_t encoder_framerate_ceiling(const torvex_proto::EncoderConf& conf);

// Every kind but openh264enc produces H.264 in the main profile.
bool uses_main_profile(VideoEncoderKind kind);

// The parser factory of a codec ("h264parse", "av1parse", "vp9parse"), or empty.
std::string_view parser_factory(std::uint32_t codec);

// The preset configuration of a kind.
torvex_proto::EncoderConf encoder_preset(VideoEncoderKind kind);

// One preset per encoder present in the GStreamer registry, in the order of
// preference; possibly empty. Asks the registry afresh on every call.
std::vector<torvex_proto::EncoderConf> encoder_candidates();

// The same decision for a given GStreamer version and factory lookup (the
// registry query of encoder_candidates goes through here).
using FactoryPresent = bool (*)(const char* factory);
std::vector<torvex_proto::EncoderConf> encoder_candidates_for(unsigned gst_major, unsigned gst_minor,
                                                              FactoryPresent present);

// One typed setting, or a text parsed into the property's type.
using PresetValue = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double, std::string>;

struct PresetSetting {
    const char* property;
    PresetValue value;
};

// The settings make_video_encoder applies for a configuration, in order, with
// the bitrate row converted to the property's unit. Empty without a kind.
std::vector<PresetSetting> encoder_settings(const torvex_proto::EncoderConf& conf, std::uint32_t bitrate_kbps);

// kbit/s to bit/s, saturating at 4294967295.
std::uint32_t kbps_to_bps(std::uint32_t kbps);

// Applies one setting: the property must exist, be writable after
// construction, take the value's type and accept the value; otherwise the
// skip is logged at error level and false returned. Never fails otherwise.
bool apply_encoder_preset(GstElement* encoder, const char* property, const PresetValue& value);
// The last two checks and the set, for a value already in a GValue.
bool check_preset_value(GstElement* encoder, GParamSpec* pspec, const GValue& value);

// The encoder's factory name, or its own name without a factory.
std::string encoder_display_name(GstElement* encoder);

// The encoder element "video_encoder" for a configuration, preset applied with
// `bitrate_kbps` (not the configuration's own bitrate). Fails only when the
// element cannot be made: "unable to make {} element: {}".
torvex_base::Result<ElementRef, torvex_base::Error> make_video_encoder(const torvex_proto::EncoderConf& conf,
                                                                       std::uint32_t bitrate_kbps);

// The parser element "video_parser" of a codec; "unable to make {} element".
torvex_base::Result<ElementRef, torvex_base::Error> make_video_parser(std::uint32_t codec);

}  // namespace torvex_server::desktop_capture
