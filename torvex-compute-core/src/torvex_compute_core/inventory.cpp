#include "torvex_compute_core/inventory.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#include "torvex_client_core/text.hpp"

namespace torvex_compute_core {

std::string host_name_from(std::string_view raw) {
    raw = raw.substr(0, raw.find('\0'));
    if (!torvex_client_core::is_utf8(raw)) return "unknown";
    auto trimmed = torvex_client_core::trim_white_space(raw);
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

std::string local_host_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(max > 0 ? max : HOST_NAME_MAX) + 1, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) return "unknown";
    return host_name_from(std::string_view(buffer.data(), buffer.size()));
}

}  // namespace torvex_compute_core
