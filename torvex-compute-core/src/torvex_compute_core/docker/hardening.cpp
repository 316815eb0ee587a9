/*
 * Writes the hardening into a host configuration and judges whether an existing one has it in
 * effect. The two sides differ on purpose: harden_host_config writes one fixed spelling of each
 * setting, while is_hardened works out what the engine makes of the capability, security and
 * sysctl entries together. The rest reads the host: a directory scan for a render device, lookups
 * in device lists, and a connection attempt to the socket that engine_address names. The functions
 * share no state.
 */
#include "torvex_compute_core/docker/hardening.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "torvex_base/text.hpp"

namespace torvex_compute_core::docker::hardening {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool permission_denied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

torvex_engine::HostConfig drop_net_raw(torvex_engine::HostConfig host) {
    // An absent list is created first, so `caps` refers into `host` in either case and the append
    // is part of the returned value.
    auto& caps = host.cap_drop ? *host.cap_drop : host.cap_drop.emplace();
    // The comparison is exact, so a list that holds only "CAP_NET_RAW" gains "NET_RAW" beside it.
    if (!contains(caps, kNetRaw)) caps.emplace_back(kNetRaw);
    return host;
}

torvex_engine::HostConfig harden_host_config(torvex_engine::HostConfig host) {
    host = drop_net_raw(std::move(host));
    auto& opts = host.security_opt ? *host.security_opt : host.security_opt.emplace();
    if (!contains(opts, kNoNewPrivileges)) opts.emplace_back(kNoNewPrivileges);
    auto& sysctls = host.sysctls ? *host.sysctls : host.sysctls.emplace();
    // Assignment through the index replaces a value that is already there, so a configuration
    // asking for "1" comes out with "0"; other sysctls are kept.
    sysctls[std::string(kIpForward)] = "0";
    return host;
}

// Looks for the capability by its own name: a list of just "ALL" gives false.
bool drops_net_raw(const std::vector<std::string>& cap_drop) {
    return std::any_of(cap_drop.begin(), cap_drop.end(), [](const std::string& c) {
        const auto up = ascii_upper(c);
        return up == "NET_RAW" || up == "CAP_NET_RAW";
    });
}

namespace {

// The engine's effective no-new-privileges setting: the options apply in
// order and the last one that names it wins ("no-new-privileges:true" and
// then "no-new-privileges:false" run without it). Only "true" (or the bare
// name) counts as set.
bool effective_no_new_privileges(const std::vector<std::string>& options) {
    constexpr std::string_view key = "no-new-privileges";
    bool set = false;
    for (const std::string_view o : options) {
        if (o == key) {
            set = true;
            continue;
        }
        // The engine splits at "=" when there is one, else at ":".
        const std::size_t at = o.find('=') != std::string_view::npos ? o.find('=') : o.find(':');
        if (at == std::string_view::npos || o.substr(0, at) != key) continue;
        set = o.substr(at + 1) == "true";
    }
    return set;
}

// Brings the spellings to one form: "cap_net_raw", "CAP_NET_RAW" and "net_raw" all become
// "NET_RAW". Callers must compare with an upper-case name without the prefix.
std::string capability_name(std::string_view c) {
    std::string up = ascii_upper(c);
    if (up.starts_with("CAP_")) up.erase(0, 4);
    return up;
}

bool names_capability(const std::optional<std::vector<std::string>>& list, std::string_view cap) {
    return list && std::any_of(list->begin(), list->end(),
                               [&](const std::string& c) { return capability_name(c) == cap; });
}

// Whether NET_RAW is gone from the running container: the engine drops
// first and then adds, so an added NET_RAW is there whatever the drop says
// (only "ALL" added leaves the explicit drops in force), and a privileged
// container has every capability.
bool effectively_drops_net_raw(const torvex_engine::HostConfig& host) {
    if (host.privileged.value_or(false)) return false;
    if (!host.cap_drop || !drops_net_raw(*host.cap_drop)) return false;
    // This test must come before the one for NET_RAW: with NET_RAW dropped and both "ALL" and
    // "NET_RAW" added, the explicit drop still holds and the answer is true.
    if (names_capability(host.cap_add, "ALL")) return true;
    return !names_capability(host.cap_add, "NET_RAW");
}

}  // namespace

// The letters are folded on a copy of each name, ASCII only. An answer without components gives
// docker.
EngineKind engine_kind(const torvex_engine::Version& version) {
    for (const auto& component : version.components) {
        std::string name = component.name;
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (name.find("podman") != std::string::npos) return EngineKind::podman;
    }
    return EngineKind::docker;
}

bool is_hardened(const torvex_engine::HostConfig& host, EngineKind engine) {
    if (!effectively_drops_net_raw(host)) return false;
    if (!host.security_opt || !effective_no_new_privileges(*host.security_opt)) return false;
    // Only a wholly absent map is excused for Podman. A map that is there but lacks the key fails
    // below for either engine.
    if (!host.sysctls) return engine == EngineKind::podman;
    auto it = host.sysctls->find(std::string(kIpForward));
    return it != host.sysctls->end() && it->second == "0";
}

bool find_render_node_in(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (!found) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string_view name(e->d_name);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (!torvex_base::is_utf8(name) || name.rfind("renderD", 0) != 0) continue;
        unsigned char type = e->d_type;
        // Some file systems do not report the entry type in readdir, so the type is then asked for
        // with a stat. AT_SYMLINK_NOFOLLOW keeps this path in line with the other one, where a
        // link has type DT_LNK and does not count.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            found = S_ISCHR(st.st_mode);
        } else {
            found = type == DT_CHR;
        }
    }
    ::closedir(d);
    return found;
}

bool find_render_node() { return find_render_node_in("/dev/dri"); }

std::optional<torvex_engine::DeviceMapping> find_device_entry(
    std::string_view path_on_host, const std::optional<std::vector<torvex_engine::DeviceMapping>>& devices) {
    if (!devices) return std::nullopt;
    for (const auto& d : *devices)
        if (d.path_on_host == path_on_host) return d;
    return std::nullopt;
}

// Only a request that names the driver "nvidia" exactly counts; one with no driver set does not.
bool requests_nvidia_gpu(const std::optional<std::vector<torvex_engine::DeviceRequest>>& requests) {
    if (!requests) return false;
    return std::any_of(requests->begin(), requests->end(),
                       [](const torvex_engine::DeviceRequest& r) { return r.driver && *r.driver == "nvidia"; });
}

std::string engine_address() {
    const char* value = std::getenv("DOCKER_HOST");
    if (value) {
        std::string_view v(value);
        if (torvex_base::is_utf8(v) && v.rfind("unix://", 0) == 0) return std::string(v);
    }
    return std::string(kDefaultEngineAddress);
}

bool probe_engine_socket() {
    const std::string address = engine_address();
    if (address.size() < 7 || address.rfind("unix://", 0) != 0) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Being refused the socket itself for lack of permission is reported the same way as being
    // refused the connection.
    if (fd < 0) return permission_denied(errno);
    const std::string path = address.substr(7);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: `sa` starts zeroed, so the byte after the copied
    // path stays zero and ends it.
    if (path.empty() || path.size() >= sizeof sa.sun_path || path.find('\0') != std::string::npos) {
        ::close(fd);
        return false;  // not a socket address: nothing was refused
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // errno is saved before the close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return rc != 0 && permission_denied(err);
}

}  // namespace torvex_compute_core::docker::hardening
