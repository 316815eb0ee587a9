#include "torvex_base/rt_select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvex_base::rt::detail {

asio::awaitable<void> run_group(std::vector<asio::awaitable<void>> branches) {
    auto ex = co_await asio::this_coro::executor;
    using Launch = decltype(asio::co_spawn(ex, asio::awaitable<void>(), asio::deferred));
    std::vector<Launch> launches;
    launches.reserve(branches.size());
    for (auto& b : branches) launches.push_back(asio::co_spawn(ex, std::move(b), asio::deferred));
    // The branches start in order (one that can complete at once commits
    // before the next starts); the first to end cancels the rest.
    (void)co_await asio::experimental::make_parallel_group(std::move(launches))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace torvex_base::rt::detail
