#include "torvex_base/rt_cancel.hpp"

#include <algorithm>
#include <vector>

namespace torvex_base::rt {
namespace detail {

class TokenState final : public WaitOwner, public std::enable_shared_from_this<TokenState> {
public:
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    void park(Continuation<void(error_code)> c) {
        auto* node = new AsyncPending<Done>(std::move(c));
        std::lock_guard lock(mu_);
        if (cancelled_.load(std::memory_order_relaxed)) {
            if (commit_or_abort(node)) node->complete(Done{});
            return;
        }
        park_in(waiters_, node, *this);
    }

    void cancel_wait(WaitNode* node) noexcept override {
        std::lock_guard lock(mu_);
        withdraw(node);
    }

    std::shared_ptr<TokenState> make_child() {
        auto child = std::make_shared<TokenState>();
        // The child keeps its ancestors alive: a middle token that nobody
        // holds any more still passes its parent's cancellation on.
        child->parent_ = shared_from_this();
        std::lock_guard lock(mu_);
        if (cancelled_.load(std::memory_order_relaxed)) {
            child->cancelled_.store(true, std::memory_order_release);
            return child;
        }
        // Children that are gone are swept here, so a long-lived parent of
        // many short-lived children does not grow without bound.
        std::erase_if(children_, [](const std::weak_ptr<TokenState>& w) { return w.expired(); });
        children_.push_back(child);
        return child;
    }

    void cancel() {
        std::vector<std::weak_ptr<TokenState>> children;
        {
            std::lock_guard lock(mu_);
            if (cancelled_.load(std::memory_order_relaxed)) return;
            cancelled_.store(true, std::memory_order_release);
            while (auto* n = pop_claimed<Pending<Done>>(waiters_)) n->complete(Done{});
            children.swap(children_);
        }
        // Outside our lock: a child's cancel takes the child's.
        for (auto& w : children) {
            if (auto c = w.lock()) c->cancel();
        }
    }

private:
    std::mutex mu_;
    std::atomic<bool> cancelled_{false};
    WaitQueue waiters_;
    std::vector<std::weak_ptr<TokenState>> children_;
    std::shared_ptr<TokenState> parent_;
};

void park_cancelled(const std::shared_ptr<TokenState>& state, Continuation<void(error_code)> c) {
    c.keep_alive = state;
    state->park(std::move(c));
}

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const { return CancellationToken(state_->make_child()); }

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

}  // namespace torvex_base::rt
