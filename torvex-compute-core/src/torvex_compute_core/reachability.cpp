/*
 * Keeps the state and the time of the last contact in two watch channels. Marking a contact writes
 * both, and the watchdog coroutine turns a whole lease of silence into the unreachable state.
 * Starting and resetting both return to unknown but differ in the time they store: with a time the
 * watchdog has a lease to run down, without one it just waits.
 */
#include "torvex_compute_core/reachability.hpp"

#include "torvex_base/log.hpp"
#include "torvex_base/rt_select.hpp"

namespace torvex_compute_core {

namespace rt = torvex_base::rt;

namespace {

constexpr const char* kTarget = "torvex_compute_core::reachability";

// Sets the state unless it already holds `to`; whether it changed.
bool set_state(const ReachabilityHandles& h, Reachability to) {
    return h.state->send_if_modified([to](Reachability& current) {
        if (current == to) return false;
        current = to;
        return true;
    });
}

}  // namespace

std::string_view reachability_text(Reachability r) {
    switch (r) {
        case Reachability::Unknown: return "unknown";
        case Reachability::Reachable: return "reachable";
        case Reachability::Unreachable: return "unreachable";
    }
    return "unknown";
}

ReachabilityChannels make_reachability_channels() {
    auto [state_tx, state_rx] = rt::watch<Reachability>(Reachability::Unknown);
    auto [contact_tx, contact_rx] = rt::watch<LastContact>(std::nullopt);
    ReachabilityHandles handles{std::make_shared<rt::WatchSender<Reachability>>(std::move(state_tx)),
                                std::make_shared<rt::WatchSender<LastContact>>(std::move(contact_tx))};
    return ReachabilityChannels{std::move(handles), std::move(state_rx), std::move(contact_rx)};
}

void mark_contact(const ReachabilityHandles& h) {
    // The state before the last contact: the watchdog reads them the other
    // way round, so a contact between its two reads shows on its next round.
    if (set_state(h, Reachability::Reachable))
        torvex_base::log::info(kTarget, "the platform is reachable from this machine");
    h.last_contact->send(rt::Clock::now());
}

void start_reachability(const ReachabilityHandles& h) {
    // The state has to change before the time is sent, because the send wakes the watchdog: if it
    // still read unreachable then, it would go back to waiting without a timer.
    set_state(h, Reachability::Unknown);
    h.last_contact->send(rt::Clock::now());
}

void reset_reachability(const ReachabilityHandles& h) {
    set_state(h, Reachability::Unknown);
    h.last_contact->send(std::nullopt);
}

boost::asio::awaitable<void> run_reachability_watchdog(ReachabilityHandles h, rt::Clock::duration lease) {
    auto contacts = h.last_contact->subscribe();
    for (;;) {
        // Marks this time as seen, so a contact that arrives later in the round still wakes
        // changed().
        const LastContact last = *contacts.borrow_and_update();
        const Reachability state = *h.state->borrow();
        if (!last || state == Reachability::Unreachable) {
            // Nothing to time: sleep without a timer until the next contact.
            if (!co_await contacts.changed()) co_return;
            continue;
        }
        // With a 45 s lease, a contact at second 10 sets the timer to second 55; another at second
        // 30 wins the select, and the next round waits until second 75.
        auto woke = co_await rt::select(contacts.changed(), rt::sleep_until(*last + lease));
        if (woke.index() == 0) {
            if (!std::get<0>(woke)) co_return;
            continue;
        }
        // The next round finds the state unreachable and sets no timer, so one outage warns once.
        if (set_state(h, Reachability::Unreachable))
            torvex_base::log::warn(kTarget, "no contact with the platform for a whole presence lease");
    }
}

}  // namespace torvex_compute_core
