#pragma once
// A Compute from enrollment to running workloads, with everything real but
// the platform: the machine's seed in a gnome-keyring on a private bus, a
// nats-server in operator mode that logs the machine in with the user token
// the fake platform issues, the container engine the CTest fixture started
// (reached through DOCKER_HOST, as the agent reaches it), and the fake
// platform playing its part: sign-in, grants, credential bundles, session
// challenges, inventory, the runtime contract, per-Instance pull tokens
// and bootstrap grants from a loopback registry, and a record of every
// report. A platform user on NATS reads every presence and health and can
// nudge the Compute on its control subject.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_base/log.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/uuid.hpp"
#include "daemon_beat.hpp"
#include "torvex_compute_core/daemon/epoch.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_compute_core/identity/seed_store.hpp"
#include "torvex_compute_core/identity/state_store.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_desktop_core/dispatcher.hpp"
#include "torvex_compute_core/docker/construction.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_desktop_core/status.hpp"
#include "torvex_desktop_core/preferences.hpp"
#include "torvex_desktop_core/supervisor.hpp"
#include "torvex_engine/client.hpp"
#include "torvex_fakes/fake_compute_sync.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_fakes/fake_nats_accounts.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_proto/compute_control.hpp"
#include "torvex_test_support/fake_registry.hpp"
#include "torvex_test_support/nats_user.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/sign_in_fakes.hpp"
#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/secret_service.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace compute_e2e {

namespace tdc = torvex_desktop_core;
namespace compute = torvex_compute_core;
namespace te = torvex_engine;
namespace tf = torvex_fakes;
namespace tb = torvex_base;
namespace tt = torvex_testenv;
namespace rt = torvex_base::rt;
namespace sf = sign_in_fakes;
namespace asio = boost::asio;
using nlohmann::json;
using Route = tf::FakeComputeSync::Route;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `what` occurs in `text`.
inline std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The engine's socket, from the address the agent is given.
inline std::string engine_socket() {
    const char* host = std::getenv("DOCKER_HOST");
    if (!host) return {};
    std::string h(host);
    const std::string scheme = "unix://";
    return h.rfind(scheme, 0) == 0 ? h.substr(scheme.size()) : std::string();
}

inline std::string new_id() { return tb::Uuid::new_v4()->to_string(); }

// A workload that ends at once on the engine's stop signal (a plain sleep
// as the container's first process ignores it, and every stop would take
// the executor's whole grace period).
inline std::vector<std::string> workload_command() {
    return {"/busybox", "sh", "-c", "trap 'exit 0' TERM; while true; do /busybox sleep 1; done"};
}

inline std::string busybox_binary() {
    std::ifstream in("/bin/busybox", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A decoded publication of the Compute, as the platform sees it.
struct Seen {
    std::string subject;
    std::optional<torvex_proto::PresenceMessage> presence;
    std::optional<torvex_proto::HealthMessage> health;
    std::chrono::steady_clock::time_point at;
};

// The shell as the commands see it: opens nothing, shows nothing, and quits
// as the shell does (the supervisor shut down, then the exit recorded).
class ShellStandIn : public tdc::AppHandle, public tdc::UrlOpener {
public:
    explicit ShellStandIn(asio::any_io_executor ex) : executor_(std::move(ex)) {}
    asio::any_io_executor runtime() override { return executor_; }
    std::shared_ptr<tdc::ComputeSupervisor> supervisor() override { return supervisor_; }
    std::shared_ptr<tdc::UpdateCommands> checker() override { return nullptr; }
    tdc::UrlOpener& opener() override { return *this; }
    void show_main_window() override {}
    void quit() override {
        torvex_base::rt::spawn(executor_, [](ShellStandIn* self) -> asio::awaitable<void> {
            if (auto s = self->supervisor_) co_await s->shutdown();
            self->exited = 0;
        }(this));
    }
    void open_url(std::string_view, std::optional<std::string_view>, Opened opened) override { opened({}); }

    std::shared_ptr<tdc::ComputeSupervisor> supervisor_;
    std::atomic<int> exited{-1};

private:
    asio::any_io_executor executor_;
};

struct ComputeRig {
    static constexpr const char* kOrg = "org-e2e";
    static constexpr const char* kOwner = "user-ada";

    std::string suffix = [] {
        std::random_device rd;
        return std::to_string(rd() % 1000000000u);
    }();
    std::string workspace = "ws-" + suffix;
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
    tt::SecretService keyring;
    tt::ScopedEnv keyring_env{keyring.env()};
    tt::TempDir dir{"compute-e2e"};
    std::filesystem::path state_file = dir.path() / std::string(compute::kStateFileName);
    std::filesystem::path key_file = dir.path() / std::string(tdc::kProvenanceKeyFileName);
    tf::FakePlatform platform;
    sf::IdentityProvider idp{platform.server()};
    tf::FakeMachineIdentity identity{platform};
    tf::FakeComputeSync sync{platform.server()};
    std::shared_ptr<tf::FakeNatsAccounts> accounts = std::make_shared<tf::FakeNatsAccounts>();
    std::optional<tt::NatsServer> broker;
    torvex_test::FakeRegistry registry{"torvex/svc", "v1", std::nullopt,
                                       torvex_test::FakeImageFile{"busybox", busybox_binary(),
                                                                  workload_command(), {"/data"}}};
    torvex_test::FakeRegistry plain_registry{"torvex/plain", "v1", std::nullopt,
                                             torvex_test::FakeImageFile{"busybox", busybox_binary(),
                                                                        workload_command()}};
    std::shared_ptr<te::Client> engine;
    tb::NKeyPair platform_key = tb::NKeyPair::generate(tb::NKeyType::User).value();
    std::shared_ptr<ShellStandIn> app = std::make_shared<ShellStandIn>(runtime.executor());
    std::shared_ptr<std::string> logs = std::make_shared<std::string>();

    std::mutex seen_mu;
    std::vector<Seen> seen;
    std::optional<tb::nats::Client> watcher;
    std::optional<rt::JoinHandle<void>> watch_task;
    std::vector<std::string> foreign_containers;
    std::set<std::string> known_instances;

    ComputeRig() { set_up(); }
    // The platform over plain HTTP, for an agent of its own process (the real
    // torvex-desktop), which is given the origin and no test CA to trust.
    struct OverPlainHttp {};
    explicit ComputeRig(OverPlainHttp) : platform(tf::FakePlatform::PlainHttp{}) { set_up(); }

    void set_up() {
        // The agent keeps the owner's disk floor (a tenth of the filesystem
        // by default) on the engine root, which here is the host's own disk:
        // a test that is not about the disk must not wait on what else fills
        // the host. One that is (its own small engine root) sets its floor.
        ::setenv("TORVEX_COMPUTE_DISK_FLOOR", "off", 0);
        runtime.start();
        tb::log::capture_for_tests(logs);
        broker.emplace(tt::NatsConfig().extra(accounts->server_config()));
        identity.issue_nats([this](const std::string& nkey) { return accounts->user_jwt(nkey, machine_permissions()); },
                            {broker->url()});
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 1000000));
        idp.token_replies({sf::access_token()});
        identity.add_owner(sf::kAccessToken, kOwner);
        identity.serve_enrollment_grants();
        auto& s = platform.server();
        s.route("GET", "/api/users/me",
                tf::Reply::json(200, json{{"display_name", "Ada Lovelace"}, {"email", "ada@example.com"}}.dump()));
        s.route("GET", "/api/organizations",
                tf::Reply::json(200, json{{"items", {{{"id", kOrg}, {"name", "Analytical"}}}}, {"total", 1}}.dump()));
        s.route("GET", "/api/organizations/",
                tf::Reply::json(200, json{{"items", {{{"id", workspace}, {"name", "Engines"}}}}, {"total", 1}}.dump()),
                tf::Match::prefix);
        auto socket = engine_socket();
        if (socket.empty()) return;
        auto c = te::Client::create(runtime.executor(), te::ClientOptions{.socket = socket});
        if (c) engine = *c;
    }

    ~ComputeRig() {
        if (auto s = std::exchange(app->supervisor_, nullptr))
            run([](std::shared_ptr<tdc::ComputeSupervisor> sup) -> asio::awaitable<int> {
                co_await sup->shutdown();
                co_return 0;
            }(s));
        stop_watching();
        remove_leftovers();
        tb::log::reset_sinks();
    }

    // Whatever a test left on the shared engine: its Instances' containers
    // and volumes, its workspace's networks, and its foreign containers.
    void remove_leftovers() {
        if (!engine) return;
        std::vector<std::string> ids = foreign_containers;
        for (const auto& instance : known_instances)
            if (auto c = container_of(instance)) ids.push_back(c->id);
        for (const auto& id : ids) {
            te::RemoveContainerOptions o;
            o.force = true;
            o.volumes = true;
            (void)run(engine->remove_container(id, o));
        }
        for (const auto& v : declared_volumes()) (void)run(engine->remove_volume(v, true));
        if (auto nets = run(engine->list_networks()))
            for (const auto& n : *nets)
                if (n.name.find(workspace) != std::string::npos) (void)run(engine->remove_network(n.id));
    }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }

    // The platform's side --------------------------------------------------

    tf::NatsUserPermissions machine_permissions() const {
        tf::NatsUserPermissions p;
        p.publish_allow = {"org.*.compute.*.presence.*", "org.*.compute.*.health.*"};
        p.subscribe_allow = {"org.*.compute.*.command"};
        return p;
    }

    std::string compute_id() const {
        auto all = identity.computes();
        return all.empty() ? std::string() : all.back().compute_id;
    }
    std::string own() const { return std::string("org.") + kOrg + ".compute." + compute_id(); }
    std::uint64_t platform_epoch() const {
        auto all = identity.computes();
        return all.empty() ? 0 : all.back().connection_epoch;
    }

    asio::awaitable<int> close_watcher() {
        co_await watcher->close();
        co_return 0;
    }

    // Ends the platform's reader and closes its connection. Joined, not only
    // aborted: the reader may be resuming on a runtime thread at this moment,
    // and it writes into `seen`.
    void stop_watching() {
        if (watch_task) {
            watch_task->abort();
            (void)watch_task->blocking_join();
            watch_task.reset();
        }
        if (watcher) run(close_watcher());
        watcher.reset();
    }

    // (Re)connects the platform's reader of the Compute's subjects.
    void watch() {
        stop_watching();
        auto client =
            run(torvex_test::connect_user(broker->url(), accounts->user_jwt(platform_key.public_key()), platform_key));
        ASSERT_TRUE(client) << client.error().to_string();
        watcher.emplace(std::move(*client));
        auto subscribe = [this]() -> asio::awaitable<tb::Result<tb::nats::Subscription>> {
            auto sub = co_await watcher->subscribe(std::string("org.") + kOrg + ".compute.>");
            if (sub) (void)co_await watcher->flush(5s);
            co_return sub;
        };
        auto sub = run(subscribe());
        ASSERT_TRUE(sub) << sub.error().to_string();
        watch_task.emplace(rt::spawn(runtime.executor(), read_publications(std::move(*sub))));
    }

    asio::awaitable<void> read_publications(tb::nats::Subscription sub) {
        for (;;) {
            auto msg = co_await sub.next();
            if (!msg) co_return;
            Seen s;
            s.subject = msg->subject;
            s.at = std::chrono::steady_clock::now();
            if (msg->subject.find(".presence.") != std::string::npos) {
                if (auto p = torvex_proto::decode<torvex_proto::PresenceMessage>(msg->data)) s.presence = *p;
            } else if (msg->subject.find(".health.") != std::string::npos) {
                if (auto h = torvex_proto::decode<torvex_proto::HealthMessage>(msg->data)) s.health = *h;
            }
            std::lock_guard l(seen_mu);
            seen.push_back(std::move(s));
        }
    }

    std::vector<Seen> publications() {
        std::lock_guard l(seen_mu);
        return seen;
    }

    // Online presences of the epoch, on the epoch's own subject, seen after `since`.
    std::size_t presences(std::uint64_t epoch, std::chrono::steady_clock::time_point since = {}) {
        std::size_t n = 0;
        for (const auto& s : publications())
            n += s.at >= since && s.presence && s.presence->connection_epoch == epoch && s.presence->status == 1 &&
                 s.subject == own() + ".presence." + std::to_string(epoch);
        return n;
    }
    std::size_t healths(std::uint64_t epoch, std::chrono::steady_clock::time_point since = {}) {
        std::size_t n = 0;
        for (const auto& s : publications())
            n += s.at >= since && s.health && s.health->connection_epoch == epoch &&
                 s.subject == own() + ".health." + std::to_string(epoch);
        return n;
    }
    // Everything seen so far, a line each, for a failure's message.
    std::string seen_text() {
        std::string out;
        for (const auto& s : publications()) {
            out += s.subject;
            if (s.presence) out += " presence epoch " + std::to_string(s.presence->connection_epoch);
            if (s.health) out += " health epoch " + std::to_string(s.health->connection_epoch);
            out += "\n";
        }
        return out.empty() ? "nothing\n" : out;
    }

    // The platform's word on the control subject: synchronise now.
    void nudge() {
        auto send = [this]() -> asio::awaitable<tb::Status> {
            auto sent = co_await watcher->publish(own() + ".command", std::string_view("sync"));
            if (!sent) co_return sent;
            co_return co_await watcher->flush(5s);
        };
        auto sent = run(send());
        EXPECT_TRUE(sent) << sent.error().to_string();
    }

    // A service Instance running busybox from one of the registries (the
    // image of the first declares a volume at /data), hardened, with the
    // per-Instance routes it needs to be created.
    json service(const std::string& id, const std::string& desired, std::int64_t revision, bool with_volume) {
        known_instances.insert(id);
        const std::string base = "/api/compute/instances/" + id;
        const auto& from = with_volume ? registry : plain_registry;
        const std::string repository = with_volume ? "torvex/svc" : "torvex/plain";
        platform.server().route("POST", base + "/registry-pull-token",
                                tf::Reply::json(200, R"({"registry":")" + from.host() + R"(","repository":")" + repository +
                                                         R"(","token":"t","expiresAtUnixMs":1})"));
        platform.server().route("POST", base + "/bootstrap-grants",
                                tf::Reply::json(200, R"({"grantToken":"g","platformEnv":{},"launchEnv":{},"secretEnv":{}})"));
        return {{"instanceId", id},
                {"kind", "service"},
                {"slug", "s" + id.substr(0, 8)},
                {"hardened", true},
                {"desiredRuntimeState", desired},
                {"desiredStateRevision", revision},
                {"workload", {{"ociReference", from.host() + "/" + repository + ":v1"}}}};
    }
    // An Instance without a workload: served by host access.
    static json hosted(const std::string& id) {
        return {{"instanceId", id}, {"kind", "desk"}, {"desiredRuntimeState", "started"}, {"desiredStateRevision", 1}};
    }
    void set_contract(const std::vector<json>& instances) {
        sync.set_contract(json{{"protocolVersion", 1}, {"instances", instances}});
    }

    // The latest report of each Instance, over every runtime report so far.
    std::map<std::string, json> latest_reports() {
        std::map<std::string, json> out;
        for (const auto& body : sync.bodies(Route::runtime))
            for (const auto& r : body["reports"]) out[r["instanceId"].get<std::string>()] = r;
        return out;
    }
    std::size_t reports_naming(const std::string& id) {
        std::size_t n = 0;
        for (const auto& body : sync.bodies(Route::runtime))
            for (const auto& r : body["reports"]) n += r["instanceId"] == id;
        return n;
    }

    // Whether the passes stop: no contract fetched and no report sent for
    // `still` on end, within `limit`.
    bool settled(std::chrono::milliseconds still = 2s, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto counts = [&] { return std::pair{sync.count(Route::instances), sync.count(Route::runtime)}; };
        auto last = counts();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            const auto now = counts();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= still) {
                return true;
            }
        }
        return false;
    }

    // The supervisor, as the set-up step builds it ---------------------------

    tdc::SupervisorOptions supervisor_options(std::chrono::milliseconds sync_period) {
        torvex_client_core::HttpClientSettings http;
        http.ca_file = platform.ca().ca_file();
        tdc::SupervisorOptions o;
        o.executor = runtime.executor();
        o.sign_in.http = http;
        o.sign_in.timing.second = 5ms;
        o.enrollment = tdc::make_app_enrollment(dir.path(), runtime.executor(), http);
        o.provenance_key_path = key_file;
        auto policy_path = dir.path() / std::string(compute::local_policy::kFileName);
        o.policy = std::make_shared<tdc::LocalPolicyHandle>(policy_path, compute::local_policy::load_local_policy(policy_path));
        o.preferences = std::make_shared<tdc::AppPreferencesHandle>(dir.path() / std::string(tdc::kPreferencesFileName),
                                                                    tdc::load_app_preferences(dir.path()));
        o.http = http;
        o.daemon_timing = [sync_period](compute::daemon::DaemonTiming& t) { scaled_timing(t, sync_period); };
        return o;
    }

    // One command as the shell calls it, and its one answer.
    struct Answer {
        bool answered = false;
        bool ok = false;
        std::string json;
    };
    Answer call(const std::string& command, const json& arguments = json::object(), std::chrono::seconds limit = 90s) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        auto once = std::make_shared<std::atomic<int>>(0);
        Answer a;
        const bool handled = tdc::invoke_handler(command, tdc::CommandPayload(arguments.dump()),
                                                 tdc::Responder([promise, once](bool ok, std::string j) {
                                                     if (once->fetch_add(1) == 0) promise->set_value({ok, std::move(j)});
                                                 }),
                                                 app);
        if (!handled || future.wait_for(limit) != std::future_status::ready) return a;
        auto [ok, j] = future.get();
        return Answer{true, ok, std::move(j)};
    }
    // The command's success answer, failing the test otherwise.
    std::string ok(const std::string& command, const json& arguments = json::object()) {
        auto a = call(command, arguments);
        EXPECT_TRUE(a.answered && a.ok) << command << ": " << (a.answered ? a.json : "no answer");
        return a.json;
    }

    // Sign-in with the device flow, the organisation and workspace picked
    // from what the sign-in offers, and the enrollment in that workspace.
    void onboard() {
        ok("begin_sign_in", {{"apiOrigin", platform.origin()}});
        auto account = ok("complete_sign_in");
        ASSERT_NE(account.find(kOrg), std::string::npos) << account;
        ASSERT_NE(account.find(workspace), std::string::npos) << account;
        ok("enroll_in_workspace", {{"orgId", kOrg}, {"workspaceId", workspace}, {"machineName", "desk"}});
    }

    // A supervisor made as the set-up step makes it and started as it starts
    // it, managed by the shell stand-in.
    std::shared_ptr<tdc::ComputeSupervisor> start_supervisor(std::chrono::milliseconds sync_period) {
        auto supervisor = tdc::ComputeSupervisor::create(supervisor_options(sync_period));
        app->supervisor_ = supervisor;
        run([](std::shared_ptr<tdc::ComputeSupervisor> s) -> asio::awaitable<int> {
            (void)co_await s->start();
            co_return 0;
        }(supervisor));
        return supervisor;
    }
    bool daemon_running() {
        auto s = app->supervisor_;
        return s && run(s->daemon_running());
    }
    std::string status() { return ok("compute_status"); }
    // The agent's last log lines, for a failure's message.
    std::string log_tail(std::size_t chars = 6000) const {
        return logs->substr(logs->size() > chars ? logs->size() - chars : 0);
    }

    // The engine's side --------------------------------------------------------

    std::optional<te::ContainerInspect> container_of(const std::string& instance) {
        auto c = run(engine->inspect_container(*compute::docker::instance_container_name(instance)));
        if (!c) return std::nullopt;
        return *c;
    }
    std::string state_of(const std::string& instance) {
        auto c = container_of(instance);
        return c ? c->state.status : "absent";
    }
    // Containers of this Compute (its labels) per Instance, the foreign ones left out.
    std::map<std::string, int> labelled_containers() {
        te::ContainerListOptions all;
        all.all = true;
        all.filters["label"] = {std::string(compute::docker::kLabelComputeId) + "=" + compute_id()};
        std::map<std::string, int> out;
        if (auto listed = run(engine->list_containers(all)))
            for (const auto& c : *listed) {
                if (std::find(foreign_containers.begin(), foreign_containers.end(), c.id) != foreign_containers.end())
                    continue;
                auto it = c.labels.find(std::string(compute::docker::kLabelInstanceId));
                if (it != c.labels.end() && known_instances.contains(it->second)) ++out[it->second];
            }
        return out;
    }
    // The engine's volumes of this test's Instances: each Instance's, by name.
    std::map<std::string, std::vector<std::string>> volumes_by_instance() {
        std::map<std::string, std::vector<std::string>> out;
        te::Filters mine;
        mine["label"] = {std::string(compute::docker::kLabelInstanceId)};
        if (auto listed = run(engine->list_volumes(mine)))
            for (const auto& v : listed->volumes) {
                if (!v.labels) continue;
                auto instance = v.labels->find(std::string(compute::docker::kLabelInstanceId));
                if (instance != v.labels->end() && known_instances.contains(instance->second))
                    out[instance->second].push_back(v.name);
            }
        return out;
    }
    std::vector<std::string> declared_volumes() {
        std::vector<std::string> out;
        for (const auto& [instance, names] : volumes_by_instance()) out.insert(out.end(), names.begin(), names.end());
        return out;
    }
    static std::optional<std::string> volume_at(const te::ContainerInspect& c, const std::string& path) {
        for (const auto& m : c.mounts)
            if (m.destination == path && m.type == "volume") return m.name;
        return std::nullopt;
    }

    // Containers on the same engine that are not this Compute's to touch:
    // one carrying the labels of `like` (the same Compute, Instance and
    // workspace) under another provenance key, and one with no labels.
    void start_foreign_containers(const te::ContainerInspect& like) {
        te::ContainerCreate twin;
        twin.config.image = like.image;
        twin.config.cmd = std::vector<std::string>{"/busybox", "sleep", "3600"};
        auto labels = like.config.labels.value_or(te::Labels{});
        const std::string name = "second-compute-" + suffix;
        compute::docker::provenance::ProvenanceKey other;
        other.key.fill(0x5a);
        other.created_at = 1700000000;
        auto at = [&](std::string_view k) {
            auto it = labels.find(std::string(k));
            return it == labels.end() ? std::string() : it->second;
        };
        labels[std::string(compute::docker::kLabelProvenance)] =
            compute::docker::provenance::provenance_label(other, name, at(compute::docker::kLabelExpectedImage),
                                                         at(compute::docker::kLabelPulledDigest))
                .value();
        twin.config.labels = labels;
        te::ContainerCreate plain;
        plain.config.image = like.image;
        plain.config.cmd = std::vector<std::string>{"/busybox", "sleep", "3600"};
        for (auto& [create, n] : std::vector<std::pair<te::ContainerCreate, std::string>>{
                 {twin, name}, {plain, "unlabelled-" + suffix}}) {
            auto made = run(engine->create_container(create, n));
            ASSERT_TRUE(made) << made.error().to_string();
            foreign_containers.push_back(made->id);
            auto started = run(engine->start_container(made->id));
            ASSERT_TRUE(started) << started.error().to_string();
        }
    }
    // Each foreign container's id and start time, as the engine has them.
    std::vector<std::string> foreign_fingerprint() {
        std::vector<std::string> out;
        for (const auto& id : foreign_containers) {
            auto c = run(engine->inspect_container(id));
            out.push_back(c ? c->id + " " + c->state.status + " " + c->state.started_at : id + " absent");
        }
        return out;
    }

    // What the running container lacks of the workload hardening ("" when it
    // has it all), judged from the inspected settings as the engine applies
    // them: the last no-new-privileges option wins; a capability added back
    // is there whatever the drop list says (the engine drops from its
    // defaults first and adds after, and with ALL added only the named drops
    // count); a privileged container has every capability; and IP forwarding
    // is set off in the container's network namespace. The derived seccomp
    // profile goes with the disk limits, which this machine's filesystems
    // cannot enforce: it is not asked for.
    static std::string hardening_gaps(const te::ContainerInspect& c) { return hardening_gaps(c.host_config); }
    static std::string hardening_gaps(const te::HostConfig& host) {
        std::string gaps;
        const auto opts = host.security_opt.value_or(std::vector<std::string>{});
        bool no_new_privileges = false;  // unset, off, or a value the engine refuses
        for (const auto& o : opts) {
            if (o == "no-new-privileges") {
                no_new_privileges = true;
                continue;
            }
            // "key=value", or the older "key:value" when there is no "=".
            const auto at = o.find('=') != std::string::npos ? o.find('=') : o.find(':');
            if (at == std::string::npos || o.substr(0, at) != "no-new-privileges") continue;
            const auto value = o.substr(at + 1);
            no_new_privileges =
                value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True";
        }
        if (!no_new_privileges) gaps += " no-new-privileges";

        auto names = [](const std::optional<std::vector<std::string>>& list, std::string cap) {
            for (const auto& c : list.value_or(std::vector<std::string>{})) {
                std::string up = c;
                for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                if (up.rfind("CAP_", 0) == 0) up.erase(0, 4);
                if (up == cap) return true;
            }
            return false;
        };
        bool net_raw;  // whether the container has it
        if (host.privileged.value_or(false))
            net_raw = true;
        else if (names(host.cap_add, "ALL"))
            net_raw = !names(host.cap_drop, "NET_RAW");
        else if (names(host.cap_drop, "ALL"))
            net_raw = names(host.cap_add, "NET_RAW");
        else
            net_raw = !names(host.cap_drop, "NET_RAW") || names(host.cap_add, "NET_RAW");  // a default capability
        if (net_raw) gaps += " NET_RAW";

        const auto sysctls = host.sysctls.value_or(te::StringMap{});
        const auto forward = sysctls.find("net.ipv4.ip_forward");
        if (forward == sysctls.end() || forward->second != "0") gaps += " net.ipv4.ip_forward";
        return gaps;
    }

    // The machine's files ---------------------------------------------------

    std::optional<std::string> keyring_seed() {
        auto r = tt::run_command({"secret-tool", "lookup", "xdg:schema", "io.torvex.desktop.MachineSeed", "service",
                                  std::string(compute::kApplicationIdentifier), "username",
                                  std::string(compute::kSeedEntry)},
                                 keyring.env(), 30s);
        if (!r.ok() || r.out.empty()) return std::nullopt;
        return r.out;
    }
    // The state as a fresh store reads it from the file and the keyring.
    compute::LoadedState load_state() {
        compute::ComputeStateStore store(state_file, compute::make_keyring_seed_store());
        return run(store.load());
    }
    // The volume records, file name to content.
    std::map<std::string, std::string> volume_records() {
        std::map<std::string, std::string> out;
        const auto records = compute::docker::volume_records_dir_of_key(key_file);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(records, ec))
            out[e.path().filename().string()] = file_text(e.path());
        return out;
    }
};

}  // namespace compute_e2e
