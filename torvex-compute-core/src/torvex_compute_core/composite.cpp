/*
 * Presents several workload executors as one, sending each request either to the first member that
 * serves the entry's kind of access or to the whole group. The fixed members are joined by at most
 * one container executor, which is built on demand when capabilities are reported or refreshed.
 * That executor is kept in a mutex-guarded cell for ordinary calls and also published on a watch,
 * so event streams opened earlier can attach to it. Calls work on a snapshot of the members, so
 * the lock is never held while a member is being awaited.
 */
#include "torvex_compute_core/composite.hpp"

#include <utility>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/pumped_stream.hpp"

namespace torvex_compute_core {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;

namespace {

constexpr std::string_view kTarget = "torvex_compute_core::composite";

// A stream that waits until the watch holds the container executor, then
// passes that executor's stream on; it ends when the watch closes first.
Async<void> forward_container_member(rt::WatchReceiver<std::shared_ptr<InstanceExecutor>> watch,
                                     rt::Sender<ChangeSignal> to) {
    // Checks the current value before waiting, so an executor published before this coroutine
    // first ran is found without needing another change. Once one is found the loop is left for
    // good, and later sends on the watch have no effect on this stream.
    for (;;) {
        auto member = watch.borrow_and_update();
        if (*member) {
            auto stream = (*member)->container_events();
            co_await forward_changes(std::move(stream), std::move(to));
            co_return;
        }
        auto changed = co_await watch.changed();
        if (!changed) co_return;
    }
}

// Walks the members with an operation that answers success or failure:
// every member is asked, and the first failure is the answer.
template <class Op>
Async<ExecResult<void>> each_first_failure(std::vector<std::shared_ptr<InstanceExecutor>> members, Op op) {
    // Only the first error is kept and later ones are dropped without a log line. If members A, B
    // and C answer ok, error 1 and error 2, all three have been asked and the caller gets error 1.
    // With no members the answer is success.
    std::optional<ExecutorError> failure;
    for (const auto& member : members) {
        auto r = co_await op(*member);
        if (!r && !failure) failure = std::move(r).error();
    }
    if (failure) co_return torvex_base::unexpected(std::move(*failure));
    co_return ExecResult<void>{};
}

// Walks the members with a listing; a member that fails is logged and left out.
template <class Op>
Async<ExecResult<std::vector<std::string>>> each_listing(std::vector<std::shared_ptr<InstanceExecutor>> members,
                                                        Op op, std::string_view message) {
    // This never answers with an error: a failed member only shortens the list. A caller must
    // therefore not read a missing id as proof that it does not exist.
    std::vector<std::string> ids;
    for (const auto& member : members) {
        auto r = co_await op(*member);
        if (!r) {
            log::warn(kTarget, message, {{"error", r.error().to_string()}});
            continue;
        }
        ids.insert(ids.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    co_return ids;
}

}  // namespace

CompositeExecutor::CompositeExecutor(std::vector<std::shared_ptr<InstanceExecutor>> members,
                                     std::optional<ContainerBuilder> container_builder)
    : members_(std::move(members)),
      builder_(std::move(container_builder)),
      container_watch_(rt::watch<Member>(nullptr).first) {}

// Hands out a copy of the shared pointer, so the caller can go on using the executor after the
// lock is released.
CompositeExecutor::Member CompositeExecutor::container_member() const {
    std::lock_guard lock(cell_mu_);
    return container_member_;
}

// The order matters: fixed members come first in constructor order and the built container
// executor last. Lookups that take the first match therefore prefer a fixed member.
std::vector<CompositeExecutor::Member> CompositeExecutor::consulted() const {
    std::vector<Member> all = members_;
    if (auto built = container_member()) all.push_back(std::move(built));
    return all;
}

CompositeExecutor::Member CompositeExecutor::serving(bool host_access) const {
    for (auto& member : consulted()) {
        if (member->serves(host_access)) return member;
    }
    return nullptr;
}

// Returns without building when there is no builder or when a member already serves entries
// without host access. A build that yields null changes nothing, so the next capability report or
// refresh tries again.
Async<void> CompositeExecutor::ensure_container_member() {
    if (!builder_) co_return;
    for (const auto& member : members_) {
        if (member->serves(false)) co_return;
    }
    if (auto built = container_member(); built && built->serves(false)) co_return;
    // The permit lives until the coroutine ends, so it also covers the awaited build. The cell has
    // to be read again once the permit is held, since the check above ran before the wait; without
    // that, two callers could each build an executor.
    auto permit = co_await build_gate_.lock();
    if (auto built = container_member()) {
        // Another caller's build succeeded while this one waited.
        container_watch_.send(std::move(built));
        co_return;
    }
    auto built = co_await (*builder_)();
    if (!built) co_return;
    {
        // The cell is filled before the watch is told, so whoever is woken by the watch already
        // finds the executor among the consulted members. The inner scope releases the mutex
        // before the send.
        std::lock_guard lock(cell_mu_);
        container_member_ = built;
    }
    container_watch_.send(std::move(built));
}

bool CompositeExecutor::serves(bool host_access) const { return serving(host_access) != nullptr; }

// Building comes before the snapshot, so an executor built by this very call already contributes
// its entries.
Async<std::vector<CapabilityEntry>> CompositeExecutor::report_capabilities() {
    co_await ensure_container_member();
    std::vector<CapabilityEntry> all;
    const auto members = consulted();
    for (const auto& member : members) {
        auto entries = co_await member->report_capabilities();
        all.insert(all.end(), entries.begin(), entries.end());
    }
    co_return all;
}

Async<std::vector<CapabilityEntry>> CompositeExecutor::refresh_capabilities() {
    co_await ensure_container_member();
    std::vector<CapabilityEntry> all;
    const auto members = consulted();
    for (const auto& member : members) {
        // Unlike the full report, this leaves out members that do not serve entries without host
        // access, so the result may be only part of the capabilities.
        if (!member->serves(false)) continue;
        auto entries = co_await member->report_capabilities();
        all.insert(all.end(), entries.begin(), entries.end());
    }
    co_return all;
}

Async<ExecResult<ContainerObservation>> CompositeExecutor::reconcile_containers(RuntimeContractEntry entry) {
    auto member = serving(is_host_access_entry(entry));
    // An entry nobody serves is a successful observation here, not an error, whereas
    // ensure_instance fails for the same entry.
    if (!member) co_return ContainerObservation{ContainerObservation::Unserved{}};
    co_return co_await member->reconcile_containers(std::move(entry));
}

bool CompositeExecutor::image_differs(const ContainerObservation& observation, const RuntimeContractEntry& entry) const {
    auto member = serving(false);
    return member && member->image_differs(observation, entry);
}

std::shared_ptr<docker::runtime::StartProgressTable> CompositeExecutor::progress_handle() const {
    auto member = serving(false);
    return member ? member->progress_handle() : nullptr;
}

Async<ExecResult<void>> CompositeExecutor::ensure_instance(RuntimeContractEntry entry,
                                                           std::shared_ptr<WorkloadPlatformClient> platform,
                                                           ContainerObservation observation) {
    // The member is chosen before the entry is moved into the call; the choice reads the entry, so
    // the order must stay.
    auto member = serving(is_host_access_entry(entry));
    if (!member) co_return torvex_base::unexpected(ExecutorError("no executor serves instance " + entry.instance_id));
    co_return co_await member->ensure_instance(std::move(entry), std::move(platform), std::move(observation));
}

Async<ExecResult<void>> CompositeExecutor::stop_container(std::string instance_id) {
    // Only an id is given, so there is no entry to choose a member by and each one is asked. The
    // lambda may hold instance_id by reference because the parameter lives in this coroutine's
    // frame, which outlasts the awaited walk.
    auto op = [&](InstanceExecutor& m) { return m.stop_container(instance_id); };
    auto members = consulted();
    co_return co_await each_first_failure(std::move(members), std::move(op));
}

std::optional<InstanceObservation> CompositeExecutor::observe_instance(const RuntimeContractEntry& entry) const {
    auto member = serving(is_host_access_entry(entry));
    if (!member) return std::nullopt;
    return member->observe_instance(entry);
}

Async<std::optional<StorageBackend>> CompositeExecutor::storage_backend(RuntimeContractEntry entry) {
    auto member = serving(is_host_access_entry(entry));
    if (!member) co_return std::nullopt;
    co_return co_await member->storage_backend(std::move(entry));
}

Async<std::optional<std::string>> CompositeExecutor::running_image_digest(RuntimeContractEntry entry) {
    auto member = serving(is_host_access_entry(entry));
    if (!member) co_return std::nullopt;
    co_return co_await member->running_image_digest(std::move(entry));
}

Async<std::optional<NetworkOutcome>> CompositeExecutor::converge_networks(std::vector<RuntimeContractEntry> entries) {
    // Starts as an empty outcome rather than as no value, so having no members counts as judged
    // with nothing refused or unconverged.
    std::optional<NetworkOutcome> merged = NetworkOutcome{};
    const auto members = consulted();
    for (const auto& member : members) {
        auto outcome = co_await member->converge_networks(entries);
        // Once any member could not judge its networks, neither can the whole.
        if (!merged || !outcome) {
            // Once reset, the result stays empty, yet the loop goes on so that the remaining
            // members still converge their networks. If the second of three members gives no
            // outcome, the third is still called and its result is discarded.
            merged.reset();
            continue;
        }
        merged->refused.insert(outcome->refused.begin(), outcome->refused.end());
        merged->unconverged.insert(outcome->unconverged.begin(), outcome->unconverged.end());
    }
    co_return merged;
}

Async<ExecResult<void>> CompositeExecutor::restart_container(std::string instance_id) {
    auto op = [&](InstanceExecutor& m) { return m.restart_container(instance_id); };
    auto members = consulted();
    co_return co_await each_first_failure(std::move(members), std::move(op));
}

Async<ExecResult<std::vector<std::string>>> CompositeExecutor::list_managed_instances() {
    auto op = [](InstanceExecutor& m) { return m.list_managed_instances(); };
    auto members = consulted();
    co_return co_await each_listing(std::move(members), std::move(op),
                                    "a member could not list what it manages; its Instances are not swept this pass");
}

Async<ExecResult<void>> CompositeExecutor::remove_agent_volume(std::string instance_id) {
    auto op = [&](InstanceExecutor& m) { return m.remove_agent_volume(instance_id); };
    auto members = consulted();
    co_return co_await each_first_failure(std::move(members), std::move(op));
}

Async<ExecResult<std::vector<std::string>>> CompositeExecutor::list_declared_volumes() {
    auto op = [](InstanceExecutor& m) { return m.list_declared_volumes(); };
    auto members = consulted();
    co_return co_await each_listing(std::move(members), std::move(op),
                                    "a member could not list its declared volumes; none of them is considered this pass");
}

// Each member is asked even after a failure, but the first error then replaces the list. If one
// member removes two volumes and the next fails, the caller sees only the error, although the two
// are gone.
Async<ExecResult<std::vector<std::string>>> CompositeExecutor::remove_declared_volumes(std::string instance_id) {
    std::vector<std::string> removed;
    std::optional<ExecutorError> failure;
    const auto members = consulted();
    for (const auto& member : members) {
        auto r = co_await member->remove_declared_volumes(instance_id);
        if (!r) {
            if (!failure) failure = std::move(r).error();
            continue;
        }
        removed.insert(removed.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    if (failure) co_return torvex_base::unexpected(std::move(*failure));
    co_return removed;
}

// Opening a stream does not build the container executor; it only subscribes to the watch. Going
// through consulted() here instead of members_ would forward an already built executor a second
// time.
std::unique_ptr<ChangeStream> CompositeExecutor::container_events() {
    auto merged = std::make_unique<PumpedChangeStream>();
    auto watch = container_watch_.subscribe();
    for (const auto& member : members_) merged->add(forward_changes(member->container_events(), merged->sender()));
    // The container executor only through the watch, so that a stream taken
    // before it was built picks it up, and never twice.
    merged->add(forward_container_member(std::move(watch), merged->sender()));
    return merged;
}

Async<void> CompositeExecutor::set_access_token(torvex_base::Secret<std::string> token) {
    // Members are updated one after another, each with its own copy of the token, and the snapshot
    // keeps them alive across the awaits.
    const auto members = consulted();
    for (const auto& member : members) co_await member->set_access_token(token);
}

Async<void> CompositeExecutor::on_organization_suspended() {
    const auto members = consulted();
    for (const auto& member : members) co_await member->on_organization_suspended();
}

Async<void> CompositeExecutor::shutdown() {
    const auto members = consulted();
    for (const auto& member : members) co_await member->shutdown();
}

// The first member that has a status answers for the whole; statuses are not merged, so member
// order decides.
std::optional<RuntimeStatus> CompositeExecutor::runtime_status() const {
    for (const auto& member : consulted()) {
        if (auto status = member->runtime_status()) return status;
    }
    return std::nullopt;
}

// Yields the first guard found in member order, or null when no member has one, so callers must
// check for null.
std::shared_ptr<disk::DiskGuard> CompositeExecutor::disk_guard() const {
    for (const auto& member : consulted()) {
        if (auto guard = member->disk_guard()) return guard;
    }
    return nullptr;
}

std::shared_ptr<disk::DiskUsageState> CompositeExecutor::disk_usage() const {
    for (const auto& member : consulted()) {
        if (auto usage = member->disk_usage()) return usage;
    }
    return nullptr;
}

}  // namespace torvex_compute_core
