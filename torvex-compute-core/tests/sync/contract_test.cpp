// The runtime contract read strictly: defaults of absent keys, where null is
// taken, and every document that must be refused as a whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvex_compute_core/runtime/contract.hpp"

namespace torvex_compute_core {
namespace {

// A contract around one entry text.
std::string with_entry(const std::string& entry) {
    return R"({"protocolVersion":1,"instances":[)" + entry + "]}";
}
const std::string kMinimalEntry = R"({"instanceId":"i1","desiredRuntimeState":"started","desiredStateRevision":3})";

TEST(RuntimeContractReading, EmptyContractHasEveryDefault) {
    auto c = decode_runtime_contract(R"({"protocolVersion":1,"instances":[]})");
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->protocol_version, 1u);
    EXPECT_FALSE(c->registry_host);
    EXPECT_TRUE(c->instances.empty());
    EXPECT_FALSE(c->software_update);
    EXPECT_FALSE(c->disk_guard);
    EXPECT_FALSE(c->disk_usage);
}

TEST(RuntimeContractReading, MinimalEntryReadsWithItsDefaults) {
    auto c = decode_runtime_contract(with_entry(kMinimalEntry));
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_EQ(c->instances.size(), 1u);
    RuntimeContractEntry expected;
    expected.instance_id = "i1";
    expected.desired_state = DesiredRuntimeState::started;
    expected.desired_state_revision = 3;
    EXPECT_EQ(c->instances[0], expected);
    EXPECT_EQ(c->instances[0].kind, InstanceKind::desk);
}

TEST(RuntimeContractReading, FullDocumentReadsEveryField) {
    const std::string body = R"( {"extra":{"deep":[1,2]},"diskUsage":true,"instances":[{
        "workload":{"digest":"sha256:ab","ociReference":"reg/x:1","future":1},
        "commandId":"cmd-1","desiredStateRevision":-5,"desiredRuntimeState":"stopped",
        "envRevision":"e7","agentVolume":"/agent","dataVolume":"/data","hardened":true,
        "attach":["a","b"],"isolated":true,"hostPorts":[{"protocol":"udp","port":65535}],
        "ports":[0,80],"slug":"web","kind":"service","instanceId":"i2","unknownKey":null}],
        "registryHost":"registry.test","softwareUpdate":{"targetVersion":"1.4.0","requestId":"r1"},
        "diskGuard":true,"protocolVersion":1} )";
    auto c = decode_runtime_contract(body);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->registry_host, "registry.test");
    EXPECT_TRUE(c->disk_guard);
    EXPECT_TRUE(c->disk_usage);
    EXPECT_EQ(c->software_update, (SoftwareUpdateRequest{"r1", "1.4.0"}));
    ASSERT_EQ(c->instances.size(), 1u);
    const auto& e = c->instances[0];
    EXPECT_EQ(e.instance_id, "i2");
    EXPECT_EQ(e.kind, InstanceKind::service);
    EXPECT_EQ(e.slug, "web");
    EXPECT_EQ(e.ports, (std::vector<std::uint16_t>{0, 80}));
    EXPECT_EQ(e.host_ports, (std::vector<HostPort>{{65535, PortProtocol::udp}}));
    EXPECT_TRUE(e.isolated);
    EXPECT_EQ(e.attach, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(e.hardened);
    EXPECT_EQ(e.data_volume, "/data");
    EXPECT_EQ(e.agent_volume, "/agent");
    EXPECT_EQ(e.env_revision, "e7");
    EXPECT_EQ(e.desired_state, DesiredRuntimeState::stopped);
    EXPECT_EQ(e.desired_state_revision, -5);
    EXPECT_EQ(e.command_id, "cmd-1");
    EXPECT_EQ(e.workload, (WorkloadSpawn{"reg/x:1", "sha256:ab"}));
}

// Documents that read, and what they must read as.
TEST(RuntimeContractReading, NullWhereAllowedReadsAsAbsent) {
    struct Case {
        std::string name;
        std::string body;
        std::function<bool(const RuntimeContract&)> holds;
    };
    const std::string base = R"("instanceId":"i1","desiredRuntimeState":"started","desiredStateRevision":1)";
    const std::vector<Case> cases = {
        {"null workload", with_entry("{" + base + R"(,"workload":null})"),
         [](const RuntimeContract& c) { return !c.instances[0].workload; }},
        {"workload without digest", with_entry("{" + base + R"(,"workload":{"ociReference":"x"}})"),
         [](const RuntimeContract& c) { return c.instances[0].workload == WorkloadSpawn{"x", std::nullopt}; }},
        {"null digest", with_entry("{" + base + R"(,"workload":{"ociReference":"x","digest":null}})"),
         [](const RuntimeContract& c) { return c.instances[0].workload == WorkloadSpawn{"x", std::nullopt}; }},
        {"null slug", with_entry("{" + base + R"(,"slug":null})"),
         [](const RuntimeContract& c) { return !c.instances[0].slug; }},
        {"null volumes, revision, command",
         with_entry("{" + base + R"(,"dataVolume":null,"agentVolume":null,"envRevision":null,"commandId":null})"),
         [](const RuntimeContract& c) {
             const auto& e = c.instances[0];
             return !e.data_volume && !e.agent_volume && !e.env_revision && !e.command_id;
         }},
        {"null update and registry", R"({"protocolVersion":1,"instances":[],"softwareUpdate":null,"registryHost":null})",
         [](const RuntimeContract& c) { return !c.software_update && !c.registry_host; }},
        {"two entries with one id", with_entry(kMinimalEntry + "," + kMinimalEntry),
         [](const RuntimeContract& c) { return c.instances.size() == 2; }},
        {"empty id", with_entry(R"({"instanceId":"","desiredRuntimeState":"stopped","desiredStateRevision":0})"),
         [](const RuntimeContract& c) { return c.instances[0].instance_id.empty(); }},
        {"largest revision",
         with_entry(R"({"instanceId":"i","desiredRuntimeState":"stopped","desiredStateRevision":9223372036854775807})"),
         [](const RuntimeContract& c) { return c.instances[0].desired_state_revision == INT64_MAX; }},
        {"version 2 reads (the caller tests it)", R"({"protocolVersion":2,"instances":[]})",
         [](const RuntimeContract& c) { return c.protocol_version == 2; }},
    };
    for (const auto& c : cases) {
        auto read = decode_runtime_contract(c.body);
        ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
        EXPECT_TRUE(c.holds(*read)) << c.name;
    }
}

// Documents that make the whole answer unreadable, with a word the error
// must carry (the key it is about).
TEST(RuntimeContractReading, RefusedDocuments) {
    struct Case {
        std::string name;
        std::string body;
        std::string mentions;
    };
    const std::string id = R"("instanceId":"i1")";
    const std::string started = R"("desiredRuntimeState":"started")";
    const std::string rev = R"("desiredStateRevision":1)";
    auto entry = [&](const std::string& more) { return with_entry("{" + id + "," + started + "," + rev + more + "}"); };
    const std::vector<Case> cases = {
        {"no protocol version", R"({"instances":[]})", "missing field `protocolVersion`"},
        {"neither required key", R"({})", "missing field `protocolVersion`"},
        {"null protocol version", R"({"protocolVersion":null,"instances":[]})", "protocolVersion"},
        {"no instances", R"({"protocolVersion":1})", "missing field `instances`"},
        {"null instances", R"({"protocolVersion":1,"instances":null})", "instances"},
        {"version above 32 bits", R"({"protocolVersion":4294967296,"instances":[]})", "protocolVersion"},
        {"null disk guard", R"({"protocolVersion":1,"instances":[],"diskGuard":null})", "diskGuard"},
        {"disk usage as text", R"({"protocolVersion":1,"instances":[],"diskUsage":"true"})", "diskUsage"},
        {"update without target", R"({"protocolVersion":1,"instances":[],"softwareUpdate":{"requestId":"r"}})",
         "missing field `targetVersion`"},
        {"update with null request id",
         R"({"protocolVersion":1,"instances":[],"softwareUpdate":{"requestId":null,"targetVersion":"1.0.0"}})",
         "requestId"},
        {"repeated top-level key", R"({"protocolVersion":1,"protocolVersion":1,"instances":[]})",
         "duplicate field `protocolVersion`"},
        {"entry without revision", with_entry("{" + id + "," + started + "}"), "missing field `desiredStateRevision`"},
        {"entry without desired state", with_entry("{" + id + "," + rev + "}"), "missing field `desiredRuntimeState`"},
        {"entry without id", with_entry("{" + started + "," + rev + "}"), "missing field `instanceId`"},
        {"unknown desired state", with_entry("{" + id + R"(,"desiredRuntimeState":"paused",)" + rev + "}"),
         "desiredRuntimeState"},
        {"kind in capitals", entry(R"(,"kind":"Desk")"), "kind"},
        {"null kind", entry(R"(,"kind":null)"), "kind"},
        {"revision beyond 64 bits",
         with_entry("{" + id + "," + started + R"(,"desiredStateRevision":9223372036854775808})"),
         "desiredStateRevision"},
        {"revision with a fraction", with_entry("{" + id + "," + started + R"(,"desiredStateRevision":3.0})"),
         "desiredStateRevision"},
        {"host port 65536", entry(R"(,"hostPorts":[{"port":65536,"protocol":"tcp"}])"), "port"},
        {"host port of another protocol", entry(R"(,"hostPorts":[{"port":1,"protocol":"sctp"}])"), "protocol"},
        {"host port without protocol", entry(R"(,"hostPorts":[{"port":1}])"), "missing field `protocol`"},
        {"negative port", entry(R"(,"ports":[-1])"), "ports"},
        {"null ports", entry(R"(,"ports":null)"), "ports"},
        {"null host ports", entry(R"(,"hostPorts":null)"), "hostPorts"},
        {"null isolated", entry(R"(,"isolated":null)"), "isolated"},
        {"null hardened", entry(R"(,"hardened":null)"), "hardened"},
        {"null attach", entry(R"(,"attach":null)"), "attach"},
        {"attach of numbers", entry(R"(,"attach":[1])"), "attach"},
        {"slug given twice", entry(R"(,"slug":"a","slug":"b")"), "duplicate field `slug`"},
        {"unknown key given twice", entry(R"(,"note":1,"note":2)"), "duplicate field `note`"},
        {"workload without reference", entry(R"(,"workload":{"digest":"d"})"), "missing field `ociReference`"},
        {"workload as text", entry(R"(,"workload":"img")"), "workload"},
        {"entry that is not an object", with_entry("7"), "instances"},
        {"text after the object", R"({"protocolVersion":1,"instances":[]} x)", ""},
        {"not an object", R"([1,[]])", ""},
        {"empty body", "", ""},
    };
    for (const auto& c : cases) {
        auto read = decode_runtime_contract(c.body);
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().to_string().find(c.mentions), std::string::npos)
            << c.name << ": " << read.error().to_string();
    }
}

}  // namespace
}  // namespace torvex_compute_core
