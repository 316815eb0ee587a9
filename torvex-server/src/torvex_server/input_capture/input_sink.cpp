#include "torvex_server/input_capture/input_sink.hpp"

#include "torvex_proto/message.hpp"

namespace torvex_server::input_capture {

namespace rt = torvex_base::rt;

rt::asio::awaitable<void> CommandInputSink::input_message(std::vector<std::uint8_t> payload) {
    auto decoded = torvex_proto::decode<torvex_proto::InputEvent>(std::span<const std::uint8_t>(payload));
    if (!decoded) co_return;
    auto command = InputCommand::event(std::move(*decoded));
    (void)co_await commands_.send(std::move(command));
}

rt::asio::awaitable<torvex_base::Status> CommandInputSink::release_all() {
    auto command = InputCommand::release_all();
    auto sent = co_await commands_.send(std::move(command));
    if (!sent) co_return torvex_base::unexpected(torvex_base::Error("the input injection service has stopped"));
    co_return torvex_base::Status{};
}

}  // namespace torvex_server::input_capture
