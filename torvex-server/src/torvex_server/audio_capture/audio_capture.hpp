#pragma once
// Desktop audio: the monitor of the sound server's default output, converted
// to 48 kHz 16-bit stereo and encoded as Opus at 128 kbit/s; each encoded
// buffer goes to the viewers' audio tracks on a broadcast channel. Audio is
// optional: a pipeline that cannot be built ends this task only.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <string>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/connection/audio_packet.hpp"

namespace torvex_server::audio_capture {

inline constexpr std::string_view kLogTarget = "torvex_server::audio_capture";
inline constexpr std::size_t kAudioBroadcastCapacity = 8;
inline constexpr const char* kDefaultMonitorDevice = "@DEFAULT_MONITOR@";

// The task's command type; it has no values, so nothing is ever sent.
struct AudioCaptureMsg {};
using AudioCaptureCommands = torvex_base::rt::Channel<AudioCaptureMsg>;  // capacity 4

// "failed to create pulsesrc: {}" with the factory's failure.
std::string make_pulsesrc_error(const std::string& failure);

// The app sink's new-sample callback body: copies one encoded buffer out and
// broadcasts it; does nothing while no viewer listens.
GstFlowReturn pull_audio_samples(GstAppSink* sink, const connection::AudioPacketSender& sender);

// Builds and plays the pipeline, then waits for `token`. `main_loop` (may be
// null) is the host's GLib loop, held until the task ends.
torvex_base::rt::asio::awaitable<void> run_audio_capture(std::string device, connection::AudioPacketSender sender,
                                                         AudioCaptureCommands commands, GMainLoop* main_loop,
                                                         torvex_base::rt::CancellationToken token);

}  // namespace torvex_server::audio_capture
