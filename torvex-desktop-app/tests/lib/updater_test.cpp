#include "torvex_desktop_app_lib/updater.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <fstream>
#include <sstream>

#include "fake_app.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/shell_commands.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_fakes/fake_releases.hpp"
#include "torvex_fakes/http_server.hpp"
#include "torvex_fakes/test_ca.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace torvex_desktop_app_lib {
namespace {

using namespace std::chrono_literals;
using CheckAnswer = torvex_base::Result<std::optional<ReleaseOffer>, UpdaterFailure>;
using InstallAnswer = torvex_base::Result<void, UpdaterFailure>;

std::string read_all_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string json_of(const UpdateState& s) {
    std::string out;
    serialize_update_state(s, out);
    return out;
}

TEST(UpdateStateJson, Forms) {
    EXPECT_EQ(json_of({}), R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":null,"failure":null})");
    EXPECT_EQ(json_of({UpdatePhase::installing, "1.2.0", "fix \"x\"\n", 1700000000123, UiError{UiErrorCode::offline, "d"}}),
              R"({"phase":"installing","version":"1.2.0","notes":"fix \"x\"\n","lastCheckedUnixMs":1700000000123,)"
              R"("failure":{"code":"offline","detail":"d"}})");
    EXPECT_EQ(json_of({UpdatePhase::checking, {}, {}, {}, {}}),
              R"({"phase":"checking","version":null,"notes":null,"lastCheckedUnixMs":null,"failure":null})");
}

TEST(UpdateErrorCode, TransportSignatureInstallAndTheRest) {
    using K = UpdaterFailureKind;
    struct Case {
        K kind;
        UiErrorCode code;
    };
    const Case cases[] = {
        {K::http, UiErrorCode::offline},
        {K::download, UiErrorCode::offline},
        {K::http_build, UiErrorCode::offline},
        {K::signature, UiErrorCode::updateUnverified},
        {K::signature_base64, UiErrorCode::updateUnverified},
        {K::signature_decode, UiErrorCode::updateUnverified},
        {K::authentication, UiErrorCode::updateNeedsPermission},
        {K::io, UiErrorCode::updateNotApplied},
        {K::temp_mount, UiErrorCode::updateNotApplied},
        {K::invalid_binary, UiErrorCode::updateNotApplied},
        {K::no_endpoint, UiErrorCode::unexpectedServerResponse},
        {K::manifest_json, UiErrorCode::unexpectedServerResponse},
        {K::target_missing, UiErrorCode::unexpectedServerResponse},
        {K::insecure_endpoint, UiErrorCode::unexpectedServerResponse},
        {K::signed_version_mismatch, UiErrorCode::unexpected},
        {K::date_format, UiErrorCode::unexpected},
        {K::other, UiErrorCode::unexpected},
    };
    for (const auto& c : cases) EXPECT_EQ(update_error_code(c.kind), c.code) << static_cast<int>(c.kind);
    EXPECT_EQ(update_target(true), "linux-x86_64-appimage");
    EXPECT_EQ(update_target(false), "linux-x86_64-deb");
}

TEST(UnixMs, ClampsBothEnds) {
    using namespace std::chrono;
    EXPECT_EQ(unix_ms(system_clock::time_point(milliseconds(1700000000123))), 1700000000123);
    EXPECT_EQ(unix_ms(system_clock::time_point(seconds(-5))), 0);
}

// The checker's clock: sleeps are recorded and each waits for the test's go.
class FakeClock final : public UpdateClock {
public:
    std::int64_t wall_unix_ms() override { return wall; }
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard l(mu);
        return mono;
    }
    asio::awaitable<void> sleep(std::chrono::seconds d) override {
        {
            std::lock_guard l(mu);
            sleeps.push_back(d);
        }
        while (true) {
            {
                std::lock_guard l(mu);
                if (released > 0) {
                    --released;
                    co_return;
                }
            }
            co_await torvex_base::rt::sleep(5ms);
        }
    }
    std::uint32_t random_below(std::uint32_t bound) override {
        std::lock_guard l(mu);
        bounds.push_back(bound);
        return bound - 1;
    }
    void release() {
        std::lock_guard l(mu);
        ++released;
    }
    void advance(std::chrono::seconds s) {
        std::lock_guard l(mu);
        mono += s;
    }
    std::vector<std::chrono::seconds> sleeps_so_far() {
        std::lock_guard l(mu);
        return sleeps;
    }

    std::mutex mu;
    std::int64_t wall = 1700000000000;
    std::chrono::steady_clock::time_point mono{};
    std::vector<std::chrono::seconds> sleeps;
    std::vector<std::uint32_t> bounds;
    int released = 0;
};

class ScriptedUpdater final : public Updater {
public:
    asio::awaitable<CheckAnswer> check(std::string target) override {
        std::lock_guard l(mu);
        targets.push_back(target);
        if (checks.empty()) co_return CheckAnswer(std::optional<ReleaseOffer>());
        auto next = checks.front();
        checks.pop_front();
        co_return next;
    }
    asio::awaitable<InstallAnswer> download_and_install(ReleaseOffer offer) override {
        std::lock_guard l(mu);
        installed.push_back(offer.version);
        co_return install_answer;
    }
    std::size_t check_count() {
        std::lock_guard l(mu);
        return targets.size();
    }

    std::mutex mu;
    std::deque<CheckAnswer> checks;
    std::vector<std::string> targets;
    std::vector<std::string> installed;
    InstallAnswer install_answer;
};

ReleaseOffer offer(std::string version, std::optional<std::string> notes = std::nullopt) {
    return ReleaseOffer{std::move(version), std::move(notes), "https://example.invalid/a", "sig"};
}
CheckAnswer failing(UpdaterFailureKind kind, std::string message) {
    return torvex_base::unexpected(UpdaterFailure{kind, std::move(message)});
}

class Checker : public ::testing::Test {
protected:
    Checker() {
        runtime.start();
        checker = UpdateChecker::create("linux-x86_64-deb", updater, clock);
        app = std::make_shared<testing::FakeApp>(runtime.executor());
        feeds = SupervisorFeeds::create({}, "", {}, "");
        app->manage(ManagedState{nullptr, feeds, checker, false});
    }
    ~Checker() override {
        runtime.stop();
        runtime.join();
    }
    void check() { ASSERT_TRUE(runtime.block_on(checker->check())); }
    std::optional<UiError> install() {
        auto r = runtime.block_on(checker->install(app));
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }

    torvex_base::rt::Runtime runtime;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
    std::shared_ptr<UpdateChecker> checker;
    std::shared_ptr<testing::FakeApp> app;
    std::shared_ptr<SupervisorFeeds> feeds;
};

TEST_F(Checker, TheScheduleSleepsThenChecksWithItsRandomParts) {
    torvex_base::rt::spawn(runtime.executor(), checker->run());
    auto sleeps_reach = [&](std::size_t n) {
        return torvex_testenv::wait_until([&] { return clock->sleeps_so_far().size() >= n; }, 5s);
    };
    ASSERT_TRUE(sleeps_reach(1));
    EXPECT_EQ(updater->check_count(), 0u) << "no check before the first sleep ends";
    for (int i = 0; i < 4; ++i) {
        clock->release();
        ASSERT_TRUE(sleeps_reach(i + 2));
        EXPECT_EQ(updater->check_count(), static_cast<std::size_t>(i + 1));
    }
    using std::chrono::seconds;
    EXPECT_EQ(clock->sleeps_so_far(), (std::vector<seconds>{seconds(119), seconds(7199), seconds(3600), seconds(3600), seconds(3600)}));
    EXPECT_EQ(clock->bounds, (std::vector<std::uint32_t>{60, 3600}));
    EXPECT_EQ(updater->targets[0], "linux-x86_64-deb");
}

TEST_F(Checker, FailuresOffersAndWithdrawals) {
    updater->checks = {failing(UpdaterFailureKind::http, "connection refused"),
                       CheckAnswer(std::optional<ReleaseOffer>(offer("1.2.0"))),
                       failing(UpdaterFailureKind::manifest_json, "bad"),
                       CheckAnswer(std::optional<ReleaseOffer>())};
    check();
    EXPECT_EQ(json_of(checker->snapshot()),
              R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":null,)"
              R"("failure":{"code":"offline","detail":"connection refused"}})");
    clock->wall = 1700000001000;
    check();
    auto offered = checker->snapshot();
    EXPECT_EQ(json_of(offered),
              R"({"phase":"idle","version":"1.2.0","notes":null,"lastCheckedUnixMs":1700000001000,"failure":null})");
    clock->wall = 1700000002000;
    check();
    EXPECT_EQ(checker->snapshot(), offered) << "a failing re-check keeps the offer exactly";
    check();
    EXPECT_EQ(json_of(checker->snapshot()),
              R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":1700000002000,"failure":null})");
    EXPECT_EQ(install(), (UiError{UiErrorCode::updateNotApplied, "no update has been found to install"}));
}

TEST_F(Checker, FocusRecheckOnlyAfterFiveMinutes) {
    ASSERT_TRUE(runtime.block_on(checker->check_if_stale()));
    EXPECT_EQ(updater->check_count(), 1u) << "no check yet: stale";
    clock->advance(std::chrono::seconds(299));
    ASSERT_TRUE(runtime.block_on(checker->check_if_stale()));
    EXPECT_EQ(updater->check_count(), 1u);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(runtime.block_on(checker->check_if_stale()));
    EXPECT_EQ(updater->check_count(), 2u);
}

TEST_F(Checker, NoSecondCheckWhileOneRuns) {
    // A check that is running: the phase is "checking" until it answers.
    struct SlowUpdater final : Updater {
        std::atomic<int> calls{0};
        std::atomic<bool> go{false};
        asio::awaitable<CheckAnswer> check(std::string) override {
            ++calls;
            while (!go) co_await torvex_base::rt::sleep(5ms);
            co_return CheckAnswer(std::optional<ReleaseOffer>());
        }
        asio::awaitable<InstallAnswer> download_and_install(ReleaseOffer) override { co_return InstallAnswer(); }
    };
    auto slow = std::make_shared<SlowUpdater>();
    auto c = UpdateChecker::create("t", slow, clock);
    auto first = torvex_base::rt::spawn(runtime.executor(), c->check());
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return slow->calls == 1; }, 5s));
    EXPECT_EQ(c->snapshot().phase, UpdatePhase::checking);
    EXPECT_TRUE(runtime.block_on(c->check()));
    EXPECT_EQ(slow->calls, 1) << "the second check returned at once";
    slow->go = true;
    ASSERT_TRUE(torvex_testenv::wait_until([&] { return c->snapshot().phase == UpdatePhase::idle; }, 5s));
}

TEST_F(Checker, InstallRefusalsFailuresAndSuccess) {
    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{LiveSession{"s", std::nullopt, 1}}; });
    EXPECT_EQ(install(), (UiError{UiErrorCode::updateWaitsForSession, "a Session is live, so the restart was refused"}))
        << "a live session is refused first, even with nothing on offer";
    updater->checks = {CheckAnswer(std::optional<ReleaseOffer>(offer("1.2.0", "notes")))};
    check();
    auto before = checker->snapshot();
    EXPECT_EQ(install()->code, UiErrorCode::updateWaitsForSession);
    EXPECT_EQ(checker->snapshot(), before);
    EXPECT_TRUE(updater->installed.empty());

    feeds->sessions->update([](std::vector<LiveSession>& rows) { rows = std::vector<LiveSession>{}; });
    updater->install_answer = torvex_base::unexpected(
        UpdaterFailure{UpdaterFailureKind::signature, "the signature does not verify"});
    EXPECT_EQ(install(), (UiError{UiErrorCode::updateUnverified, "the signature does not verify"}));
    auto failed = checker->snapshot();
    EXPECT_EQ(failed.phase, UpdatePhase::idle);
    EXPECT_EQ(failed.version, "1.2.0");
    EXPECT_EQ(failed.failure->code, UiErrorCode::updateUnverified);
    EXPECT_TRUE(app->take_calls().empty()) << "no restart";

    updater->install_answer = InstallAnswer();
    EXPECT_EQ(install(), std::nullopt);
    EXPECT_EQ(app->take_calls(), std::vector<std::string>{"restart"});
    EXPECT_EQ(checker->snapshot().phase, UpdatePhase::installing);
    EXPECT_FALSE(checker->snapshot().failure) << "the earlier failure went when the installation started";
}

// The real updater against a release server of the test's own over HTTPS,
// with a minisign key made by the minisign tool.
class HttpUpdaterTest : public ::testing::Test {
protected:
    HttpUpdaterTest() : server(torvex_fakes::ServerOptions{ca.issue_localhost()}), key(keys.path()) {
        runtime.start();
        program = install_dir.path() / "Torvex.AppImage";
        std::ofstream(program) << "old program";
    }
    ~HttpUpdaterTest() override {
        runtime.stop();
        runtime.join();
    }
    std::shared_ptr<Updater> updater(std::string public_key = {}) {
        HttpUpdaterSettings s;
        s.endpoint = server.origin() + "/client/updater/{{target}}/latest.json";
        s.public_key = public_key.empty() ? key.public_key_base64() : public_key;
        s.current_version = *torvex_base::SemVer::parse("1.1.0");
        s.installed_program = program;
        s.http.ca_file = ca.ca_file();
        return make_http_updater(runtime.executor(), s);
    }
    void publish(std::string version, const std::string& artefact, std::string signature) {
        server.route("GET", "/dl/torvex.AppImage", torvex_fakes::Reply::text(200, artefact));
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "Fixes."},
            {"platforms",
             {{"linux-x86_64-appimage", {{"signature", signature}, {"url", server.url("/dl/torvex.AppImage")}}}}}};
        server.route("GET", "/client/updater/linux-x86_64-appimage/latest.json",
                     torvex_fakes::Reply::json(200, manifest.dump()));
    }
    std::string program_text() {
        std::ifstream in(program);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    torvex_fakes::TestCa ca;
    torvex_fakes::HttpServer server;
    torvex_testenv::TempDir keys;
    torvex_fakes::MinisignKey key;
    torvex_testenv::TempDir install_dir;
    std::filesystem::path program;
    torvex_base::rt::Runtime runtime;
};

TEST_F(HttpUpdaterTest, ASignedNewerReleaseInstallsInPlace) {
    std::string artefact = "#!/bin/sh\necho new\n";
    publish("1.2.0", artefact, key.sign_base64(artefact));
    auto u = updater();
    auto found = runtime.block_on(u->check("linux-x86_64-appimage"));
    ASSERT_TRUE(found && *found && **found) << "no offer";
    EXPECT_EQ((***found).version, "1.2.0");
    EXPECT_EQ((***found).notes, "Fixes.");
    auto installed = runtime.block_on(u->download_and_install(***found));
    ASSERT_TRUE(installed);
    ASSERT_TRUE(*installed) << installed->error().message;
    EXPECT_EQ(program_text(), artefact);
    EXPECT_EQ(std::filesystem::status(program).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0755));
    // Nothing was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir.path()), {}), 1);
}

TEST_F(HttpUpdaterTest, ABadSignatureOrAnotherKeyIsRefusedAndNothingChanges) {
    std::string artefact = "#!/bin/sh\necho evil\n";
    torvex_testenv::TempDir other_keys;
    torvex_fakes::MinisignKey other(other_keys.path());
    struct Case {
        const char* what;
        std::string signature;
    };
    const Case cases[] = {
        {"signed by another key", other.sign_base64(artefact)},
        {"signature of other bytes", key.sign_base64("#!/bin/sh\necho new\n")},
        {"no base64", "%%%"},
    };
    for (const auto& c : cases) {
        publish("1.2.0", artefact, c.signature);
        auto u = updater();
        auto found = runtime.block_on(u->check("linux-x86_64-appimage"));
        ASSERT_TRUE(found && *found && **found) << c.what;
        auto installed = runtime.block_on(u->download_and_install(***found));
        ASSERT_TRUE(installed);
        ASSERT_FALSE(*installed) << c.what;
        EXPECT_EQ(update_error_code(installed->error().kind), UiErrorCode::updateUnverified) << c.what;
        EXPECT_EQ(program_text(), "old program") << c.what;
    }
}

TEST_F(HttpUpdaterTest, ManifestAnswers) {
    auto u = updater();
    // The same version as the running one: nothing on offer.
    publish("1.1.0", "x", key.sign_base64("x"));
    auto same = runtime.block_on(u->check("linux-x86_64-appimage"));
    ASSERT_TRUE(same && *same);
    EXPECT_FALSE(**same);
    // No entry for the target.
    auto missing = runtime.block_on(u->check("linux-x86_64-deb"));
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error().message, "Could not fetch a valid release JSON from the remote")
        << "no manifest is served for that target";
    server.route("GET", "/client/updater/linux-x86_64-deb/latest.json",
                 torvex_fakes::Reply::json(200, R"({"version":"2.0.0","platforms":{}})"));
    missing = runtime.block_on(u->check("linux-x86_64-deb"));
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error().message,
              "the platform `linux-x86_64-deb` was not found in the response `platforms` object");
    // A download answered 404.
    publish("1.3.0", "x", key.sign_base64("x"));
    server.route("GET", "/dl/torvex.AppImage", torvex_fakes::Reply::text(404, "gone"));
    auto found = runtime.block_on(u->check("linux-x86_64-appimage"));
    ASSERT_TRUE(found && *found && **found);
    auto installed = runtime.block_on(u->download_and_install(***found));
    ASSERT_TRUE(installed && !*installed);
    EXPECT_EQ(installed->error().message, "Download request failed with status: `404 Not Found`");
    EXPECT_EQ(update_error_code(installed->error().kind), UiErrorCode::offline);
    // A plain-HTTP endpoint off this machine is refused before any request;
    // on loopback (a local stand-in of the platform) it is asked.
    for (const char* endpoint : {"http://192.0.2.1:9/client/updater/{{target}}/latest.json",
                                 "http://example.com/client/updater/{{target}}/latest.json",
                                 "http://127.0.0.1.example.com/client/updater/{{target}}/latest.json"}) {
        HttpUpdaterSettings s;
        s.endpoint = endpoint;
        auto plain = runtime.block_on(make_http_updater(runtime.executor(), s)->check("t"));
        ASSERT_TRUE(plain && !*plain) << endpoint;
        EXPECT_EQ(plain->error().kind, UpdaterFailureKind::insecure_endpoint) << endpoint;
    }
    for (const char* endpoint : {"http://127.0.0.1:9/client/updater/{{target}}/latest.json",
                                 "http://[::1]:9/client/updater/{{target}}/latest.json",
                                 "http://localhost:9/client/updater/{{target}}/latest.json"}) {
        HttpUpdaterSettings s;
        s.endpoint = endpoint;
        auto plain = runtime.block_on(make_http_updater(runtime.executor(), s)->check("t"));
        ASSERT_TRUE(plain && !*plain) << endpoint;
        EXPECT_EQ(plain->error().kind, UpdaterFailureKind::http) << endpoint << ": nothing listens there";
    }
}

TEST(UpdateEndpoint, TheVariableNamesAnotherEndpointElseTheShippedOneIsAsked) {
    const std::string shipped = "https://releases.example/client/updater/{{target}}/latest.json";
    torvex_testenv::ScopedEnv keep(torvex_testenv::Environment{{"TORVEX_UPDATER_ENDPOINT", ""}});
    EXPECT_EQ(configured_update_endpoint(shipped), shipped) << "empty";
    ::unsetenv("TORVEX_UPDATER_ENDPOINT");
    EXPECT_EQ(configured_update_endpoint(shipped), shipped) << "unset";
    ::setenv("TORVEX_UPDATER_ENDPOINT", "http://127.0.0.1:4000/client/updater/{{target}}/latest.json", 1);
    EXPECT_EQ(configured_update_endpoint(shipped), "http://127.0.0.1:4000/client/updater/{{target}}/latest.json");
}

// A program that came in a Debian package: a release is a package of the
// test's own (dpkg-deb), installed with dpkg into a dpkg root of the test's
// own, through the authenticator when the process does not run as root.
class DebUpdaterTest : public HttpUpdaterTest {
protected:
    DebUpdaterTest() {
        for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) std::filesystem::create_directories(root.path() / d);
        std::ofstream(root.path() / "var/lib/dpkg/status");
    }
    std::shared_ptr<Updater> deb_updater(std::vector<std::string> authenticate = {}) {
        HttpUpdaterSettings s;
        s.endpoint = server.origin() + "/client/updater/{{target}}/latest.json";
        s.public_key = key.public_key_base64();
        s.current_version = *torvex_base::SemVer::parse("1.1.0");
        s.dpkg = {"/usr/bin/dpkg", "--root=" + root.path().string(), "--log=" + (root.path() / "dpkg.log").string()};
        s.authenticate = std::move(authenticate);
        s.http.ca_file = ca.ca_file();
        return make_http_updater(runtime.executor(), s);
    }
    // A package holding /opt/torvex-update-test/version.
    std::string package(const std::string& version) {
        auto dir = packages.path() / version;
        std::filesystem::create_directories(dir / "DEBIAN");
        std::filesystem::create_directories(dir / "opt/torvex-update-test");
        std::ofstream(dir / "DEBIAN/control") << "Package: torvex-update-test\nVersion: " << version
                                               << "\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                                                  "Description: a release of the update test\n";
        std::ofstream(dir / "opt/torvex-update-test/version") << version;
        auto deb = packages.path() / (version + ".deb");
        auto built = torvex_testenv::run_command({"dpkg-deb", "--root-owner-group", "--build", dir.string(), deb.string()});
        EXPECT_TRUE(built.ok()) << built.describe();
        std::ifstream in(deb, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    void publish_deb(const std::string& version, const std::string& artefact, const std::string& signature) {
        server.route("GET", "/dl/torvex.deb", torvex_fakes::Reply::text(200, artefact));
        nlohmann::json manifest = {
            {"version", version},
            {"platforms", {{"linux-x86_64-deb", {{"signature", signature}, {"url", server.url("/dl/torvex.deb")}}}}}};
        server.route("GET", "/client/updater/linux-x86_64-deb/latest.json", torvex_fakes::Reply::json(200, manifest.dump()));
    }
    InstallAnswer install(const std::shared_ptr<Updater>& u) {
        auto found = runtime.block_on(u->check("linux-x86_64-deb"));
        EXPECT_TRUE(found && *found && **found) << "no offer";
        if (!(found && *found && **found)) return InstallAnswer(torvex_base::unexpected(UpdaterFailure{}));
        auto installed = runtime.block_on(u->download_and_install(***found));
        EXPECT_TRUE(installed);
        return installed ? *installed : InstallAnswer(torvex_base::unexpected(UpdaterFailure{}));
    }
    std::string installed_version() {
        std::ifstream in(root.path() / "opt/torvex-update-test/version");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path script(const std::string& name, int status) {
        auto p = packages.path() / name;
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> " << (packages.path() / (name + ".args")).string() << "\nexit "
                         << status << "\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    }

    torvex_testenv::TempDir root;
    torvex_testenv::TempDir packages;
};

TEST_F(DebUpdaterTest, AVerifiedPackageIsInstalledWithDpkg) {
    // The download goes to a temporary folder of this test's own, so that what
    // is left in it is this install's and not another test's running beside.
    torvex_testenv::TempDir temp;
    torvex_testenv::ScopedEnv tmpdir({{"TMPDIR", temp.path().string()}});
    auto deb = package("1.2.0");
    publish_deb("1.2.0", deb, key.sign_base64(deb));
    auto installed = install(deb_updater());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed_version(), "1.2.0");
    auto status = torvex_testenv::run_command({"dpkg", "--root=" + root.path().string(), "-s", "torvex-update-test"});
    EXPECT_NE(status.out.find("Status: install ok installed"), std::string::npos) << status.describe();
    // Nothing of the download is left behind.
    ASSERT_EQ(std::filesystem::temp_directory_path(), temp.path());
    for (const auto& e : std::filesystem::directory_iterator(temp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("torvex-update-") &&
                     std::filesystem::exists(e.path() / "update.deb"))
            << e.path();
}

TEST_F(DebUpdaterTest, RefusalsAndFailuresHaveTheirCodes) {
    auto deb = package("1.2.0");
    auto refuse = script("refuse", 126);
    auto deny = script("deny", 127);
    auto broken = script("broken", 1);
    struct Case {
        const char* what;
        std::string artefact;
        std::string signature;
        std::vector<std::string> authenticate;
        UiErrorCode code;
        const char* message;
    };
    const std::string junk = "not a package";
    const Case cases[] = {
        {"the prompt was dismissed", deb, key.sign_base64(deb), {refuse.string()}, UiErrorCode::updateNeedsPermission,
         "Authentication failed or was cancelled"},
        {"no leave was given", deb, key.sign_base64(deb), {deny.string()}, UiErrorCode::updateNeedsPermission,
         "Authentication failed or was cancelled"},
        {"dpkg failed under the authenticator", deb, key.sign_base64(deb), {broken.string()},
         UiErrorCode::updateNotApplied, "Failed to install .deb package"},
        {"not a package", junk, key.sign_base64(junk), {}, UiErrorCode::updateNotApplied, "Failed to install .deb package"},
        {"a bad signature", deb, key.sign_base64("other bytes"), {refuse.string()}, UiErrorCode::updateUnverified, nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(packages.path() / "refuse.args");
        publish_deb("1.2.0", c.artefact, c.signature);
        auto installed = install(deb_updater(c.authenticate));
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(update_error_code(installed.error().kind), c.code) << c.what << ": " << installed.error().message;
        if (c.message) {
            EXPECT_EQ(installed.error().message, c.message) << c.what;
        }
        EXPECT_EQ(installed_version(), "") << c.what << ": nothing installed";
    }
    // The authenticator was asked to run dpkg on the downloaded package; an
    // unverified one never got that far.
    auto args = read_all_text(packages.path() / "deny.args");
    EXPECT_NE(args.find("/usr/bin/dpkg --root="), std::string::npos) << args;
    EXPECT_NE(args.find(" -i /"), std::string::npos) << args;
    EXPECT_FALSE(std::filesystem::exists(packages.path() / "refuse.args")) << "the unverified package was offered";
}

// The dispatcher answers the update commands with the shell's checker, and
// the value reads from the supervisor's own channels, which the shell's
// feeds are.
TEST_F(Checker, TheDispatcherAnswersFromTheShellsCheckerAndTheSupervisorsChannels) {
    struct NoOpener final : torvex_desktop_core::UrlOpener {
        void open_url(std::string_view, std::optional<std::string_view>, Opened opened) override { opened({}); }
    } opener;
    torvex_desktop_core::SupervisorOptions options;
    options.executor = runtime.executor();
    auto supervisor = torvex_desktop_core::ComputeSupervisor::create(std::move(options));
    auto shared = SupervisorFeeds::of(*supervisor);
    app->manage(ManagedState{supervisor, shared, checker, false});
    auto dispatcher_app = std::make_shared<DispatcherApp>(app, opener);
    auto call = [&](std::string name) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        bool handled = torvex_desktop_core::invoke_handler(
            name, torvex_desktop_core::CommandPayload(std::string("{}")),
            torvex_desktop_core::Responder([answer](bool ok, std::string json) { answer->set_value({ok, json}); }),
            dispatcher_app);
        EXPECT_TRUE(handled) << name;
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << name;
        return future.get();
    };

    updater->checks = {CheckAnswer(std::optional<ReleaseOffer>(offer("1.2.0", "notes")))};
    EXPECT_EQ(call("check_for_update"), (std::pair<bool, std::string>{true, "null"}));
    EXPECT_EQ(checker->snapshot().version, "1.2.0") << "the check ran on the shell's checker";
    std::string state;
    serialize_update_state(checker->snapshot(), state);
    EXPECT_EQ(call("update_state"), (std::pair<bool, std::string>{true, state}));

    shared->reachability->send(Reachability::Unreachable);
    shared->sessions->update([](std::vector<LiveSession>& rows) { rows = {LiveSession{"s9", "Ann", 7}}; });
    shared->status->send(ComputeStatus::failed(UiError{UiErrorCode::stateUnreadable, "bad"}, false));
    struct Case {
        std::string name;
        std::string json;
    };
    const Case cases[] = {
        {"reachability", R"("unreachable")"},
        {"live_sessions", R"([{"session_id":"s9","viewer":"Ann","since_unix_ms":7}])"},
        {"compute_status", torvex_desktop_core::serialize_compute_status(*shared->status->borrow())},
        {"local_policy", torvex_desktop_core::serialize_local_policy_json(supervisor->policy()->current())},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name), (std::pair<bool, std::string>{true, c.json})) << c.name;

    // The checker's own refusal while someone is viewing, seen through the
    // dispatcher: the UiError object, and nothing installed.
    auto refused = call("install_update");
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.find("updateWaitsForSession"), std::string::npos) << refused.second;
    EXPECT_TRUE(updater->installed.empty());
}

}  // namespace
}  // namespace torvex_desktop_app_lib
