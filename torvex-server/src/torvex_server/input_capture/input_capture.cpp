#include "torvex_server/input_capture/input_capture.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_server::input_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;

rt::asio::awaitable<void> run_input_capture(InputChannels channels, rt::CancellationToken token) {
    auto thread_token = token;
    InputCommandChannel::Sender commands = channels.commands.sender();
    try {
        std::thread thread([receiver = std::move(channels.commands).receiver(), geometry = std::move(channels.geometry),
                            thread_token]() mutable {
            pthread_setname_np(pthread_self(), "torvex-input");
            run_input_injection_thread(std::move(receiver), std::move(geometry), std::move(thread_token));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        log::error(kLogTarget, fmt::format("could not start the input injection thread: {}", e.what()));
        co_return;
    }
    co_await token.cancelled();
    (void)commands.try_send(InputCommand::release_all());
}

}  // namespace torvex_server::input_capture
