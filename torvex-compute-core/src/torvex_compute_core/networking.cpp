/*
 * Finds the address that workload containers advertise by asking the kernel which local address it
 * would send from. Settling takes a fixed setting as it stands, skips the search when advertising
 * is disabled, and otherwise repeats the route probe until it answers or the search time runs out.
 * Nothing is cached here, so each call works it out afresh, and an empty result is an ordinary
 * outcome that callers have to expect.
 */
#include "torvex_compute_core/networking.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "torvex_base/log.hpp"
#include "torvex_base/overloaded.hpp"

namespace torvex_compute_core::networking {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "torvex_compute_core::networking";
// Used here only to work out the logged figures; it reserves no ports.
constexpr std::uint16_t kPortsEach = 16;

}  // namespace

std::optional<ip::address> routable_source_address() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // A documentation address: connecting only picks the route.
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(53);
    ::inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
    std::optional<ip::address> found;
    // The wildcard address with port 0 leaves both to the kernel, so that connect can fill in the
    // source address of the route it picks.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
        int r;
        do {
            // A signal may interrupt connect, so that case is tried again; any other error, such
            // as having no route, leaves the result empty.
            r = ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far);
        } while (r != 0 && errno == EINTR);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (r == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            if (local.ss_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
                ip::address_v4 a(ntohl(v4->sin_addr.s_addr));
                if (!a.is_unspecified() && a.to_bytes()[0] != 127) found = ip::address(a);
            } else if (local.ss_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
                ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
                ip::address_v6 a(bytes);
                if (!a.is_unspecified() && !a.is_loopback()) found = ip::address(a);
            }
        }
    }
    ::close(fd);
    return found;
}

boost::asio::awaitable<std::optional<ip::address>> detect_advertised_address(rt::Clock::duration search) {
    const auto deadline = rt::Clock::now() + search;
    for (;;) {
        // The probe runs before the deadline check, so even a search of zero looks once; a search
        // of 2 s looks at about 0, 1 and 2 s.
        if (auto found = routable_source_address()) co_return found;
        if (rt::Clock::now() >= deadline) break;
        co_await rt::sleep(1s);
    }
    log::warn(kTarget,
              "no routable address detected; workload containers will advertise only what they discover for "
              "themselves \u2014 viewers off this machine may not connect");
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ip::address>> settle_advertised_address(const daemon::AdvertiseSetting& setting,
                                                                             const daemon::PortPool& pool,
                                                                             rt::Clock::duration search) {
    std::optional<ip::address> settled;
    if (const auto* fixed = std::get_if<daemon::AdvertiseSetting::Fixed>(&setting.value)) {
        settled = fixed->address;
    } else if (std::holds_alternative<daemon::AdvertiseSetting::Auto>(setting.value)) {
        settled = co_await detect_advertised_address(search);
    }
    // Both ends of the pool count: 40000 to 40099 is 100 ports, which gives 6 instances and leaves
    // 4 ports over.
    const auto slices = (static_cast<std::uint32_t>(pool.last) - pool.first + 1) / kPortsEach;
    log::info(kTarget, "workload containers advertise this",
              {{"setting", daemon::to_string(setting)},
               {"advertised", settled ? settled->to_string() : std::string("none")},
               {"pool", daemon::to_string(pool)},
               {"instances", slices},
               {"ports_each", kPortsEach}});
    co_return settled;
}

}  // namespace torvex_compute_core::networking
