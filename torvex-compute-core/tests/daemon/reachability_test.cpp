// The reachability watchdog on a short lease, and the container-engine
// notices, the latter also against an engine socket that comes and goes.

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/daemon/engine_notices.hpp"
#include "torvex_compute_core/docker/capabilities.hpp"
#include "torvex_compute_core/reachability.hpp"
#include "torvex_fakes/http_server.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvex_compute_core {
namespace {

namespace rt = torvex_base::rt;
using namespace std::chrono_literals;

// The search resumes one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// These two texts are matched as substrings of the captured log, so a change to the wording that
// the reachability code logs has to be repeated here.
constexpr std::string_view kLost = "no contact with the platform for a whole presence lease";
constexpr std::string_view kRegained = "the platform is reachable from this machine";

// Gives each test its own channels, runtime and captured log. The watchdog is not started by the
// constructor, so a test can also exercise the channel functions with no task running beside it.
class Watchdog : public ::testing::Test {
protected:
    static constexpr auto kLease = 600ms;

    Watchdog() {
        torvex_base::log::capture_for_tests(logs);
        runtime.start();
    }
    // The task is empty in tests that never start the watchdog, hence the check. Resetting the
    // sinks keeps later tests from logging into this fixture's buffer.
    ~Watchdog() override {
        if (task) task->abort();
        torvex_base::log::reset_sinks();
    }

    // start_reachability runs before the spawn because the first test expects last_contact to hold
    // a value as soon as this returns, without waiting for the task to be scheduled.
    void start_daemon_side(rt::Clock::duration lease = kLease) {
        start_reachability(channels.handles);
        task.emplace(rt::spawn(runtime.executor(), run_reachability_watchdog(channels.handles, lease)));
    }
    Reachability state() const { return *channels.state.borrow(); }
    std::string log_text() const { return *logs; }

    // Declared first so that it is destroyed last, after the task handle and the channels its
    // executor works on.
    rt::Runtime runtime;
    ReachabilityChannels channels = make_reachability_channels();
    std::optional<rt::JoinHandle<void>> task;
    std::shared_ptr<std::string> logs = std::make_shared<std::string>();
};

TEST_F(Watchdog, NoContactIsUnknownForALeaseThenUnreachableOnce) {
    start_daemon_side();
    // Starting fills in an instant although no contact was marked. It gives the first lease a
    // beginning, while the state stays Unknown until that lease has run out.
    EXPECT_TRUE(channels.last_contact.borrow()->has_value());
    // The checks fall at about 300 ms, inside the 600 ms lease, and at about 900 ms, past its end.
    std::this_thread::sleep_for(kLease / 2);
    EXPECT_EQ(state(), Reachability::Unknown);
    std::this_thread::sleep_for(kLease);
    EXPECT_EQ(state(), Reachability::Unreachable);
    // Nothing changes while nothing happens: one warning, however long.
    std::this_thread::sleep_for(kLease * 3);
    EXPECT_EQ(count(log_text(), kLost), 1u) << log_text();
    EXPECT_EQ(reachability_text(state()), "unreachable");
}

TEST_F(Watchdog, ContactsWithinALeaseKeepItReachableAGapDoesNot) {
    // Contacts a quarter of a lease apart: on two busy cores this thread's
    // sleeps overran by more than the 200 ms that a 600 ms lease with
    // contacts 400 ms apart left, and the lease ran out between two of them.
    constexpr std::chrono::milliseconds lease = 2000ms;
    start_daemon_side(lease);
    for (int i = 0; i < 6; ++i) {
        mark_contact(channels.handles);
        std::this_thread::sleep_for(lease / 4);
        // Checked after the sleep, so the state must have lasted the 500 ms since the contact,
        // with 1500 ms of the lease to spare.
        EXPECT_EQ(state(), Reachability::Reachable) << i;
    }
    // Six contacts but one change, from Unknown to Reachable: the line is logged per change, not
    // per contact.
    EXPECT_EQ(count(log_text(), kRegained), 1u) << log_text();
    std::this_thread::sleep_for(lease * 2);
    EXPECT_EQ(state(), Reachability::Unreachable);
    mark_contact(channels.handles);
    // There is no sleep after mark_contact, so both the new state and the second "reachable" line
    // must be there by the time it returns, without waiting for the watchdog to wake.
    EXPECT_EQ(state(), Reachability::Reachable);
    EXPECT_EQ(count(log_text(), kLost), 1u) << log_text();
    EXPECT_EQ(count(log_text(), kRegained), 2u) << log_text();
}

TEST_F(Watchdog, TheLeaseCountsFromTheContactsInstant) {
    start_daemon_side();
    mark_contact(channels.handles);
    // A contact whose instant lies most of a lease back: the watchdog,
    // noticing it now, still ends the lease from that instant.
    channels.handles.last_contact->send(rt::Clock::now() - kLease + 100ms);
    // The sent instant lies 500 ms back, so its lease ends about 100 ms from now. At 300 ms the
    // state must be Unreachable; a lease counted from the moment of noticing would still have 300
    // ms to run.
    std::this_thread::sleep_for(kLease / 2);
    EXPECT_EQ(state(), Reachability::Unreachable);
}

// No watchdog runs here, so each notification comes from the calls below. The first contact moves
// the state from Unknown to Reachable, and the borrow_and_update calls mark that as seen before
// the second contact.
TEST_F(Watchdog, AContactWhileReachableWakesOnlyTheLastContact) {
    mark_contact(channels.handles);
    (void)channels.state.borrow_and_update();
    (void)channels.last_contact.borrow_and_update();
    mark_contact(channels.handles);
    EXPECT_FALSE(channels.state.has_changed());
    EXPECT_TRUE(channels.last_contact.has_changed());

    // A reset also empties last_contact. The second reset finds the state Unknown already and must
    // not wake those who watch it.
    reset_reachability(channels.handles);
    EXPECT_EQ(state(), Reachability::Unknown);
    EXPECT_FALSE(channels.last_contact.borrow()->has_value());
    (void)channels.state.borrow_and_update();
    reset_reachability(channels.handles);
    EXPECT_FALSE(channels.state.has_changed());
}

// --- Container-engine notices ----------------------------------------------

constexpr std::string_view kAnswers = "a container engine answers; this Compute runs containers";
constexpr std::string_view kSilent = "no container engine answers; this Compute runs no containers until one does";

// The verdict hangs on an entry named exactly "container_runtime". Other capabilities, a longer
// name or another case all count as no engine, so the second and third steps change nothing.
TEST(EngineNotices, OneNoticePerChangeOfVerdict) {
    auto logs = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(logs);
    using daemon::EngineNotice;
    const std::vector<CapabilityEntry> engine = {{"container_runtime", "24.0"}, {"isolated_networks", "1"}};
    const std::vector<CapabilityEntry> networks_only = {{"isolated_networks", "1"}};
    const std::vector<CapabilityEntry> near_miss = {{"container_runtime2", "1"}, {"Container_runtime", "1"}};
    struct Step {
        std::vector<CapabilityEntry> capabilities;
        EngineNotice expected;
    };
    const std::vector<Step> steps = {
        {{}, EngineNotice::NowDoesNotAnswer},       {networks_only, EngineNotice::Unchanged},
        {near_miss, EngineNotice::Unchanged},       {engine, EngineNotice::NowAnswers},
        {engine, EngineNotice::Unchanged},          {{}, EngineNotice::NowDoesNotAnswer},
        {engine, EngineNotice::NowAnswers},
    };
    // Undecided differs from both verdicts, so even a first poll without an engine is a change.
    // engine_notice keeps the latest verdict in this variable from step to step.
    daemon::EngineAnswers state = daemon::EngineAnswers::Undecided;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(daemon::engine_notice(state, steps[i].capabilities), steps[i].expected) << i;
    // Steps 0 and 5 turn silent, steps 3 and 6 turn answering: two lines of each kind for seven
    // polls.
    EXPECT_EQ(count(*logs, kSilent), 2u) << *logs;
    EXPECT_EQ(count(*logs, kAnswers), 2u) << *logs;

    // A run that starts with an engine notices it once, as INFO.
    logs->clear();
    daemon::EngineAnswers fresh = daemon::EngineAnswers::Undecided;
    EXPECT_EQ(daemon::engine_notice(fresh, engine), EngineNotice::NowAnswers);
    EXPECT_EQ(count(*logs, kAnswers), 1u);
    EXPECT_EQ(count(*logs, kSilent), 0u);
    torvex_base::log::reset_sinks();
}

// An engine's socket that answers "/version" while it exists.
std::unique_ptr<torvex_fakes::HttpServer> engine_socket(const std::filesystem::path& path) {
    torvex_fakes::ServerOptions options;
    options.unix_socket = path;
    auto server = std::make_unique<torvex_fakes::HttpServer>(std::move(options));
    // The prefix route catches every GET and the handler compares the path's end, so a request
    // such as "/v1.43/version" is answered as well as "/version".
    server->route("GET", "/", [](const torvex_fakes::RecordedRequest& r) {
        auto p = r.path();
        // The length is tested first because size() - 8 would wrap around for a shorter path such
        // as "/", and compare throws on a start beyond the end.
        if (p.size() >= 8 && p.compare(p.size() - 8, 8, "/version") == 0)
            return torvex_fakes::Reply::json(200, R"({"Version":"24.0.7","ApiVersion":"1.43","MinAPIVersion":"1.12"})");
        return torvex_fakes::Reply::text(404, "page not found");
    }, torvex_fakes::Match::prefix);
    return server;
}

TEST(EngineNotices, FollowAnEngineSocketThatAppearsAndDisappears) {
    auto logs = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(logs);
    torvex_testenv::TempDir dir;
    auto socket = dir.path() / "engine.sock";
    rt::Runtime runtime;
    runtime.start();
    torvex_engine::ClientOptions options;
    options.socket = socket;
    auto engine = torvex_engine::Client::create(runtime.executor(), options);
    ASSERT_TRUE(engine) << engine.error();
    std::shared_ptr<torvex_engine::Client> client = std::move(*engine);

    daemon::EngineAnswers state = daemon::EngineAnswers::Undecided;
    // Does one round as a caller would: collect the capabilities over the socket, then compare
    // them with the last verdict. The state is captured by reference so that it carries over
    // between polls.
    auto poll = [&] {
        auto capabilities = torvex_test::run_within(runtime, docker::report_capabilities(client), 30s);
        return daemon::engine_notice(state, capabilities);
    };
    EXPECT_EQ(poll(), daemon::EngineNotice::NowDoesNotAnswer);
    {
        // The server lives only in this block. The same client polls before, during and after it,
        // so it must cope with a socket that was missing when it was created.
        auto server = engine_socket(socket);
        EXPECT_EQ(poll(), daemon::EngineNotice::NowAnswers);
        EXPECT_EQ(poll(), daemon::EngineNotice::Unchanged);
    }
    // Clears the path whether or not the server left its socket file behind, since remove does not
    // fail on a missing file. The path is then free for the second server.
    std::filesystem::remove(socket);
    EXPECT_EQ(poll(), daemon::EngineNotice::NowDoesNotAnswer);
    auto again = engine_socket(socket);
    EXPECT_EQ(poll(), daemon::EngineNotice::NowAnswers);
    EXPECT_EQ(count(*logs, kSilent), 2u) << *logs;
    EXPECT_EQ(count(*logs, kAnswers), 2u) << *logs;
    torvex_base::log::reset_sinks();
}

}  // namespace
}  // namespace torvex_compute_core
