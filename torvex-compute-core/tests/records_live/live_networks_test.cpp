// Workspace and instance networks, the convergence pass and the restart in
// place against the real engine: what the engine holds afterwards is the
// judge (networks, labels, endpoints, aliases, start times).

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/networks.hpp"
#include "torvex_compute_core/docker/provenance.hpp"

namespace n = torvex_compute_core::docker::networks;
namespace dk = torvex_compute_core::docker;
namespace lp = torvex_compute_core::local_policy;
namespace p = torvex_compute_core::docker::provenance;
using torvex_compute_core::ErrorReason;
using torvex_compute_core::RuntimeContractEntry;

namespace {

class LiveComputeNetworks : public torvex_engine::testing::LiveEngine {
protected:
    void SetUp() override {
        LiveEngine::SetUp();
        if (!client_) return;
        compute_ = "c-" + suffix_;
        workspace_ = "w-" + suffix_;
        auto [tx, rx] = torvex_base::rt::watch(lp::LocalPolicy{});
        policy_.emplace(std::move(tx));
        for (std::size_t i = 0; i < key_.key.size(); ++i) key_.key[i] = static_cast<std::uint8_t>(i * 7 + suffix_.size());
        key_.created_at = 1;  // every container of the test is made after it
        nets_.emplace(client_, compute_, workspace_, std::move(rx), key_state());
        // Runs last: whatever networks the code made for this Compute, and the
        // same-named ones a test made itself.
        cleanups_.push_back([this] {
            for (const auto& label : {"torvex.compute_id=" + compute_, "torvex.workspace_id=" + workspace_}) {
                torvex_engine::Filters f;
                f["label"] = {label};
                if (auto listed = run(client_->list_networks(f), std::chrono::seconds(60)); listed && *listed) {
                    for (const auto& net : **listed) run(client_->remove_network(net.id), std::chrono::seconds(60));
                }
            }
            run(client_->remove_network(nets_->workspace_network_name()), std::chrono::seconds(60));
        });
    }

    std::string id(const std::string& base) const { return base + "-" + suffix_; }
    std::string inst(const std::string& base) const { return "torvex-inst-" + id(base); }
    const std::string& ws() const { return nets_->workspace_network_name(); }

    std::shared_ptr<const p::ProvenanceKeyState> key_state() const {
        return std::make_shared<const p::ProvenanceKeyState>(key_);
    }

    // A workload container of the Instance `base`, labelled as this Compute's
    // (with a provenance label under the key unless `sign` is false).
    std::string workload(const std::string& base, bool start, std::optional<std::string> network_mode = {},
                         std::optional<std::string> network = {}, bool sign = true) {
        torvex_engine::ContainerCreate c;
        c.config.image = "local/busybox:latest";
        c.config.cmd = torvex_engine::testing::idle_command();
        auto labels = labels_;
        labels["torvex.managed"] = "true";
        labels["torvex.compute_id"] = compute_;
        labels["torvex.instance_id"] = id(base);
        if (sign) {
            auto tag = p::provenance_label(key_, "torvex-instance-" + id(base), "sha256:img", "");
            EXPECT_TRUE(tag);
            labels["torvex.provenance"] = tag ? *tag : "";
            labels["torvex.expected_image"] = "sha256:img";
        }
        c.config.labels = labels;
        c.host_config.network_mode = network_mode ? network_mode : network;
        if (network) c.endpoints = std::map<std::string, torvex_engine::EndpointSettings>{{*network, {}}};
        auto created = ok(client_->create_container(std::move(c), "torvex-instance-" + id(base)));
        if (!created) return {};
        remove_later_container(created->id);
        if (start) {
            EXPECT_TRUE(ok(client_->start_container(created->id)));
        }
        return created->id;
    }

    std::set<std::string> networks_of(const std::string& container) {
        std::set<std::string> out;
        if (auto i = ok(client_->inspect_container(container))) {
            for (const auto& [name, ep] : i->networks) out.insert(name);
        }
        return out;
    }

    std::size_t count_named(const std::string& name) {
        torvex_engine::Filters f;
        f["name"] = {name};
        std::size_t count = 0;
        if (auto listed = ok(client_->list_networks(f))) {
            for (const auto& net : *listed) count += net.name == name;
        }
        return count;
    }

    template <class T>
    T ran(boost::asio::awaitable<T> task) {
        auto r = run(std::move(task));
        if (!r) throw std::runtime_error("operation did not complete");
        return std::move(*r);
    }

    // Podman picks a new network's subnet from the addresses of the host's
    // interfaces, and its listing of them fails when an interface goes away
    // between the two netlink dumps it reads: a bridge or a container's veth
    // that another test removes at that moment (the Docker and the Podman
    // tests run side by side on one host, and any container's end removes
    // one) makes Podman answer the network create with 500 and this text.
    // The agent converges on its next pass; where a test asks for a clean
    // first attempt, an attempt that met exactly this answer is made again.
    static constexpr std::string_view kHostInterfacesChanged = "route ip+net: no such network interface";
    static constexpr int kAttempts = 3;

    // An ensure that is expected to succeed.
    template <class F>
    auto ensured(F attempt) {
        for (int tries = 1;; ++tries) {
            auto r = ran(attempt());
            if (r || tries == kAttempts || r.error().message.find(kHostInterfacesChanged) == std::string::npos)
                return r;
        }
    }

    // Two ensures at once, both expected to succeed.
    template <class F>
    auto racing(F attempt) {
        for (int tries = 1;; ++tries) {
            auto r = ran(attempt());
            const auto met = [](const auto& one) {
                return !one && one.error().message.find(kHostInterfacesChanged) != std::string::npos;
            };
            if (tries == kAttempts || !(met(std::get<0>(r)) || met(std::get<1>(r)))) return r;
        }
    }

    // A pass (or passes at once) expected to converge: the pass reports no
    // engine answer, only what did not converge, so what it logged tells
    // whether a create met the answer above. The log is passed on to stderr.
    template <class F>
    auto converged(F attempt) {
        for (int tries = 1;; ++tries) {
            auto log = std::make_shared<std::string>();
            torvex_base::log::capture_for_tests(log);
            auto r = attempt();
            torvex_base::log::reset_sinks();
            std::fputs(log->c_str(), stderr);
            if (tries == kAttempts || log->find(kHostInterfacesChanged) == std::string::npos) return r;
        }
    }

    n::NetworkConvergence pass(const std::vector<RuntimeContractEntry>& entries) {
        auto r = converged([&] { return ran(nets_->converge_networks(entries)); });
        if (!r) {
            ADD_FAILURE() << "the pass could not observe the engine";
            return {};
        }
        return *r;
    }

    std::string compute_, workspace_;
    p::ProvenanceKey key_;
    std::optional<torvex_base::rt::WatchSender<lp::LocalPolicy>> policy_;
    std::optional<n::DockerNetworks> nets_;
};

RuntimeContractEntry iso(std::string id) { return {std::move(id), true, {}, std::nullopt}; }
RuntimeContractEntry plain(std::string id, std::vector<std::string> attach = {},
                           std::optional<std::string> slug = std::nullopt) {
    return {std::move(id), false, std::move(attach), std::move(slug)};
}

TEST_F(LiveComputeNetworks, EnsureCreatesLabelledNetworksOnceBeforeTheContainer) {
    auto before = ran(nets_->check_workspace_network());
    ASSERT_TRUE(before) << before.error();
    EXPECT_TRUE(std::holds_alternative<n::NetworkMissing>(*before));
    EXPECT_EQ(ws(), "torvex-ws-" + workspace_);

    auto made = ensured([&] { return nets_->ensure_workspace_network(); });
    ASSERT_TRUE(made) << made.error();
    auto wsnet = ok(client_->inspect_network(ws()));
    ASSERT_TRUE(wsnet);
    EXPECT_EQ(wsnet->driver, "bridge");
    EXPECT_FALSE(wsnet->enable_ipv6);
    EXPECT_EQ(wsnet->labels, (dk::Labels{{"torvex.managed", "true"}, {"torvex.workspace_id", workspace_}}));

    auto own = ensured([&] { return nets_->ensure_instance_network(id("a")); });
    ASSERT_TRUE(own) << own.error();
    auto instnet = ok(client_->inspect_network(inst("a")));
    ASSERT_TRUE(instnet);
    EXPECT_EQ(instnet->driver, "bridge");
    EXPECT_FALSE(instnet->enable_ipv6);
    EXPECT_EQ(instnet->labels, (dk::Labels{{"torvex.managed", "true"},
                                         {"torvex.compute_id", compute_},
                                         {"torvex.instance_id", id("a")}}));
    auto checked = ran(nets_->check_instance_network(inst("a")));
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, n::NetworkCheck{n::NetworkOwned{instnet->id}});

    // A second ensure finds them and makes nothing.
    ASSERT_TRUE(ran(nets_->ensure_workspace_network()));
    ASSERT_TRUE(ran(nets_->ensure_instance_network(id("a"))));
    EXPECT_EQ(count_named(ws()), 1u);
    EXPECT_EQ(count_named(inst("a")), 1u);
    EXPECT_EQ(ok(client_->inspect_network(ws()))->id, wsnet->id);

    // The container is created on the network that now exists.
    auto container = workload("a", true, std::nullopt, inst("a"));
    ASSERT_FALSE(container.empty());
    EXPECT_EQ(networks_of(container), std::set<std::string>{inst("a")});
}

TEST_F(LiveComputeNetworks, ForeignNetworkOfTheSameNameIsRefusedAndLeftUntouched) {
    // No labels at all, and labels of ours without the managed key.
    torvex_engine::NetworkCreate bare;
    bare.name = ws();
    auto bare_made = ensured([&] { return client_->create_network(bare); });
    ASSERT_TRUE(bare_made) << bare_made.error();
    torvex_engine::NetworkCreate near;
    near.name = inst("f");
    near.labels = dk::Labels{{"torvex.compute_id", compute_}, {"torvex.instance_id", id("f")}};
    auto near_made = ensured([&] { return client_->create_network(near); });
    ASSERT_TRUE(near_made) << near_made.error();
    // Managed with the value "false", of another Compute: counts as ours.
    torvex_engine::NetworkCreate other;
    other.name = inst("g");
    other.labels = dk::Labels{{"torvex.managed", "false"}, {"torvex.compute_id", compute_ + "-other"}};
    auto other_made = ensured([&] { return client_->create_network(other); });
    ASSERT_TRUE(other_made) << other_made.error();
    remove_later_network(other_made->id);

    auto ws_refused = ran(nets_->ensure_workspace_network());
    ASSERT_FALSE(ws_refused);
    EXPECT_EQ(ws_refused.error().message,
              "network " + ws() + " exists on this host and was not created by torvex; remove or rename it");
    EXPECT_EQ(ws_refused.error().reason, ErrorReason::network_held);
    auto inst_refused = ran(nets_->ensure_instance_network(id("f")));
    ASSERT_FALSE(inst_refused);
    EXPECT_EQ(inst_refused.error().reason, ErrorReason::network_held);
    ASSERT_TRUE(ensured([&] { return nets_->ensure_instance_network(id("g")); }));

    // The pass cannot make f's own network: f's connect fails without a
    // refusal, f keeps the endpoint it has, and the foreign network gains none.
    auto f = workload("f", true, std::nullopt, inst("g"));
    ASSERT_FALSE(f.empty());
    auto result = pass({iso(id("f"))});
    EXPECT_EQ(result.unconverged, std::set<std::string>{id("f")});
    EXPECT_TRUE(result.refused.empty());
    EXPECT_EQ(networks_of(f), std::set<std::string>{inst("g")});

    for (auto [name, made, labels] : {std::tuple{ws(), bare_made->id, std::optional<dk::Labels>{}},
                                      std::tuple{inst("f"), near_made->id, near.labels},
                                      std::tuple{inst("g"), other_made->id, other.labels}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count_named(name), 1u);
        auto now = ok(client_->inspect_network(name));
        ASSERT_TRUE(now);
        EXPECT_EQ(now->id, made);
        EXPECT_EQ(now->labels.value_or(dk::Labels{}), labels.value_or(dk::Labels{}));
        EXPECT_EQ(now->containers.size(), name == inst("g") ? 1u : 0u);
    }
}

// Two executors (as two daemons would) race to make one network. Docker's
// duplicate-name check is best-effort, so both creates can succeed unless the
// creators settle on one network afterwards; Podman refuses the second
// create with its own answer, which must count as the name being taken.
TEST_F(LiveComputeNetworks, RacingEnsuresBothSucceedWithOneNetwork) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [tx, rx] = torvex_base::rt::watch(lp::LocalPolicy{});
    n::DockerNetworks second(client_, compute_, workspace_, std::move(rx));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string instance = id("race" + std::to_string(round));
        auto both = [&]() -> boost::asio::awaitable<std::tuple<n::NetResult<void>, n::NetResult<void>>> {
            auto one = nets_->ensure_instance_network(instance);
            auto two = second.ensure_instance_network(instance);
            co_return co_await (std::move(one) && std::move(two));
        };
        auto [first, other] = racing(both);
        EXPECT_TRUE(first) << first.error();
        EXPECT_TRUE(other) << other.error();
        EXPECT_EQ(count_named("torvex-inst-" + instance), 1u);
    }
    auto both_ws = [&]() -> boost::asio::awaitable<std::tuple<n::NetResult<void>, n::NetResult<void>>> {
        auto one = nets_->ensure_workspace_network();
        auto two = second.ensure_workspace_network();
        co_return co_await (std::move(one) && std::move(two));
    };
    auto [first, other] = racing(both_ws);
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(other) << other.error();
    EXPECT_EQ(count_named(ws()), 1u);
    // The one left answers to its name.
    EXPECT_TRUE(ran(nets_->check_workspace_network()));
}

TEST_F(LiveComputeNetworks, PassReachesThePlanAndChangesNothingTheSecondTime) {
    auto made_ws = ensured([&] { return nets_->ensure_workspace_network(); });
    ASSERT_TRUE(made_ws) << made_ws.error();
    auto made_old = ensured([&] { return nets_->ensure_instance_network(id("old")); });
    ASSERT_TRUE(made_old) << made_old.error();
    auto a = workload("a", true, std::nullopt, ws());                   // isolated: moves to its own network
    auto b = workload("b", true, std::nullopt, ws());                   // attaches to a's network as "web"
    auto c = workload("c", true, std::nullopt, ws());                   // stays where it is
    auto e = workload("e", false, std::nullopt, ws());                  // stopped, isolated: moved all the same
    auto old = workload("old", true, std::nullopt, ws());               // leaves the network nobody needs
    ASSERT_TRUE(!a.empty() && !b.empty() && !c.empty() && !e.empty() && !old.empty());
    torvex_engine::NetworkConnect join;
    join.container = old;
    ASSERT_TRUE(ok(client_->connect_network(inst("old"), join)));
    // Matches the engine's name filter (which looks anywhere in the name) and
    // carries our labels, but is not an instance network: never removed.
    torvex_engine::NetworkCreate lookalike;
    lookalike.name = "x-" + inst("look");
    lookalike.labels = dk::Labels{{"torvex.managed", "true"}, {"torvex.compute_id", compute_}};
    auto made_lookalike = ensured([&] { return client_->create_network(lookalike); });
    ASSERT_TRUE(made_lookalike) << made_lookalike.error();

    const std::vector<RuntimeContractEntry> entries = {iso(id("a")), plain(id("b"), {id("a")}, "web"),
                                                       plain(id("c")), iso(id("e")), plain(id("old"))};
    EXPECT_EQ(pass(entries), n::NetworkConvergence{});

    EXPECT_EQ(networks_of(a), std::set<std::string>{inst("a")});
    EXPECT_EQ(networks_of(b), (std::set<std::string>{inst("a"), ws()}));
    EXPECT_EQ(networks_of(c), std::set<std::string>{ws()});
    EXPECT_EQ(networks_of(e), std::set<std::string>{inst("e")});
    EXPECT_EQ(networks_of(old), std::set<std::string>{ws()});
    auto b_seen = ok(client_->inspect_container(b));
    ASSERT_TRUE(b_seen);
    const auto& aliases = b_seen->networks.at(inst("a")).aliases;
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), "web"), aliases.end());
    EXPECT_TRUE(fails(client_->inspect_network(inst("old"))).not_found());
    auto a_net = ok(client_->inspect_network(inst("a")));
    ASSERT_TRUE(a_net);
    EXPECT_EQ(a_net->labels->at("torvex.instance_id"), id("a"));

    // The second pass finds nothing to do: every network and endpoint is the
    // one the first pass left.
    auto snapshot = [&] {
        std::map<std::string, std::string> ids;
        for (const auto& container : {a, b, c, e, old}) {
            if (auto i = ok(client_->inspect_container(container))) {
                for (const auto& [net, ep] : i->networks) ids[container + "@" + net] = ep.endpoint_id + "/" + ep.network_id;
            }
        }
        torvex_engine::Filters f;
        f["label"] = {"torvex.compute_id=" + compute_};
        if (auto listed = ok(client_->list_networks(f))) {
            for (const auto& net : *listed) ids[net.name] = net.id;
        }
        return ids;
    };
    auto first = snapshot();
    EXPECT_EQ(pass(entries), n::NetworkConvergence{});
    EXPECT_EQ(snapshot(), first);

    // Out of the contract, isolation ends: a comes back to the workspace
    // network and a's network goes once b has left it too.
    EXPECT_EQ(pass({plain(id("a")), plain(id("b")), plain(id("e"))}), n::NetworkConvergence{});
    EXPECT_EQ(networks_of(a), std::set<std::string>{ws()});
    EXPECT_EQ(networks_of(b), std::set<std::string>{ws()});
    EXPECT_EQ(networks_of(e), std::set<std::string>{ws()});
    EXPECT_TRUE(fails(client_->inspect_network(inst("a"))).not_found());
    EXPECT_TRUE(fails(client_->inspect_network(inst("e"))).not_found());
    EXPECT_EQ(count_named(lookalike.name), 1u);
}

TEST_F(LiveComputeNetworks, RefusedConnectsAreReportedAndTheContainerRestartsInPlace) {
    // A container without a network stack of its own: the engine refuses
    // every connect to it, pass after pass.
    auto r = workload("r", true, "none");
    auto s = workload("s", false, "none");  // the same, not running
    auto q = workload("q", true);           // on the engine's default network
    ASSERT_TRUE(!r.empty() && !s.empty() && !q.empty());
    const std::vector<RuntimeContractEntry> entries = {iso(id("r")), iso(id("s")), iso(id("q"))};

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto result = pass(entries);
        EXPECT_EQ(result.refused, std::set<std::string>{id("r")});
        EXPECT_EQ(result.unconverged, (std::set<std::string>{id("q"), id("r"), id("s")}));
    }
    // q joined its own network and kept the engine's default one, which no
    // pass removes.
    const std::string default_network = podman() ? "podman" : "bridge";
    EXPECT_EQ(networks_of(q), (std::set<std::string>{default_network, inst("q")}));
    EXPECT_EQ(networks_of(r), podman() ? std::set<std::string>{} : std::set<std::string>{"none"});

    auto before = ok(client_->inspect_container(r));
    ASSERT_TRUE(before && before->state.running);
    auto restarted = ran(nets_->restart_container(id("r")));
    ASSERT_TRUE(restarted) << restarted.error();
    auto after = ok(client_->inspect_container(r));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->state.running);
    EXPECT_NE(after->state.started_at, before->state.started_at);

    // Nothing to restart is no failure.
    EXPECT_TRUE(ran(nets_->restart_container(id("gone"))));
}

// The restart goes only to a container whose provenance verifies: one that
// merely carries the managed labels and the name (anybody who reaches the
// engine can make it) is left running as it is.
TEST_F(LiveComputeNetworks, ARestartInPlaceOnlyReachesAContainerThisComputeMade) {
    auto unsigned_one = workload("u", true, std::nullopt, std::nullopt, false);
    ASSERT_FALSE(unsigned_one.empty());
    auto before = ok(client_->inspect_container(unsigned_one));
    ASSERT_TRUE(before && before->state.running);

    auto refused = ran(nets_->restart_container(id("u")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "restart of " + id("u") + "'s container failed: it is not this compute's by its provenance");
    EXPECT_FALSE(refused.error().reason);

    // Without the key, not even a signed container is restarted.
    auto signed_one = workload("k", true);
    ASSERT_FALSE(signed_one.empty());
    auto signed_before = ok(client_->inspect_container(signed_one));
    ASSERT_TRUE(signed_before);
    auto [tx, rx] = torvex_base::rt::watch(lp::LocalPolicy{});
    n::DockerNetworks keyless(client_, compute_, workspace_, std::move(rx));
    EXPECT_FALSE(ran(keyless.restart_container(id("k"))));
    n::DockerNetworks unloaded(client_, compute_, workspace_, tx.subscribe(),
                               std::make_shared<const p::ProvenanceKeyState>(p::NotLoaded{}));
    EXPECT_FALSE(ran(unloaded.restart_container(id("k"))));

    for (const auto& [container, was] : {std::pair{unsigned_one, *before}, std::pair{signed_one, *signed_before}}) {
        auto after = ok(client_->inspect_container(container));
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->state.running);
        EXPECT_EQ(after->state.started_at, was.state.started_at) << container;
    }
}

// Two passes over the same Instance at once, as a pass that overlaps a late
// one would run (two network objects of one process): an endpoint the other
// pass made is a connect done, one it removed a disconnect done, the two do
// not both create the Instance's own network, and neither reports the
// Instance unconverged or refused.
TEST_F(LiveComputeNetworks, TwoPassesAtOnceBothFindTheInstanceConverged) {
    using namespace boost::asio::experimental::awaitable_operators;
    ASSERT_TRUE(ensured([&] { return nets_->ensure_workspace_network(); }));
    auto a = workload("a", true, std::nullopt, ws());
    ASSERT_FALSE(a.empty());
    auto [tx, rx] = torvex_base::rt::watch(lp::LocalPolicy{});
    n::DockerNetworks second(client_, compute_, workspace_, std::move(rx), key_state());
    using Pass = std::optional<n::NetworkConvergence>;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Even rounds isolate the Instance, odd ones bring it back.
        const bool isolate = round % 2 == 0;
        const std::vector<RuntimeContractEntry> entries = {isolate ? iso(id("a")) : plain(id("a"))};
        auto both = [&]() -> boost::asio::awaitable<std::tuple<Pass, Pass>> {
            auto one = nets_->converge_networks(entries);
            auto two = second.converge_networks(entries);
            co_return co_await (std::move(one) && std::move(two));
        };
        auto [first, other] = converged([&] { return ran(both()); });
        ASSERT_TRUE(first && other);
        EXPECT_EQ(*first, n::NetworkConvergence{});
        EXPECT_EQ(*other, n::NetworkConvergence{});
        EXPECT_EQ(networks_of(a), std::set<std::string>{isolate ? inst("a") : ws()});
    }
}

}  // namespace
