#include "torvex_server/input_capture/input_channel_reader.hpp"

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_proto/message.hpp"

namespace torvex_server::input_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;

namespace {
constexpr std::string_view kConnectionTarget = "torvex_server::connection";
}

rt::asio::awaitable<void> run_input_channel_reader(std::string channel_id, DataChannelEvents events,
                                                    InputCommandChannel input, rt::CancellationToken token) {
    for (;;) {
        auto next = co_await rt::select(token.cancelled(), events.recv());
        if (next.index() == 0) co_return;
        auto event = std::move(std::get<1>(next));
        if (!event) co_return;
        switch (event->kind) {
            case DataChannelEvent::Kind::Open:
                log::info(kConnectionTarget, fmt::format("data channel {} is open", channel_id));
                break;
            case DataChannelEvent::Kind::Close:
                log::info(kConnectionTarget, fmt::format("data channel {} is closed", channel_id));
                co_return;
            case DataChannelEvent::Kind::Message: {
                auto decoded = torvex_proto::decode<torvex_proto::InputEvent>(
                    std::span<const std::uint8_t>(event->payload.data(), event->payload.size()));
                if (!decoded) break;
                auto command = InputCommand::event(std::move(*decoded));
                // A cancel while waiting for room ends the reader without forwarding.
                auto sent = co_await rt::select(token.cancelled(), input.send(std::move(command)));
                if (sent.index() == 0) co_return;
                break;
            }
            case DataChannelEvent::Kind::Other:
                break;
        }
    }
}

}  // namespace torvex_server::input_capture
