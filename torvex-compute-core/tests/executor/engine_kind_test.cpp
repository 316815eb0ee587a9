// The engine's kind when its /version does not answer: Docker and Podman
// show a hardened container differently, so the reconcile pass makes no
// verdict (and so rebuilds nothing) until the engine says which it is.
// Against a fake engine that answers the version once (to agree on the API)
// and then as told.

#include <gtest/gtest.h>

#include <filesystem>

#include "../../../torvex-engine/tests/engine_test_support.hpp"

#include "torvex_base/rt.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/summaries.hpp"
#include "torvex_engine/client.hpp"
#include "torvex_fakes/http_server.hpp"
#include "torvex_test_support/run_within.hpp"

namespace torvex_compute_core::docker {
namespace {

namespace fs = std::filesystem;
namespace te = torvex_engine;
using Obs = ContainerObservation;

constexpr const char* kDockerVersion =
    R"({"Version":"24.0.7","ApiVersion":"1.41","MinAPIVersion":"1.12","Components":[{"Name":"Engine","Version":"24.0.7"}]})";
constexpr const char* kPodmanVersion =
    R"({"Version":"4.3.1","ApiVersion":"1.41","MinAPIVersion":"1.24","Components":[{"Name":"Podman Engine","Version":"4.3.1"}]})";

class EngineKindOfTheReconcilePass : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("torvex-engine-kind-" + te::testing::random_suffix());
        fs::create_directories(dir_);
        torvex_fakes::ServerOptions options;
        options.unix_socket = dir_ / "engine.sock";
        server_ = std::make_unique<torvex_fakes::HttpServer>(options);
        server_->route("GET", "/version", torvex_fakes::Reply::json(200, kPodmanVersion));
        runtime_.start();
        auto c = te::Client::create(runtime_.executor(), te::ClientOptions{.socket = *options.unix_socket});
        ASSERT_TRUE(c) << c.error();
        client_ = *c;
        // The API version is agreed on once, while the engine still answers.
        ASSERT_TRUE(torvex_test::run_within(runtime_, client_->api_version(), std::chrono::seconds(30)));

        entry_.instance_id = torvex_base::Uuid::new_v4()->to_string();
        entry_.kind = InstanceKind::service;
        entry_.workload = WorkloadSpawn{"registry.test/torvex/svc:v1"};
        entry_.hardened = true;
        entry_.attach = {"other"};
        ASSERT_TRUE(hardening_expected(entry_));
        // A running container hardened as Podman shows it: its sysctls are
        // not in its inspection (Docker's would carry ip_forward=0).
        const std::string name = *instance_container_name(entry_.instance_id);
        server_->route("GET", "/v1.41/containers/" + name + "/json",
                       torvex_fakes::Reply::json(200, R"({"Id":")" + std::string(64, 'a') + R"(","Name":"/)" + name +
                                                          R"(","State":{"Running":true,"Status":"running"},)"
                                                          R"("Config":{"Image":"registry.test/torvex/svc:v1","Labels":{"torvex.managed":"true","torvex.compute_id":"c-1","torvex.instance_id":")" +
                                                          entry_.instance_id +
                                                          R"("}},"HostConfig":{"SecurityOpt":["no-new-privileges"],"CapDrop":["NET_RAW"]},"NetworkSettings":{"Networks":{}}})"));
    }
    void TearDown() override {
        client_.reset();
        runtime_.stop();
        runtime_.join();
        server_.reset();
        fs::remove_all(dir_);
    }

    std::shared_ptr<DockerExecutor> executor() {
        DockerExecutorSettings s;
        s.engine = client_;
        s.compute_id = "c-1";
        s.workspace_id = "w1";
        provenance::ProvenanceKey key;
        key.key.fill(7);
        key.created_at = 1700000000;
        s.provenance_key = key;
        return std::make_shared<DockerExecutor>(std::move(s));
    }

    void answer_version(int status, const char* body) {
        server_->route("GET", "/version", torvex_fakes::Reply::json(status, body));
    }

    std::size_t requests_other_than_get() const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.method != "GET";
        return n;
    }

    torvex_base::rt::Runtime runtime_;
    fs::path dir_;
    std::unique_ptr<torvex_fakes::HttpServer> server_;
    std::shared_ptr<te::Client> client_;
    RuntimeContractEntry entry_;
};

TEST_F(EngineKindOfTheReconcilePass, AnEngineThatDoesNotSayWhichItIsGetsNoVerdict) {
    struct Case {
        const char* what;
        int status;
        const char* version;
        bool observed;
        bool hardened;
    };
    const Case cases[] = {
        {"no version: no verdict, so no rebuild", 500, R"({"message":"boom"})", false, false},
        {"Podman: hardened as Podman shows it", 200, kPodmanVersion, true, true},
        {"Docker: without ip_forward=0 it is not hardened", 200, kDockerVersion, true, false},
    };
    for (const auto& c : cases) {
        answer_version(c.status, c.version);
        auto ex = executor();
        auto seen = torvex_test::run_within(runtime_, ex->reconcile_containers(entry_), std::chrono::seconds(30));
        ASSERT_EQ(seen.has_value(), c.observed) << c.what;
        if (!c.observed) {
            EXPECT_NE(seen.error().message.find("did not say which engine it is"), std::string::npos)
                << c.what << ": " << seen.error().message;
            continue;
        }
        const auto* running = std::get_if<Obs::Running>(&seen->value);
        ASSERT_TRUE(running && running->identity) << c.what;
        EXPECT_EQ(running->identity->find(" hardened") != std::string::npos, c.hardened) << c.what << ": "
                                                                                         << *running->identity;
    }
    EXPECT_EQ(requests_other_than_get(), 0u) << "a pass only looks";
}

}  // namespace
}  // namespace torvex_compute_core::docker
