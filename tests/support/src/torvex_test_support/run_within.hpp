#pragma once
// Running a task on a test's runtime with a time limit: a task that fails or
// hangs fails the test instead of hanging the run.

#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/rt.hpp"

namespace torvex_test {

// `task`, or "timed out" thrown once `limit` has passed.
template <class T>
boost::asio::awaitable<T> within(boost::asio::awaitable<T> task, std::chrono::seconds limit) {
    auto r = co_await torvex_base::rt::select(std::move(task), torvex_base::rt::sleep(limit));
    if (r.index() == 1) throw std::runtime_error("timed out");
    co_return std::move(std::get<0>(r));
}

// Runs `task` on `runtime` and waits for its value.
template <class T>
T run_within(torvex_base::rt::Runtime& runtime, boost::asio::awaitable<T> task,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto outcome = runtime.block_on(within(std::move(task), limit));
    if (!outcome) throw std::runtime_error(outcome.error().to_string());
    return std::move(*outcome);
}

}  // namespace torvex_test
