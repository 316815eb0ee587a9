#pragma once
// The instance lock: an exclusive advisory lock beside the state file, held
// for the daemon's whole run so that a second process cannot serve the same
// identity. The lock file is never removed (a removed file would let a second
// daemon lock a new file of the same name while the first holds the old one);
// the lock is released by closing it.

#include <filesystem>
#include <optional>
#include <string>

#include "torvex_base/file_lock.hpp"
#include "torvex_base/result.hpp"

namespace torvex_compute_core::daemon {

// "compute-state.json" gives "compute-state.lock"; a name without an
// extension gets ".lock".
std::filesystem::path instance_lock_path(const std::filesystem::path& state_path);

// No state file: no lock. The error is the text the failed status shows:
// "another `torvex compute` is using {}" or "cannot lock {}: {}", both with
// the state file's path.
torvex_base::Result<std::optional<torvex_base::FileLock>, std::string> take_instance_lock(
    const std::optional<std::filesystem::path>& state_path);

}  // namespace torvex_compute_core::daemon
