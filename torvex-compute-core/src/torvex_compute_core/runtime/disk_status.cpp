/*
 * Turns the sampler's figures for one Instance into the disk part of its report. The entry
 * function first rejects missing or stale measurements, then derives both blocks inside one
 * with_figures call, so they describe the same set of figures. Each block is built in two steps:
 * the machine-wide verdict and the Instance's own records choose the enforcement state and its
 * reason, then the walk or quota records supply the byte count. A measurement problem replaces the
 * reason but leaves the state as chosen.
 */
#include "torvex_compute_core/runtime/disk_status.hpp"

#include <algorithm>
#include <limits>

namespace torvex_compute_core {

namespace t = disk_texts;
using disk::DiskUsageFigures;
using disk::LayerVerdict;
using disk::UsageRecord;
using disk::VolumeVerdict;
using Reason = std::optional<std::string_view>;

namespace {

// The result points into the map, or is null when the id is missing. It may be used only while the
// figures are held, which is why the report copies numbers and texts out of the records.
template <class Map>
const typename Map::mapped_type* find(const Map& map, std::string_view id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

void set_usage(DiskUsageReport& out, std::uint64_t bytes, std::int64_t at, UsageBasis basis) {
    out.used_bytes = bytes;
    out.measured_at_unix_ms = at;
    out.basis = basis;
}

// Without a usable figure the byte count, time and basis stay unset, so an unknown size is not
// reported as zero.
void usage_of(DiskUsageReport& out, const UsageRecord* r) {
    if (r && r->has_usage) set_usage(out, r->used_bytes, r->measured_at_unix_ms, UsageBasis::walk);
}

// The order is the precedence: no record, then unmeasurable storage, then a timed-out measurement,
// and only then the reason that belongs to the state. An unlimited volume whose walk timed out
// thus stays unlimited but carries the time-out text.
Reason reason_of(const UsageRecord* r, Reason own, const DiskUsageFigures& f) {
    if (!r) return t::kNotMeasured;
    if (!r->measurable) return t::kUnmeasurable;
    if (f.last_measurement_timed_out) return t::kTimedOut;
    return own;
}

DiskUsageReport block(DiskEnforcement state, Reason reason) {
    DiskUsageReport out;
    out.state = state;
    if (reason) out.reason = std::string(*reason);
    return out;
}

DiskUsageReport without_limit(DiskEnforcement state, Reason own, const UsageRecord* v, const DiskUsageFigures& f) {
    auto out = block(state, reason_of(v, own, f));
    usage_of(out, v);
    return out;
}

// The limited volumes count by their quota, the others by a walk.
DiskUsageReport with_limit(DiskEnforcement state, Reason own, std::string_view id, const DiskUsageFigures& f) {
    const UsageRecord* u = find(f.unlimited_volume_walks, id);
    const disk::QuotaUsageRecord* q = find(f.quota_usage, id);
    DiskUsageReport out = block(state, std::nullopt);
    out.limit_bytes = f.volume_limit;
    Reason reason = own;
    // Without a walk of the unlimited volumes no usage is given, even if a quota figure exists,
    // since the total would leave out an unknown part.
    if (!u) {
        reason = t::kNotMeasured;
    } else if ((q && !q->has_usage) || !u->has_usage) {
        reason = t::kUnmeasurable;
    } else if (!q) {
        // No quota record means that the walk is the whole figure. A walk that found 0 bytes is
        // not marked as timed out.
        set_usage(out, u->used_bytes, u->measured_at_unix_ms, UsageBasis::walk);
        if (!u->measurable) reason = t::kUnmeasurable;
        else if (f.last_measurement_timed_out && u->used_bytes != 0) reason = t::kTimedOut;
    } else if (u->used_bytes == 0) {
        set_usage(out, q->used_bytes, q->measured_at_unix_ms, UsageBasis::quota);
        if (!u->measurable) reason = t::kUnmeasurable;
    } else {
        // Both parts count. Quota 700 measured at 5000 and walk 300 measured at 4000 give 1000
        // bytes at 4000: the older time is used because the sum is no fresher than its older part.
        // The test before adding keeps a huge sum at the maximum instead of wrapping to a small
        // number.
        const std::uint64_t sum = q->used_bytes > std::numeric_limits<std::uint64_t>::max() - u->used_bytes
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : q->used_bytes + u->used_bytes;
        set_usage(out, sum, std::min(q->measured_at_unix_ms, u->measured_at_unix_ms), UsageBasis::walk);
        if (!u->measurable) reason = t::kUnmeasurable;
        else if (f.last_measurement_timed_out) reason = t::kTimedOut;
    }
    if (reason) out.reason = std::string(*reason);
    return out;
}

DiskUsageReport volumes_block(std::string_view id, const DiskUsageFigures& f, DiskEnforcement default_state,
                              Reason default_reason) {
    const UsageRecord* v = find(f.volume_walks, id);
    // Every verdict except bounded returns from the switch with a block that has no limit_bytes.
    // The checks below it therefore apply to a bounded filesystem only.
    switch (f.volume_verdict) {
        case VolumeVerdict::not_measured_yet: return without_limit(default_state, default_reason, v, f);
        case VolumeVerdict::no_limit_support:
            return f.no_limit_wanted ? without_limit(DiskEnforcement::unlimited, std::nullopt, v, f)
                                     : without_limit(DiskEnforcement::not_enforced, t::kCannotEnforce, v, f);
        case VolumeVerdict::unlimited: return without_limit(DiskEnforcement::unlimited, std::nullopt, v, f);
        case VolumeVerdict::too_small: return without_limit(DiskEnforcement::not_enforced, t::kTooSmall, v, f);
        case VolumeVerdict::bounded: break;
    }
    if (!f.volume_limits_apply) return without_limit(DiskEnforcement::not_enforced, t::kCannotEnforce, v, f);
    if (f.predating_limits.contains(id)) return with_limit(DiskEnforcement::not_binding, t::kNotBinding, id, f);
    const UsageRecord* u = find(f.unlimited_volume_walks, id);
    // Full enforcement is claimed only when a measurable walk found exactly 0 bytes outside the
    // quota. A missing record, an unmeasurable one or a single byte leads to partly_enforced
    // below.
    if (u && u->has_usage && u->measurable && u->used_bytes == 0)
        return with_limit(DiskEnforcement::enforced, std::nullopt, id, f);
    return with_limit(DiskEnforcement::partly_enforced, t::kPredate, id, f);
}

std::optional<DiskUsageReport> layer_block(std::string_view id, const DiskUsageFigures& f,
                                           DiskEnforcement default_state, Reason default_reason) {
    const UsageRecord* l = find(f.layer_walks, id);
    if (!l) return std::nullopt;
    DiskEnforcement state = default_state;
    Reason own = default_reason;
    std::optional<std::uint64_t> limit;
    const std::uint64_t* own_limit = find(f.layer_limits, id);
    // Tested before the Instance's own limit, so a recorded layer limit is ignored while the
    // volume verdict is unknown or without limit support.
    if (f.volume_verdict == VolumeVerdict::not_measured_yet || f.volume_verdict == VolumeVerdict::no_limit_support ||
        f.layer_verdict == LayerVerdict::none) {
        // the machine's defaults
    } else if (own_limit) {
        state = DiskEnforcement::enforced;
        limit = *own_limit;
        own = std::nullopt;
    } else if (f.layer_verdict == LayerVerdict::bounded) {
        // No limit is recorded for this layer although layers are bounded. If limits are pending,
        // the state is not_binding; otherwise it is not_enforced.
        state = f.layer_limits_pending ? DiskEnforcement::not_binding : DiskEnforcement::not_enforced;
        own = f.layer_limits_pending ? t::kNotBinding : t::kCannotEnforce;
    } else if (f.layer_verdict == LayerVerdict::unlimited) {
        state = DiskEnforcement::unlimited;
        own = std::nullopt;
    } else {
        state = DiskEnforcement::not_enforced;
        own = t::kTooSmall;
    }
    // The layer record exists here, so the reason can be a measurement problem but not
    // kNotMeasured.
    auto out = block(state, reason_of(l, own, f));
    out.limit_bytes = limit;
    usage_of(out, l);
    return out;
}

}  // namespace

std::optional<DiskReport> instance_disk_status(std::string_view instance_id,
                                               const std::shared_ptr<disk::DiskUsageState>& usage,
                                               disk::Clock::time_point now) {
    if (!usage) return std::nullopt;
    const auto measured = usage->measured_at();
    if (!measured) return std::nullopt;
    // A measurement instant later than now counts as age zero, which avoids a negative age. An age
    // of exactly 600 s still passes.
    const auto age = now > *measured ? now - *measured : disk::Clock::duration::zero();
    if (age > kDiskStatusFreshFor) return std::nullopt;
    return usage->with_figures([&](const DiskUsageFigures& f) {
        const DiskEnforcement default_state = f.counting_only ? DiskEnforcement::not_enforced : DiskEnforcement::unlimited;
        // These defaults serve both blocks wherever the verdicts settle nothing: counting only
        // gives not_enforced with a reason, otherwise unlimited with none.
        const Reason default_reason = f.counting_only ? Reason(t::kCountedOnly) : std::nullopt;
        DiskReport report;
        report.volumes = volumes_block(instance_id, f, default_state, default_reason);
        report.layer = layer_block(instance_id, f, default_state, default_reason);
        return report;
    });
}

}  // namespace torvex_compute_core
