#pragma once
// The "disk" member of an Instance's runtime report, derived from the usage
// sampler's last measurement: a "volumes" block always, and a "layer" block
// when the sampler walked the Instance's writable layer. No member at all
// while nothing was measured, or the measurement is more than 600 s old: an
// old figure would tell the platform something that may no longer hold.

#include <memory>
#include <optional>
#include <string_view>

#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_compute_core/runtime/report.hpp"

namespace torvex_compute_core {

inline constexpr disk::Clock::duration kDiskStatusFreshFor = std::chrono::seconds(600);

// The texts that explain a block's state.
namespace disk_texts {
inline constexpr std::string_view kNotMeasured = "Not measured yet";
inline constexpr std::string_view kUnmeasurable = "This machine's storage cannot be measured";
inline constexpr std::string_view kTimedOut = "The last measurement did not finish in time";
inline constexpr std::string_view kCountedOnly = "Counted only; limits are not enforced yet";
inline constexpr std::string_view kCannotEnforce = "The storage on this machine cannot enforce a limit";
inline constexpr std::string_view kTooSmall = "The filesystem is too small to bound an Instance";
inline constexpr std::string_view kNotBinding = "Not binding until the Instance is next recreated";
inline constexpr std::string_view kPredate = "Some of this Instance's volumes predate limits";
}  // namespace disk_texts

// Takes the state's measurement-instant lock, then its figures lock, one
// after the other; never both at once.
std::optional<DiskReport> instance_disk_status(std::string_view instance_id,
                                               const std::shared_ptr<disk::DiskUsageState>& usage,
                                               disk::Clock::time_point now);

}  // namespace torvex_compute_core
