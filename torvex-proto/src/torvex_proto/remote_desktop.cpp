#include "torvex_proto/remote_desktop.hpp"

#include "torvex_proto/table.hpp"

namespace torvex_proto {

std::string_view proto_enum_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Unspecified: return "Unspecified";
        case VideoCodec::H264: return "H264";
        case VideoCodec::Av1: return "Av1";
        case VideoCodec::Vp9: return "Vp9";
    }
    return {};
}

namespace {

using S = ScreenConf;
constexpr Field kScreenConfFields[] = {
    field<&S::index>(1, "index"),
    field<&S::rate>(2, "rate"),
};

constexpr Field kScreenSizeFields[] = {
    field<&ScreenSize::width>(1, "width"),
    field<&ScreenSize::height>(2, "height"),
    field<&ScreenSize::rates>(3, "rates"),
};

using Nv = Nvh264encEncoderConf;
constexpr Field kNvh264Fields[] = {
    field<&Nv::aq_strength>(1, "aq_strength"),
    field<&Nv::aud>(2, "aud"),
    field<&Nv::bframes>(3, "bframes"),
    field<&Nv::cabac>(4, "cabac"),
    field<&Nv::gop_size>(5, "gop_size"),
    field<&Nv::multi_pass>(6, "multi_pass"),
    field<&Nv::nonref_p>(7, "nonref_p"),
    field<&Nv::preset>(8, "preset"),
    field<&Nv::qp_max_i>(9, "qp_max_i"),
    field<&Nv::qp_max_p>(10, "qp_max_p"),
    field<&Nv::qp_min_i>(11, "qp_min_i"),
    field<&Nv::qp_min_p>(12, "qp_min_p"),
    field<&Nv::rc_lookahead>(13, "rc_lookahead"),
    field<&Nv::rc_mode>(14, "rc_mode"),
    field<&Nv::repeat_sequence_header>(15, "repeat_sequence_header"),
    field<&Nv::spatial_aq>(16, "spatial_aq"),
    field<&Nv::strict_gop>(17, "strict_gop"),
    field<&Nv::temporal_aq>(18, "temporal_aq"),
    field<&Nv::tune>(19, "tune"),
    field<&Nv::vbv_buffer_size>(20, "vbv_buffer_size"),
    field<&Nv::weighted_pred>(21, "weighted_pred"),
    field<&Nv::zerolatency>(22, "zerolatency"),
};

using Oh = OpenH264encEncoderConf;
constexpr Field kOpenH264Fields[] = {
    field<&Oh::adaptive_quantization>(1, "adaptive_quantization"),
    field<&Oh::background_detection>(2, "background_detection"),
    field<&Oh::complexity>(3, "complexity"),
    field<&Oh::deblocking>(4, "deblocking"),
    field<&Oh::enable_denoise>(5, "enable_denoise"),
    field<&Oh::enable_frame_skip>(6, "enable_frame_skip"),
    field<&Oh::gop_size>(7, "gop_size"),
    field<&Oh::max_bitrate>(8, "max_bitrate"),
    field<&Oh::max_slice_size>(9, "max_slice_size"),
    field<&Oh::multi_thread>(10, "multi_thread"),
    field<&Oh::num_slices>(11, "num_slices"),
    field<&Oh::qp_min>(12, "qp_min"),
    field<&Oh::qp_max>(13, "qp_max"),
    field<&Oh::rate_control>(14, "rate_control"),
    field<&Oh::scene_change_detection>(15, "scene_change_detection"),
    field<&Oh::slice_mode>(16, "slice_mode"),
    field<&Oh::usage_type>(17, "usage_type"),
    field<&Oh::min_force_key_unit_interval>(18, "min_force_key_unit_interval"),
    field<&Oh::qos>(19, "qos"),
};

using Vt = VtencH264EncoderConf;
constexpr Field kVtencFields[] = {
    field<&Vt::allow_frame_reordering>(1, "allow_frame_reordering"),
    field<&Vt::data_rate_limits>(2, "data_rate_limits"),
    field<&Vt::max_keyframe_interval>(3, "max_keyframe_interval"),
    field<&Vt::max_keyframe_interval_duration>(4, "max_keyframe_interval_duration"),
    field<&Vt::min_force_key_unit_interval>(5, "min_force_key_unit_interval"),
    field<&Vt::qos>(6, "qos"),
    field<&Vt::quality>(7, "quality"),
    field<&Vt::rate_control>(8, "rate_control"),
    field<&Vt::realtime>(9, "realtime"),
};

using Mf = Mfh264encEncoderConf;
constexpr Field kMfh264Fields[] = {
    field<&Mf::cabac>(1, "cabac"),
    field<&Mf::gop_size>(2, "gop_size"),
    field<&Mf::low_latency>(3, "low_latency"),
    field<&Mf::max_bitrate>(4, "max_bitrate"),
    field<&Mf::max_qp>(5, "max_qp"),
    field<&Mf::min_force_key_unit_interval>(6, "min_force_key_unit_interval"),
    field<&Mf::min_qp>(7, "min_qp"),
    field<&Mf::qp_b>(8, "qp_b"),
    field<&Mf::qp_i>(9, "qp_i"),
    field<&Mf::qp_p>(10, "qp_p"),
    field<&Mf::quality_vs_speed>(11, "quality_vs_speed"),
    field<&Mf::rc_mode>(12, "rc_mode"),
    field<&Mf::ref>(13, "ref"),
    field<&Mf::vbv_buffer_size>(14, "vbv_buffer_size"),
};

using Av = Av1encEncoderConf;
constexpr Field kAv1encFields[] = {
    field<&Av::usage_profile>(1, "usage_profile"),
    field<&Av::end_usage>(2, "end_usage"),
    field<&Av::cpu_used>(3, "cpu_used"),
    field<&Av::lag_in_frames>(4, "lag_in_frames"),
    field<&Av::buf_sz>(5, "buf_sz"),
    field<&Av::buf_initial_sz>(6, "buf_initial_sz"),
    field<&Av::buf_optimal_sz>(7, "buf_optimal_sz"),
    field<&Av::min_quantizer>(8, "min_quantizer"),
    field<&Av::max_quantizer>(9, "max_quantizer"),
    field<&Av::keyframe_max_dist>(10, "keyframe_max_dist"),
    field<&Av::row_mt>(11, "row_mt"),
    field<&Av::threads>(12, "threads"),
    field<&Av::min_force_key_unit_interval>(13, "min_force_key_unit_interval"),
};

using Va = Vah264encEncoderConf;
constexpr Field kVah264Fields[] = {
    field<&Va::aud>(1, "aud"),
    field<&Va::b_frames>(2, "b_frames"),
    field<&Va::b_pyramid>(3, "b_pyramid"),
    field<&Va::cabac>(4, "cabac"),
    field<&Va::cpb_size>(5, "cpb_size"),
    field<&Va::dct8x8>(6, "dct8x8"),
    field<&Va::i_frames>(7, "i_frames"),
    field<&Va::key_int_max>(8, "key_int_max"),
    field<&Va::max_qp>(9, "max_qp"),
    field<&Va::mbbrc>(10, "mbbrc"),
    field<&Va::min_qp>(11, "min_qp"),
    field<&Va::num_slices>(12, "num_slices"),
    field<&Va::qpi>(13, "qpi"),
    field<&Va::rate_control>(14, "rate_control"),
    field<&Va::ref_frames>(15, "ref_frames"),
    field<&Va::target_usage>(16, "target_usage"),
    field<&Va::trellis>(17, "trellis"),
};

using Vp = Vp9encEncoderConf;
constexpr Field kVp9Fields[] = {
    field<&Vp::deadline>(1, "deadline"),
    field<&Vp::end_usage>(2, "end_usage"),
    field<&Vp::cpu_used>(3, "cpu_used"),
    field<&Vp::lag_in_frames>(4, "lag_in_frames"),
    field<&Vp::buffer_size>(5, "buffer_size"),
    field<&Vp::buffer_initial_size>(6, "buffer_initial_size"),
    field<&Vp::buffer_optimal_size>(7, "buffer_optimal_size"),
    field<&Vp::min_quantizer>(8, "min_quantizer"),
    field<&Vp::max_quantizer>(9, "max_quantizer"),
    field<&Vp::keyframe_max_dist>(10, "keyframe_max_dist"),
    field<&Vp::row_mt>(11, "row_mt"),
    field<&Vp::threads>(12, "threads"),
    field<&Vp::tile_columns>(13, "tile_columns"),
    field<&Vp::static_threshold>(14, "static_threshold"),
    field<&Vp::min_force_key_unit_interval>(15, "min_force_key_unit_interval"),
};

// The oneof sits at the place of its lowest member (2): after bitrate, before codec.
constexpr Field kEncoderConfFields[] = {
    field<&EncoderConf::bitrate>(1, "bitrate"),
    oneof<&EncoderConf::encoder,
          Alt<2, "Nvh264">,
          Alt<4, "Openh264">,
          Alt<5, "VtencH264">,
          Alt<6, "Mfh264">,
          Alt<8, "Av1enc">,
          Alt<10, "Vah264">,
          Alt<11, "Vah264lp">,
          Alt<12, "Vp9">>("encoder"),
    field<&EncoderConf::codec>(9, "codec"),
};

constexpr Field kConfigureScreenFields[] = {
    field<&ConfigureScreen::session_id>(1, "session_id"),
    oneof<&ConfigureScreen::config,
          Alt<2, "ScreenConf">,
          Alt<3, "ChangeMonitor">,
          Alt<4, "EncoderConf">,
          Alt<5, "SetFramerate">>("config"),
};

using Csr = ConfigureScreenReply;
constexpr Field kConfigureScreenReplyFields[] = {
    field<&Csr::codec_changed>(1, "codec_changed"),
    field<&Csr::error>(2, "error"),
    field<&Csr::framerate>(3, "framerate"),
    field<&Csr::codec_switch_refused>(4, "codec_switch_refused"),
};

constexpr Field kSetViewportReplyFields[] = {
    field<&SetViewportReply::screen_conf>(1, "screen_conf"),
    field<&SetViewportReply::sizes>(2, "sizes"),
};

constexpr MessageInfo kScreenConf = message_info("ScreenConf", kScreenConfFields);
constexpr MessageInfo kScreenSize = message_info("ScreenSize", kScreenSizeFields);
constexpr MessageInfo kNvh264 = message_info("Nvh264encEncoderConf", kNvh264Fields);
constexpr MessageInfo kOpenH264 = message_info("OpenH264encEncoderConf", kOpenH264Fields);
constexpr MessageInfo kVtenc = message_info("VtencH264EncoderConf", kVtencFields);
constexpr MessageInfo kMfh264 = message_info("Mfh264encEncoderConf", kMfh264Fields);
constexpr MessageInfo kAv1enc = message_info("Av1encEncoderConf", kAv1encFields);
constexpr MessageInfo kVah264 = message_info("Vah264encEncoderConf", kVah264Fields);
constexpr MessageInfo kVp9 = message_info("Vp9encEncoderConf", kVp9Fields);
constexpr MessageInfo kEncoderConf = message_info("EncoderConf", kEncoderConfFields);
constexpr MessageInfo kConfigureScreen = message_info("ConfigureScreen", kConfigureScreenFields);
constexpr MessageInfo kConfigureScreenReply = message_info("ConfigureScreenReply", kConfigureScreenReplyFields);
constexpr MessageInfo kSetViewportReply = message_info("SetViewportReply", kSetViewportReplyFields);

}  // namespace

const MessageInfo& ScreenConf::proto_info() { return kScreenConf; }
const MessageInfo& ScreenSize::proto_info() { return kScreenSize; }
const MessageInfo& Nvh264encEncoderConf::proto_info() { return kNvh264; }
const MessageInfo& OpenH264encEncoderConf::proto_info() { return kOpenH264; }
const MessageInfo& VtencH264EncoderConf::proto_info() { return kVtenc; }
const MessageInfo& Mfh264encEncoderConf::proto_info() { return kMfh264; }
const MessageInfo& Av1encEncoderConf::proto_info() { return kAv1enc; }
const MessageInfo& Vah264encEncoderConf::proto_info() { return kVah264; }
const MessageInfo& Vp9encEncoderConf::proto_info() { return kVp9; }
const MessageInfo& EncoderConf::proto_info() { return kEncoderConf; }
const MessageInfo& ConfigureScreen::proto_info() { return kConfigureScreen; }
const MessageInfo& ConfigureScreenReply::proto_info() { return kConfigureScreenReply; }
const MessageInfo& SetViewportReply::proto_info() { return kSetViewportReply; }

}  // namespace torvex_proto
