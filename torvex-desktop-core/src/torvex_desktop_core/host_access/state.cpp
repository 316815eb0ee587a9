#include "torvex_desktop_core/host_access/state.hpp"

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/panic.hpp"

namespace torvex_desktop_core::host_access {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace lp = torvex_compute_core::local_policy;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

rt::WatchSender<std::vector<LiveSession>> empty_rows() { return rt::watch(std::vector<LiveSession>{}).first; }

// Stops all serving whenever the owner blocks host access; a change back to
// "allowed" starts nothing.
rt::asio::awaitable<void> watch_host_access_setting(rt::WatchReceiver<lp::LocalPolicy> policy,
                                                    rt::CancellationToken token,
                                                    std::weak_ptr<HostAccessState> weak) {
    for (;;) {
        auto woke = co_await rt::select(token.cancelled(), policy.changed());
        if (woke.index() == 0) co_return;
        if (!std::get<1>(woke)) co_return;  // the holder is gone
        const auto current = *policy.borrow_and_update();
        if (current.host_access != lp::PolicyValue::blocked) continue;
        auto state = weak.lock();
        if (!state) co_return;
        co_await stop_host_access(std::move(state), "remote access to this desktop was turned off", StopKind::ordinary);
    }
}

}  // namespace

LiveSessionBroker::LiveSessionBroker() : rows_(empty_rows()) {}

HostAccessState::HostAccessState(torvex_client_core::PlatformClient platform_,
                                 std::shared_ptr<const torvex_base::NKeyPair> key, HostAccessOptions& options,
                                 rt::asio::any_io_executor executor_)
    : platform(std::move(platform_)),
      http(options.http),
      jwks_url(options.api_origin + std::string(kJwksRoute)),
      machine_key(std::move(key)),
      access_token(rt::watch(torvex_base::Secret<std::string>()).first),
      consent(std::move(options.consent)),
      sessions(std::move(options.sessions)),
      policy(std::move(options.policy)),
      machine(std::move(options.machine)),
      executor(std::move(executor_)) {}

Result<std::shared_ptr<HostAccessState>> HostAccessState::create(HostAccessOptions options,
                                                                rt::asio::any_io_executor executor) {
    auto key = torvex_base::NKeyPair::from_seed(options.machine_seed.expose());
    if (!key) return unexpected(key.error().context("the machine key"));
    auto platform = torvex_client_core::PlatformClient::create(options.api_origin, executor, options.http);
    if (!platform) return unexpected(std::move(platform).error());
    auto state = std::make_shared<HostAccessState>(std::move(*platform),
                                                   std::make_shared<const torvex_base::NKeyPair>(std::move(*key)),
                                                   options, executor);

    // The current value counts as seen: only a later change is acted on.
    auto subscription = state->policy->subscribe();
    (void)subscription.borrow_and_update();
    rt::CancellationToken token;
    auto task = rt::spawn(executor, watch_host_access_setting(std::move(subscription), token.child(), state));
    auto guard = state->watcher.try_lock();
    if (!guard) torvex_base::panic("a freshly built executor holds no locks");
    state->watcher_task = BackgroundTask{std::move(token), std::move(task)};
    return state;
}

rt::asio::awaitable<void> cancel_and_join(BackgroundTask task) {
    task.token.cancel();
    if (task.task.valid()) (void)co_await task.task.join();
}

rt::asio::awaitable<void> stop_serving_entry(std::string instance_id, ServingEntry entry) {
    if (entry.controller) entry.controller->hub->shutdown.cancel();
    if (entry.task.valid()) (void)co_await entry.task.join();
    log::info(kLogTarget, "stopped serving host access sessions", {{"instance", instance_id}});
}

rt::asio::awaitable<void> stop_shared_services(ServingState& serving, const LiveSessionBroker& sessions) {
    if (auto refresh = std::exchange(serving.credential_refresh, std::nullopt)) {
        co_await cancel_and_join(std::move(*refresh));
    }
    if (auto reporter = std::exchange(serving.event_reporter, std::nullopt)) {
        co_await cancel_and_join(std::move(reporter->run));
        reporter->sink.close();
    }
    serving.link.reset();
    if (auto capture = std::exchange(serving.capture, std::nullopt)) {
        co_await capture::stop_capture_pipelines(std::move(*capture));
    }
    sessions.update([](std::vector<LiveSession>& rows) { rows.clear(); });
}

rt::asio::awaitable<void> stop_host_access(std::shared_ptr<HostAccessState> state, std::string reason, StopKind kind) {
    auto guard = co_await state->serving.lock();
    auto& serving = state->serving_state;
    if (serving.entries.empty() && !serving.capture) co_return;
    log::write(kind == StopKind::forced ? log::Level::warn : log::Level::info, kLogTarget, "stopping host access serving",
               {{"reason", reason}});

    auto entries = std::exchange(serving.entries, {});
    std::vector<rt::JoinHandle<void>> stops;
    stops.reserve(entries.size());
    for (auto& [id, entry] : entries) {
        stops.push_back(rt::spawn(state->executor, stop_serving_entry(id, std::move(entry))));
    }
    for (auto& stop : stops) (void)co_await stop.join();
    co_await stop_shared_services(serving, *state->sessions);
}

}  // namespace torvex_desktop_core::host_access
