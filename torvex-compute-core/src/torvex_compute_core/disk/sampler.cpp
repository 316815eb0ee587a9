#include "torvex_compute_core/disk/sampler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace torvex_compute_core::disk {

namespace {

std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t reserve_of(const DiskFloor& policy, std::uint64_t total) { return floor_of(policy, total); }

BudgetLimit at_least_a_gib(std::uint64_t bytes) {
    return bytes < kGiB ? BudgetLimit::too_small() : BudgetLimit::limit(bytes);
}

std::optional<BudgetLimit> overridden(const DiskFloor& o, std::uint64_t total) {
    switch (o.tag) {
        case DiskFloor::Tag::Default: return std::nullopt;
        case DiskFloor::Tag::PerMille: return BudgetLimit::limit(per_mille_of(total, o.arg & 0xffff));
        case DiskFloor::Tag::Absolute: return BudgetLimit::limit(o.arg);
        case DiskFloor::Tag::Off: return BudgetLimit::unlimited();
    }
    return std::nullopt;
}

}  // namespace

Budgets compute_budgets(const SamplerContext& ctx, std::uint64_t V, std::optional<std::uint64_t> layer_total,
                        bool separate) {
    const std::uint64_t L = layer_total.value_or(V);
    if (!layer_total) separate = false;
    Budgets b{BudgetLimit::unlimited(), BudgetLimit::unlimited()};
    if (ctx.default_budgets) {
        const std::uint64_t G = std::clamp(ceil_div(V, 4), 5 * kGiB, 200 * kGiB);
        const std::uint64_t F = std::clamp(ceil_div(L, 10), 5 * kGiB, 50 * kGiB);
        if (!separate) {
            const std::uint64_t pool = std::min(sub0(V, reserve_of(ctx.floor_policy, V)), F + G);
            if (pool < kGiB) {
                b = {BudgetLimit::too_small(), BudgetLimit::too_small()};
            } else {
                const auto volume =
                    static_cast<std::uint64_t>(static_cast<unsigned __int128>(pool) * G / (F + G));
                b = {at_least_a_gib(volume), at_least_a_gib(pool - volume)};
            }
        } else {
            b = {at_least_a_gib(std::min(sub0(V, reserve_of(ctx.floor_policy, V)), G)),
                 at_least_a_gib(std::min(sub0(L, reserve_of(ctx.floor_policy, L)), F))};
        }
    }
    if (auto v = overridden(ctx.volume_override, V)) b.volume = *v;
    if (auto l = overridden(ctx.layer_override, L)) b.layer = *l;
    return b;
}

std::optional<DiskBudget> sample_disk(const SamplerContext& ctx, Clock::time_point now) {
    if (!ctx.roots || !ctx.roots_mutex || !ctx.readings) return std::nullopt;
    UniqueFd root;
    std::uint64_t root_fs = 0;
    {
        std::lock_guard lock(*ctx.roots_mutex);
        const WatchedRoots& w = *ctx.roots;
        if (!w.opened_at || !w.complete) return std::nullopt;
        const auto age = now > *w.opened_at ? now - *w.opened_at : Clock::duration::zero();
        if (age > kArmedFor) return std::nullopt;
        auto it = std::find_if(w.roots.begin(), w.roots.end(),
                               [](const WatchedRoot& r) { return r.items.contains(DiskItem::volumes); });
        if (it == w.roots.end()) return std::nullopt;
        root = duplicate_fd(it->dir.get());
        if (!root) return std::nullopt;
        root_fs = it->fs_id;
    }
    const auto volumes = fresh_reading_of(*ctx.readings, DiskItem::volumes, now);
    if (!volumes || volumes->fs_id != root_fs) return std::nullopt;
    const auto layers = fresh_reading_of(*ctx.readings, DiskItem::writable_layers, now);
    std::optional<std::uint64_t> layer_total;
    bool separate = false;
    if (layers) {
        layer_total = layers->total;
        separate = layers->fs_id != root_fs;
    }

    DiskBudget out;
    UniqueFd for_backend = duplicate_fd(root.get());
    if (!for_backend) return std::nullopt;
    if (ctx.quota) {
        out.handle = ctx.quota->open(std::move(for_backend));
        if (out.handle) {
            auto enforces = out.handle->enforces();
            out.enforces = enforces && *enforces;
        }
    }
    const Budgets b = compute_budgets(ctx, volumes->total, layer_total, separate);
    out.volume = b.volume;
    out.layer = b.layer;
    out.volumes_root = std::move(root);
    return out;
}

WatchedRoots open_watched_roots(const std::vector<std::pair<std::filesystem::path, DiskItems>>& roots,
                                Clock::time_point now) {
    WatchedRoots out;
    out.complete = true;
    for (const auto& [path, items] : roots) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            out.complete = false;
            continue;
        }
        out.roots.push_back(WatchedRoot{path, items, static_cast<std::uint64_t>(st.st_dev), std::move(fd)});
    }
    out.opened_at = now;
    return out;
}

DiskSnapshot measure(const WatchedRoots& roots, const std::vector<std::pair<std::filesystem::path, DiskItems>>& wanted,
                     Clock::time_point now) {
    DiskSnapshot snap;
    snap.taken_at = now;
    auto unmeasured = [&](const DiskItems& items, const std::string& why) {
        for (auto i : {DiskItem::engine_root, DiskItem::volumes, DiskItem::writable_layers, DiskItem::images})
            if (items.contains(i)) snap.unmeasured.push_back({i, why});
    };
    for (const auto& want : wanted) {
        const auto& path = want.first;
        const auto& items = want.second;
        auto it = std::find_if(roots.roots.begin(), roots.roots.end(),
                               [&path](const WatchedRoot& r) { return r.path == path; });
        if (it == roots.roots.end()) {
            unmeasured(items, "not opened");
            continue;
        }
        struct statvfs sv {};
        if (::fstatvfs(it->dir.get(), &sv) != 0) {
            unmeasured(items, std::strerror(errno));
            continue;
        }
        auto same = std::find_if(snap.readings.begin(), snap.readings.end(),
                                 [&](const FsReading& r) { return r.fs_id == it->fs_id; });
        if (same != snap.readings.end()) {
            for (auto i : {DiskItem::engine_root, DiskItem::volumes, DiskItem::writable_layers, DiskItem::images})
                if (items.contains(i)) same->items.insert(i);
            continue;
        }
        FsReading r;
        r.measured = true;
        r.total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
        r.free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
        r.total_inodes = sv.f_files;
        r.free_inodes = sv.f_favail;
        r.fs_id = it->fs_id;
        r.items = items;
        snap.readings.push_back(r);
    }
    return snap;
}

}  // namespace torvex_compute_core::disk
