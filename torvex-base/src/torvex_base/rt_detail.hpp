#pragma once
// The machinery every waiting primitive of the runtime shares: a parked wait
// (`WaitNode`), the queue it parks in, the hook that withdraws it when its
// operation is cancelled, and the claim that lets a select accept at most one
// branch's outcome.
//
// The rule all primitives follow: a wait is only ever completed, or withdrawn,
// with its owner's lock held, and completing it never runs the waiting code
// inline; the continuation is queued on the waiter's own executor. A cancelled
// wait that is still parked is unlinked and resumes with operation_aborted
// having taken nothing; a wait that was already handed its outcome keeps it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include "torvex_base/result.hpp"

namespace torvex_base::rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// Decides which branch of one select completes. Every branch commits through
// the claim before it takes anything (a value, a lock, a tick): the first one
// wins, and the others find the claim taken and give up without taking.
class Claim {
public:
    bool try_claim(int branch) noexcept {
        int expected = -1;
        if (winner_.compare_exchange_strong(expected, branch, std::memory_order_acq_rel)) return true;
        return expected == branch;
    }
    int winner() const noexcept { return winner_.load(std::memory_order_acquire); }

private:
    std::atomic<int> winner_{-1};
};

// A wait's share of a claim; a wait outside any select has none and always commits.
struct ClaimRef {
    Claim* claim = nullptr;
    int branch = 0;
    bool try_claim() const noexcept { return claim == nullptr || claim->try_claim(branch); }
};

class WaitQueue;
class WaitOwner;

// One parked wait. It sits in at most one queue; every member is used with the
// owning primitive's lock held. After complete() or abort() the node belongs
// to its continuation and must not be touched again.
class WaitNode {
public:
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;

    // Ends the wait as cancelled: its operation completes with operation_aborted.
    virtual void abort() noexcept = 0;
    // Hooks the wait into its operation's cancellation slot, so that a
    // cancellation withdraws it through `owner`. Called once it is queued.
    virtual void arm(WaitOwner& owner) = 0;

    bool try_claim() const noexcept { return claim_.try_claim(); }
    bool queued() const noexcept { return queue_ != nullptr; }
    WaitQueue* queue() const noexcept { return queue_; }

    // Free for owners that keep different kinds of waits in one queue.
    int kind = 0;

protected:
    explicit WaitNode(ClaimRef claim) noexcept : claim_(claim) {}
    ~WaitNode() = default;

private:
    friend class WaitQueue;
    ClaimRef claim_;
    WaitNode* prev_ = nullptr;
    WaitNode* next_ = nullptr;
    WaitQueue* queue_ = nullptr;
};

// First-come first-served list of parked waits (intrusive: parking allocates nothing).
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const noexcept { return head_ == nullptr; }
    WaitNode* front() const noexcept { return head_; }

    void push_back(WaitNode* n) noexcept {
        n->queue_ = this;
        n->prev_ = tail_;
        n->next_ = nullptr;
        if (tail_) tail_->next_ = n; else head_ = n;
        tail_ = n;
    }
    void remove(WaitNode* n) noexcept {
        if (n->prev_) n->prev_->next_ = n->next_; else head_ = n->next_;
        if (n->next_) n->next_->prev_ = n->prev_; else tail_ = n->prev_;
        n->prev_ = n->next_ = nullptr;
        n->queue_ = nullptr;
    }
    WaitNode* pop_front() noexcept {
        WaitNode* n = head_;
        if (n) remove(n);
        return n;
    }
    // Aborts every parked wait (an owner going away).
    void abort_all() noexcept {
        while (WaitNode* n = pop_front()) n->abort();
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// The primitive a wait is parked in: takes a cancelled wait back out.
class WaitOwner {
public:
    // Called from the cancelled operation's slot. Takes the owner's lock; a
    // wait that is no longer parked (it has its outcome already) is left alone.
    virtual void cancel_wait(WaitNode* node) noexcept = 0;

protected:
    ~WaitOwner() = default;
};

// The claim step of a wait that can end at once (its outcome is ready when it
// parks, or it is next in line): whether the caller is to complete it. A wait
// whose select has picked another branch is aborted here, having taken nothing.
inline bool commit_or_abort(WaitNode* node) noexcept {
    if (node->try_claim()) return true;
    node->abort();
    return false;
}

// The park step of a wait that cannot end yet, with the owner's lock held:
// queued in `q`, then hooked to its operation's cancellation so that a
// cancel withdraws it through `owner`.
inline void park_in(WaitQueue& q, WaitNode* node, WaitOwner& owner) {
    q.push_back(node);
    node->arm(owner);
}

// The usual cancel_wait body, with the owner's lock held: unlinks a still
// parked wait and aborts it. Returns whether it did.
inline bool withdraw(WaitNode* node) noexcept {
    if (!node->queued()) return false;
    node->queue()->remove(node);
    node->abort();
    return true;
}

// Takes waits off the front of `q` until one commits; those whose select has
// already picked another branch are aborted on the way. Null when none commits.
template <class Node>
Node* pop_claimed(WaitQueue& q) noexcept {
    while (WaitNode* n = q.pop_front()) {
        if (commit_or_abort(n)) return static_cast<Node*>(n);
    }
    return nullptr;
}

struct NoPayload {};

// The value type of waits that complete with nothing but "done".
struct Done {};

template <class R>
using WaitSignature = std::conditional_t<std::is_same_v<R, Done>, void(error_code), void(error_code, R)>;

// A parked wait that completes with an R. `payload` is what the waiter brings
// along (a value to send, its cursor in a stream).
template <class R, class P = NoPayload>
class Pending : public WaitNode {
public:
    // Ends the wait with its outcome. The caller has committed it already.
    virtual void complete(R value) noexcept = 0;

    P payload;

protected:
    Pending(ClaimRef claim, P p) : WaitNode(claim), payload(std::move(p)) {}
    ~Pending() = default;
};

// What a cancelled operation passes along with operation_aborted; never seen
// by the waiting code (co_await throws), only there because the completion
// signature has a value slot.
template <class R>
struct Placeholder {
    static R make() { return R{}; }
};
template <class T, class E>
struct Placeholder<Result<T, E>> {
    static Result<T, E> make() { return unexpected(E{}); }
};

// The continuation of an asynchronous wait, type-erased so that the waiting
// logic of non-template primitives lives in their .cpp files.
template <class Sig>
struct Continuation {
    asio::any_completion_handler<Sig> handler;
    // The handler's own executor, made never-blocking: completing a wait only
    // queues the continuation there, even when called on that executor.
    asio::any_completion_executor executor;
    ClaimRef claim;
    // Keeps the primitive the wait is parked in alive until the wait ends.
    std::shared_ptr<const void> keep_alive;
};

template <class Sig, class Handler>
Continuation<Sig> make_continuation(Handler&& handler, ClaimRef claim) {
    asio::any_completion_executor ex = asio::prefer(
        asio::get_associated_executor(handler, asio::system_executor()),
        asio::execution::blocking.never, asio::execution::outstanding_work.tracked);
    return Continuation<Sig>{asio::any_completion_handler<Sig>(std::forward<Handler>(handler)), std::move(ex), claim, nullptr};
}

// The node of an asynchronous wait: owns its continuation until it completes.
template <class R, class P = NoPayload>
class AsyncPending final : public Pending<R, P> {
public:
    using Signature = WaitSignature<R>;

    explicit AsyncPending(Continuation<Signature> c, P payload = P{})
        : Pending<R, P>(c.claim, std::move(payload)),
          handler_(std::move(c.handler)),
          executor_(std::move(c.executor)),
          slot_(handler_.get_cancellation_slot()),
          keep_alive_(std::move(c.keep_alive)) {}

    ~AsyncPending() {
        if (slot_.is_connected()) slot_.clear();
    }

    void complete(R value) noexcept override {
        result_.emplace(std::move(value));
        schedule();
    }
    void abort() noexcept override { schedule(); }
    void arm(WaitOwner& owner) override {
        if (slot_.is_connected()) slot_.template emplace<CancelHook>(&owner, this);
    }

private:
    // Asio's slot builds the hook as CancelHook(args...); a constructor of
    // its own keeps that valid where parenthesised aggregates are not (clang < 16).
    struct CancelHook {
        CancelHook(WaitOwner* o, WaitNode* n) noexcept : owner(o), node(n) {}
        WaitOwner* owner;
        WaitNode* node;
        void operator()(asio::cancellation_type_t) const noexcept { owner->cancel_wait(node); }
    };
    struct Resume {
        std::unique_ptr<AsyncPending> node;
        void operator()() { AsyncPending::resume(std::move(node)); }
    };

    void schedule() noexcept {
        // Copied first: once queued, another thread may run and free the node.
        auto ex = executor_;
        ex.execute(Resume{std::unique_ptr<AsyncPending>(this)});
    }
// GCC 12 sees a maybe-uninitialized member when a nested Result (a
// variant inside a variant) is moved into the continuation; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    static void resume(std::unique_ptr<AsyncPending> self) {
        auto handler = std::move(self->handler_);
        std::optional<R> result = std::move(self->result_);
        self.reset();  // frees the node and disarms the slot before the waiter runs on
        const error_code aborted = asio::error::operation_aborted;
        if constexpr (std::is_same_v<R, Done>) {
            std::move(handler)(result ? error_code() : aborted);
        } else if (result) {
            std::move(handler)(error_code(), std::move(*result));
        } else {
            std::move(handler)(aborted, Placeholder<R>::make());
        }
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    asio::any_completion_handler<Signature> handler_;
    asio::any_completion_executor executor_;
    asio::cancellation_slot slot_;
    std::shared_ptr<const void> keep_alive_;
    std::optional<R> result_;
};

// The node of a wait by a thread outside the runtime; it lives on that
// thread's stack and sleeps on a condition variable over the owner's mutex.
template <class R, class P = NoPayload>
class BlockingPending final : public Pending<R, P> {
public:
    explicit BlockingPending(P payload = P{}) : Pending<R, P>(ClaimRef{}, std::move(payload)) {}

    void complete(R value) noexcept override {
        result_.emplace(std::move(value));
        cv_.notify_all();
    }
    void abort() noexcept override {
        aborted_ = true;
        cv_.notify_all();
    }
    void arm(WaitOwner&) override {}

    // Sleeps, with the owner's lock held in `lock`, until the outcome comes;
    // nothing when the wait was aborted.
    std::optional<R> wait(std::unique_lock<std::mutex>& lock) {
        cv_.wait(lock, [&] { return result_.has_value() || aborted_; });
        return std::move(result_);
    }

private:
    std::condition_variable cv_;
    std::optional<R> result_;
    bool aborted_ = false;
};

struct ClaimAccess;

// Base of the runtime's wait operations. An operation is an Asio asynchronous
// operation: `co_await op` in a coroutine, or pass it to select. It is used
// once (it is an rvalue-only operation) and completes with `Sig`, whose
// leading error_code is operation_aborted only when the wait was cancelled.
template <class Derived, class Sig>
class Op {
public:
    using is_runtime_op = void;

private:
    struct Initiate {
        template <class Handler>
        void operator()(Handler&& handler, Derived op) const {
            std::move(op).start(std::forward<Handler>(handler));
        }
    };

public:
    template <asio::completion_token_for<Sig> Token>
    auto operator()(Token&& token) && -> decltype(asio::async_initiate<Token, Sig>(Initiate{}, token, std::declval<Derived>())) {
        return asio::async_initiate<Token, Sig>(Initiate{}, token, std::move(static_cast<Derived&>(*this)));
    }

protected:
    ClaimRef claim() const noexcept { return claim_; }

private:
    friend struct ClaimAccess;
    ClaimRef claim_;
};

struct ClaimAccess {
    template <class O>
    static void bind(O& op, ClaimRef claim) noexcept {
        op.claim_ = claim;
    }
};

// One end's hold on a channel's state: `Leave` (the state's drop_sender or
// drop_receiver) is called once, when the hold ends (destroyed, or assigned
// over); a moved-from or taken hold holds nothing and leaves nothing.
template <class State, auto Leave>
class StateHold {
public:
    StateHold() = default;
    explicit StateHold(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    StateHold(StateHold&&) noexcept = default;
    StateHold& operator=(StateHold&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~StateHold() { release(); }

    const std::shared_ptr<State>& get() const noexcept { return state_; }
    State* operator->() const noexcept { return state_.get(); }
    // The state, without leaving it: the caller's to leave.
    std::shared_ptr<State> take() noexcept { return std::move(state_); }

private:
    void release() noexcept {
        if (state_) ((*state_).*Leave)();
        state_.reset();
    }
    std::shared_ptr<State> state_;
};

// The wait of a channel's end: parks one asynchronous waiter on the channel's
// state through `Park` (the state's member that queues the waiter, or
// completes it at once), with what the waiter brings along (a value to send,
// a receiver's cursor). The wait keeps the state alive until it ends.
template <class State, class R, auto Park, class P = NoPayload>
class ParkOp : public Op<ParkOp<State, R, Park, P>, WaitSignature<R>> {
public:
    explicit ParkOp(std::shared_ptr<State> s, P payload = P{}) : state_(std::move(s)), payload_(std::move(payload)) {}

    template <class Handler>
    void start(Handler&& handler) && {
        auto c = make_continuation<WaitSignature<R>>(std::forward<Handler>(handler), this->claim());
        c.keep_alive = state_;
        ((*state_).*Park)(new AsyncPending<R, P>(std::move(c), std::move(payload_)));
    }

private:
    std::shared_ptr<State> state_;
    P payload_;
};

template <class T>
concept RuntimeOp = requires { typename T::is_runtime_op; };

}  // namespace detail
}  // namespace torvex_base::rt
