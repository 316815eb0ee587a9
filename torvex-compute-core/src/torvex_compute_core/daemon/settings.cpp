#include "torvex_compute_core/daemon/settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "torvex_base/decimal.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_base/text.hpp"

namespace torvex_compute_core::daemon {

using torvex_base::unexpected;

namespace {
constexpr std::uint32_t kSlicePorts = 16;
}

std::string to_string(const AdvertiseSetting& setting) {
    return std::visit(torvex_base::overloaded{
                          [](const AdvertiseSetting::Fixed& f) { return f.address.to_string(); },
                          [](const AdvertiseSetting::Auto&) { return std::string("auto"); },
                          [](const AdvertiseSetting::Disabled&) { return std::string("none"); },
                      },
                      setting.value);
}

std::string to_string(const PortPool& pool) { return fmt::format("{}-{}", pool.first, pool.last); }

torvex_base::Result<AdvertiseSetting, std::string> parse_advertise_setting(std::string_view text) {
    auto trimmed = torvex_base::trim_white_space(text);
    if (trimmed == "auto") return AdvertiseSetting{AdvertiseSetting::Auto{}};
    if (trimmed == "none") return AdvertiseSetting{AdvertiseSetting::Disabled{}};
    auto refused = [&] {
        return unexpected(fmt::format("expected `auto`, `none`, or an IP address, got `{}`", trimmed));
    };
    // Only the plain textual forms: no brackets, port or IPv6 zone.
    if (trimmed.find_first_of("%[]") != std::string_view::npos) return refused();
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(trimmed), ec);
    if (ec) return refused();
    return AdvertiseSetting{AdvertiseSetting::Fixed{address}};
}

torvex_base::Result<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view side) {
    auto value = torvex_base::parse_unsigned_decimal(torvex_base::trim_white_space(text), 65535);
    if (!value) return unexpected(fmt::format("`{}` is not a valid {} port", text, side));
    return static_cast<std::uint16_t>(*value);
}

torvex_base::Result<PortPool, std::string> parse_port_pool(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return unexpected(fmt::format("expected a port range like 24000-26999, got `{}`", text));
    auto start = parse_port(text.substr(0, dash), "start");
    if (!start) return unexpected(std::move(start).error());
    auto end = parse_port(text.substr(dash + 1), "end");
    if (!end) return unexpected(std::move(end).error());
    if (*end < *start) return unexpected(fmt::format("port pool {}-{} ends before it starts", *start, *end));
    if (std::uint32_t{*end} - *start + 1 < kSlicePorts)
        return unexpected(fmt::format("port pool {}-{} holds no Instance: {} ports are needed for one", *start, *end,
                                      kSlicePorts));
    return PortPool{*start, *end};
}

torvex_base::Result<PortSlice, std::string> find_port_slice(const PortPool& pool,
                                                             const std::set<std::uint32_t>& claimed) {
    return docker::find_port_slice(pool.first, pool.last, claimed);
}

std::optional<std::string> compute_setting_text(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (!value || !torvex_base::is_utf8(value)) return std::nullopt;
    return std::string(value);
}

void warn_unreadable_setting(std::string_view variable, std::string_view error) {
    torvex_base::log::warn("torvex_desktop_core::supervisor", "unreadable compute setting; using the default",
                           {{"error", error}, {"variable", variable}});
}

AdvertiseSetting read_advertise_setting() {
    return read_compute_setting<AdvertiseSetting>(kAdvertiseIpVariable, parse_advertise_setting, AdvertiseSetting{});
}

PortPool read_port_pool() { return read_compute_setting<PortPool>(kPortPoolVariable, parse_port_pool, PortPool{}); }

}  // namespace torvex_compute_core::daemon
