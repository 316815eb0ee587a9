#pragma once
// Replacing the encoder of a running desktop pipeline: the pipeline is taken
// to NULL, a new "video_encoder" made from the requested configuration takes
// the old one's place (the parser too when the codec changes), both
// capsfilters are rewritten for the new input format, codec and frame rate,
// and the pipeline plays again. The source, gate, converter, scaler, queue
// and appsink stay.

#include <cstdint>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "torvex_base/result.hpp"
#include "torvex_proto/remote_desktop.hpp"

namespace torvex_server::desktop_capture {

// The new encoder and, on a codec change, its parser are made before the
// running pipeline is touched; a failure after that (including an encoder
// that refuses to start once frames reach it) puts the previous elements and
// caps back and plays the pipeline again, so the old encoder keeps streaming
// and the active encoder record stays true. A configuration without a bitrate
// (0) takes `remembered_kbps`, else the kind's preset bitrate.
// Blocks for the pipeline's state waits (at most 5 + 2 + 2 + 5 + 3 s, and a
// restore); callers serialise it with every other operation on the pipeline.
torvex_base::Result<void, torvex_base::Error> replace_encoder(torvex_proto::EncoderConf conf, GstElement* pipeline,
                                                              std::optional<std::uint32_t> remembered_kbps = {});

// The bitrate (kbit/s) a replacement makes its encoder with.
std::uint32_t replacement_bitrate(const torvex_proto::EncoderConf& conf, std::optional<std::uint32_t> remembered_kbps);

// Waits up to `timeout_ns` for a state change; the outcome's name
// ("Success", "Async", "NoPreroll", "Failure") and the states reached.
struct StateWait {
    GstStateChangeReturn result;
    GstState current;
    GstState pending;
    std::string describe() const;  // "{result} to {current} (pending: {pending})"
};
StateWait wait_for_state(GstElement* element, GstClockTime timeout_ns);
const char* state_change_name(GstStateChangeReturn r);

}  // namespace torvex_server::desktop_capture
