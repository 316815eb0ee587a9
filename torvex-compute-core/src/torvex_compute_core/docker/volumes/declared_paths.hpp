#pragma once
// The path rules of declared volumes: normal forms of the paths an image
// declares, the mounts of an earlier container that may hold an Instance's
// data, and the chain of data paths a plan has not covered yet. Pure.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker::volumes {

// The normal form of an absolute path: "/" and the components left once
// empty ones and "." are dropped and each ".." has removed the component
// before it (none at the root). Nothing for an empty or relative path.
std::optional<std::string> volume_path_components(std::string_view path);

// An image's declared path: NotAbsolute without a normal form, Root when it
// is the root directory.
torvex_base::Result<std::string, VolumeRefusal> normalize_declared_path(std::string_view path);

// The normal forms of an image's declared paths, taken in ascending byte
// order of the declared texts; the first bad path ends the list and gives
// its refusal.
struct DeclaredPaths {
    std::vector<std::string> paths;
    std::optional<VolumeRefusal> refusal;
};
DeclaredPaths declared_paths_of_image(std::vector<std::string> declared);

// 64 lower-case hexadecimal digits: the engine's name of an anonymous volume.
bool is_anonymous_volume_name(std::string_view name);

// Whether `path` lies strictly below `mount` (component by component).
bool path_inside(std::string_view path, std::string_view mount);

// One mount of the container a new one replaces, with what the engine says
// of its volume (only for named volume mounts).
struct PredecessorMount {
    std::string destination;
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> driver;
    std::optional<std::string> created_at;  // in the record's form
    bool carries_torvex_label = false;
    bool held_elsewhere = false;
};

// Whether a mount is a volume that may hold the Instance's data: an anonymous
// volume, or the Instance's declared volume for that destination.
bool is_instance_data_mount(std::string_view instance_id, const PredecessorMount& mount);
bool holds_instance_volume_mount(std::string_view instance_id, const std::vector<PredecessorMount>& mounts);

// The destinations of the data mounts (as above) that `covered` lacks, in mount order.
std::vector<std::string> adoptable_mount_destinations(std::string_view instance_id,
                                                      const std::set<std::string>& covered,
                                                      const std::vector<PredecessorMount>& mounts);

// The first list, the second, then the mount candidates, each path left out
// when `covered` holds it.
std::vector<std::string> plan_volume_mapping(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second,
                                             const std::set<std::string>& covered,
                                             const std::vector<std::string>& mount_candidates);

// Every path that holds the Instance's data and that `declared` lacks: the
// recorded paths, the labelled volumes' paths, then the predecessor's data
// mounts.
std::vector<std::string> undeclared_data_paths(const std::vector<std::string>& recorded_paths,
                                               const std::vector<std::string>& labelled_paths,
                                               const std::vector<PredecessorMount>& mounts,
                                               std::string_view instance_id, const std::set<std::string>& declared);

}  // namespace torvex_compute_core::docker::volumes
