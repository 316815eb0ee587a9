#pragma once
// The end of an Instance's volumes: the removal of an Instance that left the
// runtime contract (its container and agent volume), the listing of the
// Instances that still hold declared volumes or records, and the removal of
// an archived Instance's declared volumes with its record. Only objects that
// still prove to be this Compute's, as recorded, are ever deleted.

#include <string>
#include <vector>

#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"

namespace torvex_compute_core::docker::volumes {

// Forgets the Instance, stops and removes its workload container (only when
// its provenance verifies) and removes its agent volume (only when its labels
// show it this Instance's own). Repeatable: what is gone counts as done.
VolumeTask<void> remove_instance(const VolumeContext& ctx, std::string instance_id);

// The Instances with declared volumes on the engine or record files on disk,
// sorted, once each.
VolumeTask<std::vector<std::string>> list_declared_volumes(const VolumeContext& ctx);

// Deletes the archived Instance's declared volumes that are still what was
// recorded, then its record files when none was left in place. Gives the
// names deleted by this call, in order.
VolumeTask<std::vector<std::string>> remove_declared_volumes(const VolumeContext& ctx, std::string instance_id);

}  // namespace torvex_compute_core::docker::volumes
