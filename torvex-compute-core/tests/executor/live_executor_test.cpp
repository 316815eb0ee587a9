// The executor's container steps and image pulls on the real engine that the
// CTest fixture started, pulling from a registry of the test's own on
// 127.0.0.1.

#include <gtest/gtest.h>

#include "../../../torvex-engine/tests/engine_test_support.hpp"
#include "torvex_compute_core/docker/capabilities.hpp"
#include "torvex_compute_core/docker/image_pull.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/managed_containers.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_test_support/fake_registry.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace te = torvex_engine;
using namespace std::chrono_literals;
using torvex_test::FakeRegistry;

// Each test drives one container step against the engine through the fixture's client. A step's
// result has two layers: the outer one is empty when the call did not end, the inner one holds the
// step's own success or error, so the assertions check both before reading a value.
class LiveContainerSteps : public te::testing::LiveEngine {
protected:
    // A failed inspect reads as "gone", so a caller can compare one string whether or not the
    // container still exists.
    std::string state_of(const std::string& id) {
        auto inspected = ok(client_->inspect_container(id));
        return inspected ? inspected->state.status : std::string("gone");
    }
};

TEST_F(LiveContainerSteps, StartIsRepeatableAndRemovalForcesOutAndRepeats) {
    auto id = make_container(te::testing::idle_command(), name("steps"));
    ASSERT_TRUE(id);
    // Started by name here and by id below, since the step accepts either as its reference.
    auto first = run(start_container(client_, name("steps")));
    ASSERT_TRUE(first && *first) << first->error();
    // Already running: the engine answers 304, which is success.
    auto second = run(start_container(client_, *id));
    ASSERT_TRUE(second && *second) << second->error();
    EXPECT_EQ(state_of(*id), "running");

    // The container is still running at this point, so removal succeeds only if it does not
    // require a prior stop.
    auto removed = run(remove_container(client_, name("steps")));
    ASSERT_TRUE(removed && *removed) << removed->error();
    auto gone = run(client_->inspect_container(*id));
    ASSERT_TRUE(gone);
    // The inspect call must end and its answer must be a not-found error; another kind of failure
    // would not prove the removal.
    EXPECT_TRUE(!*gone && gone->error().not_found());
    // Removed meanwhile: 404, success again, at once.
    auto t0 = std::chrono::steady_clock::now();
    auto again = run(remove_container_with_retries(client_, *id));
    ASSERT_TRUE(again && *again) << again->error();
    // Success alone would also be reached after waiting between attempts; the time bound is what
    // shows that a 404 ends the retries.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST_F(LiveContainerSteps, FailuresCarryTheirTextAndReason) {
    auto missing = run(start_container(client_, name("none")));
    ASSERT_TRUE(missing && !*missing);
    // The text names the reference exactly as the caller gave it, followed by the engine's own
    // answer.
    EXPECT_TRUE(missing->error().message.starts_with("start " + name("none") + " failed: ")) << missing->error();
    EXPECT_NE(missing->error().message.find("404"), std::string::npos) << missing->error();
    EXPECT_EQ(missing->error().reason, ErrorReason::start_failed);

    // A reference that would address another endpoint never reaches the
    // engine: refused by its grammar, not encoded into a path.
    for (std::string bad : {"../../images/x", "a/b", "x?force=1", ""}) {
        auto refused = run(remove_container_with_retries(client_, bad));
        ASSERT_TRUE(refused && !*refused) << bad;
        // The reference is quoted unchanged, so the empty one gives "remove  failed: " with two
        // spaces.
        EXPECT_TRUE(refused->error().message.starts_with("remove " + bad + " failed: ")) << refused->error();
        // Unlike a failed start, which carries start_failed, a failed removal has no reason set.
        EXPECT_EQ(refused->error().reason, std::nullopt);
    }
}

// Neither container is ever started, so a listing limited to running containers would come back
// empty.
TEST_F(LiveContainerSteps, ManagedListingHoldsStoppedContainersWithEveryLabel) {
    const std::string compute = "compute-" + suffix_;
    te::ContainerCreate create;
    create.config.image = "local/busybox:latest";
    create.config.cmd = std::vector<std::string>{"true"};
    create.config.labels = labels_;
    (*create.config.labels)[std::string(kLabelManaged)] = "true";
    (*create.config.labels)[std::string(kLabelComputeId)] = compute;
    auto mine = ok(client_->create_container(create, name("mine")));
    ASSERT_TRUE(mine);
    remove_later_container(mine->id);
    (*create.config.labels)[std::string(kLabelComputeId)] = compute + "-other";
    // Differs from the first only in its Compute label, whose value extends the wanted one: a
    // filter matching by prefix would return both.
    auto other = ok(client_->create_container(create, name("other")));
    ASSERT_TRUE(other);
    remove_later_container(other->id);

    auto listed = run(list_managed_containers(client_, {managed_filter(), compute_filter(compute)}));
    ASSERT_TRUE(listed && *listed) << listed->error();
    // Both containers are managed, so a count of one shows that the two filters must hold
    // together.
    ASSERT_EQ((*listed)->size(), 1u);
    EXPECT_EQ((*listed)->front().id, mine->id);
}

TEST_F(LiveContainerSteps, TheEngineUnpacksTheRuntimeVersionMarker) {
    auto id = make_container({"true"}, name("marker"));
    ASSERT_TRUE(id);
    // Unpacked at the root of a container that has never run, so the marker can be in place before
    // the first start.
    ASSERT_TRUE(ok(client_->put_archive(*id, "/", runtime_start::runtime_version_marker("4.5.6"))));
    auto stat = ok(client_->stat_path(*id, "/runtime-version"));
    ASSERT_TRUE(stat);
    // "4.5.6" is five characters; the marker holds one byte more.
    EXPECT_EQ(stat->size, 6);
    // The mask keeps only the permission bits, so other bits the engine reports in the mode do not
    // matter.
    EXPECT_EQ(stat->mode & 0777u, 0644u);
    EXPECT_FALSE(stat->is_dir());
}

TEST_F(LiveContainerSteps, CapabilitiesAndStorageClassOfTheRealEngine) {
    auto caps = run(report_capabilities(client_));
    ASSERT_TRUE(caps);
    // The order is fixed too: the runtime comes first, network isolation second.
    ASSERT_EQ(caps->size(), 2u);
    EXPECT_EQ((*caps)[0].kind, "container_runtime");
    auto version = ok(client_->version());
    ASSERT_TRUE(version);
    // Compared with what the engine itself reports, so the test is not tied to one engine release.
    EXPECT_EQ((*caps)[0].version, version->version);
    EXPECT_EQ((*caps)[1], (CapabilityEntry{"isolated_networks", "1"}));
    auto store = run(storage_backend(client_));
    ASSERT_TRUE(store);
    EXPECT_EQ(*store, podman() ? StorageBackend::UnknownStore : StorageBackend::GraphDriver);

    // An engine that does not answer: nothing reported, an unknown store.
    auto gone = te::Client::create(io_.get_executor(), te::ClientOptions{.socket = "/nonexistent/engine.sock"});
    // Creating the client succeeds although the socket does not exist; the failure appears only
    // when a request is made.
    ASSERT_TRUE(gone);
    auto none = run(report_capabilities(*gone));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(run(storage_backend(*gone)), StorageBackend::UnknownStore);
}

// Pulls go through the same engine client, but only where the engine honours registry tokens.
class LiveImagePull : public te::testing::LiveEngine {
protected:
    void SetUp() override {
        LiveEngine::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked before
        // going on here.
        if (IsSkipped()) return;
        if (podman()) GTEST_SKIP() << "Podman's compatible API ignores registry tokens";
    }
    // Flattens the two result layers into one. A pull that did not end becomes a Failed error,
    // which the tests expecting Unauthorized, NotFound or Unreachable do not accept.
    te::PullResult pull(const std::string& reference, std::optional<PullCredentials> credentials) {
        auto r = run(pull_image(client_, reference, {table_, "inst-1"}, std::move(credentials)));
        if (!r) return torvex_base::unexpected(te::PullError{te::PullErrorKind::Failed, "did not end"});
        return std::move(*r);
    }
    // GoogleTest builds a new fixture object for each test, so the table starts empty and holds
    // only that test's progress.
    std::shared_ptr<runtime::StartProgressTable> table_ = std::make_shared<runtime::StartProgressTable>();
};

TEST_F(LiveImagePull, TheTokenPullsAndTheProgressIsPublished) {
    const std::string token = "tok-" + suffix_;
    FakeRegistry registry("torvex/desk", "v1", token);
    const auto reference = registry.host() + "/torvex/desk:v1";
    // Registered before the pull, so cleanup does not depend on the assertions that follow.
    remove_later_image(reference);
    auto pulled = pull(reference, PullCredentials{registry.host(), torvex_base::Secret<std::string>(token)});
    ASSERT_TRUE(pulled) << pulled.error().to_string();
    EXPECT_EQ(*pulled, registry.manifest_digest());
    // The entry is filed under the Instance id given to the pull and is still there after the pull
    // has ended.
    ASSERT_EQ(table_->entries.count("inst-1"), 1u);
    const auto& progress = table_->entries.at("inst-1");
    // A finished pull leaves the stage at pulling; completion shows in the layer counts, here 1 of
    // 1.
    EXPECT_EQ(progress.stage, runtime::StartStage::pulling);
    EXPECT_EQ(progress.layers, 1u);
    EXPECT_EQ(progress.layers_done, 1u);
    EXPECT_TRUE(ok(client_->inspect_image(reference)));
}

TEST_F(LiveImagePull, FailuresAreSortedAndNeverQuoteTheToken) {
    const std::string token = "secret-" + suffix_;
    FakeRegistry registry("torvex/desk", "v1", "the-right-one");
    // Makes the registry repeat the presented credentials in its refusal, so the token would reach
    // the error text unless it is kept out.
    registry.echo_credentials_in_refusals();
    const auto reference = registry.host() + "/torvex/desk:v1";
    remove_later_image(reference);

    auto refused = pull(reference, PullCredentials{registry.host(), torvex_base::Secret<std::string>(token)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, te::PullErrorKind::Unauthorized) << refused.error().to_string();
    EXPECT_EQ(refused.error().to_string().find(token), std::string::npos) << refused.error().to_string();
    // The missing token in the error proves something only if the token was really sent, so the
    // recorded requests are searched for it.
    bool presented = false;
    for (const auto& r : registry.requests()) presented = presented || r.header("Authorization") == "Bearer " + token;
    EXPECT_TRUE(presented);

    // Built without a token, so the unknown repository is answered as not found rather than
    // unauthorized.
    FakeRegistry open("torvex/desk", "v1");
    auto missing = pull(open.host() + "/torvex/none:v1", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, te::PullErrorKind::NotFound) << missing.error().to_string();

    // Nothing listens on port 1 of loopback.
    auto silent = pull("127.0.0.1:1/torvex/desk:v1", std::nullopt);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, te::PullErrorKind::Unreachable) << silent.error().to_string();
}

}  // namespace
}  // namespace torvex_compute_core::docker
