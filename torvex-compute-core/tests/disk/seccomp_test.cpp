// The derived workload seccomp profile: the embedded base is the engine's
// published profile, and the derivation refuses exactly the three requests.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/docker/seccomp.hpp"

namespace s = torvex_compute_core::docker::seccomp;
using nlohmann::json;

namespace {

using Cover = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Cover ioctl_rules(const json& profile) {
    Cover out;
    for (const auto& rule : profile.at("syscalls")) {
        if (rule.at("names") != json::array({"ioctl"})) continue;
        const auto& c = rule.at("args").at(0);
        EXPECT_EQ(c.at("index"), 1);
        EXPECT_EQ(c.at("op"), "SCMP_CMP_MASKED_EQ");
        EXPECT_EQ(rule.at("action"), "SCMP_ACT_ALLOW");
        out.emplace_back(c.at("value").get<std::uint32_t>(), c.at("valueTwo").get<std::uint32_t>());
    }
    return out;
}

int matches(const Cover& cover, std::uint32_t request) {
    int n = 0;
    for (auto [mask, value] : cover) n += (request & mask) == value;
    return n;
}

}  // namespace

TEST(DiskSeccomp, EmbeddedBaseIsTheEnginesPublishedProfile) {
    const auto base = s::base_profile();
    EXPECT_EQ(base.size(), 17867u);
    auto digest = torvex_base::sha256(
        torvex_base::ByteView(reinterpret_cast<const std::uint8_t*>(base.data()), base.size()));
    ASSERT_TRUE(digest);
    EXPECT_EQ(torvex_base::encode_hex(*digest), "6416b47770785a41ac59073cdc77d9fe98517df2799dc83ef207e622de3053f6");
    EXPECT_NE(base.back(), '\n');
}

TEST(DiskSeccomp, DerivedProfileShape) {
    const std::string text = s::build_seccomp_profile();
    EXPECT_EQ(text.size(), 21114u);
    EXPECT_EQ(text, s::build_seccomp_profile());
    EXPECT_EQ(text.rfind(R"({"archMap":)", 0), 0u) << text.substr(0, 40);

    const json derived = json::parse(text);
    const json base = json::parse(s::base_profile());
    EXPECT_EQ(derived.at("defaultAction"), "SCMP_ACT_ERRNO");
    EXPECT_EQ(derived.at("defaultErrnoRet"), 1);
    EXPECT_EQ(derived.at("archMap"), base.at("archMap"));
    const auto& rules = derived.at("syscalls");
    ASSERT_EQ(rules.size(), 129u);
    ASSERT_EQ(base.at("syscalls").size(), 60u);

    // The base rules stay in order, only without ioctl; the first keeps its
    // other 360 names in their order.
    std::vector<std::string> first_without_ioctl;
    for (const auto& n : base.at("syscalls").at(0).at("names"))
        if (n != "ioctl") first_without_ioctl.push_back(n);
    EXPECT_EQ(rules.at(0).at("names").get<std::vector<std::string>>(), first_without_ioctl);
    EXPECT_EQ(first_without_ioctl.size(), 360u);
    for (std::size_t i = 1; i < 60; ++i) EXPECT_EQ(rules.at(i), base.at("syscalls").at(i)) << i;

    // ioctl appears only in the 69 added rules, and file_setattr nowhere.
    std::size_t ioctl_rules_seen = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        for (const auto& n : rules[i].at("names")) {
            EXPECT_NE(n, "file_setattr");
            if (n == "ioctl") {
                EXPECT_GE(i, 60u);
                ++ioctl_rules_seen;
            }
        }
    }
    EXPECT_EQ(ioctl_rules_seen, 69u);
    EXPECT_NE(text.find(R"({"action":"SCMP_ACT_ALLOW","args":[{"index":1,"op":"SCMP_CMP_MASKED_EQ","value":3221225472,"valueTwo":0}],"names":["ioctl"]})"),
              std::string::npos);
}

TEST(DiskSeccomp, CoverMatchesEveryRequestButTheExcludedOnes) {
    Cover cover;
    s::ioctl_mask_cover(s::kExcludedRequests, 0, 0, cover);
    ASSERT_EQ(cover.size(), 69u);
    EXPECT_EQ(cover, ioctl_rules(json::parse(s::build_seccomp_profile())));
    EXPECT_EQ(cover[0], std::make_pair(0xc0000000u, 0x0u));
    EXPECT_EQ(cover[1], std::make_pair(0xfffc0000u, 0x40000000u));
    EXPECT_EQ(cover[2], std::make_pair(0xffffc000u, 0x40040000u));
    EXPECT_EQ(cover[cover.size() - 2], std::make_pair(0xe0000000u, 0x60000000u));
    EXPECT_EQ(cover.back(), std::make_pair(0x80000000u, 0x80000000u));
    auto fence = [&](std::pair<std::uint32_t, std::uint32_t> p) {
        return std::find(cover.begin(), cover.end(), p) != cover.end();
    };
    EXPECT_TRUE(fence({0xfffffffeu, 0x40046600u}));
    EXPECT_TRUE(fence({0xffffffffu, 0x40046603u}));

    for (std::uint32_t r : s::kExcludedRequests) {
        EXPECT_EQ(matches(cover, r), 0) << std::hex << r;
        // Neighbours on every bit: each matched exactly once.
        for (int b = 0; b < 32; ++b) EXPECT_EQ(matches(cover, r ^ (1u << b)), 1) << std::hex << (r ^ (1u << b));
    }
    for (std::uint32_t r : {0u, 0x5401u, 0x401c5821u, 0x40086603u, 0x40046600u, 0xc0186201u, 0xffffffffu})
        EXPECT_EQ(matches(cover, r), 1) << std::hex << r;
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const auto r = static_cast<std::uint32_t>(x);
        const bool excluded = r == 0x401c5820u || r == 0x40086602u || r == 0x40046602u;
        EXPECT_EQ(matches(cover, r), excluded ? 0 : 1) << std::hex << r;
    }
}

TEST(DiskSeccomp, CoverWithoutExclusionsIsOneRuleForTheWholeSpace) {
    Cover cover;
    s::ioctl_mask_cover({}, 0, 0, cover);
    EXPECT_EQ(cover, (Cover{{0u, 0u}}));
    const std::uint32_t one[] = {0x12345678u};
    cover.clear();
    s::ioctl_mask_cover(one, 0, 0, cover);
    EXPECT_EQ(cover.size(), 32u);
    EXPECT_EQ(matches(cover, 0x12345678u), 0);
    EXPECT_EQ(matches(cover, 0x12345679u), 1);
}

TEST(DiskSeccomp, TheProfileFileBesideTheStateFile) {
    EXPECT_EQ(s::profile_file_of_key("/data/compute-state.provenance.key"), "/data/compute-state.seccomp.json");
    EXPECT_EQ(s::profile_file_of_key("/data/keyfile"), "/data/compute-state.seccomp.json");
    EXPECT_EQ(s::seccomp_file_security_option("/data/compute-state.seccomp.json"),
              "seccomp=/data/compute-state.seccomp.json");

    char dir_template[] = "/tmp/torvex-seccomp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    const auto file = dir / "compute-state.seccomp.json";
    auto write = [](const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode) {
        std::ofstream(p) << text;
        std::filesystem::permissions(p, mode);
    };
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // A file of other content, readable by all, and the temporary of a
    // writer that was killed; a neighbour's temporary is not this file's.
    write(file, "old", std::filesystem::perms(0644));
    const auto stale = dir / (".compute-state.seccomp.json." + torvex_base::Uuid::new_v7()->to_string());
    const auto neighbours = dir / (".compute-state.json." + torvex_base::Uuid::new_v7()->to_string());
    write(stale, "{", std::filesystem::perms(0600));
    write(neighbours, "{", std::filesystem::perms(0600));

    ASSERT_TRUE(s::write_profile_file(file));
    EXPECT_EQ(read(file), s::build_seccomp_profile());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(neighbours));
    // Written again, whole, the same.
    ASSERT_TRUE(s::write_profile_file(file));
    EXPECT_EQ(read(file), s::build_seccomp_profile());
    // A directory that is not there is a failure, not a file elsewhere.
    EXPECT_FALSE(s::write_profile_file(dir / "gone" / "compute-state.seccomp.json"));
    std::filesystem::remove_all(dir);
}

TEST(DiskSeccomp, DeliveryOptionAndDiskPolicyLabel) {
    EXPECT_EQ(s::seccomp_security_option(), "seccomp=" + s::build_seccomp_profile());
    EXPECT_EQ(s::disk_policy_label(std::nullopt), "moby-v0.3.0+torvex-2");
    EXPECT_EQ(s::disk_policy_label(10737418240u), "moby-v0.3.0+torvex-2;layer=10737418240");
}
