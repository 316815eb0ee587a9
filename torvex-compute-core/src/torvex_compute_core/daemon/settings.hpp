#pragma once
// The compute daemon's container settings, read once from the environment
// when the daemon starts: which address workload containers advertise, and
// the UDP port pool their 16-port slices come from. A malformed value is
// logged and replaced by the default; no setting stops the daemon.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "torvex_base/result.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/summaries.hpp"

namespace torvex_compute_core::daemon {

inline constexpr std::string_view kAdvertiseIpVariable = "TORVEX_COMPUTE_CONTAINER_ADVERTISE_IP";
inline constexpr std::string_view kPortPoolVariable = "TORVEX_COMPUTE_CONTAINER_PORT_POOL";

using docker::PortPool;
using docker::PortSlice;

// Which address workload containers advertise to viewers.
struct AdvertiseSetting {
    struct Fixed {
        boost::asio::ip::address address;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    struct Auto {
        friend bool operator==(const Auto&, const Auto&) = default;
    };
    struct Disabled {
        friend bool operator==(const Disabled&, const Disabled&) = default;
    };
    std::variant<Fixed, Auto, Disabled> value = Auto{};
    friend bool operator==(const AdvertiseSetting&, const AdvertiseSetting&) = default;
};
// "auto", "none" or the address.
std::string to_string(const AdvertiseSetting& setting);
// "24000-26999".
std::string to_string(const PortPool& pool);

// "auto" (trimmed) is Auto, "none" Disabled, else an IPv4 or IPv6 address.
torvex_base::Result<AdvertiseSetting, std::string> parse_advertise_setting(std::string_view text);
// "start-end" split at the first "-", each side trimmed; at least 16 ports.
torvex_base::Result<PortPool, std::string> parse_port_pool(std::string_view text);
// One port (trimmed, optional "+", at most 65535); `side` is "start" or
// "end" and names it in the error.
torvex_base::Result<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view side);

// The lowest slice of the pool that no Instance claims.
torvex_base::Result<PortSlice, std::string> find_port_slice(const PortPool& pool,
                                                             const std::set<std::uint32_t>& claimed);

// The value of an environment variable, or none when it is unset or not
// valid UTF-8 (both mean the default, without a word).
std::optional<std::string> compute_setting_text(std::string_view variable);
// The warning of a malformed setting.
void warn_unreadable_setting(std::string_view variable, std::string_view error);

// Reads one setting: its parse of the variable's text, or `fallback` (after
// the warning when the text was malformed).
template <class T>
T read_compute_setting(std::string_view variable,
                       const std::function<torvex_base::Result<T, std::string>(std::string_view)>& parse, T fallback) {
    auto text = compute_setting_text(variable);
    if (!text) return fallback;
    auto parsed = parse(*text);
    if (parsed) return std::move(*parsed);
    warn_unreadable_setting(variable, parsed.error());
    return fallback;
}

AdvertiseSetting read_advertise_setting();
PortPool read_port_pool();

}  // namespace torvex_compute_core::daemon
