#include "torvex_server/desktop_capture/encoder_replacement.hpp"

#include <algorithm>
#include <atomic>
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
// How long a restarted pipeline may take to show that the new encoder works.
constexpr GstClockTime kFirstOutputWait = 3 * GST_SECOND;
constexpr const char* kOutputSeen = "torvex-encoder-output";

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

CapsRef caps_of(GstElement* capsfilter) {
    GstCaps* c = nullptr;
    g_object_get(capsfilter, "caps", &c, nullptr);
    return CapsRef(c);
}

bool in_pipeline(GstElement* pipeline, GstElement* e) {
    GstObject* parent = gst_object_get_parent(GST_OBJECT(e));
    const bool inside = parent == GST_OBJECT(pipeline);
    if (parent) gst_object_unref(parent);
    return inside;
}

bool src_linked(GstElement* e) {
    PadRef pad{gst_element_get_static_pad(e, "src")};
    return pad && gst_pad_is_linked(pad.get());
}
bool sink_linked(GstElement* e) {
    PadRef pad{gst_element_get_static_pad(e, "sink")};
    return pad && gst_pad_is_linked(pad.get());
}

// Takes an element out of the pipeline after bringing it to NULL.
torvex_base::Result<void, Error> retire(GstElement* pipeline, GstElement* element, const char* what) {
    if (gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        log::warn(kLogTarget, fmt::format("failed to set old {} to NULL state: {}", what, kStateChangeFailed));
    wait_for_state(element, kElementSettle);
    if (!gst_bin_remove(GST_BIN(pipeline), element)) return unexpected(Error("Failed to remove element"));
    return {};
}

// Tells the waiting replacement, through the bus, that the new encoder
// produced its first buffer.
GstPadProbeReturn on_first_output(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* seen = static_cast<std::atomic<bool>*>(data);
    if (!seen->exchange(true)) {
        GstObject* parent = gst_pad_get_parent(pad);
        if (parent) {
            gst_element_post_message(GST_ELEMENT(parent),
                                     gst_message_new_application(parent, gst_structure_new_empty(kOutputSeen)));
            gst_object_unref(parent);
        }
    }
    return GST_PAD_PROBE_OK;
}

// A replacement counts only once the new encoder works: with frames passing
// the viewer gate, its first output buffer, or the error the pipeline posts
// when the encoder refuses to start. With the gate closed nothing reaches the
// encoder, and a PLAYING pipeline is all there is to see.
torvex_base::Result<void, Error> confirm_started(GstElement* pipeline, GstElement* encoder,
                                                 const std::string& factory) {
    ElementRef gate = child(pipeline, kViewerGate);
    gboolean dropping = FALSE;
    if (gate) g_object_get(gate.get(), "drop", &dropping, nullptr);
    PadRef src{gst_element_get_static_pad(encoder, "src")};
    if (!src) return unexpected(Error(fmt::format("encoder {} has no src pad", factory)));

    auto* seen = new std::atomic<bool>(false);
    const gulong probe =
        gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, &on_first_output, seen,
                          [](gpointer p) { delete static_cast<std::atomic<bool>*>(p); });
    GstBus* bus = gst_element_get_bus(pipeline);
    torvex_base::Result<void, Error> outcome;
    const GstClockTime deadline = gst_util_get_timestamp() + kFirstOutputWait;
    while (bus) {
        const GstClockTime now = gst_util_get_timestamp();
        // Errors from the pipeline still count while the gate is closed; no
        // output is waited for then.
        const GstClockTime wait = dropping ? 0 : (now < deadline ? deadline - now : 0);
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, wait, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
        if (!msg) break;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            outcome = unexpected(Error(fmt::format("encoder {} did not start: {}", factory,
                                                   err && err->message ? err->message : "pipeline error")));
            if (err) g_error_free(err);
            gst_message_unref(msg);
            break;
        }
        const GstStructure* s = gst_message_get_structure(msg);
        const bool ours = s && gst_structure_has_name(s, kOutputSeen);
        gst_message_unref(msg);
        if (ours) break;
    }
    if (bus) gst_object_unref(bus);
    gst_pad_remove_probe(src.get(), probe);
    return outcome;
}

// What a replacement took out of the running pipeline, to put it back when
// the replacement fails after the pipeline was touched.
struct Previous {
    ElementRef encoder;
    ElementRef parser;
    CapsRef raw_caps;
    CapsRef encoded_caps;
};

struct Parts {
    ElementRef raw;
    ElementRef encoded;
    ElementRef queue;
};

// Takes the new elements out and the previous ones back in, restores the caps
// and plays the pipeline again. The outcome says whether the old encoder runs.
torvex_base::Result<void, Error> put_back(GstElement* pipeline, const Parts& parts, const Previous& previous,
                                          GstElement* new_encoder, GstElement* new_parser) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    wait_for_state(pipeline, kSettle);
    for (GstElement* e : {new_encoder, new_parser}) {
        if (!e || !in_pipeline(pipeline, e)) continue;
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), e);  // unlinks its pads too
    }
    // The caps first: linking checks them.
    g_object_set(parts.raw.get(), "caps", previous.raw_caps.get(), nullptr);
    g_object_set(parts.encoded.get(), "caps", previous.encoded_caps.get(), nullptr);
    GstElement* encoder = previous.encoder.get();
    GstElement* parser = previous.parser.get();
    for (GstElement* e : {encoder, parser}) {
        if (!in_pipeline(pipeline, e) && !gst_bin_add(GST_BIN(pipeline), e))
            return unexpected(Error("Failed to add element"));
    }
    if (!src_linked(parts.queue.get()) && !gst_element_link(parts.queue.get(), encoder))
        return unexpected(link_error(parts.queue.get(), encoder));
    if (!src_linked(encoder) && !gst_element_link(encoder, parser)) return unexpected(link_error(encoder, parser));
    if (!sink_linked(parts.encoded.get()) && !gst_element_link(parser, parts.encoded.get()))
        return unexpected(link_error(parser, parts.encoded.get()));
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return unexpected(Error(kStateChangeFailed));
    if (wait_for_state(pipeline, kSettle).result == GST_STATE_CHANGE_FAILURE)
        return unexpected(Error(kStateChangeFailed));
    return {};
}

}  // namespace

std::uint32_t replacement_bitrate(const torvex_proto::EncoderConf& conf, std::optional<std::uint32_t> remembered_kbps) {
    if (conf.bitrate != 0) return conf.bitrate;
    if (remembered_kbps && *remembered_kbps != 0) return *remembered_kbps;
    const auto kind = encoder_kind(conf);
    return kind ? kind_info(*kind).preset_bitrate_kbps : 0;
}

torvex_base::Result<void, Error> replace_encoder(torvex_proto::EncoderConf conf, GstElement* pipeline,
                                                 std::optional<std::uint32_t> remembered_kbps) {
    const auto kind = encoder_kind(conf);
    const std::uint32_t ceiling = encoder_framerate_ceiling(conf);
    const std::uint32_t framerate = std::min(running_framerate(pipeline).value_or(ceiling), ceiling);
    if (!kind) return unexpected(Error("encoder should be present"));
    const auto& info = kind_info(*kind);
    const bool main_profile = uses_main_profile(*kind);

    // Everything that can be found or made without touching the running
    // pipeline is, so that a request for an encoder or parser this host
    // lacks leaves the video as it was.
    Parts parts{child(pipeline, kVideoCapsfilter), child(pipeline, kVideoCapsfilter2), child(pipeline, kVideoQueue)};
    if (!parts.raw) return unexpected(Error("could not find video_capsfilter element"));
    if (!parts.encoded) return unexpected(Error("could not find video_capsfilter2 element"));
    Previous previous;
    previous.encoder = child(pipeline, kVideoEncoder);
    if (!previous.encoder) return unexpected(Error("could not find video_encoder element"));
    if (!gst_element_get_factory(previous.encoder.get()))
        return unexpected(Error("unable to find video_encoder in factory"));
    if (!parts.queue) return unexpected(Error("could not find video_queue element"));
    previous.parser = child(pipeline, kVideoParser);
    if (!previous.parser) return unexpected(Error("could not find video_parser element"));
    const std::string old_factory = factory_of(previous.encoder.get());
    const std::string old_parser = factory_of(previous.parser.get());
    const std::string_view new_parser_name = parser_factory(info.codec);
    const bool parser_changes = old_parser != new_parser_name;

    auto made = make_video_encoder(conf, replacement_bitrate(conf, remembered_kbps));
    if (!made) return unexpected(made.error());
    ElementRef encoder = std::move(*made);
    ElementRef parser;
    if (parser_changes) {
        auto fresh = make_video_parser(info.codec);
        if (!fresh) return unexpected(fresh.error());
        parser = std::move(*fresh);
    }

    log::info(kLogTarget, "pausing pipeline for encoder reconfiguration");
    if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
        (void)gst_element_set_state(pipeline, GST_STATE_PLAYING);
        return unexpected(Error(kStateChangeFailed));
    }
    auto paused = wait_for_state(pipeline, kSettle);
    if (paused.result == GST_STATE_CHANGE_FAILURE) {
        log::error(kLogTarget, fmt::format("failed to change pipeline state: {}", kStateChangeFailed));
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return unexpected(Error(kStateChangeFailed));
        return unexpected(Error(fmt::format("state change timeout: {}", kStateChangeFailed)));
    }
    log::info(kLogTarget, fmt::format("pipeline pause status: {}", paused.describe()));

    previous.raw_caps = caps_of(parts.raw.get());
    previous.encoded_caps = caps_of(parts.encoded.get());

    // From here on a failure puts the previous elements back.
    auto swap = [&]() -> torvex_base::Result<void, Error> {
        g_object_set(parts.raw.get(), "caps",
                     build_capture_caps(previous.raw_caps.get(), info.raw_format, framerate).get(), nullptr);
        g_object_set(parts.encoded.get(), "caps", build_encoded_caps(info.codec, framerate, main_profile).get(),
                     nullptr);
        log::info(kLogTarget, fmt::format("replacing video_encoder element from {} to {}", old_factory, info.factory));

        GstElement* queue = parts.queue.get();
        gst_element_unlink(queue, previous.encoder.get());
        gst_element_unlink(previous.encoder.get(), previous.parser.get());
        TORVEX_TRY(retire(pipeline, previous.encoder.get(), "encoder"));

        if (parser_changes) {
            log::info(kLogTarget,
                      fmt::format("cross-codec swap: replacing parser {} → {}", old_parser, new_parser_name));
            gst_element_unlink(previous.parser.get(), parts.encoded.get());
            TORVEX_TRY(retire(pipeline, previous.parser.get(), "parser"));
            if (!gst_bin_add(GST_BIN(pipeline), encoder.get())) return unexpected(Error("Failed to add elements"));
            if (!gst_bin_add(GST_BIN(pipeline), parser.get())) return unexpected(Error("Failed to add elements"));
            if (!gst_element_link(queue, encoder.get())) return unexpected(link_error(queue, encoder.get()));
            if (!gst_element_link(encoder.get(), parser.get()))
                return unexpected(link_error(encoder.get(), parser.get()));
            if (!gst_element_link(parser.get(), parts.encoded.get()))
                return unexpected(link_error(parser.get(), parts.encoded.get()));
            if (!gst_element_sync_state_with_parent(parser.get()))
                return unexpected(Error("Failed to sync state with parent"));
        } else {
            if (!gst_bin_add(GST_BIN(pipeline), encoder.get())) return unexpected(Error("Failed to add element"));
            if (!gst_element_link(queue, encoder.get())) return unexpected(link_error(queue, encoder.get()));
            if (!gst_element_link(encoder.get(), previous.parser.get()))
                return unexpected(link_error(encoder.get(), previous.parser.get()));
        }
        if (!gst_element_sync_state_with_parent(encoder.get()))
            return unexpected(Error("Failed to sync state with parent"));

        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return unexpected(Error(kStateChangeFailed));
        auto resumed = wait_for_state(pipeline, kSettle);
        if (resumed.result == GST_STATE_CHANGE_FAILURE) {
            const std::string text = fmt::format("failed to resume pipeline: {}", kStateChangeFailed);
            log::error(kLogTarget, text);
            return unexpected(Error(text));
        }
        log::info(kLogTarget, fmt::format("pipeline resume status {}", resumed.describe()));
        return confirm_started(pipeline, encoder.get(), info.factory);
    };

    if (auto swapped = swap(); !swapped) {
        if (auto back = put_back(pipeline, parts, previous, encoder.get(), parser.get()); back) {
            log::warn(kLogTarget, fmt::format("encoder {} kept running after a failed replacement", old_factory));
        } else {
            log::error(kLogTarget, fmt::format("could not put encoder {} back: {}", old_factory,
                                               back.error().to_string()));
        }
        return swapped;
    }

    publish_active_encoder(info.codec, main_profile, info.framerate_ceiling, info.factory);
    log::info(kLogTarget, fmt::format("encoder now running at {}fps", framerate));
    return {};
}

}  // namespace torvex_server::desktop_capture
