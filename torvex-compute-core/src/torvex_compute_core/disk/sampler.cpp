#include "torvex_compute_core/disk/sampler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
            out.fs_enforces = enforces && *enforces;
            out.enforces = out.fs_enforces;
            if (out.fs_enforces) {
                // Without the privilege every claim would fail: nothing here
                // can be bounded, which is said once, not per volume.
                if (auto may = out.handle->may_manage(); !may) {
                    out.enforces = false;
                    out.not_managed = may.error().to_string();
                }
            }
        }
    }
    const Budgets b = compute_budgets(ctx, volumes->total, layer_total, separate);
    out.volume = b.volume;
    out.layer = b.layer;
    out.volumes_root = std::move(root);
    return out;
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::filesystem::path p = path.lexically_normal();
    const std::filesystem::path r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

namespace {

// The mount table writes space, tab, newline and backslash as \ooo.
std::string unescape_mount_path(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && digit(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The path the kernel gives an open descriptor (the root with its symbolic
// links resolved), so that it compares with the mount table's paths.
std::filesystem::path resolved_path_of(int fd, const std::filesystem::path& fallback) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec || p.empty() || p.native().front() != '/' ? fallback : p;
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> mount_points() {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return std::nullopt;
    std::vector<std::filesystem::path> out;
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        // id parent major:minor root mount-point options ...
        std::string_view rest(line);
        for (int field = 0; field < 4; ++field) {
            const auto sp = rest.find(' ');
            if (sp == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(sp + 1);
        }
        const auto end = rest.find(' ');
        if (end == std::string_view::npos || end == 0) continue;
        out.emplace_back(unescape_mount_path(rest.substr(0, end)));
    }
    std::free(line);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return out;
}

WatchedRoots open_watched_roots(const std::vector<std::pair<std::filesystem::path, DiskItems>>& roots,
                                Clock::time_point now, std::optional<std::vector<std::filesystem::path>> mounts) {
    WatchedRoots out;
    out.complete = true;
    std::vector<std::size_t> missing_roots;  // unreachable because absent, not out of reach
    for (const auto& [path, items] : roots) {
        // Path-only: a root the agent may name but not list still opens.
        UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        int err = errno;
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) != 0) {
            err = errno;
            fd.reset();
        }
        if (!fd) {
            out.complete = false;
            out.unreachable.push_back(UnreachableRoot{path, items, std::strerror(err), std::nullopt});
            // Only a directory that is there but out of reach is counted with
            // the root above it; one that is missing is missing.
            if (err != EACCES && err != EPERM) missing_roots.push_back(out.unreachable.size() - 1);
            continue;
        }
        out.roots.push_back(WatchedRoot{path, items, static_cast<std::uint64_t>(st.st_dev), std::move(fd)});
    }
    out.opened_at = now;
    if (out.unreachable.empty()) return out;

    // Without the mount table nothing is known about what lies below.
    if (!mounts) mounts = mount_points();
    if (!mounts) return out;
    for (std::size_t i = 0; i < out.unreachable.size(); ++i) {
        if (std::find(missing_roots.begin(), missing_roots.end(), i) != missing_roots.end()) continue;
        auto& u = out.unreachable[i];
        // The deepest opened root it lies under.
        const WatchedRoot* under = nullptr;
        for (const auto& r : out.roots)
            if (lies_under(u.path, r.path) && (!under || lies_under(r.path, under->path))) under = &r;
        if (!under) continue;
        const auto real_root = resolved_path_of(under->dir.get(), under->path);
        const auto real_path = real_root / u.path.lexically_normal().lexically_relative(under->path.lexically_normal());
        // A filesystem mounted on the way from the root to it (or on it) may
        // hold it: then it is not the root's to count.
        const bool mounted_between = std::any_of(mounts->begin(), mounts->end(), [&](const std::filesystem::path& m) {
            return lies_under(m, real_root) &&
                   (m.lexically_normal() == real_path.lexically_normal() || lies_under(real_path, m));
        });
        if (!mounted_between) u.counted_with = under->path;
    }
    return out;
}

DiskSnapshot measure(const WatchedRoots& roots, const std::vector<std::pair<std::filesystem::path, DiskItems>>& wanted,
                     Clock::time_point now) {
    DiskSnapshot snap;
    snap.taken_at = now;
    constexpr DiskItem kAll[] = {DiskItem::engine_root, DiskItem::volumes, DiskItem::writable_layers, DiskItem::images};
    auto unmeasured = [&](const DiskItems& items, const std::string& why) {
        for (auto i : kAll)
            if (items.contains(i)) snap.unmeasured.push_back({i, why});
    };
    // Roots counted with another root's filesystem: joined once every
    // opened root is measured.
    std::vector<const UnreachableRoot*> counted;
    for (const auto& want : wanted) {
        const auto& path = want.first;
        const auto& items = want.second;
        auto it = std::find_if(roots.roots.begin(), roots.roots.end(),
                               [&path](const WatchedRoot& r) { return r.path == path; });
        if (it == roots.roots.end()) {
            auto u = std::find_if(roots.unreachable.begin(), roots.unreachable.end(),
                                  [&path](const UnreachableRoot& r) { return r.path == path; });
            if (u == roots.unreachable.end()) unmeasured(items, "not opened");
            else if (u->counted_with) counted.push_back(&*u);
            else unmeasured(items, "not opened: " + u->error);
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
            for (auto i : kAll)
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
    for (const UnreachableRoot* u : counted) {
        auto root = std::find_if(roots.roots.begin(), roots.roots.end(),
                                 [u](const WatchedRoot& r) { return r.path == *u->counted_with; });
        auto reading = root == roots.roots.end()
                           ? snap.readings.end()
                           : std::find_if(snap.readings.begin(), snap.readings.end(),
                                          [&](const FsReading& r) { return r.fs_id == root->fs_id; });
        if (reading == snap.readings.end()) {
            unmeasured(u->items, "not opened: " + u->error);
            continue;
        }
        for (auto i : kAll)
            if (u->items.contains(i)) reading->items.insert(i);
    }
    return snap;
}

}  // namespace torvex_compute_core::disk
