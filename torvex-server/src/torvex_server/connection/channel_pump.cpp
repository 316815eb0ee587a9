/*
 * Turns one channel's event queue into ordered calls of a handler, inside a detached coroutine.
 * The pump awaits the handler before reading again, so a slow handler holds back later events,
 * which wait in the channel's bounded queue.
 */
#include "torvex_server/connection/channel_pump.hpp"

#include "torvex_base/log.hpp"
#include "torvex_server/connection/types.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;

namespace {

// Parameters are taken by value so the coroutine frame owns the channel, scope and handler after
// the spawning call has returned.
rt::asio::awaitable<void> pump(std::shared_ptr<DataChannel> channel, rt::CancellationToken scope,
                               ChannelEventHandler handler) {
    const std::uint64_t channel_id = channel->id();
    for (;;) {
        auto r = co_await rt::select(scope.cancelled(), channel->next_event());
        if (r.index() == 0) co_return;
        auto ev = std::move(std::get<1>(r));
        if (!ev) co_return;  // no more events
        if (std::holds_alternative<ChannelClose>(*ev)) {
            log::info(kLogTarget, fmt::format("data channel {} is closed", channel_id));
            co_return;
        }
        if (std::holds_alternative<ChannelOpen>(*ev)) {
            log::info(kLogTarget, fmt::format("data channel {} is open", channel_id));
        }
        // An open event is logged above and still forwarded; a close event never gets here.
        co_await handler(std::move(*ev));
    }
}

}  // namespace

void spawn_channel_event_pump(const rt::asio::any_io_executor& ex, std::shared_ptr<DataChannel> channel,
                              rt::CancellationToken scope, ChannelEventHandler handler) {
    rt::spawn(ex, pump(std::move(channel), std::move(scope), std::move(handler)));
}

}  // namespace torvex_server::connection
