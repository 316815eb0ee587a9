#pragma once
// Whether the platform can be reached from this machine. Each successful
// exchange over the CONTROL connection counts as a contact (mark_contact);
// the watchdog declares the platform unreachable once a whole presence lease
// (45 s) has passed since the last one, and the next contact declares it
// reachable again. The supervisor owns both watch channels for the whole
// process; the daemon holds their sending ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/rt_time.hpp"
#include "torvex_base/rt_watch.hpp"

namespace torvex_compute_core {

enum class Reachability : std::uint8_t { Unknown = 0, Reachable = 1, Unreachable = 2 };
// "unknown", "reachable", "unreachable": what the front end is told.
std::string_view reachability_text(Reachability r);

using LastContact = std::optional<torvex_base::rt::Clock::time_point>;

inline constexpr std::chrono::seconds kPresenceLease{45};

// The sending ends of the supervisor's two channels; copies share them.
struct ReachabilityHandles {
    std::shared_ptr<torvex_base::rt::WatchSender<Reachability>> state;
    std::shared_ptr<torvex_base::rt::WatchSender<LastContact>> last_contact;
};

// Both channels, as the supervisor makes them: unknown, no contact.
struct ReachabilityChannels {
    ReachabilityHandles handles;
    torvex_base::rt::WatchReceiver<Reachability> state;
    torvex_base::rt::WatchReceiver<LastContact> last_contact;
};
ReachabilityChannels make_reachability_channels();

// One contact now: reachable (INFO, receivers woken only on that change),
// and the last contact moved (always).
void mark_contact(const ReachabilityHandles& handles);
// The daemon starts: unknown (woken only on a change), last contact now, so
// that the lease runs from the start.
void start_reachability(const ReachabilityHandles& handles);
// The daemon's run ended: unknown (woken only on a change), no last contact.
void reset_reachability(const ReachabilityHandles& handles);

// Runs for as long as the last contact's channel is open; `lease` is the
// presence lease (shorter only in tests).
boost::asio::awaitable<void> run_reachability_watchdog(ReachabilityHandles handles,
                                                       torvex_base::rt::Clock::duration lease = kPresenceLease);

}  // namespace torvex_compute_core
