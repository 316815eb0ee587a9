#pragma once
// An executor whose answers a synchronisation test sets: containers are
// states in a map (absent until started), and every call is journalled so a
// test can check what the pass asked for and in which order.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core::testing {

class FakeSyncExecutor final : public InstanceExecutor {
public:
    using Obs = ContainerObservation;

    // --- What the test sets.
    std::vector<CapabilityEntry> capabilities{{"container_runtime", "27.0"}};
    std::map<std::string, Obs> containers;
    ExecResult<std::vector<std::string>> managed = std::vector<std::string>{};
    std::set<std::string> failing_removals;
    ExecResult<std::vector<std::string>> declared_owners = std::vector<std::string>{};
    // The declared volumes each owner holds; a removal empties them.
    std::map<std::string, std::vector<std::string>> declared_volumes;
    std::set<std::string> failing_declared_removals;
    std::optional<NetworkOutcome> recheck;  // the second convergence of a pass
    std::set<std::string> failing_restarts;
    std::optional<ExecutorError> start_failure;
    // Runs inside ensure_instance, before the container counts as running.
    std::function<Async<void>(const RuntimeContractEntry&)> during_start;
    std::shared_ptr<docker::runtime::StartProgressTable> progress;
    std::shared_ptr<disk::DiskGuard> guard;
    std::shared_ptr<disk::DiskUsageState> usage;
    // Whether workload Instances (entries with a workload) are served.
    bool serves_workloads = true;
    // Instances for which image_differs answers true.
    std::set<std::string> differing;
    // Instances whose reconcile fails, and for how many more calls (-1: always).
    std::map<std::string, int> failing_reconciles;
    // Instances whose stop fails, the container left as it was.
    std::set<std::string> failing_stops;
    // Instances whose look right after a start or a stop fails; the looks
    // before acting answer as usual.
    std::set<std::string> failing_looks_after_action;
    // What running_image_digest and observe_instance answer, by Instance.
    std::map<std::string, std::string> digests;
    std::map<std::string, InstanceObservation> versions;
    // The platform calls each ensure_instance was given (true: some).
    std::vector<bool> platform_given;

    // --- What the pass asked.
    std::vector<std::string> journal() const {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    std::size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(journal_.begin(), journal_.end(), call));
    }
    void clear_journal() {
        std::lock_guard lock(mutex_);
        journal_.clear();
    }

    bool serves(bool host_access) const override { return host_access || serves_workloads; }
    Async<std::vector<CapabilityEntry>> report_capabilities() override {
        note("capabilities");
        co_return capabilities;
    }
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry entry) override {
        note("reconcile " + entry.instance_id);
        std::lock_guard lock(mutex_);
        if (acted_on_.erase(entry.instance_id) > 0 && failing_looks_after_action.contains(entry.instance_id))
            co_return torvex_base::unexpected(ExecutorError("engine did not answer the look after acting"));
        if (auto f = failing_reconciles.find(entry.instance_id); f != failing_reconciles.end() && f->second != 0) {
            if (f->second > 0) f->second -= 1;
            co_return torvex_base::unexpected(ExecutorError("engine did not answer"));
        }
        auto it = containers.find(entry.instance_id);
        co_return it == containers.end() ? Obs{Obs::Absent{}} : it->second;
    }
    bool image_differs(const ContainerObservation&, const RuntimeContractEntry& entry) const override {
        return differing.contains(entry.instance_id);
    }
    std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const override { return progress; }
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry entry, std::shared_ptr<WorkloadPlatformClient> platform,
                                            ContainerObservation) override {
        note("ensure " + entry.instance_id);
        {
            std::lock_guard lock(mutex_);
            platform_given.push_back(platform != nullptr);
            acted_on_.insert(entry.instance_id);
        }
        if (during_start) co_await during_start(entry);
        if (start_failure) co_return torvex_base::unexpected(*start_failure);
        std::lock_guard lock(mutex_);
        containers[entry.instance_id] = Obs{Obs::Running{}};
        co_return ExecResult<void>{};
    }
    Async<ExecResult<void>> stop_container(std::string id) override {
        note("stop " + id);
        std::lock_guard lock(mutex_);
        acted_on_.insert(id);
        if (failing_stops.contains(id)) co_return torvex_base::unexpected(ExecutorError("engine refused the stop"));
        if (containers.contains(id)) containers[id] = Obs{Obs::Stopped{}};
        co_return ExecResult<void>{};
    }
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry& entry) const override {
        std::lock_guard lock(mutex_);
        journal_.push_back("observe " + entry.instance_id);
        auto it = versions.find(entry.instance_id);
        if (it == versions.end()) return std::nullopt;
        return it->second;
    }
    Async<std::optional<std::string>> running_image_digest(RuntimeContractEntry entry) override {
        note("digest " + entry.instance_id);
        auto it = digests.find(entry.instance_id);
        if (it == digests.end()) co_return std::nullopt;
        co_return it->second;
    }
    Async<std::optional<NetworkOutcome>> converge_networks(std::vector<RuntimeContractEntry>) override {
        std::lock_guard lock(mutex_);
        journal_.push_back("converge");
        // The first convergence of a pass answers nothing the pass uses; the
        // second is the re-check.
        converge_calls_ += 1;
        if (converge_calls_ % 2 == 1) co_return std::nullopt;
        co_return recheck;
    }
    Async<ExecResult<void>> restart_container(std::string id) override {
        note("restart " + id);
        if (failing_restarts.contains(id)) co_return torvex_base::unexpected(ExecutorError("restart refused"));
        co_return ExecResult<void>{};
    }
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override {
        note("list managed");
        co_return managed;
    }
    Async<ExecResult<void>> remove_agent_volume(std::string id) override {
        note("remove " + id);
        co_await torvex_base::rt::sleep(std::chrono::milliseconds(20));
        if (failing_removals.contains(id)) co_return torvex_base::unexpected(ExecutorError("removal refused"));
        co_return ExecResult<void>{};
    }
    Async<ExecResult<std::vector<std::string>>> list_declared_volumes() override {
        note("list declared");
        co_return declared_owners;
    }
    Async<ExecResult<std::vector<std::string>>> remove_declared_volumes(std::string id) override {
        note("remove declared " + id);
        if (failing_declared_removals.contains(id)) co_return torvex_base::unexpected(ExecutorError("busy"));
        std::lock_guard lock(mutex_);
        co_return std::exchange(declared_volumes[id], {});
    }
    std::unique_ptr<ChangeStream> container_events() override { return nullptr; }
    std::optional<RuntimeStatus> runtime_status() const override { return std::nullopt; }
    std::shared_ptr<disk::DiskGuard> disk_guard() const override { return guard; }
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override { return usage; }

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        journal_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    mutable std::vector<std::string> journal_;
    int converge_calls_ = 0;
    // Instances started or stopped since their last look.
    std::set<std::string> acted_on_;
};

}  // namespace torvex_compute_core::testing
