#include "torvex_compute_core/daemon/instance_lock.hpp"

#include <system_error>

#include <fmt/format.h>

namespace torvex_compute_core::daemon {

namespace fs = std::filesystem;
using torvex_base::unexpected;

fs::path instance_lock_path(const fs::path& state_path) {
    fs::path lock = state_path;
    lock.replace_extension("lock");
    return lock;
}

torvex_base::Result<std::optional<torvex_base::FileLock>, std::string> take_instance_lock(
    const std::optional<fs::path>& state_path) {
    if (!state_path) return std::optional<torvex_base::FileLock>();
    auto cannot = [&](const std::string& why) {
        return unexpected(fmt::format("cannot lock {}: {}", state_path->string(), why));
    };
    if (auto parent = state_path->parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return cannot(ec.message());
    }
    auto taken = torvex_base::FileLock::try_lock_exclusive(instance_lock_path(*state_path));
    if (!taken) return cannot(taken.error().to_string());
    if (!*taken) return unexpected(fmt::format("another `torvex compute` is using {}", state_path->string()));
    return std::move(*taken);
}

}  // namespace torvex_compute_core::daemon
