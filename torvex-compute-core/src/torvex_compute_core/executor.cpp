/*
 * Supplies the default answers of the executor interface for operations that an implementation may
 * leave alone, along with two small helpers. Except for refresh_capabilities, which asks the
 * virtual serves and report_capabilities, the defaults finish at once with an empty or successful
 * result and touch no state.
 */
#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core {

std::string_view fallback_cause_text(FallbackCause cause) {
    switch (cause) {
        case FallbackCause::image_unavailable: return "image unavailable";
        case FallbackCause::artifact_unavailable: return "artifact unavailable";
        case FallbackCause::verification_failed: return "verification failed";
        case FallbackCause::platform_unsupported: return "platform unsupported";
        case FallbackCause::fill_failed: return "fill failed";
    }
    // Reached only by a value outside the enumerators; it gets the text of the general failure.
    return "fill failed";
}

bool is_host_access_entry(const RuntimeContractEntry& entry) { return !entry.workload.has_value(); }

Async<std::vector<CapabilityEntry>> InstanceExecutor::refresh_capabilities() {
    // `false` asks about instances with a workload. An executor that serves only host access
    // answers with an empty list and its report_capabilities is not run.
    if (!serves(false)) co_return std::vector<CapabilityEntry>{};
    co_return co_await report_capabilities();
}

Async<std::optional<StorageBackend>> InstanceExecutor::storage_backend(RuntimeContractEntry) {
    co_return std::nullopt;
}

Async<std::optional<std::string>> InstanceExecutor::running_image_digest(RuntimeContractEntry) {
    co_return std::nullopt;
}

Async<std::optional<NetworkOutcome>> InstanceExecutor::converge_networks(std::vector<RuntimeContractEntry>) {
    // An outcome with two empty sets, not an empty optional: the pass counts as judged, with
    // nothing refused or unconverged.
    co_return NetworkOutcome{};
}

Async<ExecResult<void>> InstanceExecutor::restart_container(std::string) { co_return ExecResult<void>{}; }

Async<ExecResult<std::vector<std::string>>> InstanceExecutor::list_declared_volumes() {
    co_return std::vector<std::string>{};
}

Async<ExecResult<std::vector<std::string>>> InstanceExecutor::remove_declared_volumes(std::string) {
    co_return std::vector<std::string>{};
}

Async<void> InstanceExecutor::set_access_token(torvex_base::Secret<std::string>) { co_return; }
Async<void> InstanceExecutor::on_organization_suspended() { co_return; }
Async<void> InstanceExecutor::shutdown() { co_return; }

}  // namespace torvex_compute_core
