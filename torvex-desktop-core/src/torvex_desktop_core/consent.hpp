#pragma once
// The owner's consent to a viewer: the machine's owner is admitted at once;
// anybody else waits, as a pending request the front end shows, until the
// person at the machine allows or denies it or the wait runs out. One broker
// per process: the supervisor keeps its owner and delivers the answers, the
// signalling endpoint of every served instance asks it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_desktop_core::consent {

inline constexpr std::string_view kLogTarget = "torvex_desktop_core::consent";

// How long the person at the machine has to answer.
inline constexpr std::chrono::milliseconds kConsentWait{30000};

using ConsentDecision = torvex_server::session_hub::ConsentDecision;
// "Allowed", "Denied", "TimedOut".
std::string_view consent_decision_name(ConsentDecision decision);

// The viewer as the gate uses it, from the verified grant.
struct ConsentViewer {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> email;
    std::optional<std::vector<std::string>> capabilities;
};
ConsentViewer consent_viewer(const torvex_server::session_hub::ViewerIdentity& identity);

// One pending request as the front end receives it.
struct ConsentRequest {
    std::uint64_t request_id = 0;
    std::string session_id;
    std::string viewer_name;
    std::optional<std::string> viewer_email;
    std::vector<std::string> capabilities;
    std::int64_t expires_at_unix_ms = 0;
    bool operator==(const ConsentRequest&) const = default;
};
// The pending list as compact JSON (an array of objects, keys in field order).
std::string consent_requests_json(const std::vector<ConsentRequest>& requests);

class ConsentBroker final : public torvex_server::session_hub::ConsentGate {
public:
    // `wait` is the answer's time limit (shorter only in tests).
    explicit ConsentBroker(std::chrono::milliseconds wait = kConsentWait);

    // The decision for one incoming session. Abandoning the wait (cancelling
    // it) withdraws the request.
    torvex_base::rt::asio::awaitable<ConsentDecision> resolve(std::string session_id, ConsentViewer viewer);
    torvex_base::rt::asio::awaitable<ConsentDecision> resolve_session_consent(
        std::string session_id, torvex_server::session_hub::ViewerIdentity viewer) override;

    // Withdraws a request: its answer slot and its row in the pending list.
    void forget_consent_request(std::uint64_t request_id);
    // The owner's answer; an unknown or finished request id changes nothing.
    void decide_consent(std::uint64_t request_id, bool approved);
    // The user id admitted without a prompt; nothing: nobody is.
    void set_owner(std::optional<std::string> owner_user_id);

    std::vector<ConsentRequest> pending() const;
    torvex_base::rt::WatchReceiver<std::vector<ConsentRequest>> subscribe() const { return requests_.subscribe(); }

private:
    const std::chrono::milliseconds wait_;
    torvex_base::rt::WatchSender<std::vector<ConsentRequest>> requests_;
    std::mutex decisions_mu_;
    std::map<std::uint64_t, torvex_base::rt::OneshotSender<bool>> decisions_;
    std::atomic<std::uint64_t> next_request_id_{1};
    mutable std::mutex owner_mu_;
    std::optional<std::string> owner_;
};

}  // namespace torvex_desktop_core::consent
