#pragma once
// The desktop video pipeline: X11 screen source → viewer gate → convert
// (the host's own RGB → 4:2:0 converter) →
// scale → raw caps → leaky queue → encoder → parser → encoded caps → appsink,
// each element under a fixed instance name by which every later operation
// finds it. Also the two caps builders those operations share and the
// process-wide record of the running encoder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "torvex_base/result.hpp"
#include "torvex_display/linux/virtual_display.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_server/desktop_capture/frame_admission.hpp"
#include "torvex_server/desktop_capture/video_gst.hpp"

namespace torvex_server::desktop_capture {

// The instance names of the pipeline's elements, in link order.
inline constexpr const char* kVideoSource = "video_source";
inline constexpr const char* kViewerGate = "viewer_gate";
inline constexpr const char* kVideoConvert = "video_convert";
inline constexpr const char* kVideoScale = "video_scale";
inline constexpr const char* kVideoCapsfilter = "video_capsfilter";
inline constexpr const char* kVideoQueue = "video_queue";
inline constexpr const char* kVideoEncoder = "video_encoder";
inline constexpr const char* kVideoParser = "video_parser";
inline constexpr const char* kVideoCapsfilter2 = "video_capsfilter2";
inline constexpr const char* kVideoSink = "video_sink";

// Hooks probes onto the screen source's "src" pad after linking and before
// the pipeline plays (the still-frame latch does so); may be empty.
using SourcePadAttach = std::function<void(GstPad* source_pad)>;

// A built pipeline and its appsink. Dropping it stops the pipeline.
class VideoPipeline {
public:
    VideoPipeline(ElementRef pipeline, ElementRef sink) : pipeline_(std::move(pipeline)), sink_(std::move(sink)) {}
    VideoPipeline(VideoPipeline&&) noexcept = default;
    VideoPipeline& operator=(VideoPipeline&&) noexcept = default;
    ~VideoPipeline() {
        if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }

    GstElement* pipeline() const { return pipeline_.get(); }
    GstElement* sink() const { return sink_.get(); }

private:
    ElementRef pipeline_;
    ElementRef sink_;
};

// Builds the pipeline for one encoder configuration at `framerate` and sets
// it PLAYING; on success publishes the active encoder. Failures release
// everything and leave the active encoder as it was.
torvex_base::Result<VideoPipeline, torvex_base::Error> build_video_pipeline(
    const torvex_proto::EncoderConf& conf, const torvex_display::linux::DisplayGeometry& geometry,
    std::uint32_t framerate, const SourcePadAttach& still_latch, bool viewer_present, bool follow_monitor,
    const std::shared_ptr<FrameAdmission>& admission = {});

// video/x-raw with "format", "framerate" fps/1 and, when given, "width" and "height".
CapsRef make_capture_caps(const char* format, std::uint32_t framerate,
                          std::optional<std::pair<std::int32_t, std::int32_t>> size);
// The same, carrying over integer "width" and "height" of the first structure
// of `previous` (each separately).
CapsRef build_capture_caps(const GstCaps* previous, const char* format, std::uint32_t framerate);
// The encoded caps of a codec (1 H.264, 2 AV1, 3 VP9) at a frame rate.
CapsRef build_encoded_caps(std::uint32_t codec, std::uint32_t framerate, bool main_profile);

// The record of the running encoder; each field empty while nothing has been
// published.
struct ActiveEncoderSnapshot {
    std::optional<std::uint32_t> codec;
    std::optional<std::uint8_t> profile;  // 1 constrained-baseline, 2 main
    std::optional<std::uint32_t> framerate_ceiling;
    std::optional<std::string> factory;
};

void publish_active_encoder(std::uint32_t codec, bool main_profile, std::uint32_t framerate_ceiling,
                            const char* factory);
ActiveEncoderSnapshot active_encoder();

// The text a refused state change carries.
inline constexpr const char* kStateChangeFailed = "Element failed to change its state";

}  // namespace torvex_server::desktop_capture
