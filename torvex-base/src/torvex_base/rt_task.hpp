#pragma once
// Tasks and the runtime that runs them.
//
// A task is a coroutine started with spawn(); it runs on a strand of its own
// over the runtime's io_context, so the task's own code and the completions
// of its waits never run concurrently, while different tasks run in
// parallel on the runtime's threads.
//
// Cancellation reaches a task at the wait it is blocked in: the wait
// completes with operation_aborted, which `co_await` throws as
// boost::system::system_error, and the exception unwinds the task. Code that
// catches everything must rethrow that one. Every other outcome of a wait is
// a value.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "torvex_base/error.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt_detail.hpp"

namespace torvex_base::rt {

enum class TaskError {
    Aborted,   // abort() or a stopping runtime cut the task short
    Panicked,  // the task let an exception escape; the message carries its text
    Joined,    // the outcome was taken by an earlier join
};
std::string_view error_text(TaskError e);

namespace detail {

class TaskSet;

// The part of a task's shared state that does not depend on its value type.
class TaskCore : public WaitOwner, public std::enable_shared_from_this<TaskCore> {
public:
    // `strand` is the task's own (see task_strand).
    explicit TaskCore(const asio::any_io_executor& strand);
    virtual ~TaskCore();

    void abort();
    bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
    bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

    asio::cancellation_slot slot() noexcept { return signal_.slot(); }
    // On the strand, once the coroutine has ended: drops the cancellation
    // hook, which holds a copy of the strand, so that a handle kept past its
    // runtime does not destroy a strand whose io_context is gone.
    void release_cancellation() noexcept { signal_.slot().clear(); }

    // Registers the task with its runtime's task set (which aborts it at
    // once when the runtime is stopping).
    void enlist();
    // On the strand, once the task has started: delivers an abort that was
    // requested before it started.
    void cancel_if_aborted();

    void cancel_wait(WaitNode* node) noexcept override;

    // The runtime stopped before the task unwound: its joiners learn it was
    // aborted now rather than when the io_context is finally destroyed (a
    // thread blocked in blocking_join would otherwise never get there). The
    // coroutine, should it still run, can no longer change the outcome.
    virtual void abandon() = 0;

protected:
    // With mu_ held, before a joiner can see the outcome. Lets the strand go
    // too: a strand must not outlive its io_context, and a handle may.
    void set_finished() noexcept {
        finished_.store(true, std::memory_order_release);
        strand_.reset();
    }
    // With mu_ not held, after the outcome is stored or handed over.
    void mark_finished() noexcept;

    std::mutex mu_;
    WaitQueue joiners_;
    bool outcome_taken_ = false;

private:
    friend class TaskSet;
    std::optional<asio::any_io_executor> strand_;  // guarded by mu_
    asio::cancellation_signal signal_;
    std::atomic<bool> abort_requested_{false};
    std::atomic<bool> finished_{false};
    std::shared_ptr<TaskSet> set_;
};

// The outcome of a task that failed: aborted, or the escaped exception `error`.
Error task_failure(bool aborted, std::exception_ptr error);

template <class T>
class TaskState final : public TaskCore {
public:
    using Outcome = Result<T, Error>;
    using TaskCore::TaskCore;

    // The first outcome stands; a task abandoned by its runtime may still end.
    void finish(Outcome outcome) {
        {
            std::lock_guard lock(mu_);
            if (finished()) return;
            set_finished();
            if (auto* j = pop_claimed<Pending<Outcome>>(joiners_)) {
                outcome_taken_ = true;
                j->complete(std::move(outcome));
            } else {
                outcome_.emplace(std::move(outcome));
            }
            // Any other joiner of the same handle learns the outcome is gone.
            while (auto* j = pop_claimed<Pending<Outcome>>(joiners_)) j->complete(unexpected(Error(TaskError::Joined)));
        }
        mark_finished();
    }

    void park_join(Pending<Outcome>* node) {
        std::lock_guard lock(mu_);
        if (outcome_ || outcome_taken_) {
            if (!commit_or_abort(node)) return;
            if (outcome_) {
                Outcome o = std::move(*outcome_);
                outcome_.reset();
                outcome_taken_ = true;
                node->complete(std::move(o));
            } else {
                node->complete(unexpected(Error(TaskError::Joined)));
            }
            return;
        }
        park_in(joiners_, node, *this);
    }

    void abandon() override { finish(unexpected(task_failure(true, nullptr))); }

    // For blocking_join: parks, then sleeps with the lock held.
    Outcome wait_blocking() {
        BlockingPending<Outcome> node;
        std::unique_lock lock(mu_);
        if (outcome_) {
            Outcome o = std::move(*outcome_);
            outcome_.reset();
            outcome_taken_ = true;
            return o;
        }
        if (outcome_taken_) return unexpected(Error(TaskError::Joined));
        joiners_.push_back(&node);
        return *node.wait(lock);
    }

private:
    std::optional<Outcome> outcome_;
};

// Runs the task's coroutine and records how it ended.
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
    // A frame destroyed before it finished (its executor went away) still
    // tells the joiners.
    struct Unfinished {
        TaskState<T>* state;
        bool done = false;
        ~Unfinished() {
            if (!done) state->finish(unexpected(task_failure(true, nullptr)));
        }
    } unfinished{state.get()};

    std::optional<Result<T, Error>> outcome;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.emplace();
        } else {
            outcome.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    unfinished.done = true;
    // A task that returned keeps its value even when an abort came too late
    // to cut it short: what it took from a channel is not thrown away.
    if (error) {
        state->finish(unexpected(task_failure(state->abort_requested(), error)));
    } else {
        state->finish(std::move(*outcome));
    }
}

// Called when the task's coroutine is done: lets the state go only on a later
// turn of the strand, when the coroutine machinery no longer uses the
// cancellation signal the state holds.
struct TaskDone {
    std::shared_ptr<TaskCore> state;
    asio::any_io_executor strand;
    void operator()(std::exception_ptr);
};

// Starts the task's coroutine from a handler of its strand, so that spawn()
// never runs any of the task inline (Asio's co_spawn would, when called on a
// runtime thread). A start that never runs (the runtime stopped first) still
// tells the joiners.
template <class T>
struct TaskStart {
    std::shared_ptr<TaskState<T>> state;
    asio::any_io_executor strand;
    asio::awaitable<T> task;
    bool started = false;

    TaskStart(std::shared_ptr<TaskState<T>> s, asio::any_io_executor e, asio::awaitable<T> t)
        : state(std::move(s)), strand(std::move(e)), task(std::move(t)) {}
    TaskStart(TaskStart&&) noexcept = default;
    ~TaskStart() {
        if (state && !started) state->finish(unexpected(task_failure(true, nullptr)));
    }

    void operator()() {
        started = true;
        auto slot = state->slot();
        asio::co_spawn(strand, run_task<T>(state, std::move(task)),
                       asio::bind_cancellation_slot(slot, TaskDone{state, strand}));
        // An abort that came before the task's cancellation hook existed.
        state->cancel_if_aborted();
    }
};

// A strand for a new task over the io_context behind `ex` (even when `ex` is
// another task's strand: child tasks run in parallel with their parent).
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

}  // namespace detail

// The handle of a spawned task.
//
// Dropping the handle detaches the task: it runs on to its end (or until the
// runtime stops) and its outcome is discarded. abort() is the way to stop it.
template <class T>
class JoinHandle {
public:
    using Outcome = Result<T, Error>;

    // Completes with the task's outcome: its value, or an Error whose code is
    // TaskError::Aborted (abort() or a stopping runtime cut it short) or
    // TaskError::Panicked (an exception escaped the task). A task that
    // returns before an abort reaches it gives its value. Cancelling the
    // join leaves the task running and its outcome in place.
    class JoinOp : public detail::Op<JoinOp, void(error_code, Outcome)> {
    public:
        template <class Handler>
        void start(Handler&& handler) && {
            auto c = detail::make_continuation<void(error_code, Outcome)>(std::forward<Handler>(handler), this->claim());
            c.keep_alive = state_;
            state_->park_join(new detail::AsyncPending<Outcome>(std::move(c)));
        }

    private:
        friend class JoinHandle;
        explicit JoinOp(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
        std::shared_ptr<detail::TaskState<T>> state_;
    };

    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    // The outcome can be taken once; a second join gets TaskError::Joined.
    JoinOp join() const { return JoinOp(state_); }

    // join() for a thread outside the runtime (never call it on a runtime thread).
    Outcome blocking_join() const { return state_->wait_blocking(); }

    // Cancels the task at the wait it is blocked in (or at its next one).
    // Safe from any thread; does nothing once the task has finished.
    void abort() const { state_->abort(); }

    bool is_finished() const noexcept { return state_->finished(); }
    bool valid() const noexcept { return state_ != nullptr; }

private:
    template <class U>
    friend JoinHandle<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> task);
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a strand of its own over the io_context behind `ex`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    auto strand = detail::task_strand(ex);
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    state->enlist();
    asio::post(strand, detail::TaskStart<T>(state, strand, std::move(task)));
    return JoinHandle<T>(std::move(state));
}

// Hands work to the io_context behind an executor from threads the runtime
// does not own (a C library's callback threads), which may outlive it:
// posting to an io_context that is gone is undefined, so once it shuts down
// the gate takes nothing more. Made while the io_context is alive.
class PostGate {
public:
    explicit PostGate(const asio::any_io_executor& ex);
    // Whether `work` was handed over; safe from any thread.
    bool post(std::function<void()> work) const;

    struct Life;

private:
    std::shared_ptr<Life> life_;
    asio::any_io_executor ex_;
};

struct RuntimeOptions {
    // Threads running the io_context; 0 picks 2 to 4 by the machine's cores.
    std::size_t worker_threads = 0;
    // Threads of the blocking pool (spawn_blocking).
    std::size_t blocking_threads = 4;
    // How long stop() lets aborted tasks unwind before it stops the threads.
    std::chrono::milliseconds shutdown_grace{5000};
};

// The runtime: one io_context run by a few threads, and a separate thread
// pool for blocking work.
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // stop() and join().
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the threads; later calls do nothing.
    void start();
    // Aborts every task, lets them unwind (up to the grace period), then stops
    // the threads. Returns at once; safe from any thread, tasks included.
    void stop();
    // Waits for the threads to end (after stop()). Never call it from a runtime thread.
    void join();

    // The io_context's executor; pass it to spawn().
    asio::any_io_executor executor() const;

    // Runs `task` on the runtime (starting it if needed) and waits for its
    // outcome. For threads outside the runtime: main(), tests. On a runtime
    // that was stopped, TaskError::Aborted at once.
    template <class T>
    Result<T, Error> block_on(asio::awaitable<T> task) {
        start();
        if (stopping()) return unexpected(Error(TaskError::Aborted));
        return spawn(executor(), std::move(task)).blocking_join();
    }

private:
    bool stopping() const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace torvex_base::rt
