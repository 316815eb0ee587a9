#pragma once
// torvex.remote_desktop.v1: screen and encoder configuration. A viewer asks
// for a screen size, a monitor, an encoder or a frame rate with a
// ConfigureScreen; the host answers with a ConfigureScreenReply, lists its
// encoders as EncoderConf values and, after a viewport change, answers with a
// SetViewportReply.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "torvex_proto/message.hpp"

namespace torvex_proto {

enum class VideoCodec : std::int32_t {
    Unspecified = 0,
    H264 = 1,
    Av1 = 2,
    Vp9 = 3,
};
// The value's name, or empty for a number without one (such numbers are kept).
std::string_view proto_enum_name(VideoCodec codec);

// A size key of a `sizes` table and a refresh (in replies: frame) rate.
struct ScreenConf {
    std::uint32_t index = 0;
    std::uint32_t rate = 0;

    static const MessageInfo& proto_info();
    bool operator==(const ScreenConf&) const = default;
};

struct ScreenSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::map<std::int32_t, std::int32_t> rates;  // rate key -> Hz

    static const MessageInfo& proto_info();
    bool operator==(const ScreenSize&) const = default;
};

// Per-encoder settings. Each field sets the element property of the same name
// with underscores written as hyphens; string fields carry the property value
// as text.

struct Nvh264encEncoderConf {
    std::uint32_t aq_strength = 0;
    bool aud = false;
    std::uint32_t bframes = 0;
    bool cabac = false;
    std::int32_t gop_size = 0;
    std::string multi_pass;
    bool nonref_p = false;
    std::string preset;
    std::int32_t qp_max_i = 0;
    std::int32_t qp_max_p = 0;
    std::int32_t qp_min_i = 0;
    std::int32_t qp_min_p = 0;
    std::uint32_t rc_lookahead = 0;
    std::string rc_mode;
    bool repeat_sequence_header = false;
    bool spatial_aq = false;
    bool strict_gop = false;
    bool temporal_aq = false;
    std::string tune;
    std::uint32_t vbv_buffer_size = 0;
    bool weighted_pred = false;
    bool zerolatency = false;

    static const MessageInfo& proto_info();
    bool operator==(const Nvh264encEncoderConf&) const = default;
};

struct OpenH264encEncoderConf {
    bool adaptive_quantization = false;
    bool background_detection = false;
    std::string complexity;
    std::string deblocking;
    bool enable_denoise = false;
    bool enable_frame_skip = false;
    std::uint32_t gop_size = 0;
    std::uint32_t max_bitrate = 0;
    std::uint32_t max_slice_size = 0;
    std::uint32_t multi_thread = 0;
    std::uint32_t num_slices = 0;
    std::uint32_t qp_min = 0;
    std::uint32_t qp_max = 0;
    std::string rate_control;
    bool scene_change_detection = false;
    std::string slice_mode;
    std::string usage_type;
    std::uint64_t min_force_key_unit_interval = 0;
    bool qos = false;

    static const MessageInfo& proto_info();
    bool operator==(const OpenH264encEncoderConf&) const = default;
};

struct VtencH264EncoderConf {
    bool allow_frame_reordering = false;
    std::string data_rate_limits;
    std::int32_t max_keyframe_interval = 0;
    std::uint64_t max_keyframe_interval_duration = 0;
    std::uint64_t min_force_key_unit_interval = 0;
    bool qos = false;
    double quality = 0.0;
    std::string rate_control;
    bool realtime = false;

    static const MessageInfo& proto_info();
    bool operator==(const VtencH264EncoderConf&) const = default;
};

struct Mfh264encEncoderConf {
    bool cabac = false;
    std::int32_t gop_size = 0;
    bool low_latency = false;
    std::uint32_t max_bitrate = 0;
    std::uint32_t max_qp = 0;
    std::uint64_t min_force_key_unit_interval = 0;
    std::uint32_t min_qp = 0;
    std::uint32_t qp_b = 0;
    std::uint32_t qp_i = 0;
    std::uint32_t qp_p = 0;
    std::uint32_t quality_vs_speed = 0;
    std::string rc_mode;
    std::uint32_t ref = 0;
    std::uint32_t vbv_buffer_size = 0;

    static const MessageInfo& proto_info();
    bool operator==(const Mfh264encEncoderConf&) const = default;
};

struct Av1encEncoderConf {
    std::string usage_profile;
    std::string end_usage;
    std::uint32_t cpu_used = 0;
    std::uint32_t lag_in_frames = 0;
    std::uint32_t buf_sz = 0;
    std::uint32_t buf_initial_sz = 0;
    std::uint32_t buf_optimal_sz = 0;
    std::uint32_t min_quantizer = 0;
    std::uint32_t max_quantizer = 0;
    std::int32_t keyframe_max_dist = 0;
    bool row_mt = false;
    std::uint32_t threads = 0;
    std::uint64_t min_force_key_unit_interval = 0;

    static const MessageInfo& proto_info();
    bool operator==(const Av1encEncoderConf&) const = default;
};

// Used by both VA members (vah264enc and vah264lpenc).
struct Vah264encEncoderConf {
    bool aud = false;
    std::uint32_t b_frames = 0;
    bool b_pyramid = false;
    bool cabac = false;
    std::uint32_t cpb_size = 0;
    bool dct8x8 = false;
    std::uint32_t i_frames = 0;
    std::uint32_t key_int_max = 0;
    std::uint32_t max_qp = 0;
    std::string mbbrc;
    std::uint32_t min_qp = 0;
    std::uint32_t num_slices = 0;
    std::uint32_t qpi = 0;
    std::string rate_control;
    std::uint32_t ref_frames = 0;
    std::uint32_t target_usage = 0;
    bool trellis = false;

    static const MessageInfo& proto_info();
    bool operator==(const Vah264encEncoderConf&) const = default;
};

struct Vp9encEncoderConf {
    std::int64_t deadline = 0;
    std::string end_usage;
    std::int32_t cpu_used = 0;
    std::int32_t lag_in_frames = 0;
    std::int32_t buffer_size = 0;
    std::int32_t buffer_initial_size = 0;
    std::int32_t buffer_optimal_size = 0;
    std::int32_t min_quantizer = 0;
    std::int32_t max_quantizer = 0;
    std::int32_t keyframe_max_dist = 0;
    bool row_mt = false;
    std::int32_t threads = 0;
    std::int32_t tile_columns = 0;
    std::int32_t static_threshold = 0;
    std::uint64_t min_force_key_unit_interval = 0;

    static const MessageInfo& proto_info();
    bool operator==(const Vp9encEncoderConf&) const = default;
};

// One encoder with its settings. The members of `encoder` sit at these
// positions of the variant (0: none set); the order also indexes the host's
// per-encoder tables.
struct EncoderConf {
    struct Encoder {
        static constexpr std::size_t Nvh264 = 1;     // "nvautogpuh264enc"
        static constexpr std::size_t Openh264 = 2;   // "openh264enc"
        static constexpr std::size_t VtencH264 = 3;  // "vtenc_h264"
        static constexpr std::size_t Mfh264 = 4;     // "mfh264enc"
        static constexpr std::size_t Av1enc = 5;     // "av1enc"
        static constexpr std::size_t Vah264 = 6;     // "vah264enc"
        static constexpr std::size_t Vah264lp = 7;   // "vah264lpenc"
        static constexpr std::size_t Vp9 = 8;        // "vp9enc"
    };
    using EncoderSettings =
        std::variant<std::monostate, Nvh264encEncoderConf, OpenH264encEncoderConf, VtencH264EncoderConf,
                     Mfh264encEncoderConf, Av1encEncoderConf, Vah264encEncoderConf, Vah264encEncoderConf,
                     Vp9encEncoderConf>;

    std::uint32_t bitrate = 0;
    EncoderSettings encoder;
    VideoCodec codec = VideoCodec::Unspecified;

    static const MessageInfo& proto_info();
    bool operator==(const EncoderConf&) const = default;
};

struct ConfigureScreen {
    struct Config {
        static constexpr std::size_t ScreenConf = 1;
        static constexpr std::size_t ChangeMonitor = 2;
        static constexpr std::size_t EncoderConf = 3;
        static constexpr std::size_t SetFramerate = 4;
    };
    using ConfigValue = std::variant<std::monostate, ScreenConf, std::int32_t, EncoderConf, std::int32_t>;

    std::string session_id;
    ConfigValue config;

    static const MessageInfo& proto_info();
    bool operator==(const ConfigureScreen&) const = default;
};

struct ConfigureScreenReply {
    bool codec_changed = false;
    std::string error;
    std::uint32_t framerate = 0;
    bool codec_switch_refused = false;

    static const MessageInfo& proto_info();
    bool operator==(const ConfigureScreenReply&) const = default;
};

struct SetViewportReply {
    std::optional<ScreenConf> screen_conf;
    std::map<std::int32_t, ScreenSize> sizes;  // size key -> size

    static const MessageInfo& proto_info();
    bool operator==(const SetViewportReply&) const = default;
};

// An all-default reply is an empty payload.
inline Bytes encode_configure_screen_reply(const ConfigureScreenReply& reply) { return encode(reply); }

}  // namespace torvex_proto
