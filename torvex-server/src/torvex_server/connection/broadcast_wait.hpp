#pragma once
// The wait of a connection's task on one of the host's broadcasts.

#include <cstdint>
#include <utility>

#include "torvex_base/rt.hpp"

namespace torvex_server::connection {

// The next value of the broadcast, the scope polled first: Closed when the
// scope is cancelled or every sender is gone. A receiver that fell behind is
// reported to `on_lag` with the number of values it missed; when that
// returns true the wait goes on (at the oldest value kept), otherwise the
// lag is handed back.
template <class T, class OnLag>
torvex_base::rt::asio::awaitable<torvex_base::Result<T, torvex_base::rt::BroadcastError>> next_broadcast(
    torvex_base::rt::BroadcastReceiver<T>& receiver, const torvex_base::rt::CancellationToken& scope, OnLag on_lag) {
    for (;;) {
        auto r = co_await torvex_base::rt::select(scope.cancelled(), receiver.recv());
        if (r.index() == 0) co_return torvex_base::unexpected(torvex_base::rt::BroadcastError{});
        auto got = std::move(std::get<1>(r));
        if (got || !got.error().lagged()) co_return got;
        if (!on_lag(got.error().missed)) co_return got;
    }
}

}  // namespace torvex_server::connection
