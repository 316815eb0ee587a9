#include "torvex_base/rt_sync.hpp"

namespace torvex_base::rt {

MutexGuard& MutexGuard::operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
}

void MutexGuard::unlock() noexcept {
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->unlock();
}

ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void ReadGuard::unlock() noexcept {
    if (AsyncRwLock* l = std::exchange(lock_, nullptr)) l->release_read();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void WriteGuard::unlock() noexcept {
    if (AsyncRwLock* l = std::exchange(lock_, nullptr)) l->release_write();
}

namespace detail {

void park_lock(AsyncMutex& m, Continuation<void(error_code, MutexGuard)> c) {
    m.park(new AsyncPending<MutexGuard>(std::move(c)));
}

void park_read(AsyncRwLock& l, Continuation<void(error_code, ReadGuard)> c) {
    l.park(new AsyncPending<ReadGuard>(std::move(c)), false);
}

void park_write(AsyncRwLock& l, Continuation<void(error_code, WriteGuard)> c) {
    l.park(new AsyncPending<WriteGuard>(std::move(c)), true);
}

}  // namespace detail

AsyncMutex::~AsyncMutex() {
    std::lock_guard lock(mu_);
    waiters_.abort_all();
}

void AsyncMutex::park(detail::Pending<MutexGuard>* node) {
    std::lock_guard lock(mu_);
    if (!locked_ && waiters_.empty()) {
        if (!detail::commit_or_abort(node)) return;
        locked_ = true;
        node->complete(MutexGuard(this));
        return;
    }
    detail::park_in(waiters_, node, *this);
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(mu_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return MutexGuard(this);
}

void AsyncMutex::unlock() noexcept {
    std::lock_guard lock(mu_);
    // Handed straight to the next waiter: the mutex stays locked meanwhile,
    // so nobody can barge in ahead of the queue.
    if (auto* n = detail::pop_claimed<detail::Pending<MutexGuard>>(waiters_)) {
        n->complete(MutexGuard(this));
    } else {
        locked_ = false;
    }
}

void AsyncMutex::cancel_wait(detail::WaitNode* node) noexcept {
    std::lock_guard lock(mu_);
    detail::withdraw(node);
}

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
}  // namespace

AsyncRwLock::~AsyncRwLock() {
    std::lock_guard lock(mu_);
    waiters_.abort_all();
}

void AsyncRwLock::park(detail::WaitNode* node, bool writer) {
    node->kind = writer ? kWriter : kReader;
    std::lock_guard lock(mu_);
    bool free_now = waiters_.empty() && !writer_ && (!writer || readers_ == 0);
    if (!free_now) {
        detail::park_in(waiters_, node, *this);
        return;
    }
    if (!detail::commit_or_abort(node)) return;
    if (writer) {
        writer_ = true;
        static_cast<detail::Pending<WriteGuard>*>(node)->complete(WriteGuard(this));
    } else {
        ++readers_;
        static_cast<detail::Pending<ReadGuard>*>(node)->complete(ReadGuard(this));
    }
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(mu_);
    if (writer_ || !waiters_.empty()) return std::nullopt;
    ++readers_;
    return ReadGuard(this);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
    writer_ = true;
    return WriteGuard(this);
}

void AsyncRwLock::release_read() noexcept {
    std::lock_guard lock(mu_);
    --readers_;
    grant();
}

void AsyncRwLock::release_write() noexcept {
    std::lock_guard lock(mu_);
    writer_ = false;
    grant();
}

void AsyncRwLock::grant() noexcept {
    while (detail::WaitNode* n = waiters_.front()) {
        if (n->kind == kWriter) {
            if (writer_ || readers_ > 0) return;
            waiters_.remove(n);
            if (!detail::commit_or_abort(n)) continue;
            writer_ = true;
            static_cast<detail::Pending<WriteGuard>*>(n)->complete(WriteGuard(this));
            return;
        }
        // Readers at the front go in together, up to the next writer.
        if (writer_) return;
        waiters_.remove(n);
        if (!detail::commit_or_abort(n)) continue;
        ++readers_;
        static_cast<detail::Pending<ReadGuard>*>(n)->complete(ReadGuard(this));
    }
}

void AsyncRwLock::cancel_wait(detail::WaitNode* node) noexcept {
    std::lock_guard lock(mu_);
    // A writer leaving the front may let the readers behind it in.
    if (detail::withdraw(node)) grant();
}

}  // namespace torvex_base::rt
