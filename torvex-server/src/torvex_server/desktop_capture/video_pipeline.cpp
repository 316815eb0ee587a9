#include "torvex_server/desktop_capture/video_pipeline.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/desktop_capture/h264_colour.hpp"
#include "torvex_server/latency_stamp.hpp"
#include "torvex_server/x11_capture/screen_source.hpp"
#include "torvex_server/x11_capture/yuv_convert.hpp"

namespace torvex_server::desktop_capture {

namespace log = torvex_base::log;
using torvex_base::Error;
using torvex_base::unexpected;

namespace {

constexpr std::uint32_t kNoCodec = 0xffffffffu;

struct ActiveEncoderRecord {
    std::atomic<std::uint32_t> codec{kNoCodec};
    std::atomic<std::uint8_t> profile{0};
    std::atomic<std::uint32_t> ceiling{0};
    std::shared_mutex name_lock;
    const char* name = nullptr;
};

ActiveEncoderRecord& record() {
    static ActiveEncoderRecord r;
    return r;
}

ElementRef make(const char* factory, const char* name) { return adopt_element(gst_element_factory_make(factory, name)); }

}  // namespace

void publish_active_encoder(std::uint32_t codec, bool main_profile, std::uint32_t framerate_ceiling,
                            const char* factory) {
    auto& r = record();
    r.codec.store(codec);
    r.profile.store(static_cast<std::uint8_t>(main_profile ? 2 : 1));
    r.ceiling.store(framerate_ceiling);
    std::unique_lock lock(r.name_lock);
    r.name = factory;
}

ActiveEncoderSnapshot active_encoder() {
    auto& r = record();
    ActiveEncoderSnapshot s;
    if (auto c = r.codec.load(); c != kNoCodec) s.codec = c;
    if (auto p = r.profile.load(); p != 0) s.profile = p;
    if (auto c = r.ceiling.load(); c != 0) s.framerate_ceiling = c;
    std::shared_lock lock(r.name_lock);
    if (r.name) s.factory = std::string(r.name);
    return s;
}

CapsRef make_capture_caps(const char* format, std::uint32_t framerate,
                          std::optional<std::pair<std::int32_t, std::int32_t>> size) {
    GstStructure* s = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format, "framerate", GST_TYPE_FRACTION,
                                        static_cast<gint>(framerate), 1, nullptr);
    if (size) gst_structure_set(s, "width", G_TYPE_INT, size->first, "height", G_TYPE_INT, size->second, nullptr);
    GstCaps* caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, s);
    return CapsRef(caps);
}

CapsRef build_capture_caps(const GstCaps* previous, const char* format, std::uint32_t framerate) {
    CapsRef caps = make_capture_caps(format, framerate, std::nullopt);
    if (previous && gst_caps_get_size(previous) > 0) {
        const GstStructure* old = gst_caps_get_structure(previous, 0);
        GstStructure* s = gst_caps_get_structure(caps.get(), 0);
        gint v = 0;
        if (gst_structure_get_int(old, "width", &v)) gst_structure_set(s, "width", G_TYPE_INT, v, nullptr);
        if (gst_structure_get_int(old, "height", &v)) gst_structure_set(s, "height", G_TYPE_INT, v, nullptr);
    }
    return caps;
}

CapsRef build_encoded_caps(std::uint32_t codec, std::uint32_t framerate, bool main_profile) {
    const gint fps = static_cast<gint>(framerate);
    GstStructure* s = nullptr;
    switch (codec) {
        case 2:
            s = gst_structure_new("video/x-av1", "stream-format", G_TYPE_STRING, "obu-stream", "alignment",
                                  G_TYPE_STRING, "tu", "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
            break;
        case 3: s = gst_structure_new("video/x-vp9", "framerate", GST_TYPE_FRACTION, fps, 1, nullptr); break;
        default:
            s = gst_structure_new("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                  G_TYPE_STRING, "au", "profile", G_TYPE_STRING,
                                  main_profile ? "main" : "constrained-baseline", "framerate", GST_TYPE_FRACTION, fps,
                                  1, nullptr);
            break;
    }
    GstCaps* caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, s);
    return CapsRef(caps);
}

namespace {

// The capture pipeline runs for as long as the host serves, and nothing
// reads its bus but an encoder replacement, which pops the errors and the
// replacement's own application message: every other message (a tag message
// each time the sink sees the parser's tags, state changes, latency) would
// stay queued on the bus for good.
GstBusSyncReply keep_replacement_messages(GstBus*, GstMessage* msg, gpointer) {
    const GstMessageType type = GST_MESSAGE_TYPE(msg);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_APPLICATION) return GST_BUS_PASS;
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void aim_at_first_monitor(GstElement* source) {
    auto monitors = torvex_display::linux::list_monitors();
    if (!monitors) {
        log::warn(kLogTarget,
                  fmt::format("failed to get monitors for initial configuration: {}", monitors.error().to_string()));
        return;
    }
    if (monitors->empty()) return;
    const torvex_display::linux::MonitorInfo* chosen = &monitors->front();
    bool primary = false;
    for (const auto& m : *monitors) {
        if (m.primary) {
            chosen = &m;
            primary = true;
            break;
        }
    }
    const auto x = static_cast<guint>(chosen->x), y = static_cast<guint>(chosen->y);
    const auto w = static_cast<guint>(chosen->width), h = static_cast<guint>(chosen->height);
    g_object_set(source, "startx", x, "starty", y, "endx", x + w - 1, "endy", y + h - 1, nullptr);
    log::info(kLogTarget, fmt::format("configured screen source for {} monitor: region {}x{} at ({}, {})",
                                      primary ? "primary" : "first", chosen->width, chosen->height, chosen->x,
                                      chosen->y));
}

Error made_error(const char* what) { return Error(fmt::format("unable to make {}: {}", what, "no such element factory")); }

}  // namespace

torvex_base::Result<VideoPipeline, Error> build_video_pipeline(const torvex_proto::EncoderConf& conf,
                                                               const torvex_display::linux::DisplayGeometry& geometry,
                                                               std::uint32_t framerate,
                                                               const SourcePadAttach& still_latch,
                                                               bool viewer_present, bool follow_monitor,
                                                               const std::shared_ptr<FrameAdmission>& admission) {
    x11_capture::register_x11_screen_src();
    ElementRef source = adopt_element(GST_ELEMENT(
        g_object_new(x11_capture::x11_screen_src_get_type(), "name", kVideoSource, "do-timestamp", TRUE, nullptr)));

    ElementRef gate = make("valve", kViewerGate);
    if (!gate) return unexpected(made_error("valve"));
    g_object_set(gate.get(), "drop", viewer_present ? FALSE : TRUE, nullptr);
    // What a closed gate would drop is not grabbed at all.
    x11_capture::set_source_idle(source.get(), !viewer_present);

    g_object_set(source.get(), "follow-monitor", follow_monitor ? TRUE : FALSE, nullptr);
    aim_at_first_monitor(source.get());

    // The screen's RGB becomes the encoder's 4:2:0 in one pass over the
    // source's shared-memory image; the scaler, when a scaled geometry needs
    // one, then works on the smaller planes.
    ElementRef convert = make(x11_capture::kYuvConvertFactory, kVideoConvert);
    if (!convert) return unexpected(made_error(x11_capture::kYuvConvertFactory));
    ElementRef scale = make("videoscale", kVideoScale);
    if (!scale) return unexpected(made_error("videoscale"));
    gst_util_set_object_arg(G_OBJECT(scale.get()), "method", "catrom");
    g_object_set(scale.get(), "n-threads", 4u, nullptr);

    auto kind = encoder_kind(conf);
    if (!kind) return unexpected(Error("encoder preset is not present"));
    const auto& info = kind_info(*kind);
    const bool main_profile = uses_main_profile(*kind);
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    if (geometry.scale > 1.0) size = std::make_pair(geometry.output_width, geometry.output_height);
    ElementRef capsfilter = make("capsfilter", kVideoCapsfilter);
    if (!capsfilter) return unexpected(made_error("capsfilter"));
    g_object_set(capsfilter.get(), "caps", make_capture_caps(info.raw_format, framerate, size).get(), nullptr);

    ElementRef queue = make("queue", kVideoQueue);
    if (!queue) return unexpected(made_error("queue"));
    g_object_set(queue.get(), "max-size-buffers", 2u, "max-size-time", static_cast<guint64>(0), "max-size-bytes", 0u,
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(queue.get()), "leaky", "downstream");

    auto encoder = make_video_encoder(conf, conf.bitrate);
    if (!encoder) return unexpected(encoder.error());
    auto parser = make_video_parser(info.codec);
    if (!parser) return unexpected(parser.error());

    ElementRef capsfilter2 = make("capsfilter", kVideoCapsfilter2);
    if (!capsfilter2) return unexpected(made_error("capsfilter 2"));
    g_object_set(capsfilter2.get(), "caps", build_encoded_caps(info.codec, framerate, main_profile).get(), nullptr);

    ElementRef sink = make("appsink", kVideoSink);
    if (!sink) return unexpected(made_error("appsink"));
    g_object_set(sink.get(), "sync", FALSE, "max-buffers", 2u, "drop", TRUE, "emit-signals", FALSE, "async", FALSE,
                 nullptr);

    ElementRef pipeline = adopt_element(gst_pipeline_new(nullptr));
    if (GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline.get()))) {
        gst_bus_set_sync_handler(bus, keep_replacement_messages, nullptr, nullptr);
        gst_object_unref(bus);
    }
    GstElement* chain[] = {source.get(),       gate.get(),    convert.get(),     scale.get(),
                           capsfilter.get(),   queue.get(),   encoder->get(),    parser->get(),
                           capsfilter2.get(),  sink.get()};
    for (GstElement* e : chain) {
        if (!gst_bin_add(GST_BIN(pipeline.get()), e))
            return unexpected(Error(fmt::format("unable to add_many to video pipeline: {}", "Failed to add elements")));
    }
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        if (!gst_element_link(chain[i], chain[i + 1])) {
            return unexpected(Error(fmt::format("unable to link video pipeline: {}",
                                                fmt::format("Failed to link elements '{}' and '{}'",
                                                            GST_OBJECT_NAME(chain[i]), GST_OBJECT_NAME(chain[i + 1])))));
        }
    }

    if (PadRef pad{gst_element_get_static_pad(queue.get(), "src")}) latency_stamp::install_latency_stamp(pad.get());
    // While no viewer's send queue has room, frames are left out here, before
    // they are converted and encoded.
    if (PadRef pad{gst_element_get_static_pad(gate.get(), "src")}) install_frame_admission(pad.get(), admission);
    // openh264 writes no colour description: without one a decoder guesses
    // the matrix, and guesses differ (by picture size, or BT.601 always).
    if (PadRef pad{gst_element_get_static_pad(capsfilter2.get(), "src")})
        install_h264_signal(pad.get(), video_signal_of(x11_capture::yuv_colorimetry()));
    if (PadRef pad{gst_element_get_static_pad(source.get(), "src")}) {
        if (still_latch) still_latch(pad.get());
    }

    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return unexpected(
            Error(fmt::format("failed to set pipeline state with {}: {}", info.factory, kStateChangeFailed)));
    }
    publish_active_encoder(info.codec, main_profile, framerate, info.factory);
    return VideoPipeline(std::move(pipeline), std::move(sink));
}

}  // namespace torvex_server::desktop_capture
