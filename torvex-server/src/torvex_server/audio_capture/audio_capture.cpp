#include "torvex_server/audio_capture/audio_capture.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/desktop_capture/video_frames.hpp"

namespace torvex_server::audio_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
using connection::EncodedAudioPacket;

namespace {

// GStreamer's reason an element cannot be made.
std::string factory_failure(const char* factory) {
    GstElementFactory* f = gst_element_factory_find(factory);
    if (!f) return fmt::format("no element factory \"{}\" (is its plug-in installed?)", factory);
    gst_object_unref(f);
    return fmt::format("the \"{}\" factory could not create an element", factory);
}

GstElement* make(const char* factory, const char* name) { return gst_element_factory_make(factory, name); }

// The first error an element posted: what a failed state change was about.
struct FirstBusError {
    struct Posted {
        const void* from;  // compared only, never followed
        std::string from_name;
        std::string text;  // GStreamer's
    };
    std::mutex mu;
    std::optional<Posted> error;
};

// Owns the pipeline, the elements and the main-loop reference until the task ends.
struct AudioPipeline {
    FirstBusError bus_error;  // outlives the pipeline, whose bus refers to it
    GstElement* pipeline = nullptr;
    std::vector<GstElement*> elements;  // our own references
    GMainLoop* main_loop = nullptr;

    ~AudioPipeline() {
        for (auto* e : elements) gst_object_unref(e);
        if (pipeline) gst_object_unref(pipeline);
        if (main_loop) g_main_loop_unref(main_loop);
    }
};

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer user) {
    return pull_audio_samples(sink, *static_cast<connection::AudioPacketSender*>(user));
}

void drop_sender(gpointer user) { delete static_cast<connection::AudioPacketSender*>(user); }

// Nothing reads the capture pipeline's bus, and the pipeline runs for as
// long as the host serves: every message posted (a tag message each time the
// sink sees the encoder's tags, state changes, latency) would stay queued.
// The first error is kept: it says why a start failed.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        auto* first = static_cast<FirstBusError*>(data);
        GError* error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        std::lock_guard lock(first->mu);
        if (!first->error)
            first->error = FirstBusError::Posted{GST_MESSAGE_SRC(msg), GST_MESSAGE_SRC_NAME(msg),
                                                 error && error->message ? error->message : ""};
        if (error) g_error_free(error);
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

// Why the pipeline did not start: the sound server when the source could not
// even open (its connection to the server is made then), else the element
// that failed and GStreamer's text.
std::string start_failure(FirstBusError& first, GstElement* source) {
    std::lock_guard lock(first.mu);
    if (!first.error) return "the state change failed";
    const auto& posted = *first.error;
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(source, &state, nullptr, 0);
    if (posted.from == source && state == GST_STATE_NULL)
        return fmt::format("no sound server reachable ({})", posted.text);
    return fmt::format("{}: {}", posted.from_name, posted.text);
}

}  // namespace

std::string make_pulsesrc_error(const std::string& failure) { return fmt::format("failed to create pulsesrc: {}", failure); }

GstFlowReturn pull_audio_samples(GstAppSink* sink, const connection::AudioPacketSender& sender) {
    if (sender.receiver_count() == 0) return GST_FLOW_OK;
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) {
        log::error(kLogTarget, fmt::format("error pulling sample from appsink: {}", "no sample ready"));
        return GST_FLOW_EOS;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) {
        log::error(kLogTarget, "error pulling sample buffer");
        gst_sample_unref(sample);
        return GST_FLOW_ERROR;
    }
    EncodedAudioPacket packet;
    packet.pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) packet.duration = GST_BUFFER_DURATION(buffer);
    // The encoder keeps the source's PTS: the capture time as running time on
    // this pipeline's clock (its segment starts at 0), as for the video.
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        packet.captured_at = desktop_capture::monotonic_time(GST_ELEMENT(sink), GST_BUFFER_PTS(buffer));
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        log::error(kLogTarget, fmt::format("error mapping readable buffer: {}", "the buffer cannot be mapped for reading"));
        gst_sample_unref(sample);
        return GST_FLOW_ERROR;
    }
    packet.data = map.size ? std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size)
                           : std::make_shared<const std::vector<std::uint8_t>>();
    if (!sender.send(std::move(packet))) log::error(kLogTarget, fmt::format("error while broadcasting audio capture {}", "channel closed"));
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

rt::asio::awaitable<void> run_audio_capture(std::string device, connection::AudioPacketSender sender,
                                            AudioCaptureCommands commands, GMainLoop* main_loop,
                                            rt::CancellationToken token) {
    (void)commands;  // held until the end; nothing is ever sent on it
    AudioPipeline p;
    if (main_loop) p.main_loop = g_main_loop_ref(main_loop);
    // Audio is optional: the host serves on without it.
    auto disabled = [](const std::string& why) { log::warn(kLogTarget, fmt::format("audio capture disabled: {}", why)); };

    p.pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(p.pipeline);
    // On the system clock (CLOCK_MONOTONIC), as the screen capture is, rather
    // than the clock pulsesrc offers: that one follows the sound server's
    // account of the stream, which on a null sink's monitor stood nearly
    // still while the samples came on time, so running times on it could not
    // be told back as capture times. pulsesrc then stamps its buffers
    // against this clock.
    if (GstClock* system = gst_system_clock_obtain()) {
        gst_pipeline_use_clock(GST_PIPELINE(p.pipeline), system);
        gst_object_unref(system);
    }
    if (GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(p.pipeline))) {
        gst_bus_set_sync_handler(bus, drop_bus_message, &p.bus_error, nullptr);
        gst_object_unref(bus);
    }

    struct Spec {
        const char* factory;
        const char* name;
    };
    const Spec specs[] = {{"pulsesrc", "audio_source"},       {"audioconvert", "audio_convert"},
                          {"audioresample", "audio_resample"}, {"capsfilter", "audio_caps"},
                          {"opusenc", "audio_opus_encoder"},   {"appsink", "audio_sink"}};
    for (const auto& s : specs) {
        GstElement* e = make(s.factory, s.name);
        if (!e) {
            auto failure = factory_failure(s.factory);
            if (std::string_view(s.factory) == "pulsesrc") disabled(make_pulsesrc_error(failure));
            else disabled(fmt::format("unable to make {} element: {}", s.factory, failure));
            co_return;
        }
        p.elements.push_back(GST_ELEMENT(gst_object_ref_sink(e)));
    }
    GstElement* source = p.elements[0];
    g_object_set(source, "client-name", "screen-share", "do-timestamp", TRUE, "device", device.c_str(), nullptr);
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "format",
                                        G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved", nullptr);
    g_object_set(p.elements[3], "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(p.elements[4], "bitrate", 128000, nullptr);
    gst_util_set_object_arg(G_OBJECT(p.elements[4]), "audio-type", "generic");
    g_object_set(p.elements[5], "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "emit-signals", FALSE, "max-lateness",
                 gint64{0}, nullptr);

    for (auto* e : p.elements) {
        if (!gst_bin_add(GST_BIN(p.pipeline), e)) {
            disabled(fmt::format("unable to add elements to audio pipeline: {}", "the pipeline refused an element"));
            co_return;
        }
    }
    for (std::size_t i = 0; i + 1 < p.elements.size(); ++i) {
        if (!gst_element_link(p.elements[i], p.elements[i + 1])) {
            disabled(fmt::format("unable to link audio pipeline: {} to {}", GST_ELEMENT_NAME(p.elements[i]),
                                 GST_ELEMENT_NAME(p.elements[i + 1])));
            co_return;
        }
    }
    if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        disabled(fmt::format("unable to set audio pipeline to Playing: {}", start_failure(p.bus_error, source)));
        gst_element_set_state(p.pipeline, GST_STATE_NULL);
        co_return;
    }
    if (!GST_IS_APP_SINK(p.elements[5])) {
        disabled("unable to dynamic_cast the audio sink");
        gst_element_set_state(p.pipeline, GST_STATE_NULL);
        co_return;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(p.elements[5]), &callbacks, new connection::AudioPacketSender(sender), drop_sender);

    co_await token.cancelled();
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    // The only way out is the cancellation, the ordinary end of serving.
    log::debug(kLogTarget, "premature exit from audio capture loop");
}

}  // namespace torvex_server::audio_capture
