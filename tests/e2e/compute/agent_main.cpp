// The agent's back end in a process of its own, built as the desktop's
// set-up step builds it but without the shell: the state files of the
// application data directory, the supervisor over them, and its start. It
// runs until SIGTERM or SIGINT (then shuts the supervisor down) or until it
// is killed. The tests start it, kill it and start it again.
//
//   torvex_e2e_compute_agent --data-dir DIR --ca-file PEM --sync-ms 300
//
// The engine is the one DOCKER_HOST names and the keyring the one of the
// session bus in the environment, as for the desktop.

#include <signal.h>

#include <initializer_list>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon_beat.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_desktop_core/preferences.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace {

namespace tdc = torvex_desktop_core;
namespace compute = torvex_compute_core;
namespace rt = torvex_base::rt;

struct Arguments {
    std::filesystem::path data_dir;
    std::string ca_file;
    std::chrono::milliseconds sync_period{300};
};

bool parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--data-dir")
            out.data_dir = value;
        else if (key == "--ca-file")
            out.ca_file = value;
        else if (key == "--sync-ms")
            out.sync_period = std::chrono::milliseconds(std::stoll(value));
        else
            return false;
    }
    return !out.data_dir.empty() && !out.ca_file.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: %s --data-dir DIR --ca-file PEM [--sync-ms N]\n", argv[0]);
        return 2;
    }
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2});
    runtime.start();

    torvex_client_core::HttpClientSettings http;
    http.ca_file = args.ca_file;
    auto policy_path = args.data_dir / std::string(compute::local_policy::kFileName);
    tdc::SupervisorOptions options;
    options.executor = runtime.executor();
    options.sign_in.http = http;
    options.enrollment = tdc::make_app_enrollment(args.data_dir, runtime.executor(), http);
    options.provenance_key_path = args.data_dir / std::string(tdc::kProvenanceKeyFileName);
    options.policy = std::make_shared<tdc::LocalPolicyHandle>(policy_path, compute::local_policy::load_local_policy(policy_path));
    options.preferences = std::make_shared<tdc::AppPreferencesHandle>(
        args.data_dir / std::string(tdc::kPreferencesFileName), tdc::load_app_preferences(args.data_dir));
    options.http = http;
    options.daemon_timing = [period = args.sync_period](compute::daemon::DaemonTiming& t) {
        compute_e2e::scaled_timing(t, period);
    };
    auto supervisor = tdc::ComputeSupervisor::create(std::move(options));
    auto signals = std::make_shared<rt::SignalSet>(runtime.executor(), std::initializer_list<int>{SIGINT, SIGTERM});
    rt::spawn(runtime.executor(), [](std::shared_ptr<tdc::ComputeSupervisor> s) -> boost::asio::awaitable<void> {
        (void)co_await s->start();
    }(supervisor));

    auto stopped = rt::spawn(runtime.executor(),
                             [](std::shared_ptr<tdc::ComputeSupervisor> s,
                                std::shared_ptr<rt::SignalSet> signals) -> boost::asio::awaitable<void> {
                                 (void)co_await signals->wait();
                                 co_await s->shutdown();
                             }(supervisor, signals));
    (void)stopped.blocking_join();
    supervisor.reset();
    signals.reset();
    runtime.stop();
    runtime.join();
    return 0;
}
