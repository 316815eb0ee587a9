#pragma once
// Declared volumes: every path a workload image declares gets a named volume
// of the Instance's own, recorded in its volume record, so that its data
// outlives any one container. Anonymous volumes of the container being
// replaced are taken over only when that is provably safe; whenever the
// continuity of recorded data cannot be shown, no container is created.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/volumes/volume_context.hpp"
#include "torvex_compute_core/executor_error.hpp"

namespace torvex_compute_core::docker::volumes {

// One volume the new container mounts, at a normalised path.
struct DeclaredMount {
    std::string volume;
    std::string path;
    friend bool operator==(const DeclaredMount&, const DeclaredMount&) = default;
};

struct PlanRequest {
    std::string instance_id;
    // "torvex-instance-{}": the container the new one replaces.
    std::string predecessor_name;
    // Whether a container was observed at all (then it is inspected).
    bool predecessor_observed = false;
    // The image the new container is created from.
    std::string image_id;
    // Paths the executor mounts itself (data and agent volume, runtime): they
    // get no declared volume.
    std::vector<std::string> executor_mount_paths;
};

template <class T>
using VolumeTask = boost::asio::awaitable<torvex_base::Result<T, ExecutorError>>;

// The mounts of the new container, in ascending byte order of their paths,
// or why it must not be created (a refusal carries the reason volume_refused).
VolumeTask<std::vector<DeclaredMount>> plan_declared_volumes(const VolumeContext& ctx, PlanRequest request);

// "{12 hex digits of the path's digest}={volume}" for each adopted anonymous
// volume, in list order: the entries of the container's adoption label.
std::vector<std::string> adopted_volume_entries(const std::vector<DeclaredMount>& mounts);

// One declared volume of an Instance as the engine lists it.
struct LabelledVolume {
    std::string name;
    std::string path;
    std::string created_at;  // in the record's form, empty when the engine gives none
};
// The engine's volumes labelled as this Compute's for the Instance whose names
// are the declared names of their paths, in the engine's order.
VolumeTask<std::vector<LabelledVolume>> list_instance_declared_volumes(const VolumeContext& ctx,
                                                                      std::string instance_id);

// The engine's own identifier (the ID of its system information), which
// ties a volume record to one installation of the engine.
VolumeTask<std::string> engine_identity(const VolumeContext& ctx);

// The labels of a declared volume.
Labels volume_label_map(std::string_view compute_id, std::string_view instance_id, std::string_view path);

// Puts a new volume under its Instance's disk project, when the executor
// enforces disk limits; the outcome is the job's own to log.
boost::asio::awaitable<void> run_volume_tagging(const VolumeContext& ctx, std::string instance_id,
                                                std::string volume, std::string mountpoint);

}  // namespace torvex_compute_core::docker::volumes
