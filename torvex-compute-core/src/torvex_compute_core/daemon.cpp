#include "torvex_compute_core/daemon.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;

std::optional<ApiErrorStatus> api_error_status(const MachineIdentityError& e) {
    const auto* denied = e.get<MachineIdentityError::Denied>();
    if (!denied) return std::nullopt;
    auto body = json::parse(denied->body, {.max_bytes = 1 << 16});
    if (!body || !body->is_object()) return std::nullopt;
    auto code = body->find("code");
    if (code == body->end() || !code->is_string()) return std::nullopt;
    return ApiErrorStatus{denied->status, code->get<std::string>()};
}

bool is_organization_suspended(const MachineIdentityError& e) {
    const auto* denied = e.get<MachineIdentityError::Denied>();
    if (!denied || denied->status != 403) return false;
    auto body = json::parse(denied->body, {.max_bytes = 1 << 16});
    if (!body || !body->is_object()) return false;
    // The platform has written the code both at the top of the body and inside
    // its "error" object; either one names the suspension.
    auto names_suspension = [](const nlohmann::json& object) {
        auto code = object.find("code");
        return code != object.end() && code->is_string() && code->get<std::string>() == "organization_suspended";
    };
    if (names_suspension(*body)) return true;
    auto error = body->find("error");
    return error != body->end() && error->is_object() && names_suspension(*error);
}

}  // namespace torvex_compute_core

namespace torvex_compute_core {

boost::asio::awaitable<Result<void, IdentityError>> run_compute_daemon(PersistedComputeState state,
                                                                       torvex_base::rt::CancellationToken stop) {
    torvex_base::log::info("torvex_compute_core::daemon", "compute daemon started", {{"compute_id", state.compute_id}});
    co_await stop.cancelled();
    torvex_base::log::info("torvex_compute_core::daemon", "compute daemon stopped", {{"compute_id", state.compute_id}});
    co_return Result<void, IdentityError>();
}

}  // namespace torvex_compute_core
