#pragma once
// What a connection epoch asks of the synchronisation: the inventory reports
// and the runtime-contract passes. The epoch loop owns the timing (when to
// report, when to pass); the synchronisation owns what is built, sent and
// applied, and the state kept across passes.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/secret.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/identity/credentials.hpp"

namespace torvex_compute_core {

// What the last inventory report of an epoch carried and how it ended.
struct InventoryReportOutcome {
    bool host_access_enabled = false;
    bool container_execution_enabled = false;
    bool accepted = false;
    friend bool operator==(const InventoryReportOutcome&, const InventoryReportOutcome&) = default;
};

class EpochSync {
public:
    virtual ~EpochSync() = default;

    // The start of an epoch: a fresh inventory report state (the client
    // version, the bundle's inventory revision, nothing pending or accepted).
    virtual void begin_epoch(const CredentialBundle& bundle) = 0;

    // Builds an inventory snapshot from the executor, the local policy and
    // the update flag, keeps it as the one the next report sends, and gives
    // its capability list (for the container-engine notice).
    virtual boost::asio::awaitable<std::vector<CapabilityEntry>> build_snapshot() = 0;

    // Reports the snapshot last built. With `only_when_changed`, a snapshot
    // equal (lists in any order) to the one the platform last accepted is not
    // sent when `last` says that report was accepted, and `last` is given
    // back. Never fails: a refused or failed report is an outcome that is not
    // accepted.
    virtual boost::asio::awaitable<InventoryReportOutcome> report_inventory(bool only_when_changed,
                                                                            InventoryReportOutcome last) = 0;

    // One runtime-contract synchronisation pass with the current API access
    // token. Failures are logged inside and retried by the next trigger.
    virtual boost::asio::awaitable<void> sync_runtime(torvex_base::Secret<std::string> access_token) = 0;
};

}  // namespace torvex_compute_core
