#pragma once
// The per-Instance work of a pass: for each contract Instance, in contract
// order, observe its container through the executor, start or stop it when
// that and the desired state disagree, observe again after acting, and append
// one runtime report of what was seen. Failures are logged per Instance and
// never end the walk; what did not work is reported and looked at again by
// the next pass.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/runtime/clock.hpp"
#include "torvex_compute_core/runtime/contract.hpp"
#include "torvex_compute_core/runtime/report.hpp"
#include "torvex_compute_core/runtime/report_times.hpp"

namespace torvex_compute_core {

// What the walk remembers of an Instance between passes: the desired-state
// revision at which this daemon last started it or saw it running.
struct ApplyRecord {
    std::int64_t revision = 0;
    bool warned = false;
    friend bool operator==(const ApplyRecord&, const ApplyRecord&) = default;
};
using ApplyRecords = std::map<std::string, ApplyRecord, std::less<>>;

struct ApplyInputs {
    const std::optional<std::string>& registry_host;
    const RuntimeContract& contract;
    const torvex_client_core::PlatformClient& client;
    const std::optional<torvex_base::Secret<std::string>>& token;
    InstanceExecutor& executor;
    ObservedStamps& observed_stamps;
    ApplyRecords& apply_records;
    const WallClockMs& clock;
};

// Appends at most one report per Instance to `reports`.
boost::asio::awaitable<void> apply_instance(ApplyInputs in, std::vector<RuntimeReport>& reports);

}  // namespace torvex_compute_core
