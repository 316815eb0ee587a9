#pragma once
// The jobs that other threads hand a clipboard's worker thread, which owns
// the display connection: queued under a lock, with an eventfd that wakes
// the worker from its poll.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace torvex_server::clipboard_capture {

class WorkerJobs {
public:
    WorkerJobs() = default;
    WorkerJobs(const WorkerJobs&) = delete;
    WorkerJobs& operator=(const WorkerJobs&) = delete;
    ~WorkerJobs() {
        if (wake_ >= 0) ::close(wake_);
    }

    // Makes the wake-up descriptor; false, with errno set, when it cannot.
    bool open() {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return wake_ >= 0;
    }

    // What the worker polls for POLLIN among its own descriptors.
    int wake_fd() const { return wake_; }

    // After the poll found the wake-up descriptor readable.
    void clear_wake() {
        std::uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
    }

    // Runs `job` on the worker and waits for its value.
    template <class R, class F>
    R call(F job) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // On the worker: the jobs queued so far, in order, and those they queue.
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mu_);
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

private:
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    int wake_ = -1;
};

}  // namespace torvex_server::clipboard_capture
