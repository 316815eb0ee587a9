#include "torvex_testenv/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "torvex_testenv/net.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_testenv {

namespace {

// nats-server from PATH, else where Debian installs it: /usr/sbin, which the
// PATH of a person who is not root does not hold (scripts/run-local.sh runs
// as that person).
std::string nats_server_program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/nats-server";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return "nats-server";
        start = end + 1;
    }
    if (::access("/usr/sbin/nats-server", X_OK) == 0) return "/usr/sbin/nats-server";
    return "nats-server";
}

std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw std::invalid_argument("nats config value holds a control character");
        }
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

std::string allow_deny(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
    std::string out = "{ ";
    if (!allow.empty()) out += "allow: " + list(allow);
    if (!allow.empty() && !deny.empty()) out += ", ";
    if (!deny.empty()) out += "deny: " + list(deny);
    return out + " }";
}

std::string render_user(const NatsUser& u) {
    std::string out = "{ ";
    if (!u.nkey.empty()) {
        out += "nkey: " + quoted(u.nkey);
    } else {
        out += "user: " + quoted(u.user) + ", password: " + quoted(u.password);
    }
    const auto& p = u.permissions;
    bool pub = !p.publish_allow.empty() || !p.publish_deny.empty();
    bool sub = !p.subscribe_allow.empty() || !p.subscribe_deny.empty();
    if (pub || sub) {
        out += ", permissions: { ";
        if (pub) out += "publish: " + allow_deny(p.publish_allow, p.publish_deny);
        if (pub && sub) out += ", ";
        if (sub) out += "subscribe: " + allow_deny(p.subscribe_allow, p.subscribe_deny);
        out += " }";
    }
    return out + " }";
}

std::string render_users(const std::vector<NatsUser>& users, const std::string& indent) {
    std::string out = "[\n";
    for (const auto& u : users) out += indent + "  " + render_user(u) + "\n";
    return out + indent + "]";
}

}  // namespace

NatsUser NatsUser::with_password(std::string user, std::string password, NatsPermissions permissions) {
    NatsUser u;
    u.user = std::move(user);
    u.password = std::move(password);
    u.permissions = std::move(permissions);
    return u;
}

NatsUser NatsUser::with_nkey(std::string public_key, NatsPermissions permissions) {
    NatsUser u;
    u.nkey = std::move(public_key);
    u.permissions = std::move(permissions);
    return u;
}

NatsConfig& NatsConfig::user(NatsUser user) {
    global_users_.push_back(std::move(user));
    return *this;
}

NatsConfig& NatsConfig::account(std::string name, std::vector<NatsUser> users) {
    accounts_.push_back({std::move(name), std::move(users)});
    return *this;
}

NatsConfig& NatsConfig::token(std::string token) {
    token_ = std::move(token);
    return *this;
}

NatsConfig& NatsConfig::websocket(bool on) {
    websocket_ = on;
    return *this;
}

NatsConfig& NatsConfig::extra(std::string text) {
    extra_ += text;
    extra_ += "\n";
    return *this;
}

std::string NatsConfig::render(const std::string& server_name, std::optional<std::uint16_t> websocket_port) const {
    std::string out = "server_name: " + quoted(server_name) + "\n";
    if (!token_.empty() || !global_users_.empty()) {
        out += "authorization {\n";
        if (!token_.empty()) out += "  token: " + quoted(token_) + "\n";
        if (!global_users_.empty()) out += "  users: " + render_users(global_users_, "  ") + "\n";
        out += "}\n";
    }
    if (!accounts_.empty()) {
        out += "accounts {\n";
        for (const auto& a : accounts_) {
            out += "  " + quoted(a.name) + ": {\n    users: " + render_users(a.users, "    ") + "\n  }\n";
        }
        out += "}\n";
    }
    if (websocket_port) {
        // Without `host` the listener would take every interface.
        out += "websocket {\n  host: \"127.0.0.1\"\n  port: " + std::to_string(*websocket_port) + "\n  no_tls: true\n}\n";
    }
    out += extra_;
    return out;
}

std::string nats_info_line(std::uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[1024];
        while (line.find("\r\n") == std::string::npos && line.size() < 65536) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    auto end = line.find("\r\n");
    return end == std::string::npos ? std::string() : line.substr(0, end);
}

NatsServer::NatsServer(NatsConfig config) : dir_("nats"), config_(std::move(config)) {
    server_name_ = "torvex-test-" + dir_.path().filename().string();
    // A port can be taken between free_loopback_port() and the server's bind:
    // then try fresh ones.
    for (int attempt = 0;; ++attempt) {
        port_ = free_loopback_port();
        ws_port_ = config_.has_websocket() ? free_loopback_port() : 0;
        if (start_on_ports() == StartResult::ready) return;
        if (attempt == 8) throw std::runtime_error("nats-server: no free port after several attempts");
    }
}

NatsServer::~NatsServer() = default;

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::ws_url() const {
    return ws_port_ ? "ws://127.0.0.1:" + std::to_string(ws_port_) : std::string();
}

NatsServer::StartResult NatsServer::start_on_ports() {
    dir_.write_file("nats.conf",
                    config_.render(server_name_, ws_port_ ? std::optional<std::uint16_t>(ws_port_) : std::nullopt));
    ProcessOptions o;
    o.argv = {nats_server_program(), "-a", "127.0.0.1", "-p", std::to_string(port_), "-c", config_path().string()};
    o.cwd = dir_.path();
    o.log = log_path();
    process_.emplace(o);

    // Our own server answers with our name; anything else on the port is not ours.
    std::string expected = "\"server_name\":\"" + server_name_ + "\"";
    bool ready = wait_until(
        [&] {
            if (!process_->running()) return true;
            if (nats_info_line(port_, 2s).find(expected) == std::string::npos) return false;
            return ws_port_ == 0 || tcp_connects(ws_port_);
        },
        service_start_timeout);
    if (ready && process_->running()) return StartResult::ready;

    std::string tail = process_->log_tail();
    std::string status = process_->running() ? std::string("did not answer") : describe_wait_status(process_->stop());
    process_.reset();
    if (tail.find("address already in use") != std::string::npos) return StartResult::port_taken;
    throw std::runtime_error("nats-server " + status + "; log " + log_path().string() + ":\n" + tail);
}

void NatsServer::stop() { process_.reset(); }

void NatsServer::restart() {
    process_.reset();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (start_on_ports() == StartResult::port_taken) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("nats-server: port " + std::to_string(port_) + " stayed taken on restart");
        }
        std::this_thread::sleep_for(200ms);
    }
}

bool NatsServer::running() { return process_ && process_->running(); }

pid_t NatsServer::pid() const { return process_ ? process_->pid() : -1; }

}  // namespace torvex_testenv
