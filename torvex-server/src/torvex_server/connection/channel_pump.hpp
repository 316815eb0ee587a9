#pragma once
// The one event pump of every data channel: reads the channel's events one
// at a time until the channel closes, its events end or the connection is
// cancelled, logs the open and close, and hands every other event to the
// channel's own handler.

#include <functional>
#include <memory>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/data_channel.hpp"

namespace torvex_server::connection {

using ChannelEventHandler = std::function<torvex_base::rt::asio::awaitable<void>(ChannelEvent)>;

void spawn_channel_event_pump(const torvex_base::rt::asio::any_io_executor& ex, std::shared_ptr<DataChannel> channel,
                              torvex_base::rt::CancellationToken scope, ChannelEventHandler handler);

}  // namespace torvex_server::connection
