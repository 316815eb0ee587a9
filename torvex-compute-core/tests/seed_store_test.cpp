// The machine seed in a real gnome-keyring on a private session bus, and
// the compute state store over it.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "keyring_fixture.hpp"
#include "torvex_base/files.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_testenv/wait.hpp"

namespace identity_test {
namespace {

using S = tcc::ComputeStateError;

// Reads through the stream buffer, so newlines and spaces are kept. A file that cannot be opened
// gives an empty string and no failure, so a check that some text is absent needs a second check
// that expected text is present.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The public key is derived from the seed, so the two always match, and states made from different
// seeds differ in just those two fields. The seed must be one that from_seed accepts, because its
// result is dereferenced without a check.
tcc::PersistedComputeState enrolled_state(const std::string& seed) {
    tcc::PersistedComputeState s;
    s.api_public_origin = "https://api.example.test";
    s.nkey_seed = tb::Secret<std::string>(seed);
    s.compute_id = "compute-1";
    s.org_id = "org-1";
    s.workspace_id = "ws-1";
    s.public_nkey = tb::NKeyPair::from_seed(seed)->public_key();
    s.session_id = "session-1";
    s.owner_user_id = "user-1";
    s.nats_servers = {"nats://127.0.0.1:4222"};
    s.connection_epoch = 2;
    s.inventory_revision = 5;
    s.control_protocol_version = 1;
    return s;
}

// An error of another kind yields a marked description, so a comparison fails with a readable
// message. Callers test prefixes with rfind(prefix, 0), which can match at position 0 alone:
// "keyring unavailable: x" gives 0, while "not a backend error: ..." gives npos.
std::string backend_text(const S& e) {
    const auto* b = e.get<S::Backend>();
    return b ? b->text : "not a backend error: " + tcc::compute_state_error_text(e);
}

using SeedStoreTest = KeyringTest;

TEST_F(SeedStoreTest, StoresLoadsAndRemovesTheSeed) {
    // A load answers on two levels: the outer result says whether the keyring could be asked, the
    // inner optional whether it holds a seed.
    auto none = seeds->load();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "never written is none, not an error";

    const auto first = fresh_seed(), second = fresh_seed();
    // Two different seeds are stored in a row, so the load below shows that the second write
    // replaces the first entry.
    ASSERT_TRUE(seeds->store(tb::Secret<std::string>(first)));
    ASSERT_TRUE(seeds->store(tb::Secret<std::string>(second)));
    auto loaded = seeds->load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->expose(), second);
    EXPECT_EQ(lookup(keyring.env(), tcc::kSeedEntry), second) << "another process finds the same entry";

    ASSERT_TRUE(seeds->remove());
    ASSERT_TRUE(seeds->remove()) << "deleting twice succeeds twice";
    EXPECT_FALSE(*seeds->load());
    EXPECT_FALSE(lookup(keyring.env(), tcc::kSeedEntry));
}

TEST_F(SeedStoreTest, ProbeLeavesNothingBehind) {
    // Success implies that the keyring took a write, so the lookup from outside checks that the
    // entry was deleted again.
    ASSERT_TRUE(seeds->probe());
    EXPECT_FALSE(lookup(keyring.env(), tcc::kSeedProbeEntry));
    // A probe entry left by a crash is replaced and removed.
    ASSERT_TRUE(store_from_outside(keyring.env(), tcc::kSeedProbeEntry, "stale").ok());
    ASSERT_TRUE(seeds->probe());
    EXPECT_FALSE(lookup(keyring.env(), tcc::kSeedProbeEntry));
}

TEST_F(SeedStoreTest, AKeyringThatStopsIsUnavailableNotEmpty) {
    ASSERT_TRUE(seeds->store(tb::Secret<std::string>(fresh_seed())));
    // kill returns once the signal is sent, not once the process is gone. Without the wait below,
    // the load could still reach a live keyring.
    ASSERT_EQ(::kill(keyring.keyring_pid(), SIGKILL), 0);
    ASSERT_TRUE(tt::wait_until([&] { return !keyring.running(); }, 10s, 20ms));

    auto loaded = seeds->load();
    ASSERT_FALSE(loaded) << "a keyring that is gone must not read as a missing seed";
    EXPECT_EQ(backend_text(loaded.error()).rfind("keyring unavailable: ", 0), 0u) << loaded.error();
    EXPECT_TRUE(loaded.error().get<S::Backend>()->transient);

    auto probed = seeds->probe();
    ASSERT_FALSE(probed);
    // The probe reports a different kind of error from load and store: NotStorable, whose text
    // puts a fixed explanation before the underlying reason. The prefix compared here ends at "):
    // ", so the reason itself is left open.
    ASSERT_TRUE(probed.error().is<S::NotStorable>());
    EXPECT_EQ(tcc::compute_state_error_text(probed.error())
                  .rfind("compute state cannot be stored here: the OS keyring did not take a write (service "
                         "io.torvex.desktop): ",
                         0),
              0u)
        << probed.error();
    // A direct store keeps the Backend kind with the same prefix as the load, although the same
    // dead keyring made the probe answer NotStorable.
    EXPECT_EQ(backend_text(seeds->store(tb::Secret<std::string>(fresh_seed())).error()).rfind("keyring unavailable: ", 0),
              0u);
}

TEST_F(SeedStoreTest, NoSessionBusAtAll) {
    // The path lies in the test's own directory and nothing creates it, so connecting fails. The
    // seed store already exists at this point, so the test relies on the address being looked up
    // when an operation runs.
    tt::ScopedEnv nowhere({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}});
    auto loaded = seeds->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(backend_text(loaded.error()).rfind("keyring unavailable: ", 0), 0u) << loaded.error();
    EXPECT_TRUE(loaded.error().get<S::Backend>()->transient);
    EXPECT_TRUE(seeds->probe().error().is<S::NotStorable>());
}

class LockedKeyringTest : public KeyringTest {
protected:
    // Passing false to the base starts the keyring locked. The daemon then runs and answers, but
    // refuses reads and writes, unlike the tests above where it cannot be reached.
    LockedKeyringTest() : KeyringTest(false) {}
};

TEST_F(LockedKeyringTest, ALockedKeyringIsNeitherEmptyNorWritable) {
    // An enrolled machine's state file, with the keyring locked at login.
    auto state = enrolled_state(fresh_seed());
    // The file is written directly because saving through the store would also have to write the
    // seed, which a locked keyring refuses. Mode 0600 matters: the store rejects a state file that
    // others may read, and that error would hide the one under test.
    ASSERT_TRUE(tb::write_file_atomically(state_file(), *tcc::encode_persisted_state(state), 0600));
    tcc::ComputeStateStore store(state_file(), seeds);

    auto loaded = store.load_blocking();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().is<S::MachineKeyMissing>()) << "locked is not lost: no recovery with a fresh key";
    EXPECT_EQ(backend_text(loaded.error()), "keyring read failed: the keyring is locked");
    EXPECT_TRUE(loaded.error().get<S::Backend>()->transient);

    EXPECT_TRUE(seeds->probe().error().is<S::NotStorable>());
    // The text says "write failed" here, not "unavailable", since the daemon is reachable and it
    // is the write that is refused.
    auto saved = store.save_blocking(state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(backend_text(saved.error()).rfind("keyring write failed: ", 0), 0u) << saved.error();

    // At start-up the load waits for the keyring a bounded number of times.
    std::vector<std::pair<int, std::chrono::milliseconds>> waits;
    auto waited = run(tcc::load_when_keyring_ready(
        store, {.attempts = 3, .first_delay = 20ms, .max_delay = 30ms},
        [&](int attempt, std::chrono::milliseconds pause, const S&) { waits.emplace_back(attempt, pause); }));
    ASSERT_FALSE(waited);
    EXPECT_EQ(backend_text(waited.error()), "keyring read failed: the keyring is locked");
    // Three attempts leave two pauses. Attempt 1 fails and waits first_delay, 20ms; attempt 2
    // fails and its longer pause is capped at max_delay, 30ms; attempt 3 fails and its error is
    // returned without a further pause, so there is no third entry.
    EXPECT_EQ(waits, (std::vector<std::pair<int, std::chrono::milliseconds>>{{1, 20ms}, {2, 30ms}}));
}

TEST_F(SeedStoreTest, StartUpWaitsForAKeyringThatComesLate) {
    // This process's bus address names a socket that does not exist yet.
    auto link = dir.path() / "late-bus";
    // The address names a link that is created later. Connecting to a Unix socket path follows
    // symbolic links, so the real bus becomes reachable under this address as soon as the link
    // exists.
    tt::ScopedEnv late({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + link.string()}});
    const auto seed = fresh_seed();
    auto state = enrolled_state(seed);
    ASSERT_TRUE(tb::write_file_atomically(state_file(), *tcc::encode_persisted_state(state), 0600));
    tcc::ComputeStateStore store(state_file(), seeds);

    // Atomic because the callback runs on the runtime's executor while the test thread polls the
    // value.
    std::atomic<int> waits{0};
    // Spawned so that the test thread stays free to bring the keyring up meanwhile. Fifty attempts
    // leave at most 49 pauses of at most 100ms, so the pauses give the keyring just under five
    // seconds to appear.
    auto task = rt::spawn(runtime.executor(),
                          tcc::load_when_keyring_ready(store, {.attempts = 50, .first_delay = 50ms, .max_delay = 100ms},
                                                       [&](int, std::chrono::milliseconds, const S&) { ++waits; }));
    // Two reported waits prove that loads have already failed before the bus appears. Without this
    // the first attempt might succeed and no retry would be tested.
    ASSERT_TRUE(tt::wait_until([&] { return waits >= 2; }, 20s, 10ms));

    // The keyring arrives (with the seed, as after a login) and the bus appears.
    ASSERT_TRUE(store_from_outside(keyring.env(), tcc::kSeedEntry, seed).ok());
    // The link comes after the seed is stored. In the other order a load could reach a working
    // keyring without an entry, which is reported as MachineKeyMissing and not as a keyring to
    // wait for.
    std::filesystem::create_symlink(keyring.dir() / "bus", link);

    auto outcome = task.blocking_join();
    // Three layers are opened in turn: whether the task finished, whether the load succeeded, and
    // whether there was a state.
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error();
    ASSERT_TRUE(**outcome);
    EXPECT_EQ((**outcome)->nkey_seed.expose(), seed);
    EXPECT_EQ(**outcome, state);
}

TEST_F(SeedStoreTest, StateFileNeverHoldsTheSeed) {
    // The wrapper counts the store calls while the seed still goes to the real keyring, which the
    // lookup below confirms.
    auto counting = std::make_shared<CountingSeedStore>(seeds);
    tcc::ComputeStateStore store(state_file(), counting);
    const auto seed = fresh_seed();
    auto state = enrolled_state(seed);

    ASSERT_TRUE(run(store.save(state)));
    ASSERT_TRUE(run(store.save(state)));
    EXPECT_EQ(counting->stores, 1) << "the same seed is written to the keyring once";

    auto text = read_file(state_file());
    EXPECT_EQ(text.find(seed), std::string::npos);
    // Finding the empty field shows that the file was really read. An unreadable file would also
    // pass the check above, as read_file gives "" for it.
    EXPECT_NE(text.find(R"("nkey_seed": "")"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
    // mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(lookup(keyring.env(), tcc::kSeedEntry), seed);

    // Another process with its own store reads the state and its seed back.
    auto child = tt::run_command({torvex_test::paths::state_tool(), state_file().string()}, keyring.env(), 30s);
    ASSERT_TRUE(child.ok()) << child.describe();
    EXPECT_EQ(child.out, state.public_nkey + " " + state.compute_id + "\n");

    // So does a new store here, and saving its state again writes nothing.
    auto other_counting = std::make_shared<CountingSeedStore>(seeds);
    tcc::ComputeStateStore reopened(state_file(), other_counting);
    auto loaded = run(reopened.load());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, state);
    // This store has not written the seed itself, so it must know from its load that the keyring
    // already holds it. A count of 0 shows that.
    ASSERT_TRUE(run(reopened.save(**loaded)));
    EXPECT_EQ(other_counting->stores, 0);

    // A new seed (a recovery with a fresh key) is written.
    auto recovered = enrolled_state(fresh_seed());
    ASSERT_TRUE(run(reopened.save(recovered)));
    EXPECT_EQ(other_counting->stores, 1);
    EXPECT_EQ(lookup(keyring.env(), tcc::kSeedEntry), recovered.nkey_seed.expose());

    // Sign-out takes both away.
    ASSERT_TRUE(run(reopened.clear()));
    EXPECT_FALSE(std::filesystem::exists(state_file()));
    EXPECT_FALSE(lookup(keyring.env(), tcc::kSeedEntry));
    // With both the file and the entry gone, a load succeeds with none. MachineKeyMissing is for a
    // state file whose seed is gone.
    auto after = run(reopened.load());
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST_F(SeedStoreTest, ALostSeedIsReportedWithTheState) {
    tcc::ComputeStateStore store(state_file(), seeds);
    auto state = enrolled_state(fresh_seed());
    ASSERT_TRUE(run(store.save(state)));
    // Deleting the entry from outside leaves the state file in place and the keyring reachable,
    // which sets this case apart from a locked or stopped keyring.
    ASSERT_TRUE(clear_from_outside(keyring.env(), tcc::kSeedEntry).ok());

    auto loaded = run(store.load());
    ASSERT_FALSE(loaded);
    const auto* missing = loaded.error().get<S::MachineKeyMissing>();
    ASSERT_TRUE(missing) << loaded.error();
    // The error carries the state read from the file, with an empty seed, so a caller still knows
    // which compute and owner the lost key belonged to.
    EXPECT_EQ(missing->state.compute_id, "compute-1");
    EXPECT_EQ(missing->state.api_public_origin, "https://api.example.test");
    EXPECT_EQ(missing->state.owner_user_id, std::optional<std::string>("user-1"));
    EXPECT_TRUE(missing->state.nkey_seed.empty());
}

TEST_F(SeedStoreTest, ACorruptStateFile) {
    tcc::ComputeStateStore store(state_file(), seeds);
    for (std::string text : {"{", R"({"version":2})", "[]"}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the load. The mode is then set explicitly because the umask may leave the file readable
        // by others, which would give a Backend error in place of Corrupt.
        std::ofstream(state_file()) << text;
        ::chmod(state_file().c_str(), 0600);
        auto loaded = run(store.load());
        ASSERT_FALSE(loaded) << text;
        EXPECT_TRUE(loaded.error().is<S::Corrupt>()) << loaded.error();
    }
}

}  // namespace
}  // namespace identity_test
