#pragma once
// The shared record of the host access service: what it was built with (the
// platform client, the machine key, the supervisor's brokers), the current
// API access token, and behind one asynchronous lock what is served right now
// with the machine-wide services serving needs. Also the teardown steps every
// other part of host access relies on, and the watcher that stops serving
// when the owner turns remote access off.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_desktop_core/capture.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_desktop_core::host_access {

inline constexpr std::string_view kLogTarget = "torvex_desktop_core::host_access";
inline constexpr std::string_view kJwksRoute = "/api/signaling/platform-jwks";

// One live session as the owner's list shows it.
struct LiveSession {
    std::string session_id;
    std::optional<std::string> viewer;
    std::int64_t since_unix_ms = 0;
    bool operator==(const LiveSession&) const = default;
};

// The owner's live-session list; every change wakes its watchers.
class LiveSessionBroker {
public:
    LiveSessionBroker();
    std::vector<LiveSession> list() const { return *rows_.borrow(); }
    torvex_base::rt::WatchReceiver<std::vector<LiveSession>> subscribe() const { return rows_.subscribe(); }
    // Changes the list under its lock and wakes the watchers, also when
    // `change` left it as it was.
    template <class F>
    void update(F&& change) const {
        rows_.send_if_modified([&](std::vector<LiveSession>& rows) {
            change(rows);
            return true;
        });
    }

private:
    torvex_base::rt::WatchSender<std::vector<LiveSession>> rows_;
};

// The one NATS connection every served instance receives its signalling on.
struct SignalingLink {
    torvex_base::nats::Client client;
    std::string compute_id;
    torvex_base::rt::CancellationToken ended;
    std::int64_t expires_at_unix_ms = 0;
};

// One served instance: its session controller (which holds the hub, whose
// shutdown token is the instance token) and the controller's task.
struct ServingEntry {
    std::shared_ptr<torvex_server::session::SessionController> controller;
    torvex_base::rt::JoinHandle<void> task;
};

// A long-lived task host access stops by cancelling its token and waiting.
struct BackgroundTask {
    torvex_base::rt::CancellationToken token;
    torvex_base::rt::JoinHandle<void> task;
};

struct EventReporter {
    // What every hub is given; closed once the reporter has ended, so that
    // later events are dropped.
    torvex_server::session_hub::LifecycleSink sink;
    BackgroundTask run;
};

// Read or changed only by the holder of HostAccessState::serving.
struct ServingState {
    std::optional<SignalingLink> link;
    std::optional<capture::CapturePipelines> capture;
    std::unordered_map<std::string, ServingEntry> entries;
    std::optional<EventReporter> event_reporter;
    std::optional<BackgroundTask> credential_refresh;
};

struct HostAccessOptions {
    std::string api_origin;
    torvex_base::Secret<std::string> machine_seed;
    std::shared_ptr<consent::ConsentBroker> consent;
    std::shared_ptr<LiveSessionBroker> sessions;
    std::shared_ptr<const torvex_compute_core::local_policy::LivePolicy> policy;
    std::shared_ptr<description::MachineDescriptionBroker> machine;
    torvex_client_core::HttpClientSettings http;
};

class HostAccessState : public std::enable_shared_from_this<HostAccessState> {
public:
    // Builds the state and starts its setting watcher on `executor`. Fails
    // when the seed makes no key pair or the origin is not a usable one.
    static torvex_base::Result<std::shared_ptr<HostAccessState>> create(HostAccessOptions options,
                                                                       torvex_base::rt::asio::any_io_executor executor);

    const torvex_client_core::PlatformClient platform;
    // How the platform client was built; the grant checks' key fetches use it too.
    const torvex_client_core::HttpClientSettings http;
    const std::string jwks_url;
    const std::shared_ptr<const torvex_base::NKeyPair> machine_key;
    const torvex_base::rt::WatchSender<torvex_base::Secret<std::string>> access_token;
    const std::shared_ptr<consent::ConsentBroker> consent;
    const std::shared_ptr<LiveSessionBroker> sessions;
    const std::shared_ptr<const torvex_compute_core::local_policy::LivePolicy> policy;
    const std::shared_ptr<description::MachineDescriptionBroker> machine;
    const torvex_base::rt::asio::any_io_executor executor;

    torvex_base::rt::AsyncMutex serving;
    ServingState serving_state;  // only with `serving` held

    torvex_base::rt::AsyncMutex watcher;
    std::optional<BackgroundTask> watcher_task;  // only with `watcher` held

    std::atomic<bool> events_refused{false};

    // The current access token (empty text before the first).
    torvex_base::Secret<std::string> current_access_token() const { return *access_token.borrow(); }

    HostAccessState(torvex_client_core::PlatformClient platform, std::shared_ptr<const torvex_base::NKeyPair> key,
                    HostAccessOptions& options, torvex_base::rt::asio::any_io_executor executor);
};

// Cancels the token, then waits for the task to end; its result, a panic
// included, is ignored.
torvex_base::rt::asio::awaitable<void> cancel_and_join(BackgroundTask task);

// Ends one served instance: cancels its token, waits for its controller task
// (whose sessions end with "target shutdown") and logs it.
torvex_base::rt::asio::awaitable<void> stop_serving_entry(std::string instance_id, ServingEntry entry);

// Stops the machine-wide services, in this order: the credential refresh,
// the event reporter (after its final flush) and its sink, the link, the
// capture; then empties the live-session list. Run with `serving` held.
torvex_base::rt::asio::awaitable<void> stop_shared_services(ServingState& serving, const LiveSessionBroker& sessions);

// Whether a stop of all serving is one the person asked for or expects (the
// owner turned remote access off, the application is closing), logged at
// info level, or one forced on them (a suspended organization, a display
// that can no longer be served), logged as a warning.
enum class StopKind { ordinary, forced };

// Stops all serving with a logged reason; does nothing when nothing is served.
torvex_base::rt::asio::awaitable<void> stop_host_access(std::shared_ptr<HostAccessState> state, std::string reason,
                                                        StopKind kind);

}  // namespace torvex_desktop_core::host_access
