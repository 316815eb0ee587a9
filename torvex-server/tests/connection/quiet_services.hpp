#pragma once
// The services of a connection with nothing of the host behind it: the
// host's broadcasts (fed by whoever holds their senders, or by nothing), no
// input, no cursor source, no clipboard sink, no capture commands. Shared by
// the tests that build connections without host services and by the
// glass-to-glass benchmark.

#include <memory>
#include <utility>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_test {

struct QuietServices {
    std::pair<torvex_server::desktop_capture::FrameSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::desktop_capture::EncodedVideoFrame>>
        frames = torvex_base::rt::broadcast<torvex_server::desktop_capture::EncodedVideoFrame>(16);
    std::pair<torvex_server::connection::AudioPacketSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::connection::EncodedAudioPacket>>
        audio = torvex_base::rt::broadcast<torvex_server::connection::EncodedAudioPacket>(8);
    std::pair<torvex_server::connection::CursorSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::connection::CursorMessage>>
        cursor = torvex_base::rt::broadcast<torvex_server::connection::CursorMessage>(8);
    std::pair<torvex_server::connection::HostClipboardSender,
              torvex_base::rt::BroadcastReceiver<torvex_server::connection::ClipboardMessage>>
        clipboard = torvex_base::rt::broadcast<torvex_server::connection::ClipboardMessage>(8);
    std::shared_ptr<torvex_server::connection::VideoViewerCount> viewers =
        std::make_shared<torvex_server::connection::VideoViewerCount>();

    torvex_server::connection::ConnectionServices services() const {
        return torvex_server::connection::ConnectionServices{
            .input = nullptr,
            .frames = frames.first,
            .capture_commands = std::nullopt,
            .video_viewer_count = viewers,
            .frame_admission = nullptr,
            .audio = audio.first,
            .cursor = cursor.first,
            .cursor_source = nullptr,
            .host_clipboard = clipboard.first,
            .clipboard = nullptr,
        };
    }
};

}  // namespace torvex_test
