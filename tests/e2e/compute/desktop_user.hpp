#pragma once
// The person at the desktop, as the product meets them: not root, but a user
// of the test's own (a uid and gid no account of this machine has), in the
// group of the engine's socket and in no other. The account exists only for
// the user's processes: they run in a mount namespace of their own whose
// /etc/passwd and /etc/group are the machine's with the user and the
// engine's group added (a login needs its account: dbus-daemon refuses to
// run for a uid the password database does not name), so the machine's own
// files are never touched. The user has with a home, XDG dirs and a
// runtime dir of their own, a login session's D-Bus bus (dbus-run-session)
// with gnome-keyring's secrets on it, unlocked as at login, and the real
// torvex-desktop (its test build) on the test's X display. The test itself
// stays root (it started the engine and fills its disk) and drives the pages
// through the shell's test hook on that bus, which lets root in beside the
// user.
//
// The program is copied into the user's reach: a build tree under a
// directory only root may enter must not decide the test.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace compute_e2e {

// A uid (and the same gid) that no account and no group of this machine
// has, from a range of its own, so that nothing on the machine grants it
// anything by name.
inline unsigned unused_id() {
    for (unsigned id = 42000 + static_cast<unsigned>(::getpid()) % 8000; id < 60000; ++id)
        if (!::getpwuid(id) && !::getgrgid(id)) return id;
    return 0;
}

class DesktopUser {
public:
    // `engine_group`: the engine socket's group, the one supplementary group.
    explicit DesktopUser(gid_t engine_group) : engine_group_(engine_group) {
        namespace fs = std::filesystem;
        // The test's own directory stays root's; the user may pass through it.
        fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const auto& d : {home(), home() / ".config", home() / ".cache", home() / ".local/share", runtime_dir()}) {
            fs::create_directories(d);
            fs::permissions(d, fs::perms::owner_all);
            give(d);
        }
        give(home() / ".local");
        fs::create_directories(bin());
        fs::permissions(bin(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(torvex_test::paths::desktop_binary(), bin() / "torvex-desktop",
                      fs::copy_options::overwrite_existing);
        fs::permissions(bin() / "torvex-desktop", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
        // The session bus a login gives: nothing activated on it, and the
        // test's root driver let in beside its user.
        std::ofstream(home() / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
            << (home() / "bus").string()
            << "</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"root\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
        // The session: the keyring unlocked as a login unlocks it, then the program.
        std::ofstream(home() / "session.sh")
            << "#!/bin/sh\n"
               "printf '%s' \"$KEYRING_PASSWORD\" | env -u DISPLAY gnome-keyring-daemon --foreground "
               "--components=secrets --unlock > \"$HOME/keyring.log\" 2>&1 &\n"
               "n=0\n"
               "until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
               "org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/login; do\n"
               "  n=$((n + 1)); [ $n -lt 600 ] || { echo 'session: the keyring did not start' >&2; exit 1; }\n"
               "  sleep 0.1\n"
               "done\n"
               "unset KEYRING_PASSWORD\n"
               "exec \"$@\"\n";
        for (const auto& f : {home() / "bus.conf", home() / "session.sh"}) give(f);
        // The account, for the user's processes only.
        fs::create_directories(etc());
        fs::permissions(etc(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        const std::string name = user_name();
        std::ofstream(etc() / "passwd") << file_text("/etc/passwd") << name << ":x:" << id_ << ":" << id_
                                        << ":Torvex desktop user:" << home().string() << ":/bin/sh\n";
        std::ofstream(etc() / "group") << file_text("/etc/group") << name << ":x:" << id_ << ":\n"
                                       << "torvex-engine-" << engine_group_ << ":x:" << engine_group_ << ":" << name
                                       << "\n";
        for (const auto& f : {etc() / "passwd", etc() / "group"})
            fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    }
    ~DesktopUser() { desktop_.reset(); }
    DesktopUser(const DesktopUser&) = delete;
    DesktopUser& operator=(const DesktopUser&) = delete;

    bool usable() const { return id_ != 0; }
    uid_t uid() const { return id_; }
    gid_t gid() const { return id_; }
    std::filesystem::path home() const { return base_.path() / "home"; }
    std::filesystem::path runtime_dir() const { return home() / "run"; }
    std::filesystem::path data_home() const { return home() / ".local/share"; }
    // The application data directory, as the desktop names it.
    std::filesystem::path app_data() const { return data_home() / "io.torvex.desktop"; }
    std::filesystem::path hook() const { return home() / "hook.txt"; }
    std::string bus_address() const { return "unix:path=" + (home() / "bus").string(); }
    std::filesystem::path log() const { return base_.path() / "desktop.log"; }

    // `argv` as this user: their ids and the engine's group, no capability
    // and nothing of the test's environment but `env`.
    std::vector<std::string> as_user(const std::vector<std::string>& argv,
                                     const torvex_testenv::Environment& env = {}) const {
        const std::string accounts = "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
                                     "shift 2 && exec \"$@\"";
        std::vector<std::string> out{"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     accounts,
                                     "accounts",
                                     (etc() / "passwd").string(),
                                     (etc() / "group").string(),
                                     "setpriv",
                                     "--reuid=" + std::to_string(id_),
                                     "--regid=" + std::to_string(id_),
                                     "--groups=" + std::to_string(engine_group_),
                                     "--inh-caps=-all",
                                     "--bounding-set=-all",
                                     "--no-new-privs",
                                     "--",
                                     "env",
                                     "-i"};
        for (const auto& [k, v] : user_env()) out.push_back(k + "=" + v);
        // A sanitizer build's runtime settings (the leak suppressions of
        // other projects' libraries among them) go with the program into
        // the user's clean environment.
        for (const char* k : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* v = std::getenv(k)) out.push_back(std::string(k) + "=" + v);
        for (const auto& [k, v] : env) out.push_back(k + "=" + v);
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    // A short command as this user.
    torvex_testenv::CommandResult run(const std::vector<std::string>& argv) const {
        using namespace std::chrono_literals;
        return torvex_testenv::run_command(as_user(argv), torvex_testenv::Environment{}, 30s);
    }

    // torvex-desktop in the user's login session, on `display`, with `env`
    // on top of the session's own variables.
    torvex_testenv::ChildProcess& start_desktop(const torvex_testenv::Environment& env) {
        torvex_testenv::Environment all = env;
        all["KEYRING_PASSWORD"] = "torvex-desktop-user";
        all["TORVEX_DESKTOP_TEST_HOOK"] = hook().string();
        torvex_testenv::ProcessOptions o;
        o.argv = as_user({"dbus-run-session", "--config-file=" + (home() / "bus.conf").string(), "--", "sh",
                          (home() / "session.sh").string(), (bin() / "torvex-desktop").string()},
                         all);
        o.cwd = home();
        o.log = log();
        desktop_.emplace(std::move(o));
        return *desktop_;
    }
    torvex_testenv::ChildProcess* desktop() { return desktop_ ? &*desktop_ : nullptr; }

private:
    std::filesystem::path bin() const { return base_.path() / "bin"; }
    std::filesystem::path etc() const { return base_.path() / "etc"; }
    std::string user_name() const { return "torvex-desk-" + std::to_string(id_); }
    static std::string file_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text;
    }
    void give(const std::filesystem::path& p) const { (void)::lchown(p.c_str(), id_, id_); }
    torvex_testenv::Environment user_env() const {
        return {{"HOME", home().string()},
                {"USER", user_name()},
                {"LOGNAME", user_name()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                {"XDG_CACHE_HOME", (home() / ".cache").string()},
                {"XDG_DATA_HOME", data_home().string()},
                {"XDG_RUNTIME_DIR", runtime_dir().string()},
                {"LANG", "C.UTF-8"}};
    }

    unsigned id_ = unused_id();
    gid_t engine_group_;
    torvex_testenv::TempDir base_{"desktop-user"};
    std::optional<torvex_testenv::ChildProcess> desktop_;
};

}  // namespace compute_e2e
