#include "torvex_desktop_core/status.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_desktop_core/onboarding.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_core {

namespace json = torvex_base::json;
namespace compute = torvex_compute_core;
using torvex_base::overloaded;

ComputeIdentity identity_of(const compute::PersistedComputeState& state) {
    return ComputeIdentity{state.compute_id, state.org_id, state.workspace_id, state.public_nkey,
                           state.api_public_origin};
}

std::string serialize_compute_status(const ComputeStatus& status) {
    json::ObjectWriter w;
    std::visit(overloaded{
                   [&](const ComputeStatus::NotEnrolled&) { w.set("state", "not_enrolled"); },
                   [&](const ComputeStatus::Running& r) {
                       w.set("state", "running");
                       json::ObjectWriter id;
                       id.set("compute_id", r.identity.compute_id);
                       id.set("org_id", r.identity.org_id);
                       id.set("workspace_id", r.identity.workspace_id);
                       id.set("public_nkey", r.identity.public_nkey);
                       id.set("api_origin", r.identity.api_origin);
                       w.set("identity", std::move(id));
                   },
                   [&](const ComputeStatus::Failed& f) {
                       w.set("state", "failed");
                       // The same two members, in the same order, as a command's rejection.
                       auto failure = json::parse(serialize_ui_error(f.failure), json::Limits{.max_bytes = std::size_t(1) << 24});
                       if (failure) w.set("failure", *failure);
                       w.set("needs_recovery", f.needs_recovery);
                   },
               },
               status.value);
    return w.dump().value_or(std::string());
}

UiErrorCode state_error_code(const compute::ComputeStateError& e) {
    using S = compute::ComputeStateError;
    return std::visit(overloaded{
                          [](const S::Backend&) { return UiErrorCode::stateUnreadable; },
                          [](const S::Corrupt&) { return UiErrorCode::stateUnreadable; },
                          [](const S::NotStorable&) { return UiErrorCode::secretStoreUnavailable; },
                          [](const S::MachineKeyMissing&) { return UiErrorCode::machineKeyMissing; },
                      },
                      e.kind);
}

ComputeStatus status_after_failed_load(const compute::ComputeStateError& e) {
    const bool key_missing = e.get<compute::ComputeStateError::MachineKeyMissing>() != nullptr;
    return ComputeStatus::failed(UiError{state_error_code(e), compute::compute_state_error_text(e)}, key_missing);
}

bool daemon_error_needs_recovery(const compute::IdentityError& e) {
    if (e.get<compute::IdentityError::SeedUnusable>()) return true;
    if (const auto* denied = e.get<compute::IdentityError::RefreshDenied>())
        return !compute::is_organization_suspended(denied->error);
    return false;
}

void apply_refresh_outcome(const StatusWatch& status, const ComputeIdentity& identity,
                           const std::optional<compute::MachineIdentityError>& refusal) {
    if (refusal) {
        compute::IdentityError e(compute::IdentityError::RefreshDenied{*refusal});
        auto failure = daemon_error_to_ui_error(e);
        torvex_base::log::error(kSupervisorLogTarget, "the platform refused this machine's session",
                                {{"code", std::string(ui_error_code_name(failure.code))}, {"error", failure.detail}});
        status.send(ComputeStatus::failed(std::move(failure), !compute::is_organization_suspended(*refusal)));
        return;
    }
    // Read and replaced under the watch's one lock: a status another task
    // writes meanwhile (a sign-out's) is never overwritten with running.
    status.send_if_modified([&identity](ComputeStatus& current) {
        const auto* failed = std::get_if<ComputeStatus::Failed>(&current.value);
        if (!failed || failed->failure.code != UiErrorCode::organizationSuspended) return false;
        current = ComputeStatus::running(identity);
        return true;
    });
}

}  // namespace torvex_desktop_core
