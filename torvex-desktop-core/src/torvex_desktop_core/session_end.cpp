#include "torvex_desktop_core/session_end.hpp"

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_server/session/session_controller.hpp"

namespace torvex_desktop_core::host_access {

namespace rt = torvex_base::rt;
namespace session = torvex_server::session;

rt::asio::awaitable<bool> request_end(std::shared_ptr<session::SessionController> controller, std::string session_id,
                                      std::string reason, std::chrono::milliseconds wait) {
    // No structured binding: GCC 12 mislays those in a coroutine frame.
    auto channel = rt::oneshot<bool>();
    auto answer = std::move(channel.second);
    // A named request: a temporary of class type inside a co_await operand is
    // destroyed twice by GCC 12.
    session::ControllerRequest request(session::EndSession{session_id, std::move(reason), std::move(channel.first)});
    auto sent = co_await controller->requests.send(std::move(request));
    if (!sent) co_return false;
    auto r = co_await rt::select(answer.recv(), rt::sleep(wait));
    if (r.index() == 0) {
        auto& got = std::get<0>(r);
        co_return got && *got;
    }
    // A late answer finds its receiver gone and is dropped.
    torvex_base::log::error(session::kLogTarget,
                            fmt::format("no answer for the termination of session {} within {}s; the controller loop "
                                        "is not consuming commands",
                                        session_id, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    co_return false;
}

rt::asio::awaitable<bool> end_hosted_session(std::shared_ptr<HostAccessState> state, std::string session_id,
                                             std::string reason, std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<session::SessionController>> controllers;
    {
        auto guard = co_await state->serving.lock();
        for (const auto& served : state->serving_state.entries)
            if (served.second.controller) controllers.push_back(served.second.controller);
    }
    for (auto& controller : controllers) {
        auto asking = request_end(controller, session_id, reason, wait);
        if (co_await std::move(asking)) co_return true;
    }
    co_return false;
}

}  // namespace torvex_desktop_core::host_access
