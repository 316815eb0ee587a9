#pragma once
// A private nats-server on free loopback ports, with a configuration built
// per test: accounts, users (password or NKey) with publish/subscribe
// permissions, a server-wide token, an optional WebSocket listener.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_testenv {

// Subjects a user may or may not publish / subscribe to. Empty lists leave
// that side unrestricted.
struct NatsPermissions {
    std::vector<std::string> publish_allow;
    std::vector<std::string> publish_deny;
    std::vector<std::string> subscribe_allow;
    std::vector<std::string> subscribe_deny;
};

// One login: `user` + `password`, or `nkey` (a user's public NKey, "U…",
// whose owner signs the server's nonce).
struct NatsUser {
    std::string user;
    std::string password;
    std::string nkey;
    NatsPermissions permissions;

    static NatsUser with_password(std::string user, std::string password, NatsPermissions permissions = {});
    static NatsUser with_nkey(std::string public_key, NatsPermissions permissions = {});
};

class NatsConfig {
public:
    // A user of the global account.
    NatsConfig& user(NatsUser user);
    // A named account holding `users`; accounts do not see each other's subjects.
    NatsConfig& account(std::string name, std::vector<NatsUser> users);
    // The token every client must present; nats-server takes it in place of users.
    NatsConfig& token(std::string token);
    // Also listen for WebSocket clients (plain ws://) on a free loopback port.
    NatsConfig& websocket(bool on = true);
    // Configuration text appended as it stands, for settings without a call here.
    NatsConfig& extra(std::string text);

    bool has_websocket() const { return websocket_; }

    // The configuration file's text. Values are quoted; one holding a
    // control character is refused (std::invalid_argument).
    std::string render(const std::string& server_name, std::optional<std::uint16_t> websocket_port) const;

private:
    struct Account {
        std::string name;
        std::vector<NatsUser> users;
    };
    std::vector<NatsUser> global_users_;
    std::vector<Account> accounts_;
    std::string token_;
    bool websocket_ = false;
    std::string extra_;
};

// nats-server started in its own temp dir (config, log). The constructor
// returns once the server answers with its INFO line; the destructor stops it.
// stop() and restart() keep the ports, for clients that must reconnect.
class NatsServer {
public:
    explicit NatsServer(NatsConfig config = {});
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // "nats://127.0.0.1:PORT".
    std::string url() const;
    // "ws://127.0.0.1:PORT", or "" without a WebSocket listener.
    std::string ws_url() const;
    std::uint16_t port() const { return port_; }
    std::uint16_t ws_port() const { return ws_port_; }

    // Stops the server (SIGTERM, then SIGKILL); clients see the connection drop.
    void stop();
    // Starts it again on the same ports and waits until it answers. Retries for
    // a while if the port is briefly unavailable; throws if it stays so.
    void restart();
    bool running();
    // The server process's pid (-1 when stopped).
    pid_t pid() const;

    // The server's name in its INFO line, unique to this instance.
    const std::string& server_name() const { return server_name_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path config_path() const { return dir_ / "nats.conf"; }
    std::filesystem::path log_path() const { return dir_ / "nats.log"; }

private:
    enum class StartResult { ready, port_taken };
    StartResult start_on_ports();

    TempDir dir_;
    NatsConfig config_;
    std::string server_name_;
    std::uint16_t port_ = 0;
    std::uint16_t ws_port_ = 0;
    std::optional<ChildProcess> process_;
};

// Connects to 127.0.0.1:port and returns the server's first line (the
// "INFO {…}" line, without CRLF), or "" if none arrives within `timeout`.
std::string nats_info_line(std::uint16_t port, std::chrono::milliseconds timeout = 5s);

}  // namespace torvex_testenv
