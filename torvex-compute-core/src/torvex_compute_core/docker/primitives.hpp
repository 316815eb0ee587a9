#pragma once
// The container steps several executor paths share (start, forced removal,
// removal with retries), the workload identity text that tells whether a
// container still matches its entry, small predicates over engine data, and
// two failures of the ensure path.
//
// A container reference is a container name or id; the engine client
// refuses one outside the engine's object-name grammar before sending
// anything, and percent-encodes it in the path.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/executor_error.hpp"
#include "torvex_compute_core/runtime_contract.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

using StepResult = torvex_base::Result<void, ExecutorError>;

// POST /containers/{ref}/start. Already running (304) is success; any other
// failure is "start {ref} failed: {engine error}", reason start_failed.
boost::asio::awaitable<StepResult> start_container(std::shared_ptr<torvex_engine::Client> engine, std::string reference);

// Forced DELETE /containers/{ref}, anonymous volumes kept. Gone already
// (404) is success; any other failure is "remove {ref} failed: {engine error}".
boost::asio::awaitable<StepResult> remove_container(std::shared_ptr<torvex_engine::Client> engine, std::string reference);

// remove_container, tried again after 200 ms and then after 1 s; the last
// attempt's result.
boost::asio::awaitable<StepResult> remove_container_with_retries(std::shared_ptr<torvex_engine::Client> engine,
                                                                 std::string reference);

// "{image}" or "{image} kind=service", then " network" and " slug={slug}".
std::string format_workload_kind(bool service, std::string_view image, bool network, const std::optional<std::string>& slug);

// The entry's wanted identity: its kind words with the network flag set,
// " env={revision}", then its spec summary.
std::string format_workload_identity(const RuntimeContractEntry& entry, std::string_view image);

// Whether the labels say the container runs a service (`torvex.kind` exactly "service").
bool is_service_container(const std::optional<Labels>& labels);

// Whether the container has an endpoint on that network whose network id is
// the given one; false whenever either id is missing. Podman's endpoints
// give the network's name where Docker gives its id: from Podman, an
// endpoint that names the network counts too (while the network's own id is
// known, that is while the network was found to be this Compute's).
bool network_endpoint_matches(const std::map<std::string, torvex_engine::EndpointState>& endpoints,
                              std::string_view network, const std::optional<std::string>& network_id,
                              hardening::EngineKind engine = hardening::EngineKind::docker);

// Keeps an Instance's start-progress entry for as long as the ensure call
// that owns it lives: the entry goes when the guard does, whether the call
// completed, failed or was dropped.
class StartProgressGuard {
public:
    StartProgressGuard(std::shared_ptr<runtime::StartProgressTable> table, std::string instance_id);
    ~StartProgressGuard();
    StartProgressGuard(const StartProgressGuard&) = delete;
    StartProgressGuard& operator=(const StartProgressGuard&) = delete;

private:
    std::shared_ptr<runtime::StartProgressTable> table_;
    std::string instance_id_;
};

// "creates are held on this Compute: {why}", no reason.
ExecutorError creates_held_error(std::string_view why);
// The low-disk refusal, reason disk_low.
ExecutorError disk_low_error();

}  // namespace torvex_compute_core::docker
