#pragma once
// What the container engine lets this Compute report: its capabilities and
// the kind of image store behind its containers. Both only read.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_compute_core/executor.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker {

// {"container_runtime", the engine's version or "unknown"} and
// {"isolated_networks", "1"}; nothing (and a debug line) without an engine.
boost::asio::awaitable<std::vector<CapabilityEntry>> report_capabilities(std::shared_ptr<torvex_engine::Client> engine);

// Podman is UnknownStore; the containerd image store is Snapshotter; the
// classic graph drivers are GraphDriver; anything else UnknownStore.
StorageBackend classify_storage(const torvex_engine::SystemInfo& info, const std::optional<torvex_engine::Version>& version);
boost::asio::awaitable<StorageBackend> storage_backend(std::shared_ptr<torvex_engine::Client> engine);

}  // namespace torvex_compute_core::docker
