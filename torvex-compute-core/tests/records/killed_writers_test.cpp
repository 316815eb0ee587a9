// Writers killed with SIGKILL at random points, in child processes: the
// provenance key set-up leaves no key or a whole one, and the next start
// clears the temporaries that killed record, pin and state writers left,
// and nothing else.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "record_test_files.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"
#include "torvex_compute_core/docker/volumes/volume_record.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace fs = std::filesystem;
namespace p = torvex_compute_core::docker::provenance;
namespace rp = torvex_compute_core::docker::runtime_pins;
namespace v = torvex_compute_core::docker::volumes;
namespace tcc = torvex_compute_core;
namespace tb = torvex_base;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` in a child and kills it with SIGKILL `delay` after the child
// has begun it. The delay counts from the child's word that it is at work,
// not from the fork: a fork can take longer than the whole delay on a loaded
// machine or under a sanitizer, and a kill before the work begins tests
// nothing. True when the kill ended it (false when it had finished first).
bool run_and_kill(const std::function<void()>& work, std::chrono::microseconds delay) {
    int ready[2];
    if (::pipe(ready) != 0) {
        ADD_FAILURE() << "pipe failed";
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (child == 0) {
        ::close(ready[0]);
        const char at_work = 1;
        if (::write(ready[1], &at_work, 1) != 1) ::_exit(3);
        work();
        ::_exit(0);
    }
    ::close(ready[1]);
    char word = 0;
    while (::read(ready[0], &word, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string uuid() { return tb::Uuid::new_v7()->to_string(); }

// A test directory on a tmpfs when this process may mount one (the tests run
// as root): a flush there costs nothing, so the kills land across the whole
// of a write and not mostly inside fsync, and hundreds of rounds take
// seconds. Elsewhere it is a plain directory.
class FastDir {
public:
    explicit FastDir(std::string_view label) : dir_(label) {
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0;
    }
    ~FastDir() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const fs::path& name) const { return dir_.path() / name; }

private:
    torvex_testenv::TempDir dir_;
    bool mounted_ = false;
};

}  // namespace

TEST(RecordsKilledWriters, AKilledKeySetUpLeavesNoKeyOrAWholeOne) {
    FastDir t("keykill");
    // Each child sets up keys in fresh directories, one after the other,
    // until it is killed: every kill cuts one set-up short somewhere.
    fs::path base;
    auto set_up_forever = [&] {
        for (int j = 0;; ++j) {
            const fs::path dir = base / std::to_string(j);
            if (::mkdir(dir.c_str(), 0700) != 0) ::_exit(2);
            (void)p::load_provenance_key(dir / "compute-state.provenance.key");
        }
    };
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long> delay(2000, 12000);
    constexpr int kKills = 200;
    const auto deadline = Clock::now() + 60s;
    int killed = 0, cut_short = 0, set_ups = 0;
    for (int kill = 0; kill < kKills && Clock::now() < deadline; ++kill) {
        SCOPED_TRACE(kill);
        base = t / ("k" + std::to_string(kill));
        ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
        killed += run_and_kill(set_up_forever, std::chrono::microseconds(delay(rng)));
        for (const auto& entry : fs::directory_iterator(base)) {
            ++set_ups;
            const fs::path key = entry.path() / "compute-state.provenance.key";
            // What the kill left: no key, or one whose content is whole (its
            // temporary may still be a second name of it, until the next start).
            if (fs::exists(fs::symlink_status(key))) {
                const std::string text = records_test::slurp(key);
                auto parsed = p::parse_provenance_key(text);
                ASSERT_TRUE(parsed) << "a killed set-up left a torn key file of " << text.size() << " bytes";
            }
            const auto left = names_in(entry.path());
            if (left != std::set<std::string>{"compute-state.provenance.key", "compute-state.provenance.made"}) {
                ++cut_short;
                // The next start has a key, and nothing of the killed one's temporaries.
                auto next = p::load_provenance_key(key);
                ASSERT_TRUE(std::holds_alternative<p::ProvenanceKey>(next)) << std::get<p::Failed>(next).text;
                EXPECT_EQ(names_in(entry.path()),
                          (std::set<std::string>{"compute-state.provenance.key", "compute-state.provenance.made"}));
            }
        }
        // Checked: its set-ups go, so the tmpfs holds one round at a time.
        fs::remove_all(base);
    }
    RecordProperty("set_ups", set_ups);
    RecordProperty("cut_short", cut_short);
    EXPECT_GT(killed, kKills / 2);
    EXPECT_GT(cut_short, kKills / 4) << "too few set-ups were cut short to mean anything";
}

// A key file left empty by an earlier set-up that was killed, with no marker:
// no key was ever in it, so the next start makes one instead of refusing
// everything for good. With the marker present it is never replaced.
TEST(RecordsKilledWriters, AnEmptyKeyFileWithoutTheMarkerIsMadeAnew) {
    torvex_testenv::TempDir t("keyempty");
    const fs::path key = t / "compute-state.provenance.key";
    records_test::put(key, "");
    auto made = p::load_provenance_key(key);
    ASSERT_TRUE(std::holds_alternative<p::ProvenanceKey>(made)) << std::get<p::Failed>(made).text;
    EXPECT_GT(fs::file_size(key), 0u);

    torvex_testenv::TempDir marked("keymarked");
    const fs::path other = marked / "compute-state.provenance.key";
    records_test::put(other, "");
    records_test::put(marked / "compute-state.provenance.made", "made 1\n");
    EXPECT_TRUE(std::holds_alternative<p::Failed>(p::load_provenance_key(other)));
    EXPECT_EQ(fs::file_size(other), 0u);
}

namespace {

class MemorySeeds : public tcc::MachineSeedStore {
public:
    tb::Result<std::optional<tb::Secret<std::string>>, tcc::ComputeStateError> load() override {
        return std::optional<tb::Secret<std::string>>(tb::Secret<std::string>(seed));
    }
    tb::Result<void, tcc::ComputeStateError> store(const tb::Secret<std::string>&) override { return {}; }
    tb::Result<void, tcc::ComputeStateError> remove() override { return {}; }
    tb::Result<void, tcc::ComputeStateError> probe() override { return {}; }
    std::string seed = "seed";
};

}  // namespace

TEST(RecordsKilledWriters, TheNextStartClearsTheTemporariesOfKilledWritersAndNothingElse) {
    FastDir t("tmpkill");
    const fs::path state_file = t / "compute-state.json";
    const fs::path records = t / "compute-state.volumes";
    const fs::path pins = t / "compute-state.runtime-pins";
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(pins.c_str(), 0700), 0);
    const std::string inst = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    const std::string pin_id(64, 'c');

    // Files that are not temporaries of ours, though some look alike.
    const std::set<std::string> record_others{".notes", "." + inst + ".json.tmp-1-2", ".other.json." + uuid(),
                                              "." + inst + ".json." + uuid() + "x"};
    const std::set<std::string> pin_others{"x.txt", "." + pin_id + ".not-a-uuid", "." + std::string(63, 'c') + "." + uuid()};
    const std::set<std::string> state_others{"compute-state.json.bak", ".compute-state.json." + uuid(), "other.tmp"};
    for (const auto& n : record_others) records_test::put(records / n, "keep");
    for (const auto& n : pin_others) records_test::put(pins / n, "keep");
    for (const auto& n : state_others) records_test::put(t / n, "keep");
    // A link and a directory named exactly like our temporaries are not ours either.
    const std::string linked = "." + inst + ".json." + uuid(), dir_named = "." + inst + ".project." + uuid();
    fs::create_symlink(t / "compute-state.json.bak", records / linked);
    fs::create_directory(records / dir_named);

    tcc::PersistedComputeState state;
    state.api_public_origin = "https://api.example.test";
    state.compute_id = "compute-1";
    const std::string state_text = *tcc::encode_persisted_state(state);

    // The writers as the daemon runs them, over and over until killed.
    auto write_forever = [&] {
        for (int i = 0;; ++i) {
            v::Record r{1, inst, "c1", "e1", {}};
            const std::string path = "/data" + std::to_string(i % 7);
            r.mappings.push_back({path, v::declared_volume_name(inst, path), v::MappingKind::managed,
                                  "2026-01-01T00:00:00.000000000Z", std::nullopt});
            (void)v::write_volume_record(records, r);
            (void)v::write_record_atomically(records, inst + ".project", std::to_string(i));
            (void)rp::write_pin_record(pins, pin_id, rp::PinRecord{"1.0." + std::to_string(i % 9), std::nullopt});
            (void)tb::write_file_atomically(state_file, state_text, 0600);
        }
    };
    // The files as an earlier run left them; the children replace them.
    ASSERT_TRUE(tb::write_file_atomically(state_file, state_text, 0600));
    // (Planted by hand: a use of the store here would be this process's start.)
    records_test::put(pins / pin_id, "confirmed 1.0.0\n");
    std::mt19937 rng(777);
    std::uniform_int_distribution<long> delay(200, 20000);
    constexpr int kKills = 150;
    const auto deadline = Clock::now() + 60s;
    int killed = 0;
    for (int i = 0; i < kKills && Clock::now() < deadline; ++i) killed += run_and_kill(write_forever, std::chrono::microseconds(delay(rng)));
    EXPECT_GT(killed, kKills / 2);

    // The start: the records directory opened, the pin store used, the state loaded.
    ASSERT_TRUE(v::open_records_dir(records));
    ASSERT_TRUE(rp::read_pin_record(pins, pin_id));
    tcc::ComputeStateStore store(state_file, std::make_shared<MemorySeeds>());
    auto loaded = store.load_blocking();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no state" : tcc::compute_state_error_text(loaded.error()));
    EXPECT_EQ((*loaded)->compute_id, "compute-1");

    // What is left: the records and everything that is not ours.
    auto expected_records = record_others;
    expected_records.insert({inst + ".json", inst + ".project", linked, dir_named});
    EXPECT_EQ(names_in(records), expected_records);
    auto expected_pins = pin_others;
    expected_pins.insert(pin_id);
    EXPECT_EQ(names_in(pins), expected_pins);
    auto expected_state = state_others;
    expected_state.insert({"compute-state.json", "compute-state.volumes", "compute-state.runtime-pins"});
    EXPECT_EQ(names_in(t.path()), expected_state);
    for (const auto& n : record_others) EXPECT_EQ(records_test::slurp(records / n), "keep") << n;
    EXPECT_TRUE(v::read_volume_record(records, inst, "c1", "e1"));
}
