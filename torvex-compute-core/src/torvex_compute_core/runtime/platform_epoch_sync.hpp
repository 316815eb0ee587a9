#pragma once
// The synchronisation an epoch drives, against the platform: inventory
// snapshots and their reports, and runtime-contract passes. It owns what
// outlives an epoch (the per-Instance maps of the passes, and the console
// update state when the daemon has one) and, per epoch, the inventory report
// state. The daemon builds one for its whole run.

#include <functional>
#include <memory>
#include <string>

#include "torvex_base/rt_watch.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/epoch_sync.hpp"
#include "torvex_compute_core/inventory.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_compute_core/runtime/clock.hpp"
#include "torvex_compute_core/runtime/console_update.hpp"

namespace torvex_compute_core {

struct EpochSyncInputs {
    torvex_client_core::PlatformClient client;
    std::shared_ptr<InstanceExecutor> executor;
    torvex_base::rt::WatchReceiver<local_policy::LocalPolicy> policy;
    // Sent as the inventory report's clientVersion.
    std::string client_version;
    // Only a daemon that can apply console-requested updates has one; the
    // desktop application's daemon has none.
    std::shared_ptr<ConsoleUpdateState> update;
    SyncClocks clocks{};
    HostPaths host_paths{};
    // The daemon's API access token as it stands now (renewed within an
    // epoch); empty: the token of the epoch's start or of the latest pass.
    std::function<torvex_base::Secret<std::string>()> access_token{};
};

std::unique_ptr<EpochSync> make_platform_epoch_sync(EpochSyncInputs inputs);

}  // namespace torvex_compute_core
