#pragma once
// A private Secret Service: its own D-Bus session bus with gnome-keyring's
// secrets component on it, keyrings under a fresh XDG_DATA_HOME. The default
// collection ("login") is unlocked with a known password, or exists but is
// locked (no one can unlock it: there is no prompter on this bus).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace torvex_testenv {

struct SecretServiceOptions {
    // false: the login keyring is made with `password`, then the daemon is
    // started again without it, as after a login that did not unlock it.
    bool unlocked = true;
    std::string password = "torvex-test-keyring";
};

class SecretService {
public:
    // Returns once the service answers with its default collection.
    explicit SecretService(SecretServiceOptions options = {});
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    // "unix:path=<dir>/bus".
    const std::string& bus_address() const { return bus_address_; }
    // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and XDG_DATA_HOME for clients.
    // A process's GDBus keeps the first session bus it connects to, so code
    // under test in this process must read the address before its first use.
    Environment env() const;

    pid_t bus_pid() const { return bus_ ? bus_->pid() : -1; }
    pid_t keyring_pid() const { return keyring_ ? keyring_->pid() : -1; }
    bool running() { return bus_ && bus_->running() && keyring_ && keyring_->running(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Where the keyring files are (XDG_DATA_HOME/keyrings).
    std::filesystem::path keyrings_dir() const { return dir_ / "data/keyrings"; }
    std::filesystem::path bus_log_path() const { return dir_ / "dbus.log"; }
    std::filesystem::path keyring_log_path() const { return dir_ / "keyring.log"; }

private:
    void start_keyring(const std::optional<std::string>& unlock_password);
    [[noreturn]] void fail(const std::string& what, ChildProcess& process, const std::filesystem::path& log);

    TempDir dir_;
    std::string bus_address_;
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> keyring_;
};

}  // namespace torvex_testenv
