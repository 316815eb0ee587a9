/*
 * Brings declared paths to one normal form and works out which data paths a new container would
 * not cover. Everything is decided on the text alone: symbolic links are not resolved, and set
 * lookups are exact, so the sets handed in should hold normal forms. undeclared_data_paths ties
 * the parts together: it filters the predecessor's mounts through is_instance_data_mount and puts
 * what is left behind the recorded and labelled paths.
 */
#include "torvex_compute_core/docker/volumes/declared_paths.hpp"

#include <algorithm>

#include "torvex_compute_core/docker/volumes/volume_record.hpp"

namespace torvex_compute_core::docker::volumes {

std::optional<std::string> volume_path_components(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    // The bound includes path.size() so that a path ending in "/" gets one last, empty part; pos
    // then moves past the end and the loop stops.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        // For "/a/./b//../c" the kept parts go a, then a b, then a again at "..", then a c, which
        // gives "/a/c".
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (auto part : kept) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

torvex_base::Result<std::string, VolumeRefusal> normalize_declared_path(std::string_view path) {
    auto normal = volume_path_components(path);
    if (!normal) return torvex_base::unexpected(VolumeRefusal::NotAbsolute);
    if (*normal == "/") return torvex_base::unexpected(VolumeRefusal::Root);
    return *normal;
}

DeclaredPaths declared_paths_of_image(std::vector<std::string> declared) {
    // Duplicates are removed by their declared text only. "/a" and "/a/" both stay and give "/a"
    // twice, so a caller that needs distinct paths has to put them in a set.
    std::sort(declared.begin(), declared.end());
    declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
    DeclaredPaths out;
    for (const auto& raw : declared) {
        auto normal = normalize_declared_path(raw);
        if (!normal) {
            // The paths accepted before the bad one stay in the list, so callers must look at
            // `refusal` before using `paths`.
            out.refusal = normal.error();
            break;
        }
        out.paths.push_back(std::move(*normal));
    }
    return out;
}

bool is_anonymous_volume_name(std::string_view name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool path_inside(std::string_view path, std::string_view mount) {
    if (path == mount) return false;
    // The root needs its own case because it already ends in the separator that the general test
    // looks for after the mount's text.
    if (mount == "/") return path.size() > 1 && path.front() == '/';
    // The separator check keeps siblings apart: "/data/x" is inside "/data", "/data2" is not.
    return path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/';
}

bool is_instance_data_mount(std::string_view instance_id, const PredecessorMount& m) {
    if (m.type != "volume" || !m.name) return false;
    // The expected name is computed from the Instance and this destination, so a named volume made
    // for another path does not count here.
    return is_anonymous_volume_name(*m.name) || *m.name == declared_volume_name(instance_id, m.destination);
}

bool holds_instance_volume_mount(std::string_view instance_id, const std::vector<PredecessorMount>& mounts) {
    return std::any_of(mounts.begin(), mounts.end(),
                       [&](const PredecessorMount& m) { return is_instance_data_mount(instance_id, m); });
}

std::vector<std::string> adoptable_mount_destinations(std::string_view instance_id,
                                                      const std::set<std::string>& covered,
                                                      const std::vector<PredecessorMount>& mounts) {
    std::vector<std::string> out;
    for (const auto& m : mounts) {
        if (is_instance_data_mount(instance_id, m) && !covered.contains(m.destination)) out.push_back(m.destination);
    }
    return out;
}

std::vector<std::string> plan_volume_mapping(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second,
                                             const std::set<std::string>& covered,
                                             const std::vector<std::string>& mount_candidates) {
    std::vector<std::string> out;
    // Only `covered` filters the result. A path found in more than one list appears more than
    // once, in list order.
    for (const auto* list : {&first, &second, &mount_candidates}) {
        for (const auto& p : *list) {
            if (!covered.contains(p)) out.push_back(p);
        }
    }
    return out;
}

std::vector<std::string> undeclared_data_paths(const std::vector<std::string>& recorded_paths,
                                               const std::vector<std::string>& labelled_paths,
                                               const std::vector<PredecessorMount>& mounts,
                                               std::string_view instance_id, const std::set<std::string>& declared) {
    return plan_volume_mapping(recorded_paths, labelled_paths, declared,
                               adoptable_mount_destinations(instance_id, declared, mounts));
}

}  // namespace torvex_compute_core::docker::volumes
