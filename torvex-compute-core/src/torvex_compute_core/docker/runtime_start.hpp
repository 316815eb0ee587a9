#pragma once
// The pin-store steps of a desk's runtime start: the desk's own lock, the
// choice of the runtime version it starts on, and the confirmation once the
// version marker is in the container. Blocking calls, for the blocking pool;
// the desk lock is always taken before the store lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"

namespace torvex_compute_core::docker::runtime_start {

// The container's desk lock ("{id}.lock", waited for up to 30 s); nothing
// when it stayed held. An id that is not 64 lower-case hex digits is refused.
torvex_base::Result<std::optional<runtime_pins::PinLock>> take_desk_lock(const std::filesystem::path& store,
                                                                         std::string_view container_id);

// Start as it is (`reason` says why, empty when it already runs the current
// version), or write `version` into it first.
struct RuntimeDecision {
    enum class Kind { AsIs, Write };
    Kind kind = Kind::AsIs;
    std::string text;
    friend bool operator==(const RuntimeDecision&, const RuntimeDecision&) = default;
};

// Under the store lock: a pending version is written again; else the
// current version when the container's known version (confirmed, else its
// label) is another, recorded as pending first.
torvex_base::Result<RuntimeDecision> decide_runtime_version(const std::filesystem::path& store,
                                                            std::string_view container_id,
                                                            const std::optional<std::string>& label_version);

// Under the store lock: the pending version becomes the confirmed one when
// it is `version`. False when the lock stayed held or the pending version is
// another or none.
torvex_base::Result<bool> confirm_runtime_version(const std::filesystem::path& store, std::string_view container_id,
                                                  std::string_view version);

// The archive that puts the marker "runtime-version" ("{version}\n") into
// /etc/torvex: one ustar member, root's, mode 0644, time 0, then two zero
// blocks.
std::string runtime_version_marker(std::string_view version);

}  // namespace torvex_compute_core::docker::runtime_start
