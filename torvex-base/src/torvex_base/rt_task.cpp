#include "torvex_base/rt_task.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "torvex_base/panic.hpp"
#include "torvex_base/rt_blocking.hpp"

namespace torvex_base::rt {

struct PostGate::Life {
    std::mutex mu;
    bool alive = true;
};

std::string_view error_text(TaskError e) {
    switch (e) {
        case TaskError::Aborted: return "task aborted";
        case TaskError::Panicked: return "task panicked";
        case TaskError::Joined: return "task already joined";
    }
    return "task error";
}

namespace detail {

// The tasks alive on one execution context, so that a stopping runtime can
// abort them all and learn when the last one is gone. Shared with the tasks:
// a task's state may outlive its io_context.
class TaskSet {
public:
    // Returns whether the set is stopping (the caller aborts the task then).
    bool add(TaskCore* t) {
        std::lock_guard lock(mu_);
        live_.insert(t);
        return stopping_;
    }

    void remove(TaskCore* t) {
        std::function<void()> idle;
        {
            std::lock_guard lock(mu_);
            if (live_.erase(t) == 0) return;
            if (stopping_ && live_.empty()) idle = on_idle_;
        }
        if (idle) idle();
    }

    // Marks the set stopping and aborts every task in it; `on_idle` runs once
    // no task is left (at once when there is none).
    void stop(std::function<void()> on_idle) {
        std::vector<std::shared_ptr<TaskCore>> tasks;
        bool idle;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            on_idle_ = on_idle;
            tasks = live_tasks();
            idle = live_.empty();
        }
        for (auto& t : tasks) t->abort();
        if (idle && on_idle) on_idle();
    }

    // The runtime's threads are stopping with these tasks still live.
    void abandon_all() {
        std::vector<std::shared_ptr<TaskCore>> tasks;
        {
            std::lock_guard lock(mu_);
            tasks = live_tasks();
        }
        for (auto& t : tasks) t->abandon();
    }

    // The io_context is going away: forget the tasks left.
    void detach() {
        std::lock_guard lock(mu_);
        live_.clear();
        on_idle_ = nullptr;
    }

    void set_blocking_pool(asio::thread_pool* pool) {
        std::lock_guard lock(mu_);
        blocking_ = pool;
    }

    bool submit_blocking(std::unique_ptr<BlockingJob> job) {
        std::lock_guard lock(mu_);
        if (!blocking_) return false;
        asio::post(*blocking_, [job = std::move(job)] { job->run(); });
        return true;
    }

private:
    // With mu_ held. A task whose state is being destroyed right now is left
    // out: it has nothing more to tell.
    std::vector<std::shared_ptr<TaskCore>> live_tasks() const {
        std::vector<std::shared_ptr<TaskCore>> tasks;
        for (TaskCore* t : live_) {
            if (auto s = t->weak_from_this().lock()) tasks.push_back(std::move(s));
        }
        return tasks;
    }

    std::mutex mu_;
    std::unordered_set<TaskCore*> live_;
    bool stopping_ = false;
    std::function<void()> on_idle_;
    asio::thread_pool* blocking_ = nullptr;
};

namespace {

class RuntimeService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit RuntimeService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx),
          tasks(std::make_shared<TaskSet>()),
          life(std::make_shared<PostGate::Life>()) {}

    const std::shared_ptr<TaskSet> tasks;
    const std::shared_ptr<PostGate::Life> life;

private:
    void shutdown() override;
};

asio::execution_context::id RuntimeService::id;

void RuntimeService::shutdown() {
    tasks->detach();
    // Services shut down before the scheduler does: a post that got in
    // before this is still taken (and dropped with the rest).
    std::lock_guard lock(life->mu);
    life->alive = false;
}

asio::execution_context& context_of(const asio::any_io_executor& ex) {
    return asio::query(ex, asio::execution::context_as<asio::execution_context&>);
}

std::shared_ptr<TaskSet> task_set_of(asio::execution_context& ctx) {
    return asio::use_service<RuntimeService>(ctx).tasks;
}

}  // namespace

TaskCore::TaskCore(const asio::any_io_executor& strand)
    : strand_(strand), set_(task_set_of(context_of(strand))) {}

TaskCore::~TaskCore() {
    // Only a task that never finished is still listed.
    if (!finished()) set_->remove(this);
}

void TaskCore::enlist() {
    if (set_->add(this)) abort();
}

void TaskCore::cancel_if_aborted() {
    if (abort_requested() && !finished()) signal_.emit(asio::cancellation_type::terminal);
}

void TaskCore::abort() {
    abort_requested_.store(true, std::memory_order_release);
    std::optional<asio::any_io_executor> strand;
    {
        std::lock_guard lock(mu_);
        strand = strand_;  // none once finished: the runtime may be gone
    }
    if (!strand) return;
    // The signal belongs to the task's strand: emitted there, never
    // concurrently with the task's own waits arming and disarming.
    asio::post(*strand, [self = shared_from_this()] {
        if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

void TaskCore::cancel_wait(WaitNode* node) noexcept {
    std::lock_guard lock(mu_);
    withdraw(node);
}

void TaskCore::mark_finished() noexcept { set_->remove(this); }

Error task_failure(bool aborted, std::exception_ptr error) {
    if (aborted || !error) return Error(TaskError::Aborted);
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        return Error(TaskError::Panicked, "task panicked: " + p.message());
    } catch (const std::exception& e) {
        return Error(TaskError::Panicked, std::string("task panicked: ") + e.what());
    } catch (...) {
        return Error(TaskError::Panicked, "task panicked: unknown exception");
    }
}

namespace {

// Drops a finished task's cancellation hook on its strand. A runtime that stops
// before this runs destroys it unrun, while the strand is still intact: the
// hook goes then, or a handle kept past the runtime would destroy a strand
// whose io_context is gone.
struct ReleaseCancellation {
    std::shared_ptr<TaskCore> state;
    explicit ReleaseCancellation(std::shared_ptr<TaskCore> s) : state(std::move(s)) {}
    ReleaseCancellation(ReleaseCancellation&&) noexcept = default;
    ReleaseCancellation& operator=(ReleaseCancellation&&) = delete;
    ~ReleaseCancellation() {
        if (state) state->release_cancellation();
    }
    void operator()() {
        auto s = std::move(state);
        s->release_cancellation();
    }
};

}  // namespace

void TaskDone::operator()(std::exception_ptr) {
    asio::post(strand, ReleaseCancellation(std::move(state)));
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    if (const auto* s = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(s->get_inner_executor());
    return asio::make_strand(ex);
}

bool submit_blocking(const asio::any_io_executor& ex, std::unique_ptr<BlockingJob> job) {
    return task_set_of(context_of(ex))->submit_blocking(std::move(job));
}

}  // namespace detail

struct Runtime::Impl {
    explicit Impl(RuntimeOptions o)
        : options(o),
          io(),
          blocking(std::max<std::size_t>(o.blocking_threads, 1)),
          tasks(detail::task_set_of(io)) {
        tasks->set_blocking_pool(&blocking);
    }

    static std::size_t threads_for(const RuntimeOptions& o) {
        if (o.worker_threads > 0) return o.worker_threads;
        return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    }

    RuntimeOptions options;
    asio::io_context io;
    asio::thread_pool blocking;
    std::shared_ptr<detail::TaskSet> tasks;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::mutex mu;
    bool started = false;
    bool stopping = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
    impl_->work.emplace(impl_->io.get_executor());
    std::size_t n = Impl::threads_for(impl_->options);
    for (std::size_t i = 0; i < n; ++i) {
        impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
    }
}

void Runtime::stop() {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    asio::io_context* io = &impl_->io;
    if (!impl_->started) {
        impl_->tasks->stop(nullptr);
        io->stop();
        return;
    }
    impl_->work.reset();
    impl_->tasks->stop([io] { io->stop(); });
    // Tasks that do not unwind in time are left behind.
    auto grace = std::make_shared<asio::steady_timer>(*io, impl_->options.shutdown_grace);
    grace->async_wait([grace, io, tasks = impl_->tasks](error_code) {
        tasks->abandon_all();
        io->stop();
    });
}

void Runtime::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // join() from a runtime thread: cannot wait for itself
            continue;
        }
        t.join();
    }
    impl_->tasks->set_blocking_pool(nullptr);
    impl_->blocking.stop();
    impl_->blocking.join();
}

PostGate::PostGate(const asio::any_io_executor& ex)
    : life_(asio::use_service<detail::RuntimeService>(detail::context_of(ex)).life), ex_(ex) {}

bool PostGate::post(std::function<void()> work) const {
    std::lock_guard lock(life_->mu);
    if (!life_->alive) return false;
    asio::post(ex_, std::move(work));
    return true;
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

bool Runtime::stopping() const {
    std::lock_guard lock(impl_->mu);
    return impl_->stopping;
}

}  // namespace torvex_base::rt
