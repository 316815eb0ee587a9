#include "torvex_desktop_core/consent.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"

namespace torvex_desktop_core::consent {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;

namespace {

std::int64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

rt::WatchSender<std::vector<ConsentRequest>> empty_list() { return rt::watch(std::vector<ConsentRequest>{}).first; }

// Withdraws the request when the wait ends in any way, an abandoned wait
// (the coroutine unwound by cancellation) included.
class Withdrawal {
public:
    Withdrawal(ConsentBroker& broker, std::uint64_t id) : broker_(&broker), id_(id) {}
    Withdrawal(const Withdrawal&) = delete;
    Withdrawal& operator=(const Withdrawal&) = delete;
    ~Withdrawal() { now(); }
    void now() {
        if (broker_) broker_->forget_consent_request(id_);
        broker_ = nullptr;
    }

private:
    ConsentBroker* broker_;
    std::uint64_t id_;
};

}  // namespace

std::string_view consent_decision_name(ConsentDecision decision) {
    switch (decision) {
        case ConsentDecision::Allowed: return "Allowed";
        case ConsentDecision::Denied: return "Denied";
        case ConsentDecision::TimedOut: return "TimedOut";
    }
    return "TimedOut";
}

ConsentViewer consent_viewer(const torvex_server::session_hub::ViewerIdentity& identity) {
    ConsentViewer v;
    v.user_id = identity.id;
    v.display_name = identity.display_name;
    if (!identity.capabilities.empty()) v.capabilities = identity.capabilities;
    return v;
}

std::string consent_requests_json(const std::vector<ConsentRequest>& requests) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : requests) {
        nlohmann::ordered_json o;
        o["request_id"] = r.request_id;
        o["session_id"] = r.session_id;
        o["viewer_name"] = r.viewer_name;
        o["viewer_email"] = r.viewer_email ? nlohmann::ordered_json(*r.viewer_email) : nlohmann::ordered_json(nullptr);
        o["capabilities"] = r.capabilities;
        o["expires_at_unix_ms"] = r.expires_at_unix_ms;
        list.push_back(std::move(o));
    }
    // Texts from a grant may hold bytes that are not UTF-8: replaced, never thrown.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ConsentBroker::ConsentBroker(std::chrono::milliseconds wait) : wait_(wait), requests_(empty_list()) {}

rt::asio::awaitable<ConsentDecision> ConsentBroker::resolve(std::string session_id, ConsentViewer viewer) {
    bool owner = false;
    {
        std::lock_guard lock(owner_mu_);
        owner = owner_.has_value() && *owner_ == viewer.user_id;
    }
    if (owner) {
        log::info(kLogTarget, "admitting the machine owner without a prompt", {{"viewer", viewer.display_name}});
        co_return ConsentDecision::Allowed;
    }

    ConsentRequest request;
    request.capabilities = viewer.capabilities.value_or(std::vector<std::string>{});
    request.request_id = next_request_id_.fetch_add(1);
    request.session_id = std::move(session_id);
    request.viewer_name = viewer.display_name;
    request.viewer_email = viewer.email;
    request.expires_at_unix_ms = unix_ms_now() + wait_.count();
    const std::uint64_t id = request.request_id;

    auto [answer_tx, answer_rx] = rt::oneshot<bool>();
    {
        std::lock_guard lock(decisions_mu_);
        decisions_.insert_or_assign(id, std::move(answer_tx));
    }
    requests_.send_if_modified([&](std::vector<ConsentRequest>& list) {
        list.push_back(request);
        return true;
    });
    Withdrawal withdrawal(*this, id);

    // The time limit is this request's own, from the start of its wait:
    // other requests raised meanwhile neither extend nor shorten it.
    auto outcome = co_await rt::select(answer_rx.recv(), rt::sleep(wait_));
    ConsentDecision decision = ConsentDecision::TimedOut;
    if (outcome.index() == 0) {
        const auto& answer = std::get<0>(outcome);
        if (answer) decision = *answer ? ConsentDecision::Allowed : ConsentDecision::Denied;
    }
    log::info(kLogTarget, "incoming session consent resolved",
              {{"viewer", viewer.display_name}, {"decision", consent_decision_name(decision)}});
    withdrawal.now();
    co_return decision;
}

rt::asio::awaitable<ConsentDecision> ConsentBroker::resolve_session_consent(
    std::string session_id, torvex_server::session_hub::ViewerIdentity viewer) {
    ConsentViewer v = consent_viewer(viewer);
    co_return co_await resolve(std::move(session_id), std::move(v));
}

void ConsentBroker::forget_consent_request(std::uint64_t request_id) {
    std::optional<rt::OneshotSender<bool>> dropped;
    {
        std::lock_guard lock(decisions_mu_);
        auto it = decisions_.find(request_id);
        if (it != decisions_.end()) {
            dropped.emplace(std::move(it->second));
            decisions_.erase(it);
        }
    }
    requests_.send_if_modified([&](std::vector<ConsentRequest>& list) {
        std::erase_if(list, [&](const ConsentRequest& r) { return r.request_id == request_id; });
        return true;
    });
}

void ConsentBroker::decide_consent(std::uint64_t request_id, bool approved) {
    std::optional<rt::OneshotSender<bool>> sender;
    {
        std::lock_guard lock(decisions_mu_);
        auto it = decisions_.find(request_id);
        if (it == decisions_.end()) return;
        sender.emplace(std::move(it->second));
        decisions_.erase(it);
    }
    (void)std::move(*sender).send(approved);
}

void ConsentBroker::set_owner(std::optional<std::string> owner_user_id) {
    std::lock_guard lock(owner_mu_);
    owner_ = std::move(owner_user_id);
}

std::vector<ConsentRequest> ConsentBroker::pending() const { return *requests_.borrow(); }

}  // namespace torvex_desktop_core::consent
