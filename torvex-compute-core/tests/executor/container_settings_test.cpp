// The container executor's settings from the environment and the checks its
// construction makes of its identity and environment.

#include <gtest/gtest.h>

#include <map>

#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/construction.hpp"

namespace torvex_compute_core::docker {
namespace {

// These tests feed environment variables from a map to read_container_settings and compare the
// parsed settings and the log lines it writes, then check which ids and variable names
// check_executor_identity refuses. The fixture redirects the log into a shared string before a
// test and restores the sinks after it. A test calls read() first and then searches the log,
// because each read() empties that string. The identity checks use no fixture, as they look only
// at the returned result.
class ContainerSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(log_);
    }
    // The capture is set on the logger itself, not on this object, so it has to be undone here or
    // later tests would keep writing into this string.
    void TearDown() override { torvex_base::log::reset_sinks(); }

    ContainerSettings read(std::map<std::string, std::string> env) {
        // Clearing first means every count or search that follows sees only the lines of the
        // latest read, so several reads can share one test.
        log_->clear();
        // The lookup tells an absent variable (nullopt) from one set to an empty string. The
        // difference matters: an empty GPU offer is warned about, an absent one is not.
        return read_container_settings([&](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        // Each search starts one character after the previous match, so overlapping matches are
        // counted too.
        for (std::size_t at = 0; (at = log_->find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::shared_ptr<std::string> log_;
};

TEST_F(ContainerSettingsTest, ExtraEnvironmentPairsKeepTheirOrderAndInnerSpaces) {
    // The value is split at commas and each entry is trimmed on the outside only. "  C = 3 "
    // becomes "C = 3" and splits at '=' into "C " and " 3". The empty entry between the two commas
    // is dropped without a warning, and "D", having no '=', is the single entry warned about.
    auto s = read({{"TORVEX_COMPUTE_CONTAINER_ENV", "A=1, B=2,,  C = 3 ,D"}});
    EXPECT_EQ(s.extra_env, (ConfiguredEnvironment{{"A", "1"}, {"B", "2"}, {"C ", " 3"}}));
    EXPECT_EQ(count("TORVEX_COMPUTE_CONTAINER_ENV expects KEY=VALUE; ignoring this entry"), 1u) << *log_;
    EXPECT_NE(log_->find("pair=D"), std::string::npos) << *log_;
    // One notice covers the whole list: three pairs were accepted and the line still appears once.
    EXPECT_EQ(count("passing extra environment to spawned workload containers"), 1u);
    // Keys are logged, values never.
    EXPECT_EQ(log_->find(" 3"), std::string::npos) << *log_;

    // Only the first '=' separates, so "X=a=b" gives the value "a=b". An empty key and a repeated
    // key both survive the reading, in their order; this stage does not merge or drop them.
    EXPECT_EQ(read({{"TORVEX_COMPUTE_CONTAINER_ENV", "X=a=b,=v,A=1,A=2"}}).extra_env,
              (ConfiguredEnvironment{{"X", "a=b"}, {"", "v"}, {"A", "1"}, {"A", "2"}}));
    // This read has to come directly before the count below, which would otherwise look at the log
    // of an earlier value.
    EXPECT_EQ(read({}).extra_env, ConfiguredEnvironment{});
    EXPECT_EQ(count("passing extra environment"), 0u);
    // Not UTF-8 counts as unset.
    EXPECT_EQ(read({{"TORVEX_COMPUTE_CONTAINER_ENV", "A=\xff"}}).extra_env, ConfiguredEnvironment{});
}

TEST_F(ContainerSettingsTest, OffersAndSizesAreReadOrKeepTheirDefaultWithAWarning) {
    const std::string cannot = " as a size; try 2g, 512m, or a byte count";
    struct Case {
        const char* variable;
        std::string value;
        HardwareOffer offer;
        std::optional<std::string> error;  // the warning's error text
    };
    // Each row sets one variable, and the whole offer is compared, so the fields it does not set
    // must keep their defaults. Words and sizes are trimmed and ignore case; a refused KVM word is
    // quoted in that form, " Off" as "off". "64M" is 64 * 1024 * 1024 = 67108864. The two long
    // numbers fail differently: 9999999999999 fits in 64 bits until it is multiplied for "g",
    // while 99999999999999999999 does not fit at all.
    const Case cases[] = {
        {"TORVEX_COMPUTE_CONTAINER_GPU", "  NVIDIA ", {GpuOffer::Nvidia}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_GPU", "intel", {GpuOffer::Intel}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_GPU", "None", {GpuOffer::None}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_GPU", "amd", {}, "unknown GPU offer \"amd\"; expected auto, none, nvidia, or intel"},
        {"TORVEX_COMPUTE_CONTAINER_GPU", "", {}, "unknown GPU offer \"\"; expected auto, none, nvidia, or intel"},
        {"TORVEX_COMPUTE_CONTAINER_KVM", "NoNe", {GpuOffer::Auto, KvmOffer::None}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_KVM", " Off", {}, "unknown KVM offer \"off\"; expected auto or none"},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", " 64M ", {GpuOffer::Auto, KvmOffer::Auto, 67108864u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "2g", {GpuOffer::Auto, KvmOffer::Auto, 2147483648u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "2G", {GpuOffer::Auto, KvmOffer::Auto, 2147483648u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "2gb", {GpuOffer::Auto, KvmOffer::Auto, 2147483648u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "2gg", {GpuOffer::Auto, KvmOffer::Auto, 2147483648u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "512m", {GpuOffer::Auto, KvmOffer::Auto, 536870912u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "4096", {GpuOffer::Auto, KvmOffer::Auto, 4096u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "+1k", {GpuOffer::Auto, KvmOffer::Auto, 1024u}, std::nullopt},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "0", {}, "size \"0\" must be greater than zero"},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "-1g", {}, "size \"-1g\" must be greater than zero"},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "1.5g", {}, "cannot read \"1.5g\"" + cannot},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "k", {}, "cannot read \"k\"" + cannot},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "+", {}, "cannot read \"+\"" + cannot},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "9999999999999g", {}, "cannot read \"9999999999999g\"" + cannot},
        {"TORVEX_COMPUTE_CONTAINER_SHM_SIZE", "99999999999999999999", {}, "cannot read \"99999999999999999999\"" + cannot},
    };
    for (const auto& c : cases) {
        auto s = read({{c.variable, c.value}});
        EXPECT_EQ(s.offer, c.offer) << c.variable << "=" << c.value;
        // An accepted value must leave no warning behind. The rows past this point carry an error,
        // which lets the code below call error() on the parser's result.
        if (!c.error) {
            EXPECT_EQ(log_->find("WARN"), std::string::npos) << c.value << ": " << *log_;
            continue;
        }
        const std::string_view variable = c.variable;
        const bool shm = variable.ends_with("SHM_SIZE");
        // The parser is picked by the variable's suffix and called directly, which pins the exact
        // error text apart from the log line around it.
        const std::string refusal = shm                         ? parse_shm_size(c.value).error()
                                    : variable.ends_with("GPU") ? parse_gpu_offer(c.value).error()
                                                                : parse_kvm_offer(c.value).error();
        EXPECT_EQ(refusal, *c.error);
        EXPECT_EQ(count(shm ? "TORVEX_COMPUTE_CONTAINER_SHM_SIZE is not a size; leaving the default"
                            : "unreadable compute setting; using the default"),
                  1u)
            << *log_;
        // The size warning has the variable's name in its message. The GPU and KVM warning shares
        // one message, so the name is looked for in a field of its own.
        if (!shm) {
            EXPECT_NE(log_->find(std::string("variable=") + c.variable), std::string::npos) << *log_;
        }
    }
    // The optional size is written as Some(4096) or None, and these strings fix that form.
    EXPECT_EQ(hardware_offer_text(HardwareOffer{GpuOffer::Nvidia, KvmOffer::None, 4096u}),
              "HardwareOffer { gpu: Nvidia, kvm: None, shm_size_bytes: Some(4096) }");
    EXPECT_EQ(hardware_offer_text(HardwareOffer{}), "HardwareOffer { gpu: Auto, kvm: Auto, shm_size_bytes: None }");
}

TEST(ExecutorIdentityCheck, IdsAndReservedNamesRefuseTheConstruction) {
    const std::string derived = " is reserved: the daemon derives it from the machine's advertised address and port "
                                "pool, so it cannot be set as workload environment";
    const std::string platform = " is reserved: TORVEX_AGENT_* is the platform's namespace and is delivered per "
                                 "spawn, so it cannot be set as workload environment";
    struct Case {
        std::string compute, workspace;
        ConfiguredEnvironment env;
        std::optional<std::string> refusal;
    };
    // The reserved names match by case, so "udp_port_min" passes, and so does an empty name. A
    // refusal lists only the reserved names, in the order they were configured: FOO is left out
    // between UDP_PORT_MIN and NAT_1TO1_IPS.
    const Case cases[] = {
        {"c", "w", {{"udp_port_min", "1"}, {"", "v"}}, std::nullopt},
        {"", "w", {}, "cannot build a container executor without a compute id"},
        {"c", "", {}, "cannot build a container executor without a workspace id"},
        {"c", "w", {{"UDP_PORT_MIN", "1"}, {"FOO", "2"}, {"NAT_1TO1_IPS", "3"}}, "UDP_PORT_MIN, NAT_1TO1_IPS" + derived},
        {"c", "w", {{"TORVEX_AGENT_X", "1"}}, "TORVEX_AGENT_X" + platform},
        // The exact names are checked first and alone.
        {"c", "w", {{"TORVEX_AGENT_X", "1"}, {"ENABLE_NAT_1TO1", "1"}}, "ENABLE_NAT_1TO1" + derived},
    };
    for (const auto& c : cases) {
        auto r = check_executor_identity(c.compute, c.workspace, c.env);
        if (!c.refusal) {
            // The streamed error() is evaluated only when the expectation fails, that is, when
            // there is an error to read.
            EXPECT_TRUE(r) << r.error();
        } else {
            // A fatal assertion is needed, because the next line reads error(), which exists only
            // on a refusal.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.refusal);
        }
    }
}

}  // namespace
}  // namespace torvex_compute_core::docker
