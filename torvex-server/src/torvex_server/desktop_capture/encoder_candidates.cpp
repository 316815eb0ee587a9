#include "torvex_server/desktop_capture/encoder_candidates.hpp"

#include <limits>

#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_server::desktop_capture {

namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::unexpected;
using torvex_proto::EncoderConf;

namespace {

using E = EncoderConf::Encoder;

// Indexed by the kind's number minus one.
constexpr EncoderKindInfo kKinds[] = {
    {"nvautogpuh264enc", 1, "NV12", 60, "h264parse", "bitrate", false, 30000},
    {"openh264enc", 1, "I420", 30, "h264parse", "bitrate", true, 12000},
    {"vtenc_h264", 1, "I420", 60, "h264parse", "bitrate", false, 30000},
    {"mfh264enc", 1, "NV12", 60, "h264parse", "bitrate", false, 30000},
    {"av1enc", 2, "I420", 30, "av1parse", "target-bitrate", false, 10000},
    {"vah264enc", 1, "NV12", 60, "h264parse", "bitrate", false, 30000},
    {"vah264lpenc", 1, "NV12", 60, "h264parse", "bitrate", false, 30000},
    {"vp9enc", 3, "I420", 30, "vp9parse", "target-bitrate", true, 10000},
};

torvex_proto::Nvh264encEncoderConf nvh264_preset() {
    torvex_proto::Nvh264encEncoderConf c;
    c.aq_strength = 8;
    c.aud = true;
    c.bframes = 0;
    c.cabac = true;
    c.gop_size = -1;
    c.qp_max_i = 37;
    c.qp_max_p = 37;
    c.qp_min_i = 10;
    c.qp_min_p = 10;
    c.multi_pass = "disabled";
    c.nonref_p = false;
    c.preset = "p4";
    c.rc_mode = "cbr";
    c.rc_lookahead = 0;
    c.repeat_sequence_header = true;
    c.spatial_aq = true;
    c.strict_gop = false;
    c.temporal_aq = false;
    c.tune = "ultra-low-latency";
    c.vbv_buffer_size = 3000;
    c.weighted_pred = false;
    c.zerolatency = true;
    return c;
}

torvex_proto::OpenH264encEncoderConf openh264_preset() {
    torvex_proto::OpenH264encEncoderConf c;
    c.adaptive_quantization = true;
    c.background_detection = false;
    c.complexity = "low";
    c.deblocking = "on";
    c.enable_denoise = false;
    c.enable_frame_skip = true;
    c.gop_size = 1000000;
    c.max_bitrate = 16000000;
    c.max_slice_size = 1500000;
    c.multi_thread = 0;
    c.num_slices = 2;
    c.qp_min = 10;
    c.qp_max = 37;
    c.rate_control = "bitrate";
    c.scene_change_detection = true;
    c.slice_mode = "n-slices";
    c.usage_type = "camera";
    c.min_force_key_unit_interval = 0;
    c.qos = true;
    return c;
}

torvex_proto::VtencH264EncoderConf vtenc_preset() {
    torvex_proto::VtencH264EncoderConf c;
    c.allow_frame_reordering = false;
    c.data_rate_limits = "0,0.00000";
    c.max_keyframe_interval = 1000000;
    c.max_keyframe_interval_duration = 0;
    c.min_force_key_unit_interval = 0;
    c.qos = false;
    c.quality = 0.5;
    c.rate_control = "cbr";
    c.realtime = true;
    return c;
}

torvex_proto::Mfh264encEncoderConf mfh264_preset() {
    torvex_proto::Mfh264encEncoderConf c;
    c.cabac = true;
    c.gop_size = 1000000;
    c.low_latency = true;
    c.max_bitrate = 30000;
    c.max_qp = 37;
    c.min_force_key_unit_interval = 0;
    c.min_qp = 10;
    c.qp_b = 26;
    c.qp_i = 26;
    c.qp_p = 26;
    c.quality_vs_speed = 33;
    c.rc_mode = "cbr";
    c.ref = 1;
    c.vbv_buffer_size = 0;
    return c;
}

torvex_proto::Vah264encEncoderConf vah264_preset() {
    torvex_proto::Vah264encEncoderConf c;
    c.aud = true;
    c.b_frames = 0;
    c.b_pyramid = false;
    c.cabac = true;
    c.cpb_size = 3000;
    c.dct8x8 = false;
    c.i_frames = 0;
    c.key_int_max = 1024;
    c.max_qp = 36;
    c.mbbrc = "enabled";
    c.min_qp = 10;
    c.num_slices = 1;
    c.qpi = 26;
    c.rate_control = "cbr";
    c.ref_frames = 1;
    c.target_usage = 2;
    c.trellis = false;
    return c;
}

torvex_proto::Av1encEncoderConf av1_preset() {
    torvex_proto::Av1encEncoderConf c;
    c.usage_profile = "realtime";
    c.end_usage = "cbr";
    c.cpu_used = 10;
    c.lag_in_frames = 0;
    c.buf_sz = 100;
    c.buf_initial_sz = 99;
    c.buf_optimal_sz = 99;
    c.min_quantizer = 12;
    c.max_quantizer = 46;
    c.keyframe_max_dist = 300;
    c.row_mt = true;
    c.threads = 0;
    c.min_force_key_unit_interval = 0;
    return c;
}

torvex_proto::Vp9encEncoderConf vp9_preset() {
    torvex_proto::Vp9encEncoderConf c;
    c.deadline = 1;
    c.end_usage = "cbr";
    c.cpu_used = 5;
    c.lag_in_frames = 0;
    c.buffer_size = 100;
    c.buffer_initial_size = 99;
    c.buffer_optimal_size = 99;
    c.min_quantizer = 12;
    c.max_quantizer = 46;
    c.keyframe_max_dist = 1000000;
    c.row_mt = true;
    c.threads = 4;
    c.tile_columns = 2;
    c.static_threshold = 100;
    c.min_force_key_unit_interval = 0;
    return c;
}

// The bitrate row: the argument in the property's unit and value type.
PresetValue bitrate_value(VideoEncoderKind kind, std::uint32_t kbps) {
    const auto& k = kind_info(kind);
    const std::uint32_t v = k.bitrate_in_bits ? kbps_to_bps(kbps) : kbps;
    // vp9enc declares a signed property: a saturated product arrives as -1
    // and the range check refuses it.
    if (kind == VideoEncoderKind::Vp9) return static_cast<std::int32_t>(v);
    return v;
}

std::vector<PresetSetting> settings_of(const torvex_proto::Nvh264encEncoderConf& c, PresetValue b) {
    return {{"aq-strength", c.aq_strength},
            {"aud", c.aud},
            {"bframes", c.bframes},
            {"bitrate", std::move(b)},
            {"cabac", c.cabac},
            {"gop-size", c.gop_size},
            {"qp-max-i", c.qp_max_i},
            {"qp-max-p", c.qp_max_p},
            {"qp-min-i", c.qp_min_i},
            {"qp-min-p", c.qp_min_p},
            {"multi-pass", c.multi_pass},
            {"nonref-p", c.nonref_p},
            {"preset", c.preset},
            {"rc-mode", c.rc_mode},
            {"rc-lookahead", c.rc_lookahead},
            {"repeat-sequence-header", c.repeat_sequence_header},
            {"spatial-aq", c.spatial_aq},
            {"strict-gop", c.strict_gop},
            {"temporal-aq", c.temporal_aq},
            {"tune", c.tune},
            {"vbv-buffer-size", c.vbv_buffer_size},
            {"weighted-pred", c.weighted_pred},
            {"zerolatency", c.zerolatency}};
}

std::vector<PresetSetting> settings_of(const torvex_proto::OpenH264encEncoderConf& c, PresetValue b) {
    return {{"adaptive-quantization", c.adaptive_quantization},
            {"background-detection", c.background_detection},
            {"bitrate", std::move(b)},
            {"complexity", c.complexity},
            {"deblocking", c.deblocking},
            {"enable-denoise", c.enable_denoise},
            {"enable-frame-skip", c.enable_frame_skip},
            {"gop-size", c.gop_size},
            {"max-bitrate", c.max_bitrate},
            {"max-slice-size", c.max_slice_size},
            {"multi-thread", c.multi_thread},
            {"num-slices", c.num_slices},
            {"qp-min", c.qp_min},
            {"qp-max", c.qp_max},
            {"rate-control", c.rate_control},
            {"scene-change-detection", c.scene_change_detection},
            {"slice-mode", c.slice_mode},
            {"usage-type", c.usage_type},
            {"min-force-key-unit-interval", c.min_force_key_unit_interval},
            {"qos", c.qos}};
}

std::vector<PresetSetting> settings_of(const torvex_proto::VtencH264EncoderConf& c, PresetValue b) {
    return {{"bitrate", std::move(b)},
            {"allow-frame-reordering", c.allow_frame_reordering},
            {"data-rate-limits", c.data_rate_limits},
            {"max-keyframe-interval", c.max_keyframe_interval},
            {"max-keyframe-interval-duration", c.max_keyframe_interval_duration},
            {"min-force-key-unit-interval", c.min_force_key_unit_interval},
            {"qos", c.qos},
            {"quality", c.quality},
            {"rate-control", c.rate_control},
            {"realtime", c.realtime}};
}

std::vector<PresetSetting> settings_of(const torvex_proto::Mfh264encEncoderConf& c, PresetValue b) {
    return {{"bitrate", std::move(b)},
            {"cabac", c.cabac},
            {"gop-size", c.gop_size},
            {"low-latency", c.low_latency},
            {"max-bitrate", c.max_bitrate},
            {"max-qp", c.max_qp},
            {"min-force-key-unit-interval", c.min_force_key_unit_interval},
            {"min-qp", c.min_qp},
            {"qp-b", c.qp_b},
            {"qp-i", c.qp_i},
            {"qp-p", c.qp_p},
            {"quality-vs-speed", c.quality_vs_speed},
            {"rc-mode", c.rc_mode},
            {"ref", c.ref},
            {"vbv-buffer-size", c.vbv_buffer_size}};
}

std::vector<PresetSetting> settings_of(const torvex_proto::Vah264encEncoderConf& c, PresetValue b) {
    return {{"aud", c.aud},
            {"b-frames", c.b_frames},
            {"b-pyramid", c.b_pyramid},
            {"bitrate", std::move(b)},
            {"cabac", c.cabac},
            {"cpb-size", c.cpb_size},
            {"dct8x8", c.dct8x8},
            {"i-frames", c.i_frames},
            {"key-int-max", c.key_int_max},
            {"max-qp", c.max_qp},
            {"mbbrc", c.mbbrc},
            {"min-qp", c.min_qp},
            {"num-slices", c.num_slices},
            {"qpi", c.qpi},
            {"rate-control", c.rate_control},
            {"ref-frames", c.ref_frames},
            {"target-usage", c.target_usage},
            {"trellis", c.trellis}};
}

std::vector<PresetSetting> settings_of(const torvex_proto::Av1encEncoderConf& c, PresetValue b) {
    // av1enc declares "cpu-used" and "keyframe-max-dist" as signed.
    return {{"usage-profile", c.usage_profile},
            {"end-usage", c.end_usage},
            {"target-bitrate", std::move(b)},
            {"cpu-used", static_cast<std::int32_t>(c.cpu_used)},
            {"lag-in-frames", c.lag_in_frames},
            {"buf-sz", c.buf_sz},
            {"buf-initial-sz", c.buf_initial_sz},
            {"buf-optimal-sz", c.buf_optimal_sz},
            {"min-quantizer", c.min_quantizer},
            {"max-quantizer", c.max_quantizer},
            {"keyframe-max-dist", c.keyframe_max_dist},
            {"row-mt", c.row_mt},
            {"threads", c.threads},
            {"min-force-key-unit-interval", c.min_force_key_unit_interval}};
}

std::vector<PresetSetting> settings_of(const torvex_proto::Vp9encEncoderConf& c, PresetValue b) {
    return {{"deadline", c.deadline},
            {"end-usage", c.end_usage},
            {"target-bitrate", std::move(b)},
            {"cpu-used", c.cpu_used},
            {"lag-in-frames", c.lag_in_frames},
            {"buffer-size", c.buffer_size},
            {"buffer-initial-size", c.buffer_initial_size},
            {"buffer-optimal-size", c.buffer_optimal_size},
            {"min-quantizer", c.min_quantizer},
            {"max-quantizer", c.max_quantizer},
            {"keyframe-max-dist", c.keyframe_max_dist},
            {"row-mt", c.row_mt},
            {"threads", c.threads},
            {"tile-columns", c.tile_columns},
            {"static-threshold", c.static_threshold},
            {"min-force-key-unit-interval", c.min_force_key_unit_interval}};
}

bool registry_has(const char* factory) {
    GstElementFactory* f = gst_element_factory_find(factory);
    if (!f) return false;
    gst_object_unref(f);
    return true;
}

// The value as GLib prints a value's contents: "(type) contents".
std::string value_text(const GValue& v) {
    gchar* contents = g_strdup_value_contents(&v);
    std::string out = fmt::format("({}) {}", G_VALUE_TYPE_NAME(&v), contents ? contents : "");
    g_free(contents);
    return out;
}

// A typed setting in a GValue of its own C++ type.
void init_typed(GValue& v, const PresetValue& value) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                g_value_init(&v, G_TYPE_BOOLEAN);
                g_value_set_boolean(&v, x ? TRUE : FALSE);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                g_value_init(&v, G_TYPE_INT);
                g_value_set_int(&v, x);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                g_value_init(&v, G_TYPE_UINT);
                g_value_set_uint(&v, x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                g_value_init(&v, G_TYPE_INT64);
                g_value_set_int64(&v, x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                g_value_init(&v, G_TYPE_UINT64);
                g_value_set_uint64(&v, x);
            } else if constexpr (std::is_same_v<T, double>) {
                g_value_init(&v, G_TYPE_DOUBLE);
                g_value_set_double(&v, x);
            }
        },
        value);
}

}  // namespace

const EncoderKindInfo& kind_info(VideoEncoderKind kind) { return kKinds[static_cast<int>(kind) - 1]; }

std::optional<VideoEncoderKind> encoder_kind(const EncoderConf& conf) {
    const auto i = conf.encoder.index();
    if (i < E::Nvh264 || i > E::Vp9) return std::nullopt;
    return static_cast<VideoEncoderKind>(i);
}

std::string_view encoder_factory_name(const EncoderConf& conf) {
    auto k = encoder_kind(conf);
    return k ? kind_info(*k).factory : "unknown";
}

std::uint32_t encoder_framerate_ceiling(const EncoderConf& conf) {
    auto k = encoder_kind(conf);
    return k ? kind_info(*k).framerate_ceiling : 60;
}

bool uses_main_profile(VideoEncoderKind kind) { return kind != VideoEncoderKind::Openh264; }

std::string_view parser_factory(std::uint32_t codec) {
    switch (codec) {
        case 1: return "h264parse";
        case 2: return "av1parse";
        case 3: return "vp9parse";
        default: return {};
    }
}

EncoderConf encoder_preset(VideoEncoderKind kind) {
    EncoderConf c;
    const auto& k = kind_info(kind);
    c.bitrate = k.preset_bitrate_kbps;
    c.codec = static_cast<torvex_proto::VideoCodec>(k.codec);
    switch (kind) {
        case VideoEncoderKind::Nvh264: c.encoder.emplace<E::Nvh264>(nvh264_preset()); break;
        case VideoEncoderKind::Openh264: c.encoder.emplace<E::Openh264>(openh264_preset()); break;
        case VideoEncoderKind::VtencH264: c.encoder.emplace<E::VtencH264>(vtenc_preset()); break;
        case VideoEncoderKind::Mfh264: c.encoder.emplace<E::Mfh264>(mfh264_preset()); break;
        case VideoEncoderKind::Av1enc: c.encoder.emplace<E::Av1enc>(av1_preset()); break;
        case VideoEncoderKind::Vah264: c.encoder.emplace<E::Vah264>(vah264_preset()); break;
        case VideoEncoderKind::Vah264lp: c.encoder.emplace<E::Vah264lp>(vah264_preset()); break;
        case VideoEncoderKind::Vp9: c.encoder.emplace<E::Vp9>(vp9_preset()); break;
    }
    return c;
}

std::vector<EncoderConf> encoder_candidates_for(unsigned gst_major, unsigned gst_minor, FactoryPresent present) {
    std::vector<EncoderConf> out;
    auto add_if = [&](VideoEncoderKind kind) {
        if (present(kind_info(kind).factory)) out.push_back(encoder_preset(kind));
    };
    add_if(VideoEncoderKind::VtencH264);
    if (present("nvautogpuh264enc")) {
        if (gst_major > 1 || (gst_major == 1 && gst_minor >= 26)) {
            out.push_back(encoder_preset(VideoEncoderKind::Nvh264));
        } else {
            log::error(kLogTarget,
                       fmt::format("GStreamer {}.{} predates the 1.26 NVENC property rename; skipping {} rather than "
                                   "running it untuned",
                                   gst_major, gst_minor, "nvautogpuh264enc"));
        }
    }
    add_if(VideoEncoderKind::Mfh264);
    add_if(VideoEncoderKind::Vah264lp);
    add_if(VideoEncoderKind::Vah264);
    add_if(VideoEncoderKind::Openh264);
    if (present("av1parse")) add_if(VideoEncoderKind::Av1enc);
    if (present("vp9parse")) add_if(VideoEncoderKind::Vp9);
    return out;
}

std::vector<EncoderConf> encoder_candidates() {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    return encoder_candidates_for(major, minor, &registry_has);
}

std::uint32_t kbps_to_bps(std::uint32_t kbps) {
    const std::uint64_t bps = static_cast<std::uint64_t>(kbps) * 1000u;
    return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(bps);
}

std::vector<PresetSetting> encoder_settings(const EncoderConf& conf, std::uint32_t bitrate_kbps) {
    auto kind = encoder_kind(conf);
    if (!kind) return {};
    PresetValue b = bitrate_value(*kind, bitrate_kbps);
    return std::visit(
        [&](const auto& s) -> std::vector<PresetSetting> {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                return {};
            } else {
                return settings_of(s, std::move(b));
            }
        },
        conf.encoder);
}

std::string encoder_display_name(GstElement* encoder) {
    GstElementFactory* f = gst_element_get_factory(encoder);
    if (f) return GST_OBJECT_NAME(f);
    gchar* name = gst_element_get_name(encoder);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

bool check_preset_value(GstElement* encoder, GParamSpec* pspec, const GValue& value) {
    if (!g_type_is_a(G_VALUE_TYPE(&value), pspec->value_type)) {
        log::error(kLogTarget, fmt::format("encoder {} property '{}' is {}, but the preset offers {}; skipping",
                                           encoder_display_name(encoder), pspec->name, g_type_name(pspec->value_type),
                                           G_VALUE_TYPE_NAME(&value)));
        return false;
    }
    if (!(pspec->flags & G_PARAM_LAX_VALIDATION)) {
        GValue probe = G_VALUE_INIT;
        g_value_init(&probe, G_VALUE_TYPE(&value));
        g_value_copy(&value, &probe);
        const bool changed = g_param_value_validate(pspec, &probe);
        g_value_unset(&probe);
        if (changed) {
            log::error(kLogTarget, fmt::format("encoder {} property '{}' rejects {} as out of its declared range; skipping",
                                               encoder_display_name(encoder), pspec->name, value_text(value)));
            return false;
        }
    }
    g_object_set_property(G_OBJECT(encoder), pspec->name, &value);
    return true;
}

bool apply_encoder_preset(GstElement* encoder, const char* property, const PresetValue& value) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), property);
    if (!pspec) {
        log::error(kLogTarget, fmt::format("encoder {} does not expose property '{}'; skipping",
                                           encoder_display_name(encoder), property));
        return false;
    }
    if (!(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
        log::error(kLogTarget, fmt::format("encoder {} property '{}' is not runtime-writable; skipping",
                                           encoder_display_name(encoder), property));
        return false;
    }
    GValue v = G_VALUE_INIT;
    if (const auto* text = std::get_if<std::string>(&value)) {
        g_value_init(&v, pspec->value_type);
        if (!gst_value_deserialize(&v, text->c_str())) {
            g_value_unset(&v);
            log::error(kLogTarget, fmt::format("encoder {} property '{}' has no value '{}'; skipping",
                                               encoder_display_name(encoder), property, *text));
            return false;
        }
    } else {
        init_typed(v, value);
    }
    const bool ok = check_preset_value(encoder, pspec, v);
    g_value_unset(&v);
    return ok;
}

torvex_base::Result<ElementRef, Error> make_video_encoder(const EncoderConf& conf, std::uint32_t bitrate_kbps) {
    const std::string_view factory = encoder_factory_name(conf);
    auto kind = encoder_kind(conf);
    GstElementFactory* f = kind ? gst_element_factory_find(kind_info(*kind).factory) : nullptr;
    if (!f) return unexpected(Error(fmt::format("unable to make {} element: {}", factory, "no such element factory")));
    ElementRef encoder = adopt_element(gst_element_factory_create(f, "video_encoder"));
    gst_object_unref(f);
    if (!encoder)
        return unexpected(Error(fmt::format("unable to make {} element: {}", factory, "the factory made no element")));
    for (const auto& s : encoder_settings(conf, bitrate_kbps)) apply_encoder_preset(encoder.get(), s.property, s.value);
    return encoder;
}

torvex_base::Result<ElementRef, Error> make_video_parser(std::uint32_t codec) {
    const std::string_view name = parser_factory(codec);
    if (name.empty()) return unexpected(Error(fmt::format("unable to make {} element", "parser")));
    ElementRef parser = adopt_element(gst_element_factory_make(std::string(name).c_str(), "video_parser"));
    if (!parser) return unexpected(Error(fmt::format("unable to make {} element", name)));
    if (codec == 1) {
        GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(parser.get()), "config-interval");
        if (pspec) gst_util_set_object_arg(G_OBJECT(parser.get()), "config-interval", "-1");
    }
    return parser;
}

}  // namespace torvex_server::desktop_capture
