#pragma once
// Watch channel: one sender publishes a current value, any number of
// receivers read the latest one and wait for it to change. Receivers see the
// newest value only: values replaced before a receiver looked are never
// seen by it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/rt_detail.hpp"

namespace torvex_base::rt {

namespace detail {

template <class T>
class WatchState final : public WaitOwner {
public:
    // A receiver's view: the version it has seen.
    struct Cursor {
        std::uint64_t seen = 0;
    };
    using ChangedResult = Result<void, ChannelError>;
    using Node = Pending<ChangedResult, std::shared_ptr<Cursor>>;

    explicit WatchState(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

    void send(T value) {
        auto fresh = std::make_shared<const T>(std::move(value));
        std::unique_lock lock(mu_);
        publish_locked(fresh);
        lock.unlock();
        // `fresh` now holds the old value: let it go outside the lock.
    }

    // Calls `modify` on a copy of the value under the lock; publishes the copy
    // (and wakes receivers) only when it returns true. Compare-and-replace
    // in one critical section.
    template <class F>
    bool send_if_modified(F&& modify) {
        std::unique_lock lock(mu_);
        T copy = *value_;
        if (!modify(copy)) return false;
        auto fresh = std::make_shared<const T>(std::move(copy));
        publish_locked(fresh);
        lock.unlock();
        return true;
    }

    std::shared_ptr<const T> borrow() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    std::shared_ptr<const T> borrow_and_update(Cursor& c) {
        std::lock_guard lock(mu_);
        c.seen = version_;
        return value_;
    }

    bool has_changed(const Cursor& c) const {
        std::lock_guard lock(mu_);
        return c.seen != version_;
    }

    std::shared_ptr<Cursor> subscribe() {
        std::lock_guard lock(mu_);
        ++receivers_;
        return std::make_shared<Cursor>(Cursor{version_});
    }
    std::shared_ptr<Cursor> clone(const Cursor& c) {
        std::lock_guard lock(mu_);
        ++receivers_;
        return std::make_shared<Cursor>(c);
    }
    void drop_receiver() {
        std::lock_guard lock(mu_);
        --receivers_;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(mu_);
        return receivers_;
    }

    void drop_sender() {
        std::lock_guard lock(mu_);
        sender_alive_ = false;
        while (auto* n = pop_claimed<Node>(waiters_)) n->complete(unexpected(ChannelError::Closed));
    }

    void park_changed(Node* node) {
        std::lock_guard lock(mu_);
        if (node->payload->seen != version_) {
            if (!commit_or_abort(node)) return;
            node->payload->seen = version_;
            node->complete(ChangedResult());
            return;
        }
        if (!sender_alive_) {
            if (commit_or_abort(node)) node->complete(unexpected(ChannelError::Closed));
            return;
        }
        park_in(waiters_, node, *this);
    }

    void cancel_wait(WaitNode* node) noexcept override {
        std::lock_guard lock(mu_);
        withdraw(node);
    }

private:
    // Puts `fresh` in as the value (`fresh` takes the old one, for the caller
    // to let go outside the lock) and wakes every waiter, marking it seen.
    void publish_locked(std::shared_ptr<const T>& fresh) {
        fresh.swap(value_);
        ++version_;
        while (auto* n = pop_claimed<Node>(waiters_)) {
            n->payload->seen = version_;
            n->complete(ChangedResult());
        }
    }

    mutable std::mutex mu_;
    std::shared_ptr<const T> value_;
    std::uint64_t version_ = 0;
    std::size_t receivers_ = 0;
    bool sender_alive_ = true;
    WaitQueue waiters_;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// The publishing side. Dropping it closes the channel: receivers' changed()
// then reports Closed (after any change they have not seen yet).
template <class T>
class WatchSender {
    using State = detail::WatchState<T>;

public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;

    // Replaces the value and wakes the receivers waiting for a change, whether
    // or not anybody listens. Safe from any thread.
    void send(T value) const { state_->send(std::move(value)); }
    template <class F>
    bool send_if_modified(F&& modify) const {
        return state_->send_if_modified(std::forward<F>(modify));
    }

    std::shared_ptr<const T> borrow() const { return state_->borrow(); }
    // A new receiver; the current value counts as seen by it.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_.get(), state_->subscribe()); }
    std::size_t receiver_count() const { return state_->receiver_count(); }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
    explicit WatchSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    detail::StateHold<State, &State::drop_sender> state_;
};

// A reading side. Copies are independent receivers that start from the
// copied one's view.
template <class T>
class WatchReceiver {
    using State = detail::WatchState<T>;
    using Cursor = typename State::Cursor;

public:
    using ChangedResult = Result<void, ChannelError>;

    // Waits for a value this receiver has not seen, and marks it seen (at
    // once when there is one already). Closed when the sender is gone and
    // nothing new is left. A cancelled wait marks nothing.
    using ChangedOp = detail::ParkOp<State, ChangedResult, &State::park_changed, std::shared_ptr<Cursor>>;

    WatchReceiver(const WatchReceiver& o) : state_(o.state_.get()), cursor_(o.state_->clone(*o.cursor_)) {}
    WatchReceiver& operator=(const WatchReceiver& o) {
        if (this != &o) *this = WatchReceiver(o);
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // The current value; a snapshot that stays valid however long it is kept.
    std::shared_ptr<const T> borrow() const { return state_->borrow(); }
    // The current value, marked seen.
    std::shared_ptr<const T> borrow_and_update() { return state_->borrow_and_update(*cursor_); }
    // Whether there is a value this receiver has not seen.
    bool has_changed() const { return state_->has_changed(*cursor_); }

    ChangedOp changed() { return ChangedOp(state_.get(), cursor_); }

private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
    WatchReceiver(std::shared_ptr<State> s, std::shared_ptr<Cursor> c) : state_(std::move(s)), cursor_(std::move(c)) {}
    detail::StateHold<State, &State::drop_receiver> state_;
    std::shared_ptr<Cursor> cursor_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    auto cursor = s->subscribe();
    return {WatchSender<T>(s), WatchReceiver<T>(s, std::move(cursor))};
}

}  // namespace torvex_base::rt
