// The network convergence plan as a table (contract and observed endpoints
// in, ordered steps out), the foreign-network lookup, and the network
// operations that must refuse outside names or the blocked policy before any
// request reaches the engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/docker/networks.hpp"

namespace n = torvex_compute_core::docker::networks;
using torvex_compute_core::ErrorReason;
using torvex_compute_core::RuntimeContractEntry;
namespace lp = torvex_compute_core::local_policy;

namespace torvex_compute_core::docker::networks {
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the step types. The visitor needs a handler for every kind of step: adding a kind without one
// does not compile. A missing alias prints as "-".
void PrintTo(const NetworkAction& a, std::ostream* os) {
    std::visit(torvex_base::overloaded{
                   [&](const CreateOwnNetwork& s) { *os << "Create(" << s.instance_id << ")"; },
                   [&](const Connect& s) {
                       *os << "Connect(" << s.container << ", " << s.network << ", " << s.alias.value_or("-") << ")";
                   },
                   [&](const Disconnect& s) { *os << "Disconnect(" << s.container << ", " << s.network << ")"; },
                   [&](const RemoveOwnNetwork& s) { *os << "Remove(" << s.network << ")"; },
               },
               a);
}
}  // namespace torvex_compute_core::docker::networks

namespace {

const std::string kWs = "torvex-ws-w";
std::string inst(const std::string& id) { return "torvex-inst-" + id; }

// The second field marks the entry as isolated, which gives the Instance a network of its own. An
// isolated entry built here attaches to nothing and has no slug.
RuntimeContractEntry iso(std::string id) { return {std::move(id), true, {}, std::nullopt}; }
// The attach list names other Instances by id, not by network. The planner decides which of them
// have a network to join.
RuntimeContractEntry plain(std::string id, std::vector<std::string> attach = {},
                           std::optional<std::string> slug = std::nullopt) {
    return {std::move(id), false, std::move(attach), std::move(slug)};
}
// The last field is true in every record built here, so the tables do not vary it.
n::ContainerNetworks rec(std::string id, std::string container, std::set<std::string> nets) {
    return {std::move(id), std::move(container), std::move(nets), true};
}

// The contract entries are the wanted state; the records and existing networks are the observed
// state. The plan is the exact list of steps that leads from one to the other.
struct PlanCase {
    const char* what;
    std::vector<RuntimeContractEntry> entries;
    std::vector<n::ContainerNetworks> records;
    // When false, removals are dropped from the plan, because a container that could not be
    // inspected may still be using a network. Connects and disconnects go on as usual.
    bool all_inspected;
    // Strings in this set are ordered by unsigned bytes, the order removals are expected in. "B"
    // (0x42) comes before "a" (0x61), "a" before "a-b", and a name starting with 0xc3 after "z".
    std::set<std::string> existing;
    std::vector<n::NetworkAction> plan;
};

// Steps come in four groups: creates, connects, disconnects, removals. A network must exist before
// it is joined, a container gains its new network before it loses the old one, and the engine
// refuses to remove a network that still has endpoints.
TEST(NetworkPlan, ContractToOrderedSteps) {
    // A trace of the row where an Instance stops being isolated: "ca" and "cb" are both on the
    // network of "a". First "ca" joins the workspace network, then both leave the old network, and
    // only then is it removed. The attach of "b" to "a" no longer counts, because "a" is now
    // plain. A container that has no contract entry gets no steps, but its networks count as in
    // use and survive.
    const std::vector<PlanCase> cases = {
        {"isolated on the workspace network moves to its own network",
         {iso("a")}, {rec("a", "ca", {kWs})}, true, {},
         {n::CreateOwnNetwork{"a"}, n::Connect{"ca", inst("a"), {}}, n::Disconnect{"ca", kWs}}},
        {"isolated without a container: created, and never removed while in the contract",
         {iso("a"), iso("b")}, {}, true, {inst("b")},
         {n::CreateOwnNetwork{"a"}}},
        {"attach to a non-isolated Instance gains nothing",
         {plain("a", {"b"}), plain("b")}, {rec("a", "ca", {kWs})}, true, {},
         {}},
        {"plain entry still on an instance network: planned in full, network removed after the disconnect",
         {plain("a")}, {rec("a", "ca", {inst("x")})}, true, {inst("x")},
         {n::Connect{"ca", kWs, {}}, n::Disconnect{"ca", inst("x")}, n::RemoveOwnNetwork{inst("x")}}},
        {"the same, but a container could not be inspected: no removal",
         {plain("a")}, {rec("a", "ca", {inst("x")})}, false, {inst("x")},
         {n::Connect{"ca", kWs, {}}, n::Disconnect{"ca", inst("x")}}},
        {"plain entry off the workspace network is left where the executor put it",
         {plain("a")}, {rec("a", "ca", {"bridge"})}, true, {},
         {}},
        {"container of an Instance not in the contract: no step, its networks are in use",
         {iso("b")}, {rec("z", "cz", {inst("q"), kWs})}, true, {inst("b"), inst("q")},
         {}},
        {"unmanaged networks are kept, managed extras dropped",
         {iso("a")}, {rec("a", "ca", {"bridge", "my-torvex-inst-a", inst("a"), kWs})}, true, {inst("a")},
         {n::Disconnect{"ca", kWs}}},
        {"the later of two same-id entries plans the container; any isolated one creates",
         {iso("a"), plain("a")}, {rec("a", "ca", {inst("a")})}, true, {},
         {n::CreateOwnNetwork{"a"}, n::Connect{"ca", kWs, {}}, n::Disconnect{"ca", inst("a")}}},
        {"no containers: every existing non-isolated instance network goes, ascending byte-wise",
         {iso("b")}, {}, true,
         {inst("b"), inst("a-b"), inst("a"), inst("B"), inst("\xc3\xa9"), inst("z"), "torvex-inst-"},
         {n::RemoveOwnNetwork{"torvex-inst-"}, n::RemoveOwnNetwork{inst("B")}, n::RemoveOwnNetwork{inst("a")},
          n::RemoveOwnNetwork{inst("a-b")}, n::RemoveOwnNetwork{inst("z")}, n::RemoveOwnNetwork{inst("\xc3\xa9")}}},
        {"the slug is the alias of every connect; attach to isolated ones only",
         {plain("a", {"b", "c", "d"}, "web"), iso("b"), iso("d"), plain("c")}, {rec("a", "ca", {})}, true,
         {inst("b"), inst("d")},
         {n::Connect{"ca", inst("b"), "web"}, n::Connect{"ca", inst("d"), "web"}, n::Connect{"ca", kWs, "web"}}},
        {"connects of every container come before the first disconnect",
         {iso("a"), iso("b")}, {rec("a", "ca", {kWs}), rec("b", "cb", {kWs})}, true, {inst("a"), inst("b")},
         {n::Connect{"ca", inst("a"), {}}, n::Connect{"cb", inst("b"), {}}, n::Disconnect{"ca", kWs},
          n::Disconnect{"cb", kWs}}},
        {"an Instance no longer isolated: its last container leaves and the network goes",
         {plain("a"), plain("b", {"a"})}, {rec("a", "ca", {inst("a")}), rec("b", "cb", {inst("a"), kWs})}, true,
         {inst("a")},
         {n::Connect{"ca", kWs, {}}, n::Disconnect{"ca", inst("a")}, n::Disconnect{"cb", inst("a")},
          n::RemoveOwnNetwork{inst("a")}}},
        {"a network a container keeps is not removed",
         {plain("b")}, {rec("a", "ca", {inst("a")})}, true, {inst("a"), inst("x")},
         {n::RemoveOwnNetwork{inst("x")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The vectors are compared element by element, so the right steps in another order fail as
        // well.
        EXPECT_EQ(n::plan_network_convergence(c.entries, c.records, c.all_inspected, c.existing, kWs), c.plan);
    }
}

TEST(NetworkPlan, InstancesOnForeignNetworks) {
    // The records cover one foreign network beside the workspace's own, an instance network, an
    // Instance that is not asked about, a second container of "a", and another workspace's
    // network.
    const std::vector<n::ContainerNetworks> records = {
        rec("a", "ca", {kWs, "bridge"}), rec("b", "cb", {inst("b")}), rec("c", "cc", {"other"}),
        rec("a", "ca2", {"host"}),       rec("d", "cd", {"torvex-ws-other"}),
    };
    // A container counts as soon as one of its networks is foreign, even if it is also on the
    // workspace network. The answer has one entry per container, so "a" appears twice. "c" is
    // foreign too but is not among the ids asked about.
    EXPECT_EQ(n::instances_on_foreign_networks(records, {"a", "b", "d"}, kWs),
              (std::vector<std::string>{"a", "a", "d"}));
    EXPECT_TRUE(n::instances_on_foreign_networks(records, {}, kWs).empty());
}

// A client whose socket leads nowhere: any request it sends fails as unreachable,
// so an answer that is not a transport failure shows nothing was sent.
class NetworksWithoutEngine : public ::testing::Test {
protected:
    // Creating the client succeeds although nothing listens at the socket path, so a failure can
    // appear only once an operation sends a request.
    void SetUp() override {
        auto c = torvex_engine::Client::create(
            io_.get_executor(), torvex_engine::ClientOptions{.socket = std::filesystem::path(
                                                                  ::testing::TempDir() + "/no-engine-here.sock")});
        ASSERT_TRUE(c);
        engine_ = *c;
    }
    // Each call starts a new policy channel and keeps its sender in the fixture, replacing the
    // previous one. A test that changes the policy afterwards therefore reaches only the object
    // made last.
    n::DockerNetworks networks(std::string workspace = "w", lp::LocalPolicy policy = {}) {
        auto [tx, rx] = torvex_base::rt::watch(policy);
        tx_.emplace(std::move(tx));
        return n::DockerNetworks(engine_, "c1", std::move(workspace), std::move(rx));
    }
    // Drives one coroutine on the fixture's context for at most 30 seconds and hands back its
    // result. An operation that hangs then fails the test instead of blocking the whole run.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto r = torvex_engine::testing::run(io_, std::move(task), std::chrono::seconds(30));
        EXPECT_TRUE(r);
        return std::move(*r);
    }

    // Declared before the client because members are destroyed in reverse order: the context must
    // outlive the client that uses its executor.
    boost::asio::io_context io_;
    std::shared_ptr<torvex_engine::Client> engine_;
    // Optional because there is no sender until a test builds its first networks object.
    std::optional<torvex_base::rt::WatchSender<lp::LocalPolicy>> tx_;
};

TEST_F(NetworksWithoutEngine, OutsideIdsAreRefusedBeforeAnyRequest) {
    auto nets = networks();
    // The list includes a percent-encoded slash, which a server could decode into a path
    // separator, and a name with bytes outside ASCII.
    const std::vector<std::string> bad = {"", "a/b", "..", "../x", "-x", ".x", "a b", "a%2Fb", "a\nb",
                                          std::string(129, 'a'), "caf\xc3\xa9"};
    for (const auto& id : bad) {
        SCOPED_TRACE(id);
        auto ensured = run(nets.ensure_instance_network(id));
        ASSERT_FALSE(ensured);
        // The text tells a local refusal from a transport failure, which would have named the
        // inspect step.
        EXPECT_EQ(ensured.error().message, "the instance id is not a safe object name; it names no network");
        // There is no machine-readable reason, so a caller has only the message to go by.
        EXPECT_FALSE(ensured.error().reason);
        // The prefix is right and only the rest is bad, so the check has to validate the id behind
        // the prefix. For the empty id, the name is the bare prefix.
        auto checked = run(nets.check_instance_network("torvex-inst-" + id));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, "inspect network failed: not an instance network's name");
        auto restarted = run(nets.restart_container(id));
        ASSERT_FALSE(restarted);
        EXPECT_EQ(restarted.error().message,
                  "restart of an instance's container failed: the instance id is not a safe object name");
    }
    // A name that is not an instance network's at all.
    EXPECT_FALSE(run(nets.check_instance_network("torvex-ws-w")));

    // The workspace id contains path steps that would lead a request to a container instead of a
    // network.
    auto bad_ws = networks("w/../../containers/x");
    // Building the name does not check it. The refusal comes from the operation that would use the
    // name, so a name obtained this way proves nothing about its id.
    EXPECT_EQ(bad_ws.workspace_network_name(), "torvex-ws-w/../../containers/x");
    auto ensured = run(bad_ws.ensure_workspace_network());
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message, "the workspace id is not a safe object name; it names no network");

    // A good id does reach the (absent) engine.
    auto reached = run(nets.ensure_instance_network("i-1"));
    ASSERT_FALSE(reached);
    // The message names the full network and the inspect step, showing that the operation looks
    // for the network before trying to create it.
    EXPECT_TRUE(reached.error().message.starts_with("inspect network torvex-inst-i-1 failed: "))
        << reached.error().message;
}

TEST_F(NetworksWithoutEngine, BlockedContainersConvergeToNothingWithoutAsking) {
    // The policy's first value is host access and the second is container execution. Host access
    // is allowed here, so the empty answer is due to containers being blocked.
    auto blocked = networks("w", lp::LocalPolicy{lp::PolicyValue::allowed, lp::PolicyValue::blocked});
    std::vector<RuntimeContractEntry> entries{iso("a"), plain("b", {"a"})};
    auto answer = run(blocked.converge_networks(entries));
    ASSERT_TRUE(answer);
    // An empty convergence is a real answer, unlike the missing one below: the first means there
    // is nothing to do, the second that the engine could not be asked.
    EXPECT_EQ(*answer, n::NetworkConvergence{});

    // Allowed, the same pass needs the engine and, without one, answers nothing.
    auto allowed = networks();
    EXPECT_FALSE(run(allowed.converge_networks(entries)));
    // The policy is read at each pass.
    tx_->send(lp::LocalPolicy{lp::PolicyValue::blocked, lp::PolicyValue::blocked});
    // The same object that just failed for lack of an engine now answers without one, so the
    // policy is not copied at construction.
    EXPECT_EQ(run(allowed.converge_networks(entries)), std::optional<n::NetworkConvergence>(n::NetworkConvergence{}));
}

}  // namespace
