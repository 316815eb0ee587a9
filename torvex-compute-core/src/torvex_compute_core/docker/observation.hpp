#pragma once
// What the container executor reports of its Instances beside running them:
// the digest an unpinned Instance actually runs, the desk client an Instance
// runs and the one it could move to, and the client offered to new desks.
// All of them only read.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/executor.hpp"
#include "torvex_compute_core/runtime_contract.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

struct ObservedDesk;  // docker_executor.hpp

// The digest the Instance's container runs: the pulled digest of a verified
// container still on the image it was made for; for a container made before
// the Compute bound its containers, the repository digest of its image on a
// graph-driver store. None otherwise, and on any failure.
boost::asio::awaitable<std::optional<std::string>> running_image_digest(std::shared_ptr<torvex_engine::Client> engine,
                                                                        std::shared_ptr<const provenance::ProvenanceKeyState> provenance_key,
                                                                        RuntimeContractEntry entry);

// The client the desk runs (its confirmed pin, else its label; none while a
// version is pending) and, when its runtime binding was accepted, the
// current one. Reads the pin store when there is one; unreadable records leave the
// field out, and so do texts that are not plain versions.
std::optional<ClientVersion> observe_desk(const std::optional<std::filesystem::path>& pin_store, const ObservedDesk& desk);

// The client new desks are given, from the runtime fill state.
std::optional<RuntimeStatus> runtime_status_of(const runtime::RuntimeVolumeState& fill);

}  // namespace torvex_compute_core::docker
