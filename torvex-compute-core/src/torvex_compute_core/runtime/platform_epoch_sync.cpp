/*
 * Connects the epoch interface to the inventory and runtime-contract code, holding the state those
 * free functions work on. An epoch starts with begin_epoch, which takes the token and inventory
 * revision from the credentials and drops the previous snapshot. Building then fills the snapshot
 * that reporting sends, and each runtime pass replaces the stored token. Members are changed
 * without a lock, so the calls on one object must not overlap.
 */
#include "torvex_compute_core/runtime/platform_epoch_sync.hpp"

#include <optional>

#include "torvex_compute_core/inventory_report.hpp"
#include "torvex_compute_core/runtime/sync.hpp"

namespace torvex_compute_core {

namespace {

class PlatformEpochSync final : public EpochSync {
public:
    explicit PlatformEpochSync(EpochSyncInputs in) : in_(std::move(in)) {}

    // Clearing the accepted snapshot along with the rest makes the first report of an epoch go out
    // even when only changes are wanted. state_ is left alone, because what the passes remember of
    // each Instance must survive a new epoch.
    void begin_epoch(const CredentialBundle& bundle) override {
        report_state_ = InventoryReportState{};
        report_state_.client_version = in_.client_version;
        report_state_.revision = bundle.inventory_revision;
        token_ = bundle.api_access_token;
        snapshot_.reset();
    }

    boost::asio::awaitable<std::vector<CapabilityEntry>> build_snapshot() override {
        auto built = co_await build_inventory_snapshot(*in_.executor, in_.policy, in_.update != nullptr, in_.host_paths);
        // The list is copied before built is moved into the member, as the caller and later
        // reports both need it.
        std::vector<CapabilityEntry> capabilities = built.snapshot.capabilities;
        snapshot_ = std::move(built);
        co_return capabilities;
    }

    boost::asio::awaitable<InventoryReportOutcome> report_inventory(bool only_when_changed,
                                                                    InventoryReportOutcome last) override {
        if (!snapshot_) {
            // Nothing was built this epoch: build now rather than send nothing.
            (void)co_await build_snapshot();
        }
        // Skipping needs both the last outcome and an accepted snapshot from this epoch. The lists
        // are sorted in a copy before comparing, so the order in which they were gathered does not
        // by itself count as a change, and the stored snapshot stays as built.
        if (only_when_changed && last.accepted && report_state_.accepted) {
            InventorySnapshot sorted = clone_snapshot(snapshot_->snapshot);
            sort_snapshot_lists(sorted);
            if (snapshot_equal(sorted, *report_state_.accepted)) co_return last;
        }
        // A renewal since the last pass is in force at once: the token it
        // replaced may have expired already.
        std::optional<torvex_base::Secret<std::string>> token = token_;
        if (in_.access_token) token = in_.access_token();
        co_return co_await torvex_compute_core::report_inventory(in_.client, std::move(token), report_state_,
                                                                 clone_snapshot(snapshot_->snapshot), snapshot_->policy,
                                                                 in_.clocks.wall);
    }

    boost::asio::awaitable<void> sync_runtime(torvex_base::Secret<std::string> access_token) override {
        // The latest token also serves the inventory reports that follow.
        token_ = access_token;
        // Without console updates update.get() is null, which is how the pass learns that there is
        // no such state.
        SyncInputs inputs{in_.client, token_, *in_.executor, in_.update.get(), state_, in_.clocks};
        co_await torvex_compute_core::sync_runtime(std::move(inputs));
    }

private:
    EpochSyncInputs in_;
    SyncState state_;
    InventoryReportState report_state_;
    std::optional<torvex_base::Secret<std::string>> token_;
    std::optional<BuiltSnapshot> snapshot_;
};

}  // namespace

std::unique_ptr<EpochSync> make_platform_epoch_sync(EpochSyncInputs inputs) {
    return std::make_unique<PlatformEpochSync>(std::move(inputs));
}

}  // namespace torvex_compute_core
