// The daemon's container settings: parsing, defaults and the warning of a
// malformed value.

#include <cstdlib>

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/text.hpp"
#include "torvex_compute_core/daemon/settings.hpp"

namespace torvex_compute_core::daemon {
namespace {

namespace ip = boost::asio::ip;

// Surrounding white space is dropped, but the words are case-sensitive. An address must stand
// alone: a port, brackets or a zone such as "%lo" makes the value invalid.
TEST(AdvertiseSettingParse, Forms) {
    struct Case {
        const char* text;
        std::optional<AdvertiseSetting> expected;
    };
    const Case cases[] = {
        {"auto", AdvertiseSetting{AdvertiseSetting::Auto{}}},
        {"  auto\t", AdvertiseSetting{AdvertiseSetting::Auto{}}},
        {"none", AdvertiseSetting{AdvertiseSetting::Disabled{}}},
        {"10.0.0.5", AdvertiseSetting{AdvertiseSetting::Fixed{ip::make_address("10.0.0.5")}}},
        {"fe80::1", AdvertiseSetting{AdvertiseSetting::Fixed{ip::make_address("fe80::1")}}},
        {"Auto", std::nullopt},
        {"AUTO", std::nullopt},
        {"10.0.0.5:53", std::nullopt},
        {"[fe80::1]", std::nullopt},
        {"fe80::1%lo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_advertise_setting(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // The message quotes the trimmed text, so the empty input appears as an empty pair of
            // backticks.
            EXPECT_EQ(parsed.error(), "expected `auto`, `none`, or an IP address, got `" +
                                          std::string(torvex_base::trim_white_space(c.text)) + "`");
        }
    }
}

TEST(PortPoolParse, FormsAndErrors) {
    struct Case {
        const char* text;
        std::optional<PortPool> pool;
        const char* error;
    };
    // The text is split at the first dash: "-5" has an empty start, and "24000-26999-1" has the
    // end "26999-1". Blanks around each number and a leading plus are accepted, a plus alone is
    // not. Both ends belong to the pool, so 24000-24014 is 15 ports, one short of a slice, while
    // 24000-24015 just suffices.
    const Case cases[] = {
        {"24000-26999", PortPool{24000, 26999}, ""},
        {" 24000 - 26999 ", PortPool{24000, 26999}, ""},
        {"+24000-+24015", PortPool{24000, 24015}, ""},
        {"0-65535", PortPool{0, 65535}, ""},
        {"24000", std::nullopt, "expected a port range like 24000-26999, got `24000`"},
        {"-5", std::nullopt, "`` is not a valid start port"},
        {"24000-26999-1", std::nullopt, "`26999-1` is not a valid end port"},
        {"x-26999", std::nullopt, "`x` is not a valid start port"},
        {"24000-65536", std::nullopt, "`65536` is not a valid end port"},
        {"24000-+", std::nullopt, "`+` is not a valid end port"},
        {"30000-24000", std::nullopt, "port pool 30000-24000 ends before it starts"},
        {"24000-24014", std::nullopt, "port pool 24000-24014 holds no Instance: 16 ports are needed for one"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_port_pool(c.text);
        if (c.pool) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.pool) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(PortPoolSlices, LowestFreeSliceAndAFullPool) {
    PortPool pool;
    EXPECT_EQ(find_port_slice(pool, {}).value(), (PortSlice{24000, 24015}));
    // The set holds slice indices, not port numbers. With 0 and 2 claimed the lowest free index is
    // 1, which begins at 24000 + 1 * 16 = 24016.
    EXPECT_EQ(find_port_slice(pool, {0, 2}).value(), (PortSlice{24016, 24031}));
    std::set<std::uint32_t> all;
    // The default pool has 3000 ports, and 3000 / 16 gives 187 whole slices. The 8 ports left over
    // at the end are never handed out.
    for (std::uint32_t i = 0; i < 187; ++i) all.insert(i);
    auto full = find_port_slice(pool, all);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "UDP port pool 24000-26999 is full: all 187 slices of 16 ports are claimed");
    EXPECT_EQ(find_port_slice(PortPool{24000, 24015}, {}).value(), (PortSlice{24000, 24015}));
}

// The environment belongs to the whole process, so the destructor unsets both variables as well as
// restoring the log; otherwise a value set here would reach the tests that follow.
class SettingsFromEnvironment : public ::testing::Test {
protected:
    SettingsFromEnvironment() { torvex_base::log::capture_for_tests(logs); }
    ~SettingsFromEnvironment() override {
        ::unsetenv(std::string(kAdvertiseIpVariable).c_str());
        ::unsetenv(std::string(kPortPoolVariable).c_str());
        torvex_base::log::reset_sinks();
    }
    // The name is copied into a std::string because setenv needs a terminated string, which a
    // string_view does not promise. The last argument overwrites an earlier value, which lets one
    // test set a variable twice.
    void set(std::string_view name, const char* value) { ::setenv(std::string(name).c_str(), value, 1); }
    std::shared_ptr<std::string> logs = std::make_shared<std::string>();
};

TEST_F(SettingsFromEnvironment, UnsetOrNotUtf8GivesTheDefaultsSilently) {
    ::unsetenv(std::string(kAdvertiseIpVariable).c_str());
    ::unsetenv(std::string(kPortPoolVariable).c_str());
    EXPECT_EQ(read_advertise_setting(), AdvertiseSetting{});
    EXPECT_EQ(read_port_pool(), (PortPool{24000, 26999}));
    set(kAdvertiseIpVariable, "\xff\xfe");
    set(kPortPoolVariable, "\xc3(");
    // Neither value is UTF-8: the byte ff never occurs in it, and c3 must be followed by a
    // continuation byte, which "(" is not. Such a value is treated like an unset one, without the
    // warning that a readable but malformed value gets.
    EXPECT_EQ(read_advertise_setting(), AdvertiseSetting{});
    EXPECT_EQ(read_port_pool(), (PortPool{24000, 26999}));
    EXPECT_EQ(*logs, "");
}

TEST_F(SettingsFromEnvironment, MalformedValuesWarnAndGiveTheDefaults) {
    set(kAdvertiseIpVariable, "AUTO");
    set(kPortPoolVariable, "30000-24000");
    // The log is filled by these two reads, so they have to come before the searches below. Each
    // warning names its variable, and the pool's also carries the parser's reason.
    EXPECT_EQ(read_advertise_setting(), AdvertiseSetting{});
    EXPECT_EQ(read_port_pool(), (PortPool{24000, 26999}));
    EXPECT_NE(logs->find("unreadable compute setting; using the default"), std::string::npos) << *logs;
    EXPECT_NE(logs->find("variable=TORVEX_COMPUTE_CONTAINER_ADVERTISE_IP"), std::string::npos) << *logs;
    EXPECT_NE(logs->find("variable=TORVEX_COMPUTE_CONTAINER_PORT_POOL"), std::string::npos) << *logs;
    EXPECT_NE(logs->find("port pool 30000-24000 ends before it starts"), std::string::npos) << *logs;

    set(kAdvertiseIpVariable, " 10.0.0.5 ");
    set(kPortPoolVariable, "25000-25031");
    // The variables are read afresh at each call: the new values take effect after the malformed
    // ones, and the blanks around the address are trimmed.
    EXPECT_EQ(to_string(read_advertise_setting()), "10.0.0.5");
    EXPECT_EQ(to_string(read_port_pool()), "25000-25031");
}

}  // namespace
}  // namespace torvex_compute_core::daemon
