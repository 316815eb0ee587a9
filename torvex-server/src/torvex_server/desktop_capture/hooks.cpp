#include "torvex_server/desktop_capture/hooks.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"
#include "torvex_server/x11_capture/screen_source.hpp"

namespace torvex_server::desktop_capture {

namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::unexpected;

namespace {

GstEvent* force_key_unit_event() {
    return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, "count",
                                                  G_TYPE_UINT, 0u, nullptr));
}

std::uint32_t saturating_mul(std::uint32_t v, std::uint32_t by) {
    const std::uint64_t p = static_cast<std::uint64_t>(v) * by;
    return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(p);
}

bool is(const char* factory, const char* name) { return std::strcmp(factory, name) == 0; }

}  // namespace

bool set_viewer_gate(GstElement* pipeline, bool open) {
    ElementRef gate = child(pipeline, kViewerGate);
    if (!gate) return false;
    ElementRef source = child(pipeline, kVideoSource);
    if (open) {
        force_keyframe(pipeline);
        g_object_set(gate.get(), "drop", FALSE, nullptr);
        x11_capture::set_source_idle(source.get(), false);
    } else {
        g_object_set(gate.get(), "drop", TRUE, nullptr);
        x11_capture::set_source_idle(source.get(), true);
    }
    return true;
}

void force_keyframe(GstElement* pipeline) {
    ElementRef encoder = child(pipeline, kVideoEncoder);
    if (!encoder) {
        log::warn(kLogTarget, "could not find video_encoder element for keyframe request");
        return;
    }
    PadRef pad{gst_element_get_static_pad(encoder.get(), "sink")};
    if (!pad) {
        log::warn(kLogTarget, "could not get encoder sink pad for keyframe request");
        return;
    }
    if (gst_pad_send_event(pad.get(), force_key_unit_event())) {
        log::info(kLogTarget, "force keyframe event sent to encoder sink pad");
        return;
    }
    if (gst_element_send_event(encoder.get(), force_key_unit_event())) {
        log::info(kLogTarget, "force keyframe event sent to encoder element");
    } else {
        log::warn(kLogTarget, "failed to send force keyframe event");
    }
}

std::optional<PeakSetting> peak_setting(const char* factory, std::uint32_t peak_kbps) {
    if (is(factory, "openh264enc")) return PeakSetting{"max-bitrate", saturating_mul(peak_kbps, 1000)};
    if (is(factory, "mfh264enc")) return PeakSetting{"max-bitrate", peak_kbps};
    // A tenth of the peak, in kbit: the buffer holds 100 ms at the peak rate.
    const std::uint32_t buffer = std::max<std::uint32_t>(1, saturating_mul(peak_kbps, 100) / 1000);
    if (is(factory, "vah264enc") || is(factory, "vah264lpenc")) return PeakSetting{"cpb-size", buffer};
    if (is(factory, "nvautogpuh264enc")) return PeakSetting{"vbv-buffer-size", buffer};
    return std::nullopt;
}

void set_encoder_bitrate(GstElement* pipeline, std::uint32_t target_kbps, std::uint32_t peak_kbps, bool apply_peak) {
    ElementRef encoder = child(pipeline, kVideoEncoder);
    if (!encoder) {
        log::warn(kLogTarget, "could not find video_encoder element for bitrate update");
        return;
    }
    const std::string name = encoder_display_name(encoder.get());
    bool applied = false;
    if (name == "openh264enc") {
        applied = apply_encoder_preset(encoder.get(), "bitrate", kbps_to_bps(target_kbps));
    } else if (name == "vp9enc") {
        applied = apply_encoder_preset(encoder.get(), "target-bitrate", static_cast<std::int32_t>(kbps_to_bps(target_kbps)));
    } else if (name == "av1enc") {
        applied = apply_encoder_preset(encoder.get(), "target-bitrate", target_kbps);
    } else {
        applied = apply_encoder_preset(encoder.get(), "bitrate", target_kbps);
    }
    if (apply_peak) {
        auto peak = peak_setting(name.c_str(), peak_kbps);
        if (!peak || apply_encoder_preset(encoder.get(), peak->property, peak->value))
            log::info(kLogTarget, fmt::format("encoder {} peak pinned at {} kbps", name, peak_kbps));
    }
    if (applied) {
        log::info(kLogTarget, fmt::format("encoder {} bitrate → {} kbps", name, target_kbps));
    } else {
        log::error(kLogTarget, fmt::format("encoder {} did not accept {} kbps; it stays where it was", name, target_kbps));
    }
}

torvex_base::Result<void, Error> set_capture_framerate(GstElement* pipeline, std::int32_t framerate) {
    const auto active = active_encoder();
    std::optional<torvex_proto::EncoderConf> best;
    auto first_candidate = [&]() -> const torvex_proto::EncoderConf* {
        if (!best) {
            auto all = encoder_candidates();
            best = all.empty() ? torvex_proto::EncoderConf{} : all.front();
        }
        return encoder_kind(*best) ? &*best : nullptr;
    };
    std::uint32_t ceiling = 30;
    if (active.framerate_ceiling) {
        ceiling = *active.framerate_ceiling;
    } else if (auto* c = first_candidate()) {
        ceiling = encoder_framerate_ceiling(*c);
    }
    if (framerate > 0 && static_cast<std::uint32_t>(framerate) > ceiling) {
        log::warn(kLogTarget,
                  fmt::format("{}fps requested, above the {}fps this encoder is measured to sustain — honouring it; "
                              "expect dropped frames",
                              framerate, ceiling));
    }
    // Honoured above the encoder's ceiling, but never unpaced: past this the
    // capture and the X server spin for every viewer at once.
    auto fps = static_cast<std::uint32_t>(std::max(framerate, 1));
    if (fps > kMaxCaptureFramerate) {
        log::warn(kLogTarget, fmt::format("capping the {}fps requested at the capture's bound of {}fps", framerate,
                                          kMaxCaptureFramerate));
        fps = kMaxCaptureFramerate;
    }

    ElementRef raw = child(pipeline, kVideoCapsfilter);
    if (!raw) return unexpected(Error("could not find video_capsfilter element"));
    GstCaps* current = nullptr;
    g_object_get(raw.get(), "caps", &current, nullptr);
    CapsRef old(current);
    if (!old || gst_caps_get_size(old.get()) == 0) return unexpected(Error("video_capsfilter has no caps structure"));
    const char* format = gst_structure_get_string(gst_caps_get_structure(old.get(), 0), "format");
    const std::string fmt_name = format ? format : "I420";
    g_object_set(raw.get(), "caps", build_capture_caps(old.get(), fmt_name.c_str(), fps).get(), nullptr);

    ElementRef encoded = child(pipeline, kVideoCapsfilter2);
    if (!encoded) return unexpected(Error("could not find video_capsfilter2 element"));
    std::uint32_t codec = 1;
    bool main_profile = true;
    if (active.codec) {
        codec = (*active.codec >= 1 && *active.codec <= 3) ? *active.codec : 1;
        main_profile = active.profile.value_or(2) == 2;
    } else if (auto* c = first_candidate()) {
        const auto& info = kind_info(*encoder_kind(*c));
        codec = info.codec;
        main_profile = uses_main_profile(*encoder_kind(*c));
    }
    g_object_set(encoded.get(), "caps", build_encoded_caps(codec, fps, main_profile).get(), nullptr);
    log::info(kLogTarget, fmt::format("updated capsfilter framerate to {}fps", fps));
    return {};
}

void set_source_region(GstElement* source, const torvex_display::linux::MonitorInfo& monitor) {
    const auto x = static_cast<guint>(monitor.x), y = static_cast<guint>(monitor.y);
    const auto w = static_cast<guint>(monitor.width), h = static_cast<guint>(monitor.height);
    g_object_set(source, "startx", x, "starty", y, "endx", x + w - 1, "endy", y + h - 1, nullptr);
}

}  // namespace torvex_server::desktop_capture
