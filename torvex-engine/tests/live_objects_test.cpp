// Images, networks and volumes on the real engine.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_support.hpp"
#include "torvex_engine/archive.hpp"

namespace torvex_engine {
namespace {

using namespace std::chrono_literals;
using testing::idle_command;

// The three fixtures add nothing to LiveEngine. They only split the tests into suites, so images,
// networks and volumes can be filtered and run apart. The client, the suffix and the
// remove_later_* helpers come from the base.
class LiveImages : public testing::LiveEngine {};
class LiveNetworks : public testing::LiveEngine {};
class LiveVolumes : public testing::LiveEngine {};

// Looks for an exact match anywhere in the list. The env and alias checks need this because an
// engine may add entries of its own and order them as it likes.
bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Needs local/busybox:latest on the engine beforehand, since nothing here pulls it.
TEST_F(LiveImages, InspectListImportAndRemove) {
    auto busybox = ok(client_->inspect_image("local/busybox:latest"));
    ASSERT_TRUE(busybox);
    EXPECT_TRUE(busybox->id.starts_with("sha256:"));
    ASSERT_TRUE(busybox->config.cmd);
    EXPECT_EQ(*busybox->config.cmd, std::vector<std::string>{"/bin/sh"});
    EXPECT_FALSE(busybox->layers.empty());
    // The same image by its id.
    EXPECT_EQ(ok(client_->inspect_image(busybox->id))->id, busybox->id);

    // A one-file root file system as a new image.
    auto repo = "local/torvex-test-" + suffix_;
    // The same archive serves all three imports below, so it has to outlive the first image.
    auto tar = make_tar({.name = "hello.txt", .content = "hello\n"});
    ASSERT_TRUE(tar);
    // The changes are Dockerfile instructions that the engine applies to the new image, and the
    // config checks below read each of them back. The label carries the suffix so that the list
    // filter finds this run's image alone.
    auto status = ok(client_->import_image(*tar, {.repository = repo,
                                                  .tag = "v1",
                                                  .changes = {"ENV A=b", "VOLUME /data", R"(LABEL torvex.test=)" + suffix_}}));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->empty());
    auto ref = repo + ":v1";
    // Registered as soon as the import has succeeded and before the next ASSERT, because a failed
    // ASSERT returns from the test at once and would skip any later registration.
    remove_later_image(ref);
    auto imported = ok(client_->inspect_image(ref));
    ASSERT_TRUE(imported);
    EXPECT_NE(imported->id, busybox->id);
    // A missing env list becomes an empty one, so the check fails normally instead of
    // dereferencing an empty optional.
    EXPECT_TRUE(has(imported->config.env.value_or(std::vector<std::string>{}), "A=b"));
    EXPECT_EQ(imported->config.volumes, std::vector<std::string>{"/data"});
    EXPECT_EQ(imported->config.labels.value_or(Labels{})["torvex.test"], suffix_);

    // Exactly one match is expected. The v2 image further down is imported without changes, so it
    // has no such label, and it does not exist yet at this point.
    auto listed = ok(client_->list_images({.filters = {{"label", {"torvex.test=" + suffix_}}}}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).id, imported->id);

    // Removal is not idempotent: the first call reports what it removed, and both a lookup and a
    // second removal of the same reference then give the not-found form.
    auto removed = ok(client_->remove_image(ref));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->empty());
    EXPECT_TRUE(fails(client_->inspect_image(ref)).not_found());
    EXPECT_TRUE(fails(client_->remove_image(ref)).not_found());

    // An image that a container uses cannot go without force.
    auto again = ok(client_->import_image(*tar, {.repository = repo, .tag = "v2"}));
    ASSERT_TRUE(again);
    remove_later_image(repo + ":v2");
    // The container is created but never started. Its command is a text file that could not run,
    // but the imported image brings no command of its own and creation is enough to make the image
    // count as used.
    ContainerCreate create;
    create.config.image = repo + ":v2";
    create.config.cmd = std::vector<std::string>{"/hello.txt"};
    create.config.labels = labels_;
    auto user = ok(client_->create_container(create));
    ASSERT_TRUE(user);
    remove_later_container(user->id);
    auto in_use = fails(client_->remove_image(repo + ":v2"));
    EXPECT_TRUE(in_use.conflict()) << in_use;

    // A repository path must be lower case. The archive is the one that imported well above, so
    // the name alone causes the refusal.
    EXPECT_TRUE(fails(client_->import_image(*tar, {.repository = "Local/Upper"})).refused());
}

TEST_F(LiveNetworks, CreateInspectListConnectAndRemove) {
    NetworkCreate create;
    create.name = name("net");
    create.driver = "bridge";
    create.enable_ipv6 = false;
    create.options = StringMap{{"com.docker.network.driver.mtu", "1400"}};
    create.labels = Labels{{"torvex.test", suffix_}, {"torvex.managed", "true"}};
    // Podman lists the host's interfaces while it creates a network and
    // answers 500 with this text when one goes away meanwhile (any container's
    // end in a test beside this one removes a veth): that create is made again.
    auto answer = run(client_->create_network(create));
    // Counting starts at 1 because one create was already made, so there are at most three. The
    // outer optional is empty on a timeout and the inner result holds the engine's error. A
    // timeout, a success or an error with another text ends the loop at once, so real failures are
    // not retried away.
    for (int tries = 1; tries < 3 && answer && !*answer &&
                        answer->error().message.find("route ip+net: no such network interface") != std::string::npos;
         ++tries)
        answer = run(client_->create_network(create));
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "timed out");
    // Moved into an optional so that the code below reads it with -> like the results of ok(). The
    // answer must not be used after this.
    auto created = std::make_optional(std::move(**answer));
    remove_later_network(created->id);

    // Sends the unchanged request again, so the name is the only thing that can clash.
    auto duplicate = fails(client_->create_network(create));
    // dockerd refuses a second network of the name with 409; Podman with 500.
    EXPECT_EQ(duplicate.status, podman() ? 500 : 409) << duplicate;

    // Looked up by name here and by id further down: the engine accepts either, and both must lead
    // to the same network.
    auto inspect = ok(client_->inspect_network(create.name));
    ASSERT_TRUE(inspect);
    EXPECT_EQ(inspect->id, created->id);
    EXPECT_EQ(inspect->driver, "bridge");
    ASSERT_TRUE(inspect->labels);
    EXPECT_EQ(inspect->labels->at("torvex.managed"), "true");
    // Podman keeps the option under its own name.
    EXPECT_EQ(inspect->options.at(podman() ? "mtu" : "com.docker.network.driver.mtu"), "1400");
    ASSERT_TRUE(inspect->ipam.config);
    ASSERT_FALSE(inspect->ipam.config->empty());
    EXPECT_TRUE(inspect->ipam.config->at(0).subnet);

    auto listed = ok(client_->list_networks({{"label", {"torvex.test=" + suffix_}}}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).name, create.name);

    // The idle command keeps the container running. An endpoint gets its address only while the
    // container runs, and the checks below need one.
    auto container = make_container(idle_command(), name("member"));
    ASSERT_TRUE(container);
    ASSERT_TRUE(ok(client_->start_container(*container)));
    ASSERT_TRUE(ok(client_->connect_network(
        create.name, {*container, EndpointSettings{.aliases = std::vector<std::string>{"db-" + suffix_}}})));
    auto joined = ok(client_->inspect_container(*container));
    ASSERT_TRUE(joined);
    // Checked before at(), which would throw on a missing key and hide the reason for the failure.
    ASSERT_TRUE(joined->networks.count(create.name));
    const auto& endpoint = joined->networks.at(create.name);
    // Podman names the network where dockerd gives its id.
    EXPECT_EQ(endpoint.network_id, podman() ? create.name : created->id);
    EXPECT_FALSE(endpoint.ip_address.empty());
    EXPECT_TRUE(has(endpoint.aliases, "db-" + suffix_));
    auto with_member = ok(client_->inspect_network(created->id));
    ASSERT_TRUE(with_member);
    // The network's member table is keyed by the full container id, not by the container's name.
    EXPECT_EQ(with_member->containers.count(*container), 1u);

    // The engines disagree on the status, so any error status passes. What matters is that the
    // network survives while it has a member.
    auto in_use = fails(client_->remove_network(create.name));
    EXPECT_GE(in_use.status, 400) << in_use;  // dockerd 403 ("has active endpoints"), Podman 500

    ASSERT_TRUE(ok(client_->disconnect_network(create.name, *container)));
    EXPECT_EQ(ok(client_->inspect_container(*container))->networks.count(create.name), 0u);
    auto not_connected = fails(client_->disconnect_network(create.name, *container));
    EXPECT_GE(not_connected.status, 400) << not_connected;

    // Connecting without endpoint settings sends an empty object.
    ASSERT_TRUE(ok(client_->connect_network(create.name, {*container, std::nullopt})));
    // The member has to leave again, or the removal below would be refused as it was above.
    ASSERT_TRUE(ok(client_->disconnect_network(create.name, *container, true)));

    // Removed by id, then looked for by name: both ways of addressing the network must be gone.
    ASSERT_TRUE(ok(client_->remove_network(created->id)));
    EXPECT_TRUE(fails(client_->inspect_network(create.name)).not_found());
    EXPECT_TRUE(fails(client_->remove_network(create.name)).not_found());
    // The container still exists, so the not-found answer can only be about the network.
    EXPECT_TRUE(fails(client_->connect_network(create.name, {*container, std::nullopt})).not_found());
}

TEST_F(LiveVolumes, CreateInspectListAndRemove) {
    auto volume = name("vol");
    // No driver is named, so the "local" checked below is the engine's own default.
    auto created = ok(client_->create_volume({volume, std::nullopt, std::nullopt, labels_}));
    ASSERT_TRUE(created);
    remove_later_volume(volume);
    EXPECT_EQ(created->name, volume);
    EXPECT_EQ(created->driver, "local");
    EXPECT_FALSE(created->mountpoint.empty());

    auto inspect = ok(client_->inspect_volume(volume));
    ASSERT_TRUE(inspect);
    ASSERT_TRUE(inspect->labels);
    EXPECT_EQ(inspect->labels->at("torvex.test"), suffix_);

    // Label presence and label value filters together.
    auto listed = ok(client_->list_volumes({{"label", {"torvex.test=" + suffix_, "torvex.test"}}}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->volumes.size(), 1u);
    EXPECT_EQ(listed->volumes[0].name, volume);
    // One more character than the real value finds nothing, so the filter compares whole values
    // and not prefixes.
    EXPECT_TRUE(ok(client_->list_volumes({{"label", {"torvex.test=" + suffix_ + "x"}}}))->volumes.empty());

    // In use by a container: refused until forced or freed.
    HostConfig host;
    host.mounts = std::vector<Mount>{{.type = "volume", .source = volume, .target = "/data"}};
    // The container is never started. A mount in its configuration is enough to hold the volume.
    auto user = make_container({"true"}, std::nullopt, host);
    ASSERT_TRUE(user);
    auto in_use = fails(client_->remove_volume(volume));
    EXPECT_TRUE(in_use.conflict()) << in_use;
    // Removing the container releases the volume, and only then can the plain removal below
    // succeed.
    ASSERT_TRUE(ok(client_->remove_container(*user)));

    ASSERT_TRUE(ok(client_->remove_volume(volume)));
    EXPECT_TRUE(fails(client_->inspect_volume(volume)).not_found());
    EXPECT_TRUE(fails(client_->remove_volume(volume)).not_found());
    // The name would climb out of its place in a path, so it is refused as an argument, as object
    // names are in general.
    EXPECT_TRUE(fails(client_->create_volume({"../escape", std::nullopt, std::nullopt, std::nullopt})).refused());
}

}  // namespace
}  // namespace torvex_engine
