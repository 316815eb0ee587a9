/*
 * Builds a seccomp profile that allows ioctl for every request number except those in
 * kExcludedRequests. build_seccomp_profile strips ioctl from the rules of the base profile and
 * adds it back as masked comparisons, which ioctl_mask_cover computes. A base that breaks the
 * assumptions behind this ends in a panic and yields no profile. The other functions turn the
 * profile into a security option, place and write its file, and form the disk policy label.
 */
#include "torvex_compute_core/docker/seccomp.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/files.hpp"
#include "torvex_base/panic.hpp"

namespace torvex_compute_core::docker::seccomp {

namespace fs = std::filesystem;
namespace tb = torvex_base;

namespace {

// Depth 1 gives 0x80000000, depth 8 gives 0xFF000000. The shift is done in 64 bits and cut down
// afterwards.
std::uint32_t top_bits_mask(unsigned depth) {
    if (depth == 0) return 0;
    return static_cast<std::uint32_t>(~std::uint64_t{0} << (32 - depth));
}

}  // namespace

// Walks the request numbers as a binary tree from the top bit, emitting a (mask, value) pair for
// each largest subtree free of excluded values. Excluding only 0 gives (0x80000000, 0x80000000),
// then (0xC0000000, 0x40000000), and so on to (0xFFFFFFFF, 1): 32 pairs that do not overlap and
// leave out 0 alone.
void ioctl_mask_cover(std::span<const std::uint32_t> excluded, unsigned depth, std::uint32_t prefix,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    // Reached only from an outside call, as the recursion passes non-empty lists. At depth 0 the
    // pair (0, 0) matches every request.
    if (excluded.empty()) {
        out.emplace_back(top_bits_mask(depth), prefix);
        return;
    }
    // All 32 bits are fixed, so the prefix is itself an excluded value and gets no pair.
    if (depth >= 32) return;
    const std::uint32_t m = top_bits_mask(depth + 1);
    const std::uint32_t bit = 0x80000000u >> depth;
    for (std::uint32_t child : {prefix & ~bit, prefix | bit}) {
        std::vector<std::uint32_t> inside;
        for (std::uint32_t v : excluded)
            if ((v & m) == child) inside.push_back(v);
        if (inside.empty()) {
            out.emplace_back(m, child);
        } else {
            ioctl_mask_cover(inside, depth + 1, child, out);
        }
    }
}

std::string build_seccomp_profile() {
    using nlohmann::json;
    json doc = json::parse(base_profile());
    // The exclusion works only if what no rule allows is refused; with an allowing default,
    // leaving requests out would change nothing.
    if (doc.value("defaultAction", json()) != json("SCMP_ACT_ERRNO") || doc.value("defaultErrnoRet", json()) != json(1))
        torvex_base::panic("the default refuses with EPERM");
    auto it = doc.find("syscalls");
    if (it == doc.end() || !it->is_array()) torvex_base::panic("the base profile's syscalls are not a list");

    json rules = json::array();
    for (auto& rule : *it) {
        if (!rule.is_object()) continue;
        auto names = rule.find("names");
        if (names == rule.end() || !names->is_array()) continue;
        json kept = json::array();
        // Taken out of every rule, since one remaining unconditional allow would let the excluded
        // requests through.
        for (auto& n : *names)
            if (n != json("ioctl")) kept.push_back(n);
        // A rule that named only ioctl has nothing left to match and is dropped.
        if (kept.empty()) continue;
        *names = std::move(kept);
        rules.push_back(std::move(rule));
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> cover;
    ioctl_mask_cover(kExcludedRequests, 0, 0, cover);
    for (auto [mask, value] : cover) {
        // Index 1 is ioctl's second argument, the request, and the rule matches when (request &
        // value) == valueTwo. The mask covers only the low 32 bits, so higher bits of the argument
        // are ignored.
        json condition = {{"index", 1}, {"value", mask}, {"valueTwo", value}, {"op", "SCMP_CMP_MASKED_EQ"}};
        rules.push_back({{"names", json::array({"ioctl"})},
                         {"action", "SCMP_ACT_ALLOW"},
                         {"args", json::array({std::move(condition)})}});
    }
    *it = std::move(rules);
    std::string text = doc.dump();

    // Guards the base against a future release that allows the call which
    // sets project attributes without an ioctl.
    const json written = json::parse(text);
    for (const auto& rule : written.at("syscalls")) {
        if (!rule.is_object() || rule.value("action", json()) != json("SCMP_ACT_ALLOW")) continue;
        auto names = rule.find("names");
        if (names == rule.end() || !names->is_array()) continue;
        for (const auto& n : *names)
            if (n == json("file_setattr")) torvex_base::panic("the profile allows file_setattr");
    }
    return text;
}

std::string seccomp_security_option() { return "seccomp=" + build_seccomp_profile(); }

fs::path profile_file_of_key(const fs::path& key_file) {
    constexpr std::string_view kKeySuffix = ".provenance.key";
    const std::string name = key_file.filename().string();
    const auto at = name.rfind(kKeySuffix);
    // "desk.provenance.key" gives "desk.seccomp.json"; a name without the suffix gives
    // "compute-state.seccomp.json". Text after the suffix is dropped as well.
    const std::string stem = at == std::string::npos ? std::string("compute-state") : name.substr(0, at);
    return key_file.parent_path() / (stem + ".seccomp.json");
}

std::string seccomp_file_security_option(const fs::path& profile_file) { return "seccomp=" + profile_file.string(); }

tb::Status write_profile_file(const fs::path& profile_file) {
    const std::string name = profile_file.filename().string();
    // Creates of several Instances write it at once: each through a temporary
    // of its own. Those of writers that were killed go at the first write.
    (void)tb::remove_stale_temporaries_once(profile_file.parent_path(),
                                            [&](std::string_view target) { return target == name; });
    return tb::write_file_atomically(profile_file, build_seccomp_profile(), 0600, tb::TempName::Unique);
}

std::string disk_policy_label(std::optional<std::uint64_t> layer_limit) {
    std::string label(kProfileTag);
    // A limit of 0 is still written as ";layer=0", which keeps it distinct from no limit.
    if (layer_limit) label += ";layer=" + std::to_string(*layer_limit);
    return label;
}

}  // namespace torvex_compute_core::docker::seccomp
