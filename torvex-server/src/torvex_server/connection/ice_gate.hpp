#pragma once
// The start gate of the media senders and the host-created channels.

#include "torvex_base/rt.hpp"

namespace torvex_server::connection {

// True once ICE has connected; false when the scope is cancelled or the
// watch's sender is gone first.
inline torvex_base::rt::asio::awaitable<bool> wait_for_ice(torvex_base::rt::WatchReceiver<bool>& ice,
                                                           const torvex_base::rt::CancellationToken& scope) {
    for (;;) {
        if (*ice.borrow_and_update()) co_return true;
        auto r = co_await torvex_base::rt::select(scope.cancelled(), ice.changed());
        if (r.index() == 0) co_return false;
        if (!std::get<1>(r) && !*ice.borrow()) co_return false;
    }
}

}  // namespace torvex_server::connection
