// The wanted and observed spec summaries, the workload identity text, the
// port slices existing containers hold and the repository digest lookup.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/summaries.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;

// Checks the text and lookup helpers of the docker layer against exact values built in memory. A
// spec summary is made once from a contract entry by describe_container_spec and once from
// inspected data by describe_observed_spec, and the two must agree for the same container, down to
// the leading space. The later tests cover the workload identity, label and endpoint matches, UDP
// pools cut into slices of 16 ports, digest lookup, failure texts and the guard that drops a
// start-progress entry. The small builder functions supply the inputs, so a test changes just the
// value it is about.
RuntimeContractEntry service_entry() {
    RuntimeContractEntry e{.instance_id = "svc-1"};
    e.kind = InstanceKind::service;
    e.host_ports = {{8080, PortProtocol::tcp}, {443, PortProtocol::tcp}};
    return e;
}

// Gives each key, such as "8080/tcp", one binding with host port "0". The expected summaries show
// the key, so the host port does not appear in them. The optional map has to be emplaced before it
// is filled.
te::HostConfig publishing(std::vector<std::string> keys) {
    te::HostConfig h;
    h.port_bindings.emplace();
    for (auto& k : keys) (*h.port_bindings)[k] = {te::PortBinding{"", "0"}};
    return h;
}

TEST(SpecSummary, BothSidesGiveTheSameTextForTheSameContainer) {
    auto entry = service_entry();
    // The entry lists 8080 first, so this order shows that the ports are sorted and not taken as
    // given.
    EXPECT_EQ(describe_container_spec(entry), " host_ports=443/tcp,8080/tcp");
    // Byte order, not numeric order, on both sides.
    EXPECT_EQ(describe_observed_spec(true, publishing({"8080/tcp", "443/tcp"}), false, std::nullopt),
              " host_ports=443/tcp,8080/tcp");

    // A desk publishes nothing in its summary, whatever its host ports.
    entry.kind = InstanceKind::desk;
    // The host ports are still set from above; the change of kind alone empties the text.
    EXPECT_EQ(describe_container_spec(entry), "");
    EXPECT_EQ(describe_observed_spec(false, publishing({"8080/tcp"}), false, std::nullopt), "");

    // A hardened entry that attaches to nothing mentions no hardening on
    // either side, even against an unhardened container.
    RuntimeContractEntry desk{.instance_id = "d-1"};
    desk.hardened = true;
    EXPECT_EQ(describe_container_spec(desk), "");
    // The flag alone is not enough while the entry attaches to nothing. The result is passed to
    // the observed side below, which keeps both summaries equal.
    EXPECT_FALSE(hardening_expected(desk));
    EXPECT_EQ(describe_observed_spec(false, te::HostConfig{}, hardening_expected(desk), std::nullopt), "");

    desk.attach = {"other"};
    desk.data_volume = "/data";
    EXPECT_EQ(describe_container_spec(desk), " hardened volume=/data");
    te::HostConfig host = hardening::harden_host_config({});
    // Both mounts share the target and the bind comes first, so the lookup must go on past it to
    // reach the volume.
    host.mounts = std::vector<te::Mount>{{.type = "bind", .target = "/data"}, {.type = "volume", .target = "/data"}};
    EXPECT_EQ(describe_observed_spec(false, host, true, std::string("/data")), " hardened volume=/data");
    // A bind mount at the path is not the data volume; no hardening, no word.
    host = te::HostConfig{};
    host.mounts = std::vector<te::Mount>{{.type = "bind", .target = "/data"}};
    EXPECT_EQ(describe_observed_spec(false, host, true, std::string("/data")), "");
    // Without a host config there is nothing to observe, so the text is empty although a service,
    // hardening and a volume are asked about.
    EXPECT_EQ(describe_observed_spec(true, std::nullopt, true, std::string("/data")), "");

    // A hardened container as Podman inspects it: without `Sysctls`.
    host = hardening::harden_host_config({});
    host.sysctls.reset();
    EXPECT_EQ(describe_observed_spec(false, host, true, std::nullopt, hardening::EngineKind::podman), " hardened");
    // The same config without sysctls passes as hardened for Podman but not for Docker, so the
    // engine kind must be passed correctly.
    EXPECT_EQ(describe_observed_spec(false, host, true, std::nullopt, hardening::EngineKind::docker), "");
}

TEST(WorkloadIdentity, DeskAndServiceTexts) {
    RuntimeContractEntry desk{.instance_id = "d-1", .slug = "a"};
    desk.env_revision = "7";
    desk.data_volume = "/data";
    EXPECT_EQ(format_workload_identity(desk, "reg.example/desk:1"), "reg.example/desk:1 network slug=a env=7 volume=/data");
    auto service = desk;
    service.kind = InstanceKind::service;
    service.host_ports = {{53, PortProtocol::udp}};
    // The copy keeps the desk's slug, env and volume, so kind=service and host_ports=53/udp come
    // from the two fields changed here. The exact comparison also fixes the order of the words.
    EXPECT_EQ(format_workload_identity(service, "reg.example/desk:1"),
              "reg.example/desk:1 kind=service network slug=a env=7 host_ports=53/udp volume=/data");
    EXPECT_EQ(format_workload_kind(false, "img", false, std::nullopt), "img");
}

TEST(WorkloadPredicates, ServiceLabelAndEndpointMatch) {
    EXPECT_FALSE(is_service_container(std::nullopt));
    EXPECT_FALSE(is_service_container(Labels{}));
    EXPECT_FALSE(is_service_container(Labels{{"torvex.kind", "desk"}}));
    // The label value is compared with its case, so a capital letter makes it no service.
    EXPECT_FALSE(is_service_container(Labels{{"torvex.kind", "Service"}}));
    EXPECT_TRUE(is_service_container(Labels{{"torvex.kind", "service"}}));

    std::map<std::string, te::EndpointState> endpoints{{"net-a", te::EndpointState{.network_id = "abc"}},
                                                       {"net-b", te::EndpointState{}}};
    EXPECT_TRUE(network_endpoint_matches(endpoints, "net-a", std::string("abc")));
    EXPECT_FALSE(network_endpoint_matches(endpoints, "net-a", std::string("abd")));
    EXPECT_FALSE(network_endpoint_matches(endpoints, "net-a", std::nullopt));
    // Both ids missing is no match either.
    EXPECT_FALSE(network_endpoint_matches(endpoints, "net-b", std::nullopt));
    // An empty wanted id is treated like a missing one; otherwise two blanks could count as the
    // same network.
    EXPECT_FALSE(network_endpoint_matches(endpoints, "net-b", std::string("")));
    EXPECT_FALSE(network_endpoint_matches({}, "net-a", std::string("abc")));

    // Podman's endpoints name their network where Docker gives its id.
    std::map<std::string, te::EndpointState> named{{"net-a", te::EndpointState{.network_id = "net-a"}},
                                                   {"net-b", te::EndpointState{.network_id = "net-a"}}};
    EXPECT_TRUE(network_endpoint_matches(named, "net-a", std::string("abc"), hardening::EngineKind::podman));
    // Podman's rule adds the name as a match; an endpoint that carries the real id still matches.
    EXPECT_TRUE(network_endpoint_matches(endpoints, "net-a", std::string("abc"), hardening::EngineKind::podman));
    EXPECT_FALSE(network_endpoint_matches(named, "net-a", std::string("abc"), hardening::EngineKind::docker));
    // The endpoint filed under net-b names net-a. The name has to equal the network asked for, not
    // just some known network.
    EXPECT_FALSE(network_endpoint_matches(named, "net-b", std::string("abc"), hardening::EngineKind::podman));
    // Only a network found to be this Compute's (its id known) counts.
    EXPECT_FALSE(network_endpoint_matches(named, "net-a", std::nullopt, hardening::EngineKind::podman));
    EXPECT_FALSE(network_endpoint_matches(named, "net-a", std::string(""), hardening::EngineKind::podman));
}

// Builds an inspection with one container port, 5000/udp, bound to each given host port. The ports
// stay strings, so malformed ones can be passed in.
std::optional<te::ContainerInspect> binding(std::vector<std::string> host_ports) {
    te::ContainerInspect c;
    c.host_config.port_bindings.emplace();
    auto& list = (*c.host_config.port_bindings)["5000/udp"];
    for (auto& p : host_ports) list.push_back(te::PortBinding{"", p});
    return c;
}

TEST(PortSlices, HeldSlicesOfThePool) {
    struct Case {
        std::string port;
        std::optional<std::uint32_t> slice;
    };
    // The pool has 3000 ports, and 3000 / 16 leaves 187 whole slices, numbered 0 to 186. Port
    // 24016 gives (24016 - 24000) / 16 = 1. Slice 186 covers 26976 to 26991, so 26992 to 26999
    // belong to none. A leading plus sign is accepted, while a trailing space, a letter, an empty
    // string or 65536 makes the port count for nothing.
    const std::vector<Case> cases = {
        {"24000", 0}, {"24015", 0}, {"24016", 1}, {"26991", 186}, {"26992", {}}, {"26999", {}},
        {"23999", {}}, {"27000", {}}, {"+24010", 0}, {"24010 ", {}}, {"", {}}, {"65536", {}}, {"2401x", {}},
    };
    EXPECT_EQ(port_slice_count(24000, 26999), 187u);
    for (const auto& c : cases) {
        auto held = held_port_slices({binding({c.port})}, 24000, 26999);
        if (c.slice) {
            EXPECT_EQ(held, std::vector<std::uint32_t>{*c.slice}) << c.port;
        } else {
            EXPECT_TRUE(held.empty()) << c.port;
        }
    }
    // 31 ports hold one whole slice, 24000 to 24015; port 24020 lies in the remainder and holds
    // nothing.
    EXPECT_EQ(port_slice_count(24000, 24030), 1u);
    EXPECT_TRUE(held_port_slices({binding({"24020"})}, 24000, 24030).empty());
    // Failed inspections are passed over; repeats are kept.
    EXPECT_EQ(held_port_slices({std::nullopt, binding({"24001", "24002"})}, 24000, 26999),
              (std::vector<std::uint32_t>{0, 0}));
}

TEST(PortSlices, TheWholePortRangeDoesNotWrap) {
    // 65536 ports: in 16-bit arithmetic the count would wrap to 0.
    EXPECT_EQ(port_slice_count(0, 65535), 4096u);
    EXPECT_EQ(port_slice_count(1, 0), 0u);
    // 65535 / 16 is 4095, the last index of the 4096 slices.
    EXPECT_EQ(held_port_slices({binding({"65535"})}, 0, 65535), std::vector<std::uint32_t>{4095});
}

TEST(RepoDigest, MatchesOnTheRepositoryAlone) {
    const std::vector<std::string> digests = {"reg.example/other@sha256:1111", "reg.example/desk@sha256:2222",
                                              "reg.example/desk@sha256:3333", "no-at-sign"};
    // The tag and the digest in the reference play no part: the first entry listed for the
    // repository wins, so the result is 2222 and not 9999 or 3333.
    EXPECT_EQ(repo_digest_for_reference("reg.example/desk:1@sha256:9999", digests), "sha256:2222");
    // A short name is expanded to docker.io/library/busybox before it is compared with the
    // digests.
    EXPECT_EQ(repo_digest_for_reference("busybox:latest", {"docker.io/library/busybox@sha256:aaaa"}), "sha256:aaaa");
    EXPECT_EQ(repo_digest_for_reference("reg.example/none", digests), std::nullopt);
}

TEST(EnsureFailures, TextsAndReasons) {
    auto held = creates_held_error("this Compute's provenance key is not loaded");
    EXPECT_EQ(held.message, "creates are held on this Compute: this Compute's provenance key is not loaded");
    // The hold has no reason code, unlike the low-disk error below, so its cause is found only in
    // the message.
    EXPECT_EQ(held.reason, std::nullopt);
    auto low = disk_low_error();
    EXPECT_EQ(low.message, "The machine this Instance runs on is low on disk space; it starts once space is freed");
    EXPECT_EQ(low.reason, ErrorReason::disk_low);
}

TEST(StartProgressEntry, GoesWithTheCallThatOwnsIt) {
    auto table = std::make_shared<runtime::StartProgressTable>();
    runtime::set_start_progress(*table, "other", {});
    {
        // The inner braces end the guard's life. Its destructor must remove the entry with its own
        // id and leave "other" in place.
        StartProgressGuard guard(table, "i-1");
        runtime::set_start_progress(*table, "i-1", {});
        EXPECT_EQ(table->entries.size(), 2u);
    }
    EXPECT_EQ(table->entries.count("i-1"), 0u);
    EXPECT_EQ(table->entries.count("other"), 1u);
    // Removing an entry that is not there changes nothing.
    runtime::remove_start_progress(*table, "i-1");
    EXPECT_EQ(table->entries.size(), 1u);
}

}  // namespace
}  // namespace torvex_compute_core::docker

namespace torvex_compute_core::docker {
namespace {

TEST(PortSlices, TheLowestFreeSliceOrTheFullPoolRefusal) {
    auto first = find_port_slice(24000, 26999, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (PortSlice{24000, 24015}));
    auto third = find_port_slice(24000, 26999, {0, 1, 3});
    ASSERT_TRUE(third);
    // With 0, 1 and 3 taken the gap at 2 is used: 24000 + 2 * 16 = 24032, through 24047.
    EXPECT_EQ(*third, (PortSlice{24032, 24047}));

    std::set<std::uint32_t> all;
    for (std::uint32_t i = 0; i < 187; ++i) all.insert(i);
    auto full = find_port_slice(24000, 26999, all);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "UDP port pool 24000-26999 is full: all 187 slices of 16 ports are claimed");
    // A pool smaller than one slice holds none.
    auto small = find_port_slice(24000, 24010, {});
    ASSERT_FALSE(small);
    // 11 ports make no slice, so the pool is refused as full although nothing is claimed.
    EXPECT_EQ(small.error(), "UDP port pool 24000-24010 is full: all 0 slices of 16 ports are claimed");
    EXPECT_FALSE(find_port_slice(25000, 24000, {}));

    // The whole port range: 4096 slices; in 16-bit arithmetic the count wraps
    // to 0 and the pool would be refused. The last slice ends at 65535.
    std::set<std::uint32_t> but_last;
    // Claims 0 to 4094 and leaves 4095, which starts at 4095 * 16 = 65520. One past its end is
    // 65536, too large for 16 bits.
    for (std::uint32_t i = 0; i < 4095; ++i) but_last.insert(i);
    auto last = find_port_slice(0, 65535, but_last);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, (PortSlice{65520, 65535}));
}

}  // namespace
}  // namespace torvex_compute_core::docker
