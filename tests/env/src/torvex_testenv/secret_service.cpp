#include "torvex_testenv/secret_service.hpp"

#include <stdexcept>

#include "torvex_testenv/secret_bus_conf.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_testenv {

namespace {

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// secret-bus.conf, with the bus socket's path in.
std::string bus_config(const std::filesystem::path& socket) {
    std::string conf = kSecretBusConf;
    const std::string placeholder = "%SOCKET%";
    const auto at = conf.find(placeholder);
    if (at == std::string::npos) throw std::logic_error("secret-bus.conf has no %SOCKET%");
    conf.replace(at, placeholder.size(), xml_escape(socket.string()));
    return conf;
}

}  // namespace

SecretService::SecretService(SecretServiceOptions options) : dir_("secret") {
    dir_.make_dir("run");
    dir_.make_dir("data");
    dir_.make_dir("home");
    auto socket = dir_ / "bus";
    bus_address_ = "unix:path=" + socket.string();
    dir_.write_file("bus.conf", bus_config(socket));

    ProcessOptions o;
    o.argv = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"};
    o.env["DISPLAY"] = std::nullopt;
    o.cwd = dir_.path();
    o.log = bus_log_path();
    bus_.emplace(o);
    if (!wait_until([&] { return unix_socket_connects(socket) || !bus_->running(); }, service_start_timeout) ||
        !bus_->running()) {
        fail("dbus-daemon", *bus_, bus_log_path());
    }

    start_keyring(options.password);
    if (!options.unlocked) {
        // The first run made the login keyring with the password; the second
        // finds it and, given no password, leaves it locked.
        if (!wait_until([&] { return std::filesystem::exists(keyrings_dir() / "login.keyring"); },
                        service_start_timeout)) {
            fail("gnome-keyring-daemon (no login keyring written)", *keyring_, keyring_log_path());
        }
        keyring_.reset();
        start_keyring(std::nullopt);
    }
}

SecretService::~SecretService() {
    keyring_.reset();
    bus_.reset();
}

void SecretService::start_keyring(const std::optional<std::string>& unlock_password) {
    ProcessOptions o;
    o.argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock_password) {
        // --unlock reads the password from stdin up to its end.
        o.argv.push_back("--unlock");
        o.stdin_data = *unlock_password;
    }
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    o.env["HOME"] = (dir_ / "home").string();
    o.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    o.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "home/.config").string();
    o.env["GNOME_KEYRING_CONTROL"] = std::nullopt;
    o.env["DISPLAY"] = std::nullopt;
    o.cwd = dir_.path();
    o.log = keyring_log_path();
    keyring_.emplace(o);

    // Ready once the service owns its name and has a default collection.
    ProcessOptions q;
    q.argv = {"dbus-send",
              "--session",
              "--print-reply",
              "--dest=org.freedesktop.secrets",
              "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.ReadAlias",
              "string:default"};
    q.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    bool ready = wait_until(
        [&] {
            if (!keyring_->running()) return true;
            auto r = run_command(q, 10s);
            return r.ok() && r.out.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
        },
        service_start_timeout, 50ms);
    if (!ready || !keyring_->running()) fail("gnome-keyring-daemon", *keyring_, keyring_log_path());
}

void SecretService::fail(const std::string& what, ChildProcess& process, const std::filesystem::path& log) {
    std::string status = process.running() ? std::string("did not answer") : describe_wait_status(process.stop());
    std::string tail = file_tail(log);
    keyring_.reset();
    bus_.reset();
    throw std::runtime_error(what + " " + status + "; log " + log.string() + ":\n" + tail);
}

Environment SecretService::env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}};
}

}  // namespace torvex_testenv
