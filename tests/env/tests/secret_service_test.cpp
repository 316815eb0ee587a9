/*
 * Runs private secret services and uses them from outside through secret-tool and dbus-send, with
 * the environment the service object hands out. The tests cover a stored secret read back, a
 * locked keyring that refuses both ways, and two services that share nothing. Pids and the socket
 * path are copied out while a service lives, because the proof that it stopped comes after its
 * object is destroyed.
 */
#include <signal.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pid_gone.hpp"

#include "torvex_testenv/process.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/wait.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

using torvex_testenv_tests::pid_gone;

// The secret goes in on standard input. The attributes app and key are what `lookup` searches by,
// so the two lists must stay the same; the label plays no part in the search.
tt::CommandResult store(const tt::SecretService& s, const std::string& key, const std::string& secret) {
    tt::ProcessOptions o;
    o.argv = {"secret-tool", "store", "--label=torvex test", "app", "torvex-testenv", "key", key};
    tt::add_env(o, s.env());
    o.stdin_data = secret;
    return tt::run_command(o, 30s);
}

tt::CommandResult lookup(const tt::SecretService& s, const std::string& key) {
    return tt::run_command({"secret-tool", "lookup", "app", "torvex-testenv", "key", key}, s.env(), 30s);
}

}  // namespace

TEST(SecretService, StoresAndLooksUpSecrets) {
    pid_t bus = 0, keyring = 0;
    // Declared outside the block so that they outlast the service, whose destructor runs at the
    // closing brace.
    std::filesystem::path bus_socket;
    {
        tt::SecretService s;
        bus = s.bus_pid();
        keyring = s.keyring_pid();
        bus_socket = s.dir() / "bus";
        EXPECT_EQ(s.env().at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + bus_socket.string());

        auto st = store(s, "k1", "s3cret value");
        ASSERT_TRUE(st.ok()) << st.describe();
        auto lk = lookup(s, "k1");
        ASSERT_TRUE(lk.ok()) << lk.describe();
        EXPECT_EQ(lk.out, "s3cret value");
        // An unknown key has to end in a failing exit status, not in success with empty output.
        EXPECT_FALSE(lookup(s, "missing").ok());
        // The keyring must reach the instance's own directory, not stay in memory or go to the
        // user's keyrings.
        EXPECT_TRUE(std::filesystem::exists(s.keyrings_dir() / "login.keyring"));
    }
    EXPECT_TRUE(pid_gone(bus));
    EXPECT_TRUE(pid_gone(keyring));
    EXPECT_FALSE(tt::unix_socket_connects(bus_socket));
}

TEST(SecretService, LockedKeyringRefusesAccess) {
    tt::SecretService s({.unlocked = false});
    auto st = store(s, "k1", "value");
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.err.find("locked"), std::string::npos) << st.describe();
    EXPECT_FALSE(lookup(s, "k1").ok());

    // Asks the service itself for the collection's Locked property, so the refusals above are tied
    // to the lock and not to a service that is broken or absent.
    auto locked = tt::run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                   "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                                   "string:org.freedesktop.Secret.Collection", "string:Locked"},
                                  s.env());
    ASSERT_TRUE(locked.ok()) << locked.describe();
    EXPECT_NE(locked.out.find("boolean true"), std::string::npos) << locked.out;
}

TEST(SecretService, TwoInstancesRunSideBySide) {
    std::optional<tt::SecretService> a, b;
    // Both start at the same moment, so a clash over a fixed address or directory would show up
    // here.
    std::thread ta([&] { a.emplace(); });
    std::thread tb([&] { b.emplace(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->bus_address(), b->bus_address());

    ASSERT_TRUE(store(*a, "shared", "only in a").ok());
    EXPECT_EQ(lookup(*a, "shared").out, "only in a");
    EXPECT_FALSE(lookup(*b, "shared").ok());

    // Read before the resets, as the objects cannot be asked afterwards.
    pid_t pa = a->keyring_pid(), pb = b->bus_pid();
    a.reset();
    EXPECT_TRUE(pid_gone(pa));
    EXPECT_TRUE(b->running());
    // A store after `a` has gone shows that b's bus and keyring both still work, which running()
    // alone would not.
    EXPECT_TRUE(store(*b, "k", "v").ok());
    b.reset();
    EXPECT_TRUE(pid_gone(pb));
}
