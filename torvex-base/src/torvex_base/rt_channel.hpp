#pragma once
// Channels: bounded channels with many senders and receivers (Sender<T>,
// Receiver<T>, and Channel<T> holding both) and the one-shot channel. Every operation is safe from any thread; the waiting ones are
// cancellable and a cancelled wait takes nothing: a cancelled recv leaves its
// value in the channel, a cancelled send puts nothing in it.

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "torvex_base/result.hpp"
#include "torvex_base/rt_detail.hpp"

namespace torvex_base::rt {

enum class ChannelError {
    Closed,  // nothing more will come (recv), or nobody will take it (send)
    Full,    // try_send on a full channel
    Empty,   // try_recv on an empty channel
    Lagged,  // a broadcast receiver fell behind and values were skipped
};
std::string_view error_text(ChannelError e);

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
public:
    using RecvResult = Result<T, ChannelError>;
    using SendResult = Result<void, ChannelError>;
    using RecvNode = Pending<RecvResult>;
    using SendNode = Pending<SendResult, std::optional<T>>;

    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    // The handles count themselves in and out. The last sender leaving closes
    // the channel the way close() does (receivers drain what is queued); the
    // last receiver leaving also drops what is queued, since nobody will take
    // it, and fails every waiting and later send.
    void add_sender() {
        std::lock_guard lock(mu_);
        ++sender_count_;
    }
    void add_receiver() {
        std::lock_guard lock(mu_);
        ++receiver_count_;
    }
    void drop_sender() {
        std::lock_guard lock(mu_);
        if (--sender_count_ == 0) close_locked();
    }
    void drop_receiver() {
        std::deque<T> dropped;  // destroyed after the lock is released
        {
            std::lock_guard lock(mu_);
            if (--receiver_count_ != 0) return;
            close_locked();
            dropped.swap(buffer_);
        }
    }

    // A sender goes through the buffer, never straight to a receiver: each
    // hand-over then commits one waiter only (the sender when its value goes
    // in, the receiver when it takes one), which keeps both sides safe to use
    // in a select at the same time.
    void park_send(SendNode* node) {
        std::lock_guard lock(mu_);
        if (closed_) {
            if (commit_or_abort(node)) node->complete(unexpected(ChannelError::Closed));
            return;
        }
        if (buffer_.size() < capacity_) {
            if (!commit_or_abort(node)) return;
            buffer_.push_back(std::move(*node->payload));
            node->complete(SendResult());
            feed_receivers();
            return;
        }
        park_in(senders_, node, *this);
    }

    void park_recv(RecvNode* node) {
        std::lock_guard lock(mu_);
        if (!buffer_.empty()) {
            if (!commit_or_abort(node)) return;
            node->complete(take_front());
            return;
        }
        if (closed_) {
            if (commit_or_abort(node)) node->complete(unexpected(ChannelError::Closed));
            return;
        }
        park_in(receivers_, node, *this);
    }

    SendResult try_send(T value) {
        std::lock_guard lock(mu_);
        if (closed_) return unexpected(ChannelError::Closed);
        if (buffer_.size() >= capacity_) return unexpected(ChannelError::Full);
        buffer_.push_back(std::move(value));
        feed_receivers();
        return {};
    }

    RecvResult try_recv() {
        std::lock_guard lock(mu_);
        if (!buffer_.empty()) return take_front();
        return unexpected(closed_ ? ChannelError::Closed : ChannelError::Empty);
    }

    SendResult blocking_send(T value) {
        BlockingPending<SendResult, std::optional<T>> node(std::optional<T>(std::move(value)));
        std::unique_lock lock(mu_);
        if (closed_) return unexpected(ChannelError::Closed);
        if (buffer_.size() < capacity_) {
            buffer_.push_back(std::move(*node.payload));
            feed_receivers();
            return {};
        }
        senders_.push_back(&node);
        return *node.wait(lock);
    }

    RecvResult blocking_recv() {
        BlockingPending<RecvResult> node;
        std::unique_lock lock(mu_);
        if (!buffer_.empty()) return take_front();
        if (closed_) return unexpected(ChannelError::Closed);
        receivers_.push_back(&node);
        return *node.wait(lock);
    }

    void close() {
        std::lock_guard lock(mu_);
        close_locked();
    }

    bool is_closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return buffer_.size();
    }
    std::size_t capacity() const noexcept { return capacity_; }

    void cancel_wait(WaitNode* node) noexcept override {
        std::lock_guard lock(mu_);
        withdraw(node);
    }

private:
    void close_locked() {
        if (closed_) return;
        closed_ = true;
        // Waiting receivers mean an empty buffer: they are done. Waiting
        // senders' values never go in.
        while (auto* n = pop_claimed<RecvNode>(receivers_)) n->complete(unexpected(ChannelError::Closed));
        while (auto* n = pop_claimed<SendNode>(senders_)) n->complete(unexpected(ChannelError::Closed));
    }

    // With the buffer non-empty: pops its front, and lets the first waiting
    // sender that still commits refill the room.
    RecvResult take_front() {
        RecvResult r(std::move(buffer_.front()));
        buffer_.pop_front();
        if (auto* s = pop_claimed<SendNode>(senders_)) {
            buffer_.push_back(std::move(*s->payload));
            s->complete(SendResult());
        }
        return r;
    }

    // Hands buffered values to waiting receivers that still commit.
    void feed_receivers() {
        while (!buffer_.empty()) {
            auto* r = pop_claimed<RecvNode>(receivers_);
            if (!r) return;
            r->complete(take_front());
        }
    }

    mutable std::mutex mu_;
    const std::size_t capacity_;
    std::deque<T> buffer_;
    bool closed_ = false;
    std::size_t sender_count_ = 0;
    std::size_t receiver_count_ = 0;
    WaitQueue senders_;
    WaitQueue receivers_;
};

// A counted share of a channel: one end's handle. `Side` says which count it
// holds (true: a sender).
template <class T, bool Side>
class ChannelEnd {
protected:
    using State = ChannelState<T>;

    explicit ChannelEnd(std::shared_ptr<State> s) : state_(std::move(s)) { join(); }
    ChannelEnd(const ChannelEnd& o) : state_(o.state_.get()) { join(); }
    ChannelEnd(ChannelEnd&& o) noexcept = default;
    ChannelEnd& operator=(const ChannelEnd& o) {
        if (this != &o) {
            ChannelEnd copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    ChannelEnd& operator=(ChannelEnd&& o) noexcept = default;

    const std::shared_ptr<State>& state() const noexcept {
        assert(state_.get() && "use of a moved-from channel handle");
        return state_.get();
    }

    bool is_closed() const { return state()->is_closed(); }
    std::size_t size() const { return state()->size(); }
    std::size_t capacity() const noexcept { return state()->capacity(); }

private:
    void join() {
        if (!state_.get()) return;
        if constexpr (Side) state_->add_sender(); else state_->add_receiver();
    }

    StateHold<State, Side ? &State::drop_sender : &State::drop_receiver> state_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Channel;

// The sending end of a bounded channel. Copies are more senders of the same
// channel; once the last one is gone, receivers get what is queued and then
// Closed. Sends fail with Closed once every receiver is gone.
template <class T>
class Sender : private detail::ChannelEnd<T, true> {
    using End = detail::ChannelEnd<T, true>;
    using State = detail::ChannelState<T>;

public:
    using SendResult = Result<void, ChannelError>;

    // Waits for room, then puts the value in. Completes with Closed when the
    // channel is (or gets) closed first, or its receivers are (or get) gone.
    using SendOp = detail::ParkOp<State, SendResult, &State::park_send, std::optional<T>>;

    SendOp send(T value) const { return SendOp(this->state(), std::optional<T>(std::move(value))); }
    // Full or Closed instead of waiting.
    SendResult try_send(T value) const { return this->state()->try_send(std::move(value)); }
    // For threads outside the runtime (never call this on a runtime thread).
    SendResult blocking_send(T value) const { return this->state()->blocking_send(std::move(value)); }

    // Ends the channel for every handle, as if all senders were gone.
    void close() const { this->state()->close(); }
    using End::capacity;
    using End::is_closed;
    using End::size;

private:
    friend class Channel<T>;
    explicit Sender(std::shared_ptr<State> s) : End(std::move(s)) {}
};

// The receiving end of a bounded channel. Copies are more receivers of the
// same channel (each value goes to one of them); once the last one is gone,
// sends fail with Closed and what was queued is dropped.
template <class T>
class Receiver : private detail::ChannelEnd<T, false> {
    using End = detail::ChannelEnd<T, false>;
    using State = detail::ChannelState<T>;

public:
    using RecvResult = Result<T, ChannelError>;

    // Waits for a value. Completes with Closed once the channel is closed (or
    // its senders are gone) and drained.
    using RecvOp = detail::ParkOp<State, RecvResult, &State::park_recv>;

    RecvOp recv() const { return RecvOp(this->state()); }
    // Empty or Closed instead of waiting.
    RecvResult try_recv() const { return this->state()->try_recv(); }
    // For threads outside the runtime (never call this on a runtime thread).
    RecvResult blocking_recv() const { return this->state()->blocking_recv(); }

    // Stops the channel taking values; what is queued can still be received.
    void close() const { this->state()->close(); }
    using End::capacity;
    using End::is_closed;
    using End::size;

private:
    friend class Channel<T>;
    explicit Receiver(std::shared_ptr<State> s) : End(std::move(s)) {}
};

// A bounded channel with any number of senders and receivers, held by both
// ends at once: it makes the channel and hands out its ends (`sender()`,
// `receiver()`, or converting to either). While a Channel handle lives,
// neither side is gone, so code that only sends or only receives keeps the
// matching end, not the Channel. Values come out in the order they went in;
// waiting senders and receivers are served first come, first served.
//
// close() ends it: waiting and later sends fail with Closed (their values are
// dropped); receivers still get what the buffer holds, then Closed.
template <class T>
class Channel {
public:
    using RecvResult = Result<T, ChannelError>;
    using SendResult = Result<void, ChannelError>;
    using Sender = rt::Sender<T>;
    using Receiver = rt::Receiver<T>;
    using SendOp = typename Sender::SendOp;
    using RecvOp = typename Receiver::RecvOp;

    // `capacity` is at least 1 (0 is taken as 1).
    explicit Channel(std::size_t capacity) : Channel(std::make_shared<detail::ChannelState<T>>(capacity > 0 ? capacity : 1)) {
        assert(capacity > 0);
    }

    const Sender& sender() const& noexcept { return tx_; }
    const Receiver& receiver() const& noexcept { return rx_; }
    Sender sender() && noexcept { return std::move(tx_); }
    Receiver receiver() && noexcept { return std::move(rx_); }
    operator Sender() const& { return tx_; }      // NOLINT(google-explicit-constructor): an end of it
    operator Receiver() const& { return rx_; }    // NOLINT(google-explicit-constructor)

    SendOp send(T value) const { return tx_.send(std::move(value)); }
    RecvOp recv() const { return rx_.recv(); }
    SendResult try_send(T value) const { return tx_.try_send(std::move(value)); }
    RecvResult try_recv() const { return rx_.try_recv(); }
    SendResult blocking_send(T value) const { return tx_.blocking_send(std::move(value)); }
    RecvResult blocking_recv() const { return rx_.blocking_recv(); }

    void close() const { tx_.close(); }
    bool is_closed() const { return tx_.is_closed(); }
    std::size_t size() const { return tx_.size(); }
    std::size_t capacity() const noexcept { return tx_.capacity(); }

private:
    explicit Channel(std::shared_ptr<detail::ChannelState<T>> s) : tx_(s), rx_(s) {}
    Sender tx_;
    Receiver rx_;
};

// A new channel's two ends, for code that keeps neither end for itself.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    Channel<T> ch(capacity);
    return {std::move(ch).sender(), std::move(ch).receiver()};
}

namespace detail {

template <class T>
class OneshotState final : public WaitOwner {
public:
    using RecvResult = Result<T, ChannelError>;
    using RecvNode = Pending<RecvResult>;

    Result<void, ChannelError> send(T value) {
        std::lock_guard lock(mu_);
        sent_ = true;
        if (receiver_gone_) return unexpected(ChannelError::Closed);
        if (auto* r = pop_claimed<RecvNode>(waiters_)) {
            r->complete(RecvResult(std::move(value)));
        } else {
            value_.emplace(std::move(value));
        }
        return {};
    }

    void drop_sender() {
        std::lock_guard lock(mu_);
        if (sent_) return;
        sent_ = true;
        while (auto* r = pop_claimed<RecvNode>(waiters_)) r->complete(unexpected(ChannelError::Closed));
    }

    void drop_receiver() {
        std::lock_guard lock(mu_);
        receiver_gone_ = true;
        value_.reset();
    }

    void park_recv(RecvNode* node) {
        std::lock_guard lock(mu_);
        if (sent_) {
            if (!commit_or_abort(node)) return;
            node->complete(take());
            return;
        }
        park_in(waiters_, node, *this);
    }

    RecvResult try_recv() {
        std::lock_guard lock(mu_);
        if (!sent_) return unexpected(ChannelError::Empty);
        return take();
    }

    RecvResult blocking_recv() {
        BlockingPending<RecvResult> node;
        std::unique_lock lock(mu_);
        if (sent_) return take();
        waiters_.push_back(&node);
        return *node.wait(lock);
    }

    void cancel_wait(WaitNode* node) noexcept override {
        std::lock_guard lock(mu_);
        withdraw(node);
    }

private:
    RecvResult take() {
        if (!value_) return unexpected(ChannelError::Closed);
        RecvResult r(std::move(*value_));
        value_.reset();
        return r;
    }

    std::mutex mu_;
    std::optional<T> value_;
    bool sent_ = false;  // a value was sent, or the sender is gone
    bool receiver_gone_ = false;
    WaitQueue waiters_;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// Sends one value. Dropping the sender without sending tells the receiver
// (Closed).
template <class T>
class OneshotSender {
    using State = detail::OneshotState<T>;

public:
    OneshotSender(OneshotSender&& o) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept = default;

    // Closed when the receiver is gone (the value is dropped). Consumes the sender.
    Result<void, ChannelError> send(T value) && {
        auto s = state_.take();
        return s->send(std::move(value));
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    detail::StateHold<State, &State::drop_sender> state_;
};

template <class T>
class OneshotReceiver {
    using State = detail::OneshotState<T>;

public:
    using RecvResult = Result<T, ChannelError>;

    // Waits for the value; Closed when the sender went away without sending
    // (or the value was taken already).
    using RecvOp = detail::ParkOp<State, RecvResult, &State::park_recv>;

    OneshotReceiver(OneshotReceiver&& o) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept = default;

    RecvOp recv() const { return RecvOp(state_.get()); }
    // Empty while nothing was sent.
    RecvResult try_recv() const { return state_->try_recv(); }
    // For threads outside the runtime.
    RecvResult blocking_recv() const { return state_->blocking_recv(); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    detail::StateHold<State, &State::drop_receiver> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace torvex_base::rt
