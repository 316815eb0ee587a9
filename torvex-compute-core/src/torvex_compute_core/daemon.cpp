#include "torvex_compute_core/daemon.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;

bool is_organization_suspended(const MachineIdentityError& e) {
    const auto* denied = e.get<MachineIdentityError::Denied>();
    if (!denied || denied->status != 403) return false;
    auto body = json::parse(denied->body, {.max_bytes = 1 << 16});
    if (!body || !body->is_object()) return false;
    auto error = body->find("error");
    if (error == body->end() || !error->is_object()) return false;
    auto code = error->find("code");
    return code != error->end() && code->is_string() && code->get<std::string>() == "organization_suspended";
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
