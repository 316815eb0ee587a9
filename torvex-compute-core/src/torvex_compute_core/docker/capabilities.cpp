#include "torvex_compute_core/docker/capabilities.hpp"

#include <array>
#include <string_view>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker {

namespace log = torvex_base::log;

boost::asio::awaitable<std::vector<CapabilityEntry>> report_capabilities(std::shared_ptr<torvex_engine::Client> engine) {
    auto version = co_await engine->version();
    if (!version) {
        log::debug(kLogTarget, "no container engine; not reporting container_runtime",
                   {{"error", "cannot read Docker version: " + version.error().to_string()}});
        co_return std::vector<CapabilityEntry>{};
    }
    co_return std::vector<CapabilityEntry>{
        {"container_runtime", version->version.empty() ? std::string("unknown") : version->version},
        {"isolated_networks", "1"}};
}

StorageBackend classify_storage(const torvex_engine::SystemInfo& info, const std::optional<torvex_engine::Version>& version) {
    if (version && hardening::engine_kind(*version) == hardening::EngineKind::podman) return StorageBackend::UnknownStore;
    for (const auto& entry : info.driver_status) {
        if (entry.empty() || entry[0] != "driver-type") continue;
        if (entry.size() >= 2)
            return entry[1] == "io.containerd.snapshotter.v1" ? StorageBackend::Snapshotter : StorageBackend::UnknownStore;
        break;
    }
    static constexpr std::array<std::string_view, 6> kGraphDrivers = {"overlay2", "btrfs", "zfs", "vfs", "devicemapper",
                                                                      "fuse-overlayfs"};
    for (auto d : kGraphDrivers)
        if (info.driver == d) return StorageBackend::GraphDriver;
    return StorageBackend::UnknownStore;
}

boost::asio::awaitable<StorageBackend> storage_backend(std::shared_ptr<torvex_engine::Client> engine) {
    auto info = co_await engine->info();
    if (!info) co_return StorageBackend::UnknownStore;
    auto version = co_await engine->version();
    // Podman's stores are not Docker's: an engine that does not say which it
    // is has storage of no known class.
    if (!version) co_return StorageBackend::UnknownStore;
    co_return classify_storage(*info, *version);
}

}  // namespace torvex_compute_core::docker
