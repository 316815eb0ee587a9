// The self-update end to end: the fake platform serves catalogs and binaries
// (shell scripts that answer "--version") signed by a key of the real
// minisign tool; the update replaces a file in a private directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "torvex_base/files.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_client_core/update/self_update.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_fakes/fake_releases.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace tu = torvex_client_core::update;
namespace tf = torvex_fakes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The "#!/bin/sh" line lets the file run as a program once it is written with mode 0755, so a text
// like this can stand in for a real agent binary.
std::string agent_script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }
// The version is the second word of the output, which is the word the version check reads:
// reports("2.0.0") prints "torvex-agent 2.0.0".
std::string reports(const std::string& version) { return agent_script("echo torvex-agent " + version); }

// Reports the same version that info() gives as the running one, so the installed file and the
// release info agree before each update.
const std::string kOld = reports("1.0.0");
const std::string kNew = reports("2.0.0");

// A file that cannot be opened reads as an empty string, so a missing target shows up as a failed
// comparison with the expected script rather than as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no fixed order, hence the sort. Names starting with a dot are listed
// too, so a staged copy left behind makes the comparison with the single expected name fail.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SelfUpdateTest : public ::testing::Test {
protected:
    // The keys are made once and shared by the whole suite. The directory has to exist first,
    // because both key paths lie in it.
    static void SetUpTestSuite() {
        keys = std::make_unique<torvex_testenv::TempDir>("release-keys");
        key = std::make_unique<tf::MinisignKey>(keys->path() / "release");
        other_key = std::make_unique<tf::MinisignKey>(keys->path() / "other");
    }
    // Released in the reverse of the order they were made, so the directory goes after the keys
    // whose paths point into it.
    static void TearDownTestSuite() {
        other_key.reset();
        key.reset();
        keys.reset();
    }

    // Mode 0700 matters: the update refuses to stage in a directory that other users can write, so
    // a looser mode would make the tests fail before they reach what they check.
    void SetUp() override {
        bin = dir.make_dir("bin", 0700);
        target = bin / "torvex-agent";
        ASSERT_TRUE(torvex_base::write_file_atomically(target, kOld, 0755));
    }

    // Describes a running 1.0.0 agent whose release origin is the fake server and whose trusted
    // key is `key`. A signature by `other_key` must therefore be refused. The origin variable is
    // left empty, and the test that needs one sets it on its own copy.
    tu::AgentReleaseInfo info() const {
        return {.embodiment = "agent",
                .product_label = "agent",
                .binary_name = "torvex-agent",
                .version = "1.0.0",
                .release_origin = releases.origin(),
                .release_origin_variable = "",
                .updater_public_key = key->public_key_base64(),
                .binary_description = "the Torvex agent"};
    }

    // Publishes `bytes` as the one binary of release `version` at latest.json.
    json publish(const std::string& version, const std::string& bytes) {
        // The same name and bytes go to the served file and to the catalog entry, so the digest
        // and signature match the download unless a test changes one side afterwards.
        releases.publish_binary("torvex-agent-" + version, bytes);
        auto artifact = releases.artifact("torvex-agent-" + version, bytes);
        auto catalog = tf::FakeReleases::catalog(version, json::array({artifact}));
        releases.serve_catalog("latest.json", catalog);
        return catalog;
    }

    // A default argument cannot call the member function info(), so a release with an empty
    // embodiment stands for "use info()". A test that passes its own release must keep that field
    // filled, or its changes are dropped.
    tu::Status update(std::optional<std::string> requested = std::nullopt, tu::AgentReleaseInfo release = {}) {
        if (release.embodiment.empty()) release = info();
        tu::UpdateOptions options;
        options.install_path = target;
        // The fake platform's certificates come from its own CA, so the client has to be told to
        // trust it.
        options.http.ca_file = platform.ca().ca_file();
        options.version_check_limit = 5s;
        // Progress is appended and never cleared here, so a test that compares the whole text has
        // to do so after a single update.
        auto sink = [this](std::string_view line) {
            progress += line;
            return torvex_base::ok();
        };
        return torvex_test::run_within(
            runtime, tu::update_from_release_catalog(release, std::move(requested), sink, options));
    }

    // Takes the status by value, so a caller holding a named one moves it in. Success becomes
    // "ok", which lets one string comparison cover both outcomes and print the error text when a
    // test fails.
    std::string error_of(tu::Status s) { return s ? "ok" : s.error().to_string(); }

    // Counts binary fetches alone: catalogs are served directly under /downloads/, outside the
    // /downloads/bin/ prefix. The count covers all requests the server has recorded, so a test
    // that updates several times compares the difference.
    std::size_t downloads() {
        std::size_t n = 0;
        for (const auto& r : platform.server().requests()) n += r.path().starts_with("/downloads/bin/");
        return n;
    }

    void expect_old_binary_in_place() {
        EXPECT_EQ(read_file(target), kOld);
        EXPECT_EQ(names_in(bin), std::vector<std::string>{"torvex-agent"});
    }

    static inline std::unique_ptr<torvex_testenv::TempDir> keys;
    static inline std::unique_ptr<tf::MinisignKey> key;
    static inline std::unique_ptr<tf::MinisignKey> other_key;

    torvex_base::rt::Runtime runtime;
    tf::FakePlatform platform;
    // Needs platform.server() and the suite's key, so it must stay declared after `platform`;
    // members are initialized in declaration order. The key already exists, since SetUpTestSuite
    // runs before a fixture is constructed.
    tf::FakeReleases releases{platform.server(), *key};
    torvex_testenv::TempDir dir{"self-update"};
    fs::path bin;
    fs::path target;
    std::string progress;
};

TEST_F(SelfUpdateTest, InstallsANewerSignedReleaseAndChecksItsVersion) {
    publish("2.0.0", kNew);
    ASSERT_EQ(error_of(update()), "ok");
    EXPECT_EQ(read_file(target), kNew);
    struct ::stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The 07777 mask takes in the set-user-id, set-group-id and sticky bits, so the installed file
    // must have exactly 0755 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Neither the staged copy nor a temporary stays behind.
    EXPECT_EQ(names_in(bin), std::vector<std::string>{"torvex-agent"});
    EXPECT_EQ(progress, "updating torvex-agent: v1.0.0 -> v2.0.0\ndownloading " +
                            platform.url("/downloads/bin/torvex-agent-2.0.0") + "\nupdated to v2.0.0\n");
    // No credentials go to the release server.
    for (const auto& r : platform.server().requests()) EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(SelfUpdateTest, ARequestedVersionFetchesItsOwnCatalog) {
    releases.publish_binary("torvex-agent-2.0.1", reports("2.0.1"));
    releases.serve_catalog("v2.0.1.json", tf::FakeReleases::catalog(
                                              "2.0.1", json::array({releases.artifact("torvex-agent-2.0.1", reports("2.0.1"))})));
    // Both leading letters are stripped and a single "v" is put back for the file name, so
    // "vv2.0.1" asks for v2.0.1.json.
    ASSERT_EQ(error_of(update("vv2.0.1")), "ok");
    EXPECT_EQ(read_file(target), reports("2.0.1"));
    // The first request is already the versioned catalog, which shows that latest.json is not
    // consulted beforehand.
    EXPECT_EQ(platform.server().requests().front().path(), "/downloads/v2.0.1.json");

    // A catalog for another version than the one asked for is refused.
    releases.serve_catalog("v3.0.0.json", tf::FakeReleases::catalog("3.0.1", json::array()));
    // The catalog lists no artifacts, yet the error is about the version: the requested version is
    // compared before a binary is looked for.
    EXPECT_EQ(error_of(update("3.0.0")), "the release catalog version differs from the requested version");
}

// An equal version counts as success with nothing to do, unlike an older one, which is refused
// with an error.
TEST_F(SelfUpdateTest, TheRunningVersionIsAlreadyUpToDate) {
    publish("1.0.0", kOld);
    ASSERT_EQ(error_of(update()), "ok");
    EXPECT_EQ(progress, "torvex-agent is already up to date (v1.0.0)\n");
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(SelfUpdateTest, TheOriginVariableReplacesTheBuiltInOrigin) {
    publish("2.0.0", kNew);
    auto release = info();
    // Nothing is expected to answer at this origin, so the update can succeed only if the
    // variable's value is used instead.
    release.release_origin = "https://127.0.0.1:1";
    release.release_origin_variable = "TORVEX_TEST_RELEASE_ORIGIN_S12B";
    ::setenv(release.release_origin_variable.c_str(), releases.origin().c_str(), 1);
    // The status is kept and checked after the variable is removed, because the environment
    // belongs to the whole process and would carry over into later tests.
    auto s = update(std::nullopt, release);
    ::unsetenv(release.release_origin_variable.c_str());
    EXPECT_EQ(error_of(std::move(s)), "ok");
}

// Every refusal leaves the old binary, and nothing else, in place.
TEST_F(SelfUpdateTest, RefusedReleasesLeaveTheOldBinaryInPlace) {
    const std::string prefix =
        "signature verification failed; the downloaded binary is NOT the one the release was built with and was not "
        "installed: ";
    // `change` edits the catalog entry after it was built from `bytes` and before it is served, so
    // the download itself stays as published. `downloads` is false where the catalog alone is
    // enough to refuse, in which case the binary must not be fetched at all.
    struct Case {
        const char* name;
        std::string version;
        std::string bytes;
        std::function<void(json& artifact)> change;
        std::string error;
        bool downloads = true;
    };
    // The lambdas capture nothing and can still use `key` and `other_key`, because those are
    // static members. In the first case the right key signs other bytes; in the second another key
    // signs the right bytes, which gives a different error.
    const std::vector<Case> cases = {
        {"bad signature", "2.0.0", kNew,
         [](json& a) { a["signature"] = key->sign_base64(reports("2.0.9")); },
         prefix + "The signature verification failed"},
        {"wrong key", "2.0.0", kNew, [](json& a) { a["signature"] = other_key->sign_base64(kNew); },
         prefix + "The signature was created with a different key than the one provided"},
        {"legacy signature", "2.0.0", kNew, [](json& a) { a["signature"] = key->sign_base64(kNew, true); },
         prefix + "Unexpected signature algorithm"},
        {"older version", "0.9.0", reports("0.9.0"), [](json&) {},
         "release v0.9.0 is not newer than the running v1.0.0; it is not installed", false},
        {"staged --version fails", "2.0.0", agent_script("exit 3"), [](json&) {},
         "installed binary exited with exit status: 3 on --version"},
        {"staged reports another version", "2.0.0", reports("2.0.1"), [](json&) {},
         "installed binary reports v2.0.1, expected v2.0.0; the release artifact disagrees with its manifest"},
        {"staged prints its version alone", "2.0.0", agent_script("echo '  2.0.0  '"), [](json&) {},
         "cannot parse version from: 2.0.0"},
        {"upper-case digest", "2.0.0", kNew,
         [](json& a) {
             // The digest still names the same bytes, but its letters change case, for example
             // "ab12" to "AB12". The refusal shows that the comparison is case-sensitive.
             auto d = a["sha256"].get<std::string>();
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             a["sha256"] = d;
         },
         "sha256 mismatch: expected " + [] {
             // Repeats the conversion so that the expected text carries the upper-case digest from
             // the catalog, followed by the lower-case one computed from the download.
             auto d = tf::sha256_hex(kNew);
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return d;
         }() + ", got " + tf::sha256_hex(kNew)},
        {"unsigned", "2.0.0", kNew, [](json& a) { a["signature"] = nullptr; },
         "release v2.0.0 carries no agent signature (it predates agent signing) and cannot be installed by the "
         "updater; use the install script instead",
         false},
        {"another embodiment", "2.0.0", kNew, [](json& a) { a["embodiment"] = "desktop"; },
         "release v2.0.0 has no agent binary for linux-x86_64", false},
        {"another architecture", "2.0.0", kNew, [](json& a) { a["arch"] = "aarch64"; },
         "release v2.0.0 has no agent binary for linux-x86_64", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's catalog and binary, so no case can pass on what an earlier one
        // served.
        platform.server().clear_routes();
        releases.publish_binary("torvex-agent", c.bytes);
        auto artifact = releases.artifact("torvex-agent", c.bytes);
        c.change(artifact);
        releases.serve_catalog("latest.json", tf::FakeReleases::catalog(c.version, json::array({artifact})));
        // Taken just before the update because the request count runs on through the loop; the
        // difference belongs to this case alone.
        auto before = downloads();
        EXPECT_EQ(error_of(update()), c.error);
        EXPECT_EQ(downloads() - before, c.downloads ? 1u : 0u);
        // All cases share one target, so this also confirms that the next one starts from the old
        // binary.
        expect_old_binary_in_place();
    }
}

TEST_F(SelfUpdateTest, ATruncatedDownloadIsRefused) {
    auto catalog = publish("2.0.0", kNew);
    // The first ten bytes of kNew are exactly the line "#!/bin/sh" and its newline. That fragment
    // would still run as an empty script, so the broken transfer itself has to be noticed.
    tf::Reply cut = tf::Reply::chunks(200, {{kNew.substr(0, 10)}});
    cut.cut_off = true;
    // Takes the place of the full binary that publish() put at this path, while the catalog keeps
    // the digest and signature of the whole file.
    platform.server().route("GET", "/downloads/bin/torvex-agent-2.0.0", cut);
    auto error = error_of(update());
    EXPECT_TRUE(error.starts_with("download failed: ")) << error;
    expect_old_binary_in_place();

    // A failed status is no binary either.
    platform.server().route("GET", "/downloads/bin/torvex-agent-2.0.0", tf::Reply::text(503, "busy"));
    EXPECT_EQ(error_of(update()), "download failed: HTTP status 503");
    expect_old_binary_in_place();
}

TEST_F(SelfUpdateTest, CatalogsThatCannotBeFetchedOrReadAreRefused) {
    // Nothing has been published yet, so the server has no route for latest.json and answers 404.
    EXPECT_EQ(error_of(update()), "cannot fetch the release catalog: HTTP status 404");
    releases.serve_catalog("latest.json", std::string(R"({"version":"2.0.0"})"));
    EXPECT_EQ(error_of(update()), "release catalog at " + platform.url("/downloads/latest.json") +
                                      " is not valid: missing field `artifacts`");
    // "2.0" lacks the third number a semantic version needs. The empty artifact list keeps the
    // catalog otherwise readable, so the version is what gets refused.
    releases.serve_catalog("latest.json", std::string(R"({"version":"2.0","artifacts":[]})"));
    EXPECT_TRUE(error_of(update()).starts_with("release version 2.0 is not a semantic version"));
    expect_old_binary_in_place();
}

TEST_F(SelfUpdateTest, StagesOnlyInADirectoryNoOtherUserCanWrite) {
    publish("2.0.0", kNew);
    ASSERT_EQ(::chmod(bin.c_str(), 0777), 0);
    EXPECT_EQ(error_of(update()), "cannot stage the downloaded binary for verification: " + bin.string() +
                                      " may be written by other users");
    // Puts the private mode back before the next part; otherwise the directory check would refuse
    // first and the existing staged file would never be reached.
    ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
    expect_old_binary_in_place();

    // A file already standing at the staged name is not reused.
    auto staged = bin / (".torvex-update-check-" + std::to_string(::getpid()));
    // The staged name ends in the process id. The update runs inside the test process, so getpid()
    // here gives the very name it will try to create.
    ASSERT_TRUE(torvex_base::write_file_atomically(staged, "left over", 0600));
    EXPECT_TRUE(error_of(update()).starts_with("cannot stage the downloaded binary for verification: "));
    // The usual expect_old_binary_in_place() would fail here, since the left-over file is meant to
    // remain beside the target.
    EXPECT_EQ(read_file(target), kOld);
    EXPECT_EQ(read_file(staged), "left over");
}

// In the no-break space case, printf reads at most three octal digits per escape, so the "1" after
// \240 is the start of 1.4.0 and the two escapes form one UTF-8 character. Words after the second,
// such as "(build 7)", are ignored.
TEST(CheckBinaryVersion, ReadsTheSecondWordOfTheOutput) {
    torvex_testenv::TempDir dir("version-check");
    auto run = [&](const std::string& script, std::chrono::milliseconds limit = 5s) {
        auto path = dir / "agent";
        // An ASSERT macro cannot be used here, because it returns without a value and this lambda
        // returns a string.
        EXPECT_TRUE(torvex_base::write_file_atomically(path, agent_script(script), 0755));
        auto s = tu::check_binary_version(path, "1.4.0", limit);
        return s ? std::string("ok") : s.error().to_string();
    };
    EXPECT_EQ(run("echo torvex-agent 1.4.0"), "ok");
    // Unicode white space separates words too (a no-break space here).
    EXPECT_EQ(run("printf 'torvex-agent\\302\\2401.4.0 (build 7)\\n'"), "ok");
    // Standard error is not read.
    EXPECT_EQ(run("echo torvex-agent 1.4.0; echo torvex-agent 9 >&2"), "ok");
    // A bare echo prints just a newline. The error quotes the output with its surrounding white
    // space removed, so nothing follows the colon.
    EXPECT_EQ(run("echo"), "cannot parse version from: ");
    // The shell kills itself, since $$ is its own process id. Death by a signal is reported apart
    // from a non-zero exit status.
    EXPECT_EQ(run("kill -9 $$"), "installed binary exited with signal: 9 (SIGKILL) on --version");
    EXPECT_EQ(run("exit 1"), "installed binary exited with exit status: 1 on --version");
    // A binary that hangs is killed at the limit.
    auto started = std::chrono::steady_clock::now();
    // With exec, sleep replaces the shell and keeps its process id, so killing the started process
    // ends the sleep too instead of leaving it behind as a child.
    EXPECT_EQ(run("exec sleep 30", 300ms), "cannot run the installed binary: Connection timed out");
    // Well above the 300 ms limit to allow for a slow machine, yet far below the 30 seconds the
    // script would take if it were waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(tu::check_binary_version(dir / "missing", "1.4.0")
                    .error()
                    .to_string()
                    .starts_with("cannot run the installed binary: "));
}

TEST(ReleaseCatalogUrl, StripsEveryLeadingV) {
    EXPECT_EQ(tu::release_catalog_url("https://r.example", std::nullopt), "https://r.example/downloads/latest.json");
    // However many letters precede the number, the file name gets exactly one "v", so all three
    // spellings lead to the same catalog.
    for (const char* v : {"1.4.0", "v1.4.0", "vv1.4.0"}) {
        EXPECT_EQ(tu::release_catalog_url("https://r.example", std::string(v)),
                  "https://r.example/downloads/v1.4.0.json");
    }
}

}  // namespace
