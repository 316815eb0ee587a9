#include "torvex_server/clipboard_capture/clipboard_sink.hpp"

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_proto/message.hpp"

namespace torvex_server::clipboard_capture {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;

rt::asio::awaitable<void> CommandClipboardSink::viewer_clipboard(std::vector<std::uint8_t> payload) {
    auto decoded = torvex_proto::decode<torvex_proto::ClipboardData>(std::span<const std::uint8_t>(payload));
    if (!decoded) {
        log::warn(kLogTarget, fmt::format("failed to decode clipboard message from client: {}", decoded.error().to_string()));
        co_return;
    }
    ClipboardCommand command{ClipboardCommand::ClientClipboard{std::move(*decoded), may_paste_}};
    auto sent = co_await commands_.send(std::move(command));
    if (!sent) log::warn(kLogTarget, "clipboard capture has stopped; client clipboard dropped");
}

}  // namespace torvex_server::clipboard_capture
