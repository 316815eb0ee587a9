#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_core {

std::shared_ptr<ComputeSupervisor> ComputeSupervisor::create(SupervisorOptions options) {
    return std::shared_ptr<ComputeSupervisor>(new ComputeSupervisor(std::move(options)));
}

asio::awaitable<Result<void, IdentityError>> enroll_machine(std::string api_origin,
                                                           std::shared_ptr<ComputeSupervisor> supervisor,
                                                           Secret<std::string> grant, Secret<std::string> owner_token) {
    {
        auto daemon = co_await supervisor->daemon_slot().lock();
        auto enrolled = co_await supervisor->enrollment().enroll(std::move(api_origin), std::move(grant),
                                                                 std::move(owner_token));
        if (!enrolled) co_return enrolled;
    }
    co_await clear_pending_sign_in(supervisor->sign_in_slot());
    co_return Result<void, IdentityError>();
}

}  // namespace torvex_desktop_core
