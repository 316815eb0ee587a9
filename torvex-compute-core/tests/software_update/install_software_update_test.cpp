// The installer task: a good release raises the restart flag; a failed one is
// logged and reported once with its error chain cut to 240 characters.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/software_update.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_fakes/fake_releases.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace tcc = torvex_compute_core;
namespace tf = torvex_fakes;
namespace tb = torvex_base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A runnable script that prints the agent's name and version. As the version is part of the bytes,
// comparing the file's content tells which release is installed.
std::string reports(const std::string& version) { return "#!/bin/sh\necho torvex-agent " + version + "\n"; }

// One call of the task's failure callback, recorded in the order of the calls.
struct Report {
    std::string request_id;
    std::string detail;
};

class InstallSoftwareUpdateTest : public ::testing::Test {
protected:
    // Each test starts with version 1.0.0 installed and executable, so an update has a file to
    // replace, and with log output going to a string that the tests can search.
    void SetUp() override {
        tb::log::capture_for_tests(logs);
        bin = dir.make_dir("bin", 0700);
        target = bin / "torvex-agent";
        ASSERT_TRUE(tb::write_file_atomically(target, reports("1.0.0"), 0755));
    }
    // Stops log output from going to this fixture's string once its test is over.
    void TearDown() override { tb::log::reset_sinks(); }

    // Builds an update request against the fake platform. report_result is what the failure
    // callback answers, so a test can make the reporting itself fail.
    tcc::SoftwareUpdateTask task(std::string target_version, tb::Status report_result = tb::ok()) {
        tcc::SoftwareUpdateTask t;
        t.request_id = "r1";
        t.target_version = std::move(target_version);
        t.info = {.embodiment = "agent",
                  .product_label = "agent",
                  .binary_name = "torvex-agent",
                  .version = "1.0.0",
                  .release_origin = platform.origin(),
                  .release_origin_variable = "",
                  .updater_public_key = key.public_key_base64(),
                  .binary_description = "the Torvex agent"};
        // The lambda is a coroutine that reads its captures through the closure object, so the
        // function held in the task must outlive the awaitable it returns. The call is recorded
        // before the result is returned, so failed reports are counted too.
        t.report_failure = [this, report_result](std::string id, std::string detail) -> boost::asio::awaitable<tb::Status> {
            reported.push_back({std::move(id), std::move(detail)});
            co_return report_result;
        };
        t.restart_pending = restart_sender;
        t.options.install_path = target;
        // The fake platform has its own certificate authority, which the HTTP client has to be
        // given before it accepts the server.
        t.options.http.ca_file = platform.ca().ca_file();
        return t;
    }

    void run(tcc::SoftwareUpdateTask t) {
        // The task is a parameter and not a capture because a coroutine keeps its parameters in
        // its own frame, while captures stay in the lambda object. The returned 0 carries no
        // outcome: tests judge by the restart flag, the reports, the log and the installed file.
        torvex_test::run_within(runtime, [](tcc::SoftwareUpdateTask t) -> boost::asio::awaitable<int> {
            co_await tcc::install_software_update(std::move(t));
            co_return 0;
        }(std::move(t)));
    }

    // For "2.0.0" this serves the binary agent-2.0.0 and the catalog v2.0.0.json that lists it.
    // Both calls must get the same bytes, since the catalog entry describes the published binary.
    void publish(const std::string& version) {
        releases.publish_binary("agent-" + version, reports(version));
        releases.serve_catalog("v" + version + ".json",
                               tf::FakeReleases::catalog(version, json::array({releases.artifact("agent-" + version, reports(version))})));
    }

    std::shared_ptr<std::string> logs = std::make_shared<std::string>();
    torvex_testenv::TempDir dir{"software-update"};
    torvex_testenv::TempDir keys{"software-update-keys"};
    // Members are built in the order they are declared: the key needs the directory above it, and
    // the releases below need both the platform's server and this key.
    tf::MinisignKey key{keys.path()};
    tb::rt::Runtime runtime;
    tf::FakePlatform platform;
    tf::FakeReleases releases{platform.server(), key};
    std::pair<tb::rt::WatchSender<bool>, tb::rt::WatchReceiver<bool>> restart = tb::rt::watch(false);
    // The sender is moved out of the pair into shared ownership for the task. After that just
    // restart.second, the receiver, is of use to the tests.
    std::shared_ptr<const tb::rt::WatchSender<bool>> restart_sender =
        std::make_shared<const tb::rt::WatchSender<bool>>(std::move(restart.first));
    fs::path bin;
    fs::path target;
    std::vector<Report> reported;
};

TEST_F(InstallSoftwareUpdateTest, AnInstalledReleaseRaisesTheRestartFlag) {
    publish("2.0.0");
    run(task("2.0.0"));
    EXPECT_TRUE(*restart.second.borrow());
    EXPECT_TRUE(reported.empty());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), reports("2.0.0"));
    EXPECT_NE(logs->find("update installed; restarting"), std::string::npos) << *logs;
    EXPECT_NE(logs->find("version=2.0.0"), std::string::npos) << *logs;
}

TEST_F(InstallSoftwareUpdateTest, AFailureIsLoggedAndReportedOnceCutTo240Characters) {
    // A catalog that is not valid names its (long) address in the error.
    const std::string long_path(260, 'p');
    auto t = task("2.0.0");
    t.info.release_origin = platform.origin() + "/" + long_path;
    // The reply is valid JSON with status 200, so fetching succeeds and the failure comes from
    // checking the catalog, whose version field is missing.
    platform.server().route("GET", "/" + long_path + "/downloads/v2.0.0.json", tf::Reply::json(200, "{}"));
    run(std::move(t));
    EXPECT_FALSE(*restart.second.borrow());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].request_id, "r1");
    const std::string chain = "release catalog at " + platform.origin() + "/" + long_path +
                              "/downloads/v2.0.0.json is not valid: missing field `version`";
    // "release catalog at " takes 19 characters and the path has 260 more, so the cut falls inside
    // the run of p's. The report therefore ends before the reason.
    EXPECT_EQ(reported[0].detail, chain.substr(0, 240));
    EXPECT_NE(logs->find("compute software update failed"), std::string::npos) << *logs;
    EXPECT_EQ(logs->find("compute update failure report failed"), std::string::npos) << *logs;
}

TEST_F(InstallSoftwareUpdateTest, AFailedReportIsLoggedAndNotRetried) {
    // Nothing is published, so the catalog request gets a 404 and the update fails first; the
    // callback then answers with an error of its own. One recorded call shows that this second
    // failure is logged without another try.
    run(task("2.0.0", tb::unexpected(tb::Error("HTTP 500"))));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].detail, "cannot fetch the release catalog: HTTP status 404");
    EXPECT_NE(logs->find("compute update failure report failed"), std::string::npos) << *logs;
    EXPECT_NE(logs->find("HTTP 500"), std::string::npos) << *logs;
    EXPECT_FALSE(*restart.second.borrow());
}

}  // namespace
