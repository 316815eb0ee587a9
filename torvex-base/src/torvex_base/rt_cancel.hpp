#pragma once
// CancellationToken: a shared "stop now" flag with children. Cancelling a
// token cancels every child made from it (and theirs), never its parent.
// `co_await token.cancelled()` waits for it; the usual use is a branch of
// select, so that any wait stops when the token is cancelled:
//
//     auto r = co_await rt::select(token.cancelled(), rx.recv());
//     if (r.index() == 0) co_return;  // cancelled

#include <memory>

#include "torvex_base/rt_detail.hpp"

namespace torvex_base::rt {

namespace detail {
class TokenState;
void park_cancelled(const std::shared_ptr<TokenState>& state, Continuation<void(error_code)> c);
}  // namespace detail

class CancellationToken {
public:
    // Completes when the token is cancelled (at once when it already is).
    class CancelledOp : public detail::Op<CancelledOp, void(error_code)> {
    public:
        template <class Handler>
        void start(Handler&& handler) && {
            detail::park_cancelled(state_, detail::make_continuation<void(error_code)>(std::forward<Handler>(handler), claim()));
        }

    private:
        friend class CancellationToken;
        explicit CancelledOp(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
        std::shared_ptr<detail::TokenState> state_;
    };

    // A new token, not cancelled, with no parent.
    CancellationToken();

    // A new token that is cancelled when this one is (already cancelled when this one is).
    CancellationToken child() const;

    // Cancels this token and all its descendants; later calls do nothing.
    // Safe from any thread.
    void cancel() const;
    bool is_cancelled() const noexcept;
    // True for copies of one token (not for its children).
    bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

    CancelledOp cancelled() const { return CancelledOp(state_); }

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace torvex_base::rt
