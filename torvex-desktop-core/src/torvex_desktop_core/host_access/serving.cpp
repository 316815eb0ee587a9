#include "torvex_desktop_core/host_access/serving.hpp"

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/text.hpp"
#include "torvex_compute_core/port_setting.hpp"
#include "torvex_desktop_core/host_access/events.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/session/session_controller.hpp"
#include "torvex_server/session_hub/session_directory.hpp"
#include "torvex_server/session_hub/session_hub.hpp"

namespace torvex_desktop_core::host_access {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace conn = torvex_server::connection;
namespace hubns = torvex_server::session_hub;
namespace sess = torvex_server::session;
using torvex_base::unexpected;
using torvex_compute_core::Async;
using torvex_compute_core::ExecResult;
using torvex_compute_core::ExecutorError;

namespace {

torvex_base::Result<conn::UdpPortRange, std::string> read_port_range(std::string_view value) {
    const auto dash = value.find('-');
    if (dash == std::string_view::npos)
        return unexpected(fmt::format("expected a port range like 23900-23999, got `{}`", value));
    auto start = torvex_compute_core::parse_port(value.substr(0, dash), "start");
    if (!start) return unexpected(std::move(start).error());
    auto end = torvex_compute_core::parse_port(value.substr(dash + 1), "end");
    if (!end) return unexpected(std::move(end).error());
    if (*start < 1 || *start > *end) return unexpected(fmt::format("port range {}-{} is empty or starts at 0", *start, *end));
    return conn::UdpPortRange{*start, *end};
}

class StateLinks final : public LinkKeeper {
public:
    explicit StateLinks(std::shared_ptr<HostAccessState> state) : state_(std::move(state)) {}

    Async<std::optional<Seen>> current_link() override {
        auto guard = co_await state_->serving.lock();
        const auto& link = state_->serving_state.link;
        if (!link) co_return std::nullopt;
        Seen seen;
        seen.ended = link->ended;
        seen.expires_at_unix_ms = link->expires_at_unix_ms;
        co_return seen;
    }
    Async<ExecResult<SignalingLink>> connect() override {
        co_return co_await connect_signaling(state_->platform, state_->current_access_token(), state_->machine_key);
    }
    Async<bool> install(SignalingLink link, rt::CancellationToken token) override {
        // The lock's holder may be stopping the shared services, this task
        // among them: the wait for it gives way to the cancellation.
        auto locked = co_await rt::select(token.cancelled(), state_->serving.lock());
        if (locked.index() == 0) co_return false;
        co_await start_signaling_handler(state_->serving_state, std::move(link));
        co_return true;
    }

private:
    std::shared_ptr<HostAccessState> state_;
};

}  // namespace

conn::UdpPortRange udp_port_range_setting(const char* value) {
    conn::UdpPortRange range;
    if (value && torvex_base::is_utf8(value)) {
        auto read = read_port_range(value);
        if (read) {
            range = *read;
        } else {
            log::warn(kSettingsLogTarget, "unreadable compute setting; using the default",
                      {{"error", read.error()}, {"variable", kPortRangeVariable}});
        }
    }
    log::info(kLogTarget, "host access sessions bind UDP in this range",
              {{"range", fmt::format("{}-{}", range.low, range.high)}});
    return range;
}

bool link_usable(const std::optional<SignalingLink>& link, std::int64_t now_unix_ms) {
    return link && !link->ended.is_cancelled() && link->expires_at_unix_ms > now_unix_ms;
}

Async<void> start_signaling_handler(ServingState& serving, SignalingLink link) {
    std::vector<ServedEndpoint> endpoints;
    endpoints.reserve(serving.entries.size());
    for (const auto& [instance_id, entry] : serving.entries) endpoints.push_back({instance_id, entry.controller});
    co_await move_endpoints(std::move(endpoints), link);
    serving.link = std::move(link);
}

std::shared_ptr<LinkKeeper> state_link_keeper(std::shared_ptr<HostAccessState> state) {
    return std::make_shared<StateLinks>(std::move(state));
}

Async<ExecResult<void>> run_host_access(std::shared_ptr<HostAccessState> state, ServingState& serving,
                                        std::string instance_id) {
    const auto executor = co_await rt::asio::this_coro::executor;

    if (!serving.capture) {
        auto started = co_await capture::start_capture_pipelines();
        if (!started) co_return unexpected(ExecutorError(std::move(started).error()));
        serving.capture.emplace(std::move(*started));
    }
    const auto& capture = *serving.capture;

    if (!link_usable(serving.link, unix_now_ms())) {
        auto fresh = co_await connect_signaling(state->platform, state->current_access_token(), state->machine_key);
        if (!fresh) co_return unexpected(std::move(fresh).error());
        co_await start_signaling_handler(serving, std::move(*fresh));
    }
    // The instance id comes from the platform's contract and becomes a token
    // of every subject of the instance.
    auto subject_token = hubns::make_subject_token(serving.link->compute_id, instance_id);
    if (!subject_token)
        co_return unexpected(ExecutorError(
            fmt::format("cannot serve instance {}: {}", instance_id, subject_token.error().to_string())));

    if (!serving.event_reporter) {
        auto sink = hubns::make_lifecycle_sink();
        rt::CancellationToken token;
        auto reporter = rt::spawn(executor, run_session_event_reporter(token, sink.receiver(), state));
        serving.event_reporter.emplace(EventReporter{sink, BackgroundTask{std::move(token), std::move(reporter)}});
    }
    const hubns::LifecycleSink sink = serving.event_reporter->sink;

    torvex_server::auth::AuthenticatorOptions auth_options;
    auth_options.http.client.ca_file = state->http.ca_file;
    auto authenticator =
        torvex_server::auth::SessionGrantAuthenticator::create(executor, instance_id, state->jwks_url, std::move(auth_options));
    if (!authenticator)
        co_return unexpected(ExecutorError(
            fmt::format("cannot build the session grant authenticator: {}", authenticator.error().text)));

    const auto port_range = udp_port_range_setting(std::getenv(std::string(kPortRangeVariable).c_str()));

    auto display = hubns::make_hub_display(capture.display);
    hubns::HubConfig config{
        .publisher = hubns::SignalingPublisher{serving.link->client, std::move(*subject_token)},
        .sessions = display.sessions,
        .authenticator = std::move(*authenticator),
        .consent = state->consent,
        .display = display.display,
        .services = capture.connection_services(),
        .host_channels = capture.host_channels(),
        .port_range = port_range,
        .nat_1to1 = std::nullopt,
        .local_addresses = std::nullopt,
        .request_plane = capture.request_plane(),
    };
    auto hub = std::make_shared<hubns::SessionHub>(std::move(config));
    hub->set_lifecycle_sink(sink);
    auto controller = std::make_shared<sess::SessionController>(hub, executor);

    torvex_server::nats_signaling::run_signaling_endpoint(*controller);
    auto task = sess::start_session_controller(controller);
    serving.entries.emplace(instance_id, ServingEntry{std::move(controller), std::move(task)});

    if (!serving.credential_refresh) {
        rt::CancellationToken token;
        auto refresh = rt::spawn(executor, refresh_signaling_credentials(token, state_link_keeper(state)));
        serving.credential_refresh.emplace(BackgroundTask{std::move(token), std::move(refresh)});
    }
    log::info(kLogTarget, "serving host access sessions", {{"instance", instance_id}});
    co_return ExecResult<void>{};
}

}  // namespace torvex_desktop_core::host_access
