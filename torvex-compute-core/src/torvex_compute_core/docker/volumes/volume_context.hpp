#pragma once
// What the volume operations of the container-engine executor read of it:
// the engine, this Compute's id and provenance key, the records directory,
// the labels added to every object it creates, the disk-limit hook and the
// per-Instance tables that an Instance's removal empties.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_compute_core/docker/volumes/volume_quota.hpp"
#include "torvex_engine/client.hpp"

namespace torvex_compute_core::docker::volumes {

// The operations take it by reference: it must outlive each call (the
// executor that owns it does).
struct VolumeContext {
    std::shared_ptr<torvex_engine::Client> engine;
    std::string compute_id;
    // Only a container whose provenance verifies under this key is ours to
    // stop, remove or take volumes from.
    std::shared_ptr<const provenance::ProvenanceKeyState> provenance;
    // Absent when the executor was built without a state directory.
    std::optional<std::filesystem::path> records_dir;
    // Added to each object created here where the key is not set already.
    Labels common_labels;
    // Absent when the executor enforces no disk limits.
    std::shared_ptr<VolumeQuota> quota;
    std::shared_ptr<runtime::MissingDeviceTable> missing_devices;
    std::shared_ptr<runtime::AcceptedContainerTable> accepted_containers;
};

}  // namespace torvex_compute_core::docker::volumes
