/*
 * Wraps single engine requests so that repeating them does no harm, and builds the texts, checks
 * and errors that go with them. Starting a started container or removing a missing one counts as
 * success, which is what lets the retry loop simply call the removal again. The rest is stateless,
 * except for the guard, which ties a table entry to a scope.
 */
#include "torvex_compute_core/docker/primitives.hpp"

#include <chrono>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/summaries.hpp"

namespace torvex_compute_core::docker {

using namespace std::chrono_literals;

boost::asio::awaitable<StepResult> start_container(std::shared_ptr<torvex_engine::Client> engine, std::string reference) {
    auto started = co_await engine->start_container(reference);
    if (started || started.error().not_modified()) co_return StepResult{};
    co_return torvex_base::unexpected(
        ExecutorError("start " + reference + " failed: " + started.error().to_string(), ErrorReason::start_failed));
}

boost::asio::awaitable<StepResult> remove_container(std::shared_ptr<torvex_engine::Client> engine, std::string reference) {
    // Forced, so a running container goes too; its anonymous volumes stay.
    auto removed = co_await engine->remove_container(reference, {.force = true, .volumes = false});
    if (removed || removed.error().not_found()) co_return StepResult{};
    co_return torvex_base::unexpected(ExecutorError("remove " + reference + " failed: " + removed.error().to_string()));
}

boost::asio::awaitable<StepResult> remove_container_with_retries(std::shared_ptr<torvex_engine::Client> engine,
                                                                 std::string reference) {
    auto result = co_await remove_container(engine, reference);
    // At most three attempts are made, with up to 1.2 seconds of pauses in total. Success is
    // tested before each pause, so a removal that worked returns without waiting.
    for (auto pause : {200ms, 1000ms}) {
        if (result) break;
        co_await torvex_base::rt::sleep(pause);
        result = co_await remove_container(engine, reference);
    }
    co_return result;
}

// The parts have a fixed order because the text serves for comparison. A service on img:1 with a
// network and slug web gives "img:1 kind=service network slug=web".
std::string format_workload_kind(bool service, std::string_view image, bool network, const std::optional<std::string>& slug) {
    std::string out(image);
    if (service) out += " kind=service";
    if (network) out += " network";
    if (slug) out += " slug=" + *slug;
    return out;
}

std::string format_workload_identity(const RuntimeContractEntry& entry, std::string_view image) {
    auto out = format_workload_kind(entry.kind == InstanceKind::service, image, true, entry.slug);
    if (entry.env_revision) out += " env=" + *entry.env_revision;
    out += describe_container_spec(entry);
    return out;
}

bool is_service_container(const std::optional<Labels>& labels) {
    if (!labels) return false;
    auto it = labels->find(std::string(kLabelKind));
    return it != labels->end() && it->second == "service";
}

bool network_endpoint_matches(const std::map<std::string, torvex_engine::EndpointState>& endpoints,
                              std::string_view network, const std::optional<std::string>& network_id,
                              hardening::EngineKind engine) {
    // An unknown id must not count as a match: without the two emptiness tests, a network and an
    // endpoint that both lack an id would compare equal.
    if (!network_id || network_id->empty()) return false;
    auto it = endpoints.find(std::string(network));
    if (it == endpoints.end() || it->second.network_id.empty()) return false;
    if (it->second.network_id == *network_id) return true;
    // An endpoint whose network_id reads "torvex-ws-7" matches the network of that name under
    // Podman, but not under Docker.
    return engine == hardening::EngineKind::podman && it->second.network_id == network;
}

// The constructor only stores its arguments and adds no entry. Shared ownership keeps the table
// alive until the destructor has used it.
StartProgressGuard::StartProgressGuard(std::shared_ptr<runtime::StartProgressTable> table, std::string instance_id)
    : table_(std::move(table)), instance_id_(std::move(instance_id)) {}

StartProgressGuard::~StartProgressGuard() {
    // Removal goes by instance id alone, so two live guards for one Instance would share the entry
    // and the first to go would remove it. A null table makes the guard do nothing.
    if (table_) runtime::remove_start_progress(*table_, instance_id_);
}

ExecutorError creates_held_error(std::string_view why) {
    return ExecutorError("creates are held on this Compute: " + std::string(why));
}

ExecutorError disk_low_error() {
    return ExecutorError("The machine this Instance runs on is low on disk space; it starts once space is freed",
                         ErrorReason::disk_low);
}

}  // namespace torvex_compute_core::docker
