#pragma once
// Test doubles for the grant check: a clock the test sets, a key-set fetcher
// that answers from memory and counts its fetches, and a way to run one
// awaitable to its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "torvex_server/auth/clock.hpp"
#include "torvex_server/auth/platform_keys.hpp"

namespace torvex_server::auth::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_seconds = 1'700'000'000) : unix_(unix_seconds) {}

    std::int64_t unix_seconds() const override { return unix_.load(); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_.load()));
    }

    void set_unix(std::int64_t s) { unix_ = s; }
    // Moves both clocks; a negative step moves the monotonic one back, as a
    // faulty clock source might.
    void advance(std::chrono::nanoseconds d) {
        mono_ += d.count();
        unix_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }

private:
    std::atomic<std::int64_t> unix_;
    std::atomic<std::int64_t> mono_{std::int64_t{1'000'000} * 1'000'000'000};
};

// Answers every fetch from `answer` (set by the test, may change between
// fetches); an optional delay lets concurrent lookups overlap.
class MemoryFetcher final : public KeySetFetcher {
public:
    using Answer = std::function<torvex_base::Result<std::string>()>;

    explicit MemoryFetcher(Answer answer = {}) : answer_(std::move(answer)) {}

    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void answer_body(std::string body) {
        answer_with([body = std::move(body)] { return torvex_base::Result<std::string>(body); });
    }
    void answer_failure(std::string text) {
        answer_with([text = std::move(text)] {
            return torvex_base::Result<std::string>(torvex_base::unexpected(torvex_base::Error(text)));
        });
    }
    void delay_each(std::chrono::milliseconds d) { delay_ = d; }

    std::size_t fetches() const { return fetches_.load(); }
    std::string last_url() const {
        std::lock_guard lock(mutex_);
        return last_url_;
    }

    boost::asio::awaitable<torvex_base::Result<std::string>> fetch(std::string url) override {
        ++fetches_;
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            last_url_ = url;
            answer = answer_;
        }
        if (delay_.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (!answer) co_return torvex_base::unexpected(torvex_base::Error("no answer set"));
        co_return answer();
    }

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::string last_url_;
    std::atomic<std::size_t> fetches_{0};
    std::chrono::milliseconds delay_{0};
};

// Runs `a` on a fresh io_context until it completes.
template <class T>
T run(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return f.get();
}

}  // namespace torvex_server::auth::testing
