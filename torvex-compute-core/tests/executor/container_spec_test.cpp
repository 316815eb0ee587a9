// The builders of a workload container's create request: the lend decision,
// the environment maps and their fixed variables, the owner's environment
// check, the host configuration as the engine receives it, the port
// bindings, and the device detection against a fake engine.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_engine/codec.hpp"
#include "torvex_fakes/http_server.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;
namespace fs = std::filesystem;
using torvex_base::Secret;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Lend decision

TEST(LendDecision, OfferTimesHostTimesKind) {
    // The four hosts cover everything, nothing, and each GPU kind alone. The last two show that an
    // offer of one kind does not fall back to the other.
    const LendableDevices all{.nvidia = true, .render_node = true, .kvm = true};
    const LendableDevices none{};
    const LendableDevices render_only{.render_node = true};
    const LendableDevices nvidia_only{.nvidia = true};
    constexpr std::uint64_t k1G = 1ull << 30;
    struct Case {
        const char* what;
        HardwareOffer offer;
        LendableDevices host;
        LentDevices want;
    };
    // A device is lent when the offer allows it and the host has it. The wanted values are, in
    // order, the shared memory size, the NVIDIA GPU, the render node and KVM. The size depends on
    // the offer alone: a bare host still lends the full 1 GiB (1 << 30 bytes), and with no size
    // offered it stays unset even on a host that has every device.
    const Case cases[] = {
        {"auto lends everything the host has, both GPU kinds at once", {GpuOffer::Auto, KvmOffer::Auto, k1G}, all,
         {k1G, true, true, true}},
        {"auto on a bare host lends only the size", {GpuOffer::Auto, KvmOffer::Auto, k1G}, none, {k1G, false, false, false}},
        {"no size offered, none set", {GpuOffer::Auto, KvmOffer::Auto, std::nullopt}, all, {std::nullopt, true, true, true}},
        {"gpu none lends no GPU", {GpuOffer::None, KvmOffer::Auto, std::nullopt}, all, {std::nullopt, false, false, true}},
        {"nvidia lends only the NVIDIA GPU", {GpuOffer::Nvidia, KvmOffer::Auto, std::nullopt}, all,
         {std::nullopt, true, false, true}},
        {"nvidia on a host with a render node only lends nothing", {GpuOffer::Nvidia, KvmOffer::None, std::nullopt},
         render_only, {std::nullopt, false, false, false}},
        {"intel lends only the render node", {GpuOffer::Intel, KvmOffer::Auto, std::nullopt}, all,
         {std::nullopt, false, true, true}},
        {"intel on an NVIDIA-only host lends nothing", {GpuOffer::Intel, KvmOffer::Auto, std::nullopt}, nvidia_only,
         {std::nullopt, false, false, false}},
        {"kvm none never lends /dev/kvm", {GpuOffer::Auto, KvmOffer::None, std::nullopt}, all,
         {std::nullopt, true, true, false}},
    };
    for (const auto& c : cases) {
        // Every row runs twice, once for each instance kind, so the service rule is checked
        // against the same offers and hosts that lend something to a desk.
        EXPECT_EQ(lend_devices(c.offer, c.host, InstanceKind::desk), c.want) << c.what;
        // A service is lent nothing, whatever the offer and the host.
        EXPECT_EQ(lend_devices(c.offer, c.host, InstanceKind::service), LentDevices{}) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Environment

CreateExchange exchange(EnvMap launch, std::map<std::string, std::string> secret, EnvMap platform,
                        std::optional<std::string> grant = std::nullopt) {
    // Builds the platform's part of a create request from plain maps, so the table rows below can
    // stay one expression each.
    CreateExchange x;
    x.launch_env = std::move(launch);
    // Secret values have a wrapper type of their own, so they are wrapped one at a time and cannot
    // be moved over as a whole map.
    for (auto& [k, v] : secret) x.secret_env.emplace(k, Secret<std::string>(v));
    x.platform_env = std::move(platform);
    // The token stays unset when no grant is passed, which lets a row tell "no grant" from an
    // empty one.
    if (grant) x.grant_token.emplace(*grant);
    return x;
}

TEST(WorkloadEnvironment, BaseOrdersByNameAndLaterSourcesReplace) {
    struct Case {
        const char* what;
        ConfiguredEnvironment configured;
        std::optional<CreateExchange> exchange;
        EnvMap want;
    };
    // Sources are laid down in the order configured, launchEnv, secretEnv, and a later one
    // replaces an earlier one. In the second row A is set once and stays "owner", B ends as
    // "launch", and C, set by all three, ends as "secret". The result is a map, so the configured
    // order B, A, B comes out as A, B with the last B, "3".
    const Case cases[] = {
        {"configured only, in name order, last repeat wins",
         {{"B", "1"}, {"A", "2"}, {"B", "3"}},
         std::nullopt,
         {{"A", "2"}, {"B", "3"}}},
        {"launchEnv replaces configured, secretEnv replaces both",
         {{"A", "owner"}, {"B", "owner"}, {"C", "owner"}},
         exchange({{"B", "launch"}, {"C", "launch"}}, {{"C", "secret"}}, {}),
         {{"A", "owner"}, {"B", "launch"}, {"C", "secret"}}},
        {"platformEnv is a desk's only", {}, exchange({}, {}, {{"TORVEX_AGENT_X", "p"}}), {}},
        // What the daemon derives is set by nobody else: the platform's maps
        // cannot plant a NAT address or a port range (the owner's setting is
        // refused earlier; a name holding '=' would be read back as another).
        {"derived and unusable names are taken from no source",
         {{"UDP_PORT_MIN", "1"}, {"NAT_1TO1_IPS=203.0.113.9", "x"}, {"", "e"}, {"KEEP", "k"}},
         exchange({{"NAT_1TO1_IPS", "203.0.113.9"}, {"ENABLE_NAT_1TO1", "1"}, {"ICE_CANDIDATE_TYPE", "relay"}},
                  {{"UDP_PORT_MAX", "9"}, {"UDP_PORT_MIN=7", "x"}}, {}),
         {{"KEEP", "k"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(base_environment(c.configured, c.exchange), c.want) << c.what;
}

TEST(WorkloadEnvironment, DeskRuntimeNamesAreTheMachinesAndPlatformEnvComesLast) {
    const std::string origin = "https://api.example.test";
    // These four entries are expected for every desk. Two are built from the origin passed in,
    // U_CODE is the instance id passed in, and the state file is a fixed path.
    const EnvMap runtime = {{"PLATFORM_JWKS_URL", origin + "/api/signaling/platform-jwks"},
                            {"RUNTIME_API_ORIGIN", origin},
                            {"RUNTIME_STATE_FILE", "/var/lib/torvex/runtime-identity.json"},
                            {"U_CODE", "inst-1"}};
    // Lays a row's own entries over the four fixed ones, so a row lists only what its sources add.
    // An entry with the same name would replace the fixed one.
    auto with = [&](EnvMap extra) {
        EnvMap m = runtime;
        for (auto& [k, v] : extra) m[k] = v;
        return m;
    };
    struct Case {
        const char* what;
        ConfiguredEnvironment configured;
        std::optional<CreateExchange> exchange;
        EnvMap want;
    };
    // Platform entries are taken only under the prefix "TORVEX_AGENT_", matched by case and with
    // its last underscore: the bare prefix is accepted, "TORVEX_AGENT" and "torvex_agent_x" are
    // not. RUNTIME_BOOTSTRAP_GRANT comes only from the exchange's grant, so in the last row, which
    // has none, the owner's and launchEnv's values for it disappear and exactly the fixed entries
    // remain.
    const Case cases[] = {
        {"without an exchange: no grant, nothing from the platform", {{"A", "1"}}, std::nullopt, with({{"A", "1"}})},
        {"the grant and the platform's namespace",
         {{"TZ", "UTC"}},
         exchange({{"L", "l"}}, {{"S", "s"}}, {{"TORVEX_AGENT_TOKEN", "t"}, {"TORVEX_AGENT_", "bare"}}, "grant-1"),
         with({{"TZ", "UTC"}, {"L", "l"}, {"S", "s"}, {"TORVEX_AGENT_TOKEN", "t"}, {"TORVEX_AGENT_", "bare"},
               {"RUNTIME_BOOTSTRAP_GRANT", "grant-1"}})},
        {"platformEnv replaces a configured or launchEnv value in its namespace",
         {{"TORVEX_AGENT_A", "owner"}},
         exchange({{"TORVEX_AGENT_B", "launch"}}, {}, {{"TORVEX_AGENT_A", "p"}, {"TORVEX_AGENT_B", "p"}}),
         with({{"TORVEX_AGENT_A", "p"}, {"TORVEX_AGENT_B", "p"}})},
        // The runtime's names are this machine's, whoever else names them.
        {"no source overrides the runtime's names",
         {{"U_CODE", "other"}, {"RUNTIME_API_ORIGIN", "https://evil.test"}, {"RUNTIME_BOOTSTRAP_GRANT", "owner"},
          {"TORVEX_RUNTIME_VERSION", "9.9.9"}},
         exchange({{"RUNTIME_STATE_FILE", "/tmp/x"}, {"RUNTIME_BOOTSTRAP_GRANT", "launch"}},
                  {{"PLATFORM_JWKS_URL", "https://evil.test/jwks"}, {"TORVEX_RUNTIME_VERSION", "1"}},
                  {{"U_CODE", "p"}, {"RUNTIME_API_ORIGIN", "p"}, {"UDP_PORT_MIN", "1"}, {"NAT_1TO1_IPS", "p"},
                   {"torvex_agent_x", "p"}, {"TORVEX_AGENT", "p"}}),
         runtime},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desk_runtime_environment(origin, c.configured, "inst-1", c.exchange), c.want) << c.what;
}

TEST(WorkloadEnvironment, NvidiaPairsInsertedInOrderAndWrittenInNameOrder) {
    EXPECT_TRUE(nvidia_environment(false).empty());
    ASSERT_EQ(nvidia_environment(true), (EnvironmentPairs{{"NVIDIA_DRIVER_CAPABILITIES", "all"}}));

    // The map starts with a conflicting NVIDIA value to show that inserted pairs replace what is
    // there: "compute" becomes "all".
    EnvMap env = {{"B", "1"}, {"NVIDIA_DRIVER_CAPABILITIES", "compute"}};
    env = insert_environment_pairs(std::move(env), nvidia_environment(true));
    // Pairs are inserted one after another, so the second A wins and "A=y" is written. A value may
    // itself start with '=': C with "=z" is written as "C==z".
    env = insert_environment_pairs(std::move(env), {{"A", "x"}, {"A", "y"}, {"C", "=z"}});
    EXPECT_EQ(environment_entries(env),
              (std::vector<std::string>{"A=y", "B=1", "C==z", "NVIDIA_DRIVER_CAPABILITIES=all"}));
}

TEST(ConfiguredEnvironmentCheck, ReservedNamesAreRefusedWithTheirTexts) {
    const std::string derived = " is reserved: the daemon derives it from the machine's advertised address and port "
                                "pool, so it cannot be set as workload environment";
    const std::string platform = " is reserved: TORVEX_AGENT_* is the platform's namespace and is delivered per "
                                 "spawn, so it cannot be set as workload environment";
    struct Case {
        ConfiguredEnvironment configured;
        std::optional<std::string> refusal;
    };
    // The second row holds near misses that must pass: no underscore after TORVEX_AGENT, lower
    // case, and NAT_1TO1_IP without its final S. U_CODE passes here as well; it is not refused but
    // overridden later by desk_runtime_environment. Names in a refusal keep the configured order,
    // so TORVEX_AGENT_B comes before TORVEX_AGENT_A.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"TZ", "UTC"}, {"U_CODE", "x"}, {"TORVEX_AGENTX", "1"}, {"torvex_agent_x", "1"}, {"NAT_1TO1_IP", "1"}},
         std::nullopt},
        {{{"TZ", "UTC"}, {"ICE_CANDIDATE_TYPE", "relay"}, {"UDP_PORT_MIN", "1"}}, "ICE_CANDIDATE_TYPE, UDP_PORT_MIN" + derived},
        {{{"ENABLE_NAT_1TO1", "1"}}, "ENABLE_NAT_1TO1" + derived},
        {{{"NAT_1TO1_IPS", "1"}}, "NAT_1TO1_IPS" + derived},
        {{{"UDP_PORT_MAX", "1"}}, "UDP_PORT_MAX" + derived},
        {{{"TORVEX_AGENT_B", "1"}, {"TZ", "UTC"}, {"TORVEX_AGENT_A", "2"}}, "TORVEX_AGENT_B, TORVEX_AGENT_A" + platform},
        {{{"TORVEX_AGENT_", "1"}}, "TORVEX_AGENT_" + platform},
        // A derived name is named first, whatever else is wrong.
        {{{"TORVEX_AGENT_A", "1"}, {"UDP_PORT_MIN", "1"}}, "UDP_PORT_MIN" + derived},
    };
    for (const auto& c : cases) {
        // The result is either a plain success or one text for the whole list, so a row expects a
        // single string however many names are wrong.
        auto r = check_configured_environment(c.configured);
        if (!c.refusal) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // Stops the test here if the names were accepted, since the next line reads an error
            // that would not exist.
            ASSERT_FALSE(r) << *c.refusal;
            EXPECT_EQ(r.error(), *c.refusal);
        }
    }
}

// ---------------------------------------------------------------------------
// Host configuration

json host_config_on_the_wire(const te::HostConfig& host) {
    // Goes through the real encoder and parses its output, so the tests compare the JSON the
    // engine is sent and not the fields of the C++ struct. A field that is set but not encoded
    // would show up here.
    te::ContainerCreate create;
    create.config.image = "img";
    create.host_config = host;
    return json::parse(te::codec::encode_container_create(create)).at("HostConfig");
}

TEST(HostConfiguration, WhatTheEngineReceivesForEachLoan) {
    struct Case {
        const char* what;
        LentDevices lent;
        json want;
    };
    // Expected in every row, even with nothing lent: the host entry does not depend on the loan.
    const json extra = json::array({"host.docker.internal:host-gateway"});
    const json dri = {{"PathOnHost", "/dev/dri"}, {"PathInContainer", "/dev/dri"}, {"CgroupPermissions", "rwm"}};
    const json kvm = {{"PathOnHost", "/dev/kvm"}, {"PathInContainer", "/dev/kvm"}, {"CgroupPermissions", "rwm"}};
    // Capabilities is a list of lists, [["gpu"]]. The explicit json::array calls keep both levels,
    // which plain braces could collapse or read as an object.
    const json gpu = json::array(
        {json{{"Driver", "nvidia"}, {"Count", -1}, {"Capabilities", json::array({json::array({"gpu"})})}}});
    // The whole HostConfig object is compared, so a device that is not lent must leave its key
    // out; an empty Devices list or a ShmSize of 0 would fail. In the last row ~0ull,
    // 18446744073709551615, does not fit the signed field and is held at 9223372036854775807,
    // where a plain cast would give -1.
    const Case cases[] = {
        {"nothing lent", {}, {{"ExtraHosts", extra}}},
        {"everything lent, /dev/dri first",
         {.shm_size_bytes = 2ull << 30, .nvidia = true, .dri = true, .kvm = true},
         {{"ExtraHosts", extra}, {"ShmSize", 2ll << 30}, {"Devices", json::array({dri, kvm})}, {"DeviceRequests", gpu}}},
        {"kvm alone", {.kvm = true}, {{"ExtraHosts", extra}, {"Devices", json::array({kvm})}}},
        {"the NVIDIA GPU alone", {.nvidia = true}, {{"ExtraHosts", extra}, {"DeviceRequests", gpu}}},
        {"a size beyond the engine's signed field saturates",
         {.shm_size_bytes = ~0ull},
         {{"ExtraHosts", extra}, {"ShmSize", std::numeric_limits<std::int64_t>::max()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(host_config_on_the_wire(base_host_config(c.lent)), c.want) << c.what;

    // With neither device lent there are no mappings at all.
    EXPECT_TRUE(lent_device_mappings(false, false).empty());
}

TEST(HostConfiguration, LayerSizeOptionKeepsOtherOptions) {
    // The engine's storage options are strings, so the size is written as decimal bytes: 10 << 30
    // becomes "10737418240".
    auto host = set_layer_size_option(te::HostConfig{}, 10ull << 30);
    EXPECT_EQ(host.storage_opt, (te::StringMap{{"size", "10737418240"}}));
    // The option map is optional and exists here only because the first call created it. The
    // second call must then replace "size" and leave "other" alone.
    host.storage_opt->emplace("other", "1");
    host = set_layer_size_option(std::move(host), 1);
    EXPECT_EQ(host.storage_opt, (te::StringMap{{"other", "1"}, {"size", "1"}}));
}

// ---------------------------------------------------------------------------
// Ports

TEST(PortBindings, PublishedPortsOnEveryAddressAtTheSamePort) {
    using P = PortProtocol;
    // 8080/tcp is listed twice and port 80 appears under both protocols. The key is the port with
    // its protocol, so the bindings hold three keys and the repeat adds no second binding to its
    // list.
    const std::vector<HostPort> ports = {{8080, P::tcp}, {80, P::tcp}, {80, P::udp}, {8080, P::tcp}};
    const te::PortBinding any80{"0.0.0.0", "80"};
    const te::PortBinding any8080{"0.0.0.0", "8080"};
    EXPECT_EQ(published_port_bindings(ports),
              (PortBindingMap{{"80/tcp", {any80}}, {"80/udp", {any80}}, {"8080/tcp", {any8080}}}));
    // The exposed keys are a plain list in the order given, and the repeat stays in it.
    EXPECT_EQ(exposed_port_keys(ports), (std::vector<std::string>{"8080/tcp", "80/tcp", "80/udp", "8080/tcp"}));
    EXPECT_TRUE(published_port_bindings({}).empty());
}

TEST(PortBindings, UdpSliceBindsEachPortOnceAndEndsAtTheTopOfThePortRange) {
    // Both ends belong to the slice: 24000 to 24015 is 16 ports.
    auto slice = udp_slice_bindings(24000, 24015);
    ASSERT_EQ(slice.bindings.size(), 16u);
    ASSERT_EQ(slice.exposed.size(), 16u);
    for (std::uint32_t p = 24000; p <= 24015; ++p) {
        const auto key = std::to_string(p) + "/udp";
        // The subscript adds an empty entry for a missing key, so the number of bindings is
        // checked before this loop. A missing port still fails, as an empty list differs from the
        // expected one.
        EXPECT_EQ(slice.bindings[key], (std::vector<te::PortBinding>{{"0.0.0.0", std::to_string(p)}})) << key;
        EXPECT_EQ(slice.exposed[p - 24000], key);
    }
    // A 16-bit counter would wrap at 65535 and never end.
    auto top = udp_slice_bindings(65520, 65535);
    // 65520 to 65535 is again 16 ports, with the last one included. The one-port slice at 65535
    // below checks the same end without any lower port.
    EXPECT_EQ(top.bindings.size(), 16u);
    EXPECT_EQ(top.exposed.back(), "65535/udp");
    EXPECT_EQ(udp_slice_bindings(65535, 65535).exposed, (std::vector<std::string>{"65535/udp"}));
    // A range whose end lies before its start gives no bindings, rather than an error or a run
    // through the whole port range.
    EXPECT_TRUE(udp_slice_bindings(24001, 24000).bindings.empty());

    // bind_udp_port adds to what is there and replaces its own key.
    PortBindingMap map = {{"53/udp", {{"127.0.0.1", "5353"}}}, {"80/tcp", {{"0.0.0.0", "80"}}}};
    map = bind_udp_port(std::move(map), 53);
    EXPECT_EQ(map, (PortBindingMap{{"53/udp", {{"0.0.0.0", "53"}}}, {"80/tcp", {{"0.0.0.0", "80"}}}}));

    EXPECT_EQ(port_range_text(24003), "24003");
    EXPECT_EQ(port_range_text(24000, 24015), "24000-24015");
}

// ---------------------------------------------------------------------------
// Device detection, against a fake engine and device nodes of the test's own

class DeviceDetection : public ::testing::Test {
protected:
    // The order matters: the directory must exist before the server opens its socket in it, and
    // the server must be there before the client is created for that socket.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("torvex-devices-" + te::testing::random_suffix());
        fs::create_directories(dir_ / "dri");
        torvex_fakes::ServerOptions options;
        options.unix_socket = dir_ / "engine.sock";
        server_ = std::make_unique<torvex_fakes::HttpServer>(options);
        // The API version announced here matches the "/v1.41" prefix of the info route that the
        // tests set up and count.
        server_->route("GET", "/version",
                       torvex_fakes::Reply::json(200, R"({"Version":"20.10.24","ApiVersion":"1.41","MinAPIVersion":"1.12"})"));
        auto c = te::Client::create(io_.get_executor(), te::ClientOptions{.socket = *options.unix_socket});
        // A fatal failure in SetUp keeps the test body from running, so no test uses an empty
        // client.
        ASSERT_TRUE(c) << c.error();
        client_ = *c;
        // A link to a character device stands for a device node.
        fs::create_symlink("/dev/null", dir_ / "char");
        // An ordinary file exists at its path but is no character device, which separates "is
        // there" from "is a device node".
        std::ofstream(dir_ / "plain") << "x";
        logs_ = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(logs_);
    }
    // The client is released before the server it talks to, and the directory goes last because it
    // holds the server's socket.
    void TearDown() override {
        torvex_base::log::reset_sinks();
        client_.reset();
        server_.reset();
        fs::remove_all(dir_);
    }
    // The argument is pasted into the reply as raw JSON and must be a complete object. Calling
    // this again replaces the earlier answer, which lets one test change the engine's runtimes
    // halfway through.
    void answer_runtimes(std::string runtimes) {
        server_->route("GET", "/v1.41/info",
                       torvex_fakes::Reply::json(200, R"({"ID":"x","Runtimes":)" + runtimes + "}"));
    }
    LendableDevices detect(DeviceNodes nodes) {
        auto r = te::testing::run(io_, detect_lendable_devices(client_, std::move(nodes)), std::chrono::seconds(30));
        // If the call does not finish with a value, every device is reported as lendable. No test
        // expects all three at once, so a failed run cannot pass as a result.
        return r.value_or(LendableDevices{.nvidia = true, .render_node = true, .kvm = true});
    }
    // Counts the info requests since the fixture started, not since the last detection, so a test
    // compares totals before and after a call.
    std::size_t info_requests() const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.path() == "/v1.41/info";
        return n;
    }

    // Declared before the client, which is built on its executor, so it is destroyed after the
    // client even if TearDown does not get that far.
    boost::asio::io_context io_;
    fs::path dir_;
    std::unique_ptr<torvex_fakes::HttpServer> server_;
    std::shared_ptr<te::Client> client_;
    std::shared_ptr<std::string> logs_;
};

TEST_F(DeviceDetection, NvidiaNeedsTheNodeAndTheEnginesRuntime) {
    answer_runtimes(R"({"runc":{"path":"runc"},"nvidia":{"path":"nvidia-container-runtime"}})");
    const fs::path missing = dir_ / "missing";
    // The paths are given in the order NVIDIA control node, dri directory, KVM node. The dri
    // directory is empty in this test, so no render node is reported although the directory
    // exists.
    EXPECT_EQ(detect({dir_ / "char", dir_ / "dri", dir_ / "char"}), (LendableDevices{.nvidia = true, .kvm = true}));
    EXPECT_EQ(info_requests(), 1u);
    // Without a character device at /dev/nvidiactl the engine is not asked.
    EXPECT_EQ(detect({dir_ / "plain", dir_ / "dri", dir_ / "plain"}), LendableDevices{});
    EXPECT_EQ(detect({missing, missing, missing}), LendableDevices{});
    // The total is still 1 after two more detections, which shows that neither of them asked the
    // engine.
    EXPECT_EQ(info_requests(), 1u);

    // The node without the runtime: no NVIDIA GPU, and nothing to warn about.
    answer_runtimes(R"({"runc":{"path":"runc"}})");
    // A host without the runtime is an ordinary case and stays quiet; the warning is kept for an
    // engine that could not be read.
    EXPECT_EQ(detect({dir_ / "char", missing, missing}), LendableDevices{});
    EXPECT_EQ(logs_->find("cannot read Docker runtimes"), std::string::npos) << *logs_;
}

TEST_F(DeviceDetection, AnEngineThatFailsLendsNoNvidiaGpuWithAWarning) {
    server_->route("GET", "/v1.41/info", torvex_fakes::Reply::json(500, R"({"message":"boom"})"));
    // The failure costs only the NVIDIA GPU. KVM is found from its node alone and is still lent.
    EXPECT_EQ(detect({dir_ / "char", dir_ / "dri", dir_ / "char"}), (LendableDevices{.kvm = true}));
    EXPECT_NE(logs_->find("cannot read Docker runtimes; lending no NVIDIA GPU"), std::string::npos) << *logs_;
    // The engine's own message has to reach the log, so the warning also says why the read failed.
    EXPECT_NE(logs_->find("boom"), std::string::npos) << *logs_;
}

TEST_F(DeviceDetection, ARenderNodeInTheDirectoryIsLendable) {
    // Making a device node usually needs root, so the test is skipped where that is refused. On
    // Linux the numbers 1 and 3 are those of /dev/null, so the node is harmless; only its type and
    // its name in the directory are of interest here.
    if (::mknod((dir_ / "dri" / "renderD128").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    const fs::path missing = dir_ / "missing";
    // The other two paths are missing, so a true render_node can come only from the entry in the
    // directory.
    EXPECT_EQ(detect({missing, dir_ / "dri", missing}), (LendableDevices{.render_node = true}));
}

TEST(DeviceNodeCheck, CharacterDevicesThroughLinks) {
    // A directory and a path that does not exist both answer false, so a caller need not check
    // that the path exists first.
    EXPECT_TRUE(is_character_device("/dev/null"));
    EXPECT_FALSE(is_character_device("/"));
    EXPECT_FALSE(is_character_device("/nonexistent/device"));
    te::SystemInfo info;
    // An engine that reports no runtimes has no NVIDIA runtime. The name is compared exactly, so
    // "NVIDIA" does not count, and "nvidia" is found even as the last of several.
    EXPECT_FALSE(has_nvidia_runtime(info));
    info.runtimes = {{"runc", {}}, {"NVIDIA", {}}};
    EXPECT_FALSE(has_nvidia_runtime(info));
    info.runtimes.push_back({"nvidia", {}});
    EXPECT_TRUE(has_nvidia_runtime(info));
}

}  // namespace
}  // namespace torvex_compute_core::docker
