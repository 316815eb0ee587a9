#pragma once
// spawn_blocking: runs a blocking call (file I/O, a blocking library) on the
// runtime's blocking pool, so that the runtime's own threads never block.

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "torvex_base/error.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/rt_task.hpp"

namespace torvex_base::rt {
namespace detail {

class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    virtual void run() noexcept = 0;
};

// Queues `job` on the blocking pool of the runtime behind `ex`; false when
// there is none (an io_context outside any Runtime, or one that has stopped).
bool submit_blocking(const asio::any_io_executor& ex, std::unique_ptr<BlockingJob> job);

template <class F, class R>
class BlockingCall final : public BlockingJob {
public:
    BlockingCall(F fn, OneshotSender<Result<R, Error>> tx) : fn_(std::move(fn)), tx_(std::move(tx)) {}

    void run() noexcept override {
        // Nobody waiting any more (the wait was cancelled) is fine: the result is dropped.
        (void)std::move(tx_).send(call());
    }

private:
    Result<R, Error> call() noexcept {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn_);
                return {};
            } else {
                return std::invoke(fn_);
            }
        } catch (...) {
            return unexpected(task_failure(false, std::current_exception()));
        }
    }

    F fn_;
    OneshotSender<Result<R, Error>> tx_;
};

}  // namespace detail

// Runs `fn` on the blocking pool when awaited and resumes the awaiting task on
// its own executor with fn's result. An exception from fn becomes an Error
// with code TaskError::Panicked ("task panicked: <what>"). Cancelling the wait
// does not stop fn (nothing can); it runs to its end and its result is
// dropped. TaskError::Aborted when the pool went away before running fn.
//
// With GCC 12, do not write a lambda with captures inside the co_await (see
// rt.hpp); name it first, or pass the data as arguments:
//     co_await rt::spawn_blocking(&load_file, path);
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>, Error>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    auto ex = co_await asio::this_coro::executor;
    auto channel = oneshot<Result<R, Error>>();
    auto job = std::make_unique<detail::BlockingCall<F, R>>(std::move(fn), std::move(channel.first));
    if (!detail::submit_blocking(ex, std::move(job))) {
        co_return unexpected(Error(TaskError::Aborted, "task aborted: no blocking pool"));
    }
    auto r = co_await channel.second.recv();
    if (!r) co_return unexpected(Error(TaskError::Aborted));
    co_return std::move(*r);
}

// spawn_blocking of `fn(args...)`; the arguments are copied (or moved) into
// the call and live on the pool thread while it runs.
template <class F, class... Args>
    requires(sizeof...(Args) > 0)
asio::awaitable<Result<std::invoke_result_t<F&, Args&...>, Error>> spawn_blocking(F fn, Args... args) {
    return spawn_blocking([fn = std::move(fn), ... args = std::move(args)]() mutable { return std::invoke(fn, args...); });
}

}  // namespace torvex_base::rt
