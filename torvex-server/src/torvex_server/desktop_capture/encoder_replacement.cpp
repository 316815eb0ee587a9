#include "torvex_server/desktop_capture/encoder_replacement.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/video_pipeline.hpp"

namespace torvex_server::desktop_capture {

namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::unexpected;

const char* state_change_name(GstStateChangeReturn r) {
    switch (r) {
        case GST_STATE_CHANGE_SUCCESS: return "Success";
        case GST_STATE_CHANGE_ASYNC: return "Async";
        case GST_STATE_CHANGE_NO_PREROLL: return "NoPreroll";
        default: return "Failure";
    }
}

std::string StateWait::describe() const {
    return fmt::format("{} to {} (pending: {})", state_change_name(result), gst_element_state_get_name(current),
                       gst_element_state_get_name(pending));
}

StateWait wait_for_state(GstElement* element, GstClockTime timeout_ns) {
    StateWait w{};
    w.result = gst_element_get_state(element, &w.current, &w.pending, timeout_ns);
    return w;
}

namespace {

constexpr GstClockTime kSettle = 5 * GST_SECOND;
constexpr GstClockTime kElementSettle = 2 * GST_SECOND;

// The running rate: the reduced numerator of the raw caps' framerate.
std::optional<std::uint32_t> running_framerate(GstElement* pipeline) {
    ElementRef raw = child(pipeline, kVideoCapsfilter);
    if (!raw) return std::nullopt;
    GstCaps* c = nullptr;
    g_object_get(raw.get(), "caps", &c, nullptr);
    CapsRef caps(c);
    if (!caps || gst_caps_get_size(caps.get()) == 0) return std::nullopt;
    gint n = 0, d = 0;
    if (!gst_structure_get_fraction(gst_caps_get_structure(caps.get(), 0), "framerate", &n, &d) || d == 0)
        return std::nullopt;
    const gint g = std::max(1, std::gcd(n, d));
    if (n / g <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(n / g);
}

std::string factory_of(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? GST_OBJECT_NAME(f) : "";
}

Error link_error(GstElement* a, GstElement* b) {
    return Error(fmt::format("Failed to link elements '{}' and '{}'", GST_OBJECT_NAME(a), GST_OBJECT_NAME(b)));
}

// Takes an element out of the pipeline after bringing it to NULL.
torvex_base::Result<void, Error> retire(GstElement* pipeline, GstElement* element, const char* what) {
    if (gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        log::warn(kLogTarget, fmt::format("failed to set old {} to NULL state: {}", what, kStateChangeFailed));
    wait_for_state(element, kElementSettle);
    if (!gst_bin_remove(GST_BIN(pipeline), element)) return unexpected(Error("Failed to remove element"));
    return {};
}

}  // namespace

torvex_base::Result<void, Error> replace_encoder(torvex_proto::EncoderConf conf, GstElement* pipeline) {
    const auto kind = encoder_kind(conf);
    const std::uint32_t ceiling = encoder_framerate_ceiling(conf);
    const std::uint32_t framerate = std::min(running_framerate(pipeline).value_or(ceiling), ceiling);
    if (!kind) return unexpected(Error("encoder should be present"));
    const auto& info = kind_info(*kind);
    const bool main_profile = uses_main_profile(*kind);

    log::info(kLogTarget, "pausing pipeline for encoder reconfiguration");
    if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        return unexpected(Error(kStateChangeFailed));
    auto paused = wait_for_state(pipeline, kSettle);
    if (paused.result == GST_STATE_CHANGE_FAILURE) {
        log::error(kLogTarget, fmt::format("failed to change pipeline state: {}", kStateChangeFailed));
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return unexpected(Error(kStateChangeFailed));
        return unexpected(Error(fmt::format("state change timeout: {}", kStateChangeFailed)));
    }
    log::info(kLogTarget, fmt::format("pipeline pause status: {}", paused.describe()));

    ElementRef raw = child(pipeline, kVideoCapsfilter);
    if (!raw) return unexpected(Error("could not find video_capsfilter element"));
    GstCaps* c = nullptr;
    g_object_get(raw.get(), "caps", &c, nullptr);
    CapsRef old_caps(c);
    g_object_set(raw.get(), "caps", build_capture_caps(old_caps.get(), info.raw_format, framerate).get(), nullptr);

    ElementRef encoded = child(pipeline, kVideoCapsfilter2);
    if (!encoded) return unexpected(Error("could not find video_capsfilter2 element"));
    g_object_set(encoded.get(), "caps", build_encoded_caps(info.codec, framerate, main_profile).get(), nullptr);

    ElementRef old_encoder = child(pipeline, kVideoEncoder);
    if (!old_encoder) return unexpected(Error("could not find video_encoder element"));
    if (!gst_element_get_factory(old_encoder.get())) return unexpected(Error("unable to find video_encoder in factory"));
    log::info(kLogTarget, fmt::format("replacing video_encoder element from {} to {}", factory_of(old_encoder.get()),
                                      info.factory));

    ElementRef queue = child(pipeline, kVideoQueue);
    ElementRef parser = child(pipeline, kVideoParser);
    if (!queue) return unexpected(Error("could not find video_queue element"));
    if (!parser) return unexpected(Error("could not find video_parser element"));
    const std::string old_parser = factory_of(parser.get());
    const std::string_view new_parser = parser_factory(info.codec);
    const bool parser_changes = old_parser != new_parser;

    gst_element_unlink(queue.get(), old_encoder.get());
    gst_element_unlink(old_encoder.get(), parser.get());
    if (auto r = retire(pipeline, old_encoder.get(), "encoder"); !r) return r;
    old_encoder.reset();

    auto made = make_video_encoder(conf, conf.bitrate);
    if (!made) return unexpected(made.error());
    ElementRef encoder = std::move(*made);

    if (parser_changes) {
        log::info(kLogTarget, fmt::format("cross-codec swap: replacing parser {} → {}", old_parser, new_parser));
        gst_element_unlink(parser.get(), encoded.get());
        if (auto r = retire(pipeline, parser.get(), "parser"); !r) return r;
        auto fresh = make_video_parser(info.codec);
        if (!fresh) return unexpected(fresh.error());
        parser = std::move(*fresh);
        if (!gst_bin_add(GST_BIN(pipeline), encoder.get())) return unexpected(Error("Failed to add elements"));
        if (!gst_bin_add(GST_BIN(pipeline), parser.get())) return unexpected(Error("Failed to add elements"));
        if (!gst_element_link(queue.get(), encoder.get())) return unexpected(link_error(queue.get(), encoder.get()));
        if (!gst_element_link(encoder.get(), parser.get())) return unexpected(link_error(encoder.get(), parser.get()));
        if (!gst_element_link(parser.get(), encoded.get())) return unexpected(link_error(parser.get(), encoded.get()));
        if (!gst_element_sync_state_with_parent(parser.get()))
            return unexpected(Error("Failed to sync state with parent"));
    } else {
        if (!gst_bin_add(GST_BIN(pipeline), encoder.get())) return unexpected(Error("Failed to add element"));
        if (!gst_element_link(queue.get(), encoder.get())) return unexpected(link_error(queue.get(), encoder.get()));
        if (!gst_element_link(encoder.get(), parser.get())) return unexpected(link_error(encoder.get(), parser.get()));
    }
    if (!gst_element_sync_state_with_parent(encoder.get())) return unexpected(Error("Failed to sync state with parent"));

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return unexpected(Error(kStateChangeFailed));
    auto resumed = wait_for_state(pipeline, kSettle);
    if (resumed.result == GST_STATE_CHANGE_FAILURE) {
        const std::string text = fmt::format("failed to resume pipeline: {}", kStateChangeFailed);
        log::error(kLogTarget, text);
        return unexpected(Error(text));
    }
    log::info(kLogTarget, fmt::format("pipeline resume status {}", resumed.describe()));

    publish_active_encoder(info.codec, main_profile, info.framerate_ceiling, info.factory);
    log::info(kLogTarget, fmt::format("encoder now running at {}fps", framerate));
    return {};
}

}  // namespace torvex_server::desktop_capture
