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
    // The thread tells when it has let go of the queue and its X connection
    // (both are gone when run_input_injection_thread returns), so that this
    // task ends only after the injector: a capture started again must not
    // meet the old one still closing its display.
    auto [ended_tx, ended_rx] = rt::oneshot<bool>();
    try {
        std::thread thread([receiver = std::move(channels.commands).receiver(), geometry = std::move(channels.geometry),
                            thread_token, ended = std::move(ended_tx)]() mutable {
            pthread_setname_np(pthread_self(), "torvex-input");
            run_input_injection_thread(std::move(receiver), std::move(geometry), std::move(thread_token));
            (void)std::move(ended).send(true);
        });
        thread.detach();
    } catch (const std::system_error& e) {
        log::error(kLogTarget, fmt::format("could not start the input injection thread: {}", e.what()));
        co_return;
    }
    co_await token.cancelled();
    (void)commands.try_send(InputCommand::release_all());
    auto ended = co_await ended_rx.recv();
    (void)ended;
}

}  // namespace torvex_server::input_capture
