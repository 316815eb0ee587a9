#pragma once
// Broadcast channel: every receiver sees every value, in order, from the
// moment it subscribed. The channel keeps the last `capacity` values; a
// receiver that falls further behind skips to the oldest value still kept
// and is told how many it missed (ChannelError::Lagged with `missed`). The
// sender never waits: slow receivers cannot hold it up.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/rt_detail.hpp"

namespace torvex_base::rt {

// Why a broadcast receive gave no value: Closed (every sender is gone and
// the receiver has seen all that was kept), Empty (try_recv only), or
// Lagged: `missed` values were skipped; the next receive gives the oldest
// value kept.
struct BroadcastError {
    ChannelError code = ChannelError::Closed;
    std::uint64_t missed = 0;

    bool lagged() const noexcept { return code == ChannelError::Lagged; }
    bool closed() const noexcept { return code == ChannelError::Closed; }
};

namespace detail {

template <class T>
class BroadcastState final : public WaitOwner {
public:
    // A receiver's position: the sequence number of the next value it reads.
    struct Cursor {
        std::uint64_t next = 0;
    };
    using RecvResult = Result<T, BroadcastError>;
    using Node = Pending<RecvResult, std::shared_ptr<Cursor>>;

    explicit BroadcastState(std::size_t capacity) : ring_(capacity) {}

    Result<std::size_t, ChannelError> send(T value) {
        std::lock_guard lock(mu_);
        if (receivers_ == 0) return unexpected(ChannelError::Closed);
        // Waiting receivers have read everything: each gets this value now.
        while (auto* n = pop_claimed<Node>(waiters_)) {
            n->payload->next = tail_ + 1;
            n->complete(RecvResult(value));
        }
        ring_[tail_ % ring_.size()].emplace(std::move(value));
        ++tail_;
        return receivers_;
    }

    void park_recv(Node* node) {
        std::lock_guard lock(mu_);
        Cursor& c = *node->payload;
        if (c.next < tail_ || senders_ == 0) {
            if (!commit_or_abort(node)) return;
            node->complete(read(c));
            return;
        }
        park_in(waiters_, node, *this);
    }

    RecvResult try_recv(Cursor& c) {
        std::lock_guard lock(mu_);
        if (c.next == tail_ && senders_ > 0) return unexpected(BroadcastError{ChannelError::Empty, 0});
        return read(c);
    }

    std::shared_ptr<Cursor> subscribe() {
        std::lock_guard lock(mu_);
        ++receivers_;
        return std::make_shared<Cursor>(Cursor{tail_});
    }
    void drop_receiver() {
        std::lock_guard lock(mu_);
        --receivers_;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(mu_);
        return receivers_;
    }

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lock(mu_);
        if (--senders_ > 0) return;
        while (auto* n = pop_claimed<Node>(waiters_)) n->complete(unexpected(BroadcastError{ChannelError::Closed, 0}));
    }

    void cancel_wait(WaitNode* node) noexcept override {
        std::lock_guard lock(mu_);
        withdraw(node);
    }

private:
    // The outcome for a receiver at `c` that does not wait.
    RecvResult read(Cursor& c) {
        const std::uint64_t cap = ring_.size();
        if (tail_ - c.next > cap) {
            std::uint64_t oldest = tail_ - cap;
            std::uint64_t missed = oldest - c.next;
            c.next = oldest;
            return unexpected(BroadcastError{ChannelError::Lagged, missed});
        }
        if (c.next == tail_) return unexpected(BroadcastError{ChannelError::Closed, 0});
        return RecvResult(*ring_[c.next++ % cap]);
    }

    mutable std::mutex mu_;
    std::vector<std::optional<T>> ring_;
    std::uint64_t tail_ = 0;  // sequence number of the next value sent
    std::size_t senders_ = 1;
    std::size_t receivers_ = 0;
    WaitQueue waiters_;
};

}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

// The sending side; copies are more senders. The channel closes when the
// last sender is gone.
template <class T>
class BroadcastSender {
    using State = detail::BroadcastState<T>;

public:
    BroadcastSender(const BroadcastSender& o) : state_(o.state_.get()) { state_->add_sender(); }
    BroadcastSender& operator=(const BroadcastSender& o) {
        if (this != &o) *this = BroadcastSender(o);
        return *this;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&&) noexcept = default;

    // Sends to every current receiver; gives their number, or Closed when
    // there is none (the value is dropped). Never waits; safe from any thread.
    Result<std::size_t, ChannelError> send(T value) const { return state_->send(std::move(value)); }

    // A new receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.get(), state_->subscribe()); }
    std::size_t receiver_count() const { return state_->receiver_count(); }

private:
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    explicit BroadcastSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    detail::StateHold<State, &State::drop_sender> state_;
};

template <class T>
class BroadcastReceiver {
    using State = detail::BroadcastState<T>;
    using Cursor = typename State::Cursor;

public:
    using RecvResult = Result<T, BroadcastError>;

    // Waits for the next value. A cancelled wait leaves the receiver where it was.
    using RecvOp = detail::ParkOp<State, RecvResult, &State::park_recv, std::shared_ptr<Cursor>>;

    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

    RecvOp recv() { return RecvOp(state_.get(), cursor_); }
    // Empty instead of waiting.
    RecvResult try_recv() { return state_->try_recv(*cursor_); }

    // A new receiver of the same channel that sees the values sent from now on.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_.get(), state_->subscribe()); }

private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    BroadcastReceiver(std::shared_ptr<State> s, std::shared_ptr<Cursor> c) : state_(std::move(s)), cursor_(std::move(c)) {}
    detail::StateHold<State, &State::drop_receiver> state_;
    std::shared_ptr<Cursor> cursor_;
};

// `capacity` values are kept for slow receivers (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    assert(capacity > 0);
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity > 0 ? capacity : 1);
    auto cursor = s->subscribe();
    return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, std::move(cursor))};
}

}  // namespace torvex_base::rt
