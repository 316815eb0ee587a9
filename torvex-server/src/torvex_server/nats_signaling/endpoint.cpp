#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/nats_signaling/nats_signaling.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_server/session/session_controller.hpp"

namespace torvex_server::nats_signaling {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace hubns = torvex_server::session_hub;

void run_signaling_endpoint(session::SessionController& controller) {
    std::lock_guard lock(controller.handlers.mu);
    if (controller.handlers.running) return;
    SignalingHandlers::Running running;
    running.token = controller.hub->shutdown.child();
    const auto& ex = controller.executor;
    running.handles.push_back(rt::spawn(ex, run_session_create(controller.hub, running.token)));
    running.handles.push_back(rt::spawn(ex, run_session_delete(controller.hub, running.token)));
    running.handles.push_back(rt::spawn(ex, run_session_start(controller.hub, running.token, controller.sender)));
    running.handles.push_back(rt::spawn(ex, run_session_messages(controller.hub, running.token)));
    // The display-state reporter serves this hub's viewers: it stops with
    // the handlers, also when a dead controller's hub is reaped (its
    // shutdown token is never cancelled then).
    if (auto display = controller.hub->display()) {
        auto report = [](std::shared_ptr<session::DisplayMessages> d,
                         rt::CancellationToken token) -> rt::asio::awaitable<torvex_base::Status> {
            co_await d->report_display_state(std::move(token));
            co_return torvex_base::Status{};
        };
        running.handles.push_back(rt::spawn(ex, report(std::move(display), running.token)));
    }
    // The request plane rides on the same connection and subject token, so it
    // stops and moves with the other handlers.
    if (const auto& handles = controller.hub->request_plane()) {
        auto publisher = controller.hub->publisher();
        request_plane::RequestPlanePublisher plane(std::move(publisher.client), std::move(publisher.subject_token));
        running.handles.push_back(
            rt::spawn(ex, request_plane::serve_request_plane(std::move(plane), running.token, *handles)));
    }
    controller.handlers.running = std::move(running);
}

rt::asio::awaitable<void> stop_signaling_handlers(SignalingHandlers& handlers) {
    std::optional<SignalingHandlers::Running> running;
    {
        std::lock_guard lock(handlers.mu);
        running.swap(handlers.running);
    }
    if (!running) co_return;
    running->token.cancel();
    for (auto& h : running->handles) {
        auto r = co_await rt::select(h.join(), rt::sleep(kHandlerStopGrace));
        if (r.index() == 0) {
            auto& outcome = std::get<0>(r);
            if (!outcome) {
                log::error(kLogTarget, fmt::format("signaling handler join failed: {}", outcome.error().to_string()));
            } else if (!*outcome) {
                log::error(kLogTarget,
                           fmt::format("signaling handler stopped with error: {}", outcome->error().to_string()));
            }
            continue;
        }
        log::error(kLogTarget, "signaling handler did not stop before timeout");
        h.abort();
        (void)co_await h.join();
    }
}

rt::asio::awaitable<void> run_signaling_handler(session::SessionController& controller,
                                                torvex_base::nats::Client client, std::string subject_token) {
    // The token ends every subject of the host: one that is not exactly two
    // subject tokens would subscribe to, or publish on, other hosts' subjects.
    const auto dot = subject_token.find('.');
    if (dot == std::string::npos ||
        !hubns::make_subject_token(std::string_view(subject_token).substr(0, dot),
                                   std::string_view(subject_token).substr(dot + 1))) {
        log::error(kLogTarget, "signaling restart refused: the subject token is not a compute id and an instance id");
        co_return;
    }
    co_await stop_signaling_handlers(controller.handlers);
    controller.hub->replace_publisher(std::move(client), std::move(subject_token));
    run_signaling_endpoint(controller);
}

bool check_subject_session_id(std::string_view subject, std::string_view session_id, std::string_view kind) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (;;) {
        const auto dot = subject.find('.', start);
        tokens.push_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (tokens.size() >= 4 && tokens[0] == "session" && tokens[1] == session_id && tokens[2] == kind) return true;
    log::warn(kLogTarget, fmt::format("dropping {}: subject/payload Session identity mismatch on {}", kind, subject));
    return false;
}

}  // namespace torvex_server::nats_signaling
