// The client against a fake engine on a Unix socket: what goes on the wire,
// how answers and failures come back, and that refused input never reaches
// the engine at all.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine_test_support.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_fakes/http_server.hpp"

namespace torvex_engine {
namespace {

using namespace std::chrono_literals;
using torvex_fakes::Chunk;
using torvex_fakes::HttpServer;
using torvex_fakes::RecordedRequest;
using torvex_fakes::Reply;

constexpr const char* kVersion1_41 = R"({"Version":"20.10.24","ApiVersion":"1.41","MinAPIVersion":"1.12"})";

class FakeEngine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("torvex-fake-engine-" + testing::random_suffix());
        std::filesystem::create_directories(dir_);
        socket_ = dir_ / "engine.sock";
        torvex_fakes::ServerOptions options;
        options.unix_socket = socket_;
        server_ = std::make_unique<HttpServer>(options);
        server_->route("GET", "/version", Reply::json(200, kVersion1_41));
        client_ = make_client({.socket = socket_});
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<Client> make_client(ClientOptions options) {
        auto c = Client::create(io_.get_executor(), options);
        EXPECT_TRUE(c) << c.error();
        return c ? *c : nullptr;
    }

    template <class T>
    EngineResult<T> call(Task<T> task, std::chrono::milliseconds limit = 30s) {
        auto r = testing::run(io_, std::move(task), limit);
        if (!r) return torvex_base::unexpected(EngineError{EngineErrc::transport, 0, "did not complete"});
        return std::move(*r);
    }

    // Requests other than the version negotiation.
    std::vector<RecordedRequest> api_requests() const {
        std::vector<RecordedRequest> out;
        for (auto& r : server_->requests()) {
            if (r.path() != "/version") out.push_back(r);
        }
        return out;
    }

    boost::asio::io_context io_;
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::unique_ptr<HttpServer> server_;
    std::shared_ptr<Client> client_;
};

TEST_F(FakeEngine, MaliciousInputIsRefusedBeforeAnyRequest) {
    const std::string evil = "../../containers/json";
    std::vector<EngineError> errors;
    auto refused = [&](auto result) {
        ASSERT_FALSE(result) << "accepted";
        errors.push_back(result.error());
    };
    refused(call(client_->inspect_container(evil)));
    refused(call(client_->start_container("a?all=1")));
    refused(call(client_->stop_container("x#frag", 1)));
    refused(call(client_->restart_container("a%2F..%2Fb")));
    refused(call(client_->kill_container("ok-name", "KILL&signal=TERM")));
    refused(call(client_->wait_container("..")));
    refused(call(client_->remove_container("a/b")));
    refused(call(client_->container_logs(evil)));
    refused(call(client_->container_logs("ok-name", {.tail = "1&x=2"})));
    refused(call(client_->put_archive(evil, "/tmp", "")));
    refused(call(client_->put_archive("ok-name", "relative/path", "")));
    refused(call(client_->stat_path("ok-name", std::string("/a\0b", 4))));
    refused(call(client_->create_container({}, "../x")));
    refused(call(client_->inspect_image("../../x")));
    refused(call(client_->remove_image("x/../../y")));
    refused(call(client_->pull_image("a/../../../containers/create")));
    refused(call(client_->pull_image("busybox?x=1")));
    refused(call(client_->import_image("", {.repository = "../x"})));
    refused(call(client_->import_image("", {.repository = "local/x", .tag = "a/b"})));
    refused(call(client_->inspect_network(evil)));
    refused(call(client_->connect_network("n/../x", {"c", std::nullopt})));
    refused(call(client_->disconnect_network("n?x", "c")));
    refused(call(client_->remove_network("")));
    refused(call(client_->inspect_volume(".")));
    refused(call(client_->remove_volume("v#")));
    refused(call(client_->create_volume({"a/b", std::nullopt, std::nullopt, std::nullopt})));
    for (const auto& e : errors) {
        EXPECT_TRUE(e.refused()) << e;
        EXPECT_EQ(e.status, 0);
    }
    // Not even the version negotiation went out.
    EXPECT_EQ(server_->request_count(), 0u);
    EXPECT_EQ(server_->connections_accepted(), 0u);

    // A valid call does reach the engine (the check above counts something).
    server_->route("GET", "/v1.41/containers/ok-name/json", Reply::json(200, R"({"Id":"ok"})"));
    ASSERT_TRUE(call(client_->inspect_container("ok-name")));
    EXPECT_EQ(server_->request_count(), 2u);
}

TEST_F(FakeEngine, NegotiatesOnceAndSpeaksTheCommonVersion) {
    server_->route("GET", "/version", Reply::json(200, R"({"ApiVersion":"1.45","MinAPIVersion":"1.24"})"));
    server_->route("GET", "/v1.41/info", Reply::json(200, R"({"ID":"x"})"));
    server_->route("GET", "/_ping", Reply::text(200, "OK"));
    ASSERT_TRUE(call(client_->ping()));
    ASSERT_TRUE(call(client_->info()));
    ASSERT_TRUE(call(client_->info()));
    EXPECT_EQ(*call(client_->api_version()), (ApiVersion{1, 41}));
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/_ping");  // not versioned, no negotiation
    EXPECT_EQ(requests[1].target, "/version");
    EXPECT_EQ(requests[2].target, "/v1.41/info");
    EXPECT_EQ(requests[3].target, "/v1.41/info");
}

TEST_F(FakeEngine, NegotiationFailuresAndRetry) {
    server_->route("GET", "/version", Reply::json(200, R"({"ApiVersion":"1.47","MinAPIVersion":"1.44"})"));
    auto too_new = call(client_->info());
    ASSERT_FALSE(too_new);
    EXPECT_EQ(too_new.error().code, EngineErrc::unsupported_version);

    server_->route("GET", "/version", Reply::json(200, R"({"ApiVersion":"one.forty"})"));
    auto garbage = call(client_->info());
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().code, EngineErrc::unreadable);

    server_->route("GET", "/version", Reply::json(500, R"({"message":"starting"})"));
    auto failed = call(client_->info());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().has_status(500));

    // Each failed negotiation is tried again by the next call.
    server_->route("GET", "/version", Reply::json(200, R"({"ApiVersion":"1.40","MinAPIVersion":"1.12"})"));
    server_->route("GET", "/v1.40/info", Reply::json(200, R"({"ID":"x"})"));
    ASSERT_TRUE(call(client_->info()));
    EXPECT_EQ(api_requests().size(), 1u);
    EXPECT_EQ(server_->request_count(), 5u);
}

TEST_F(FakeEngine, ErrorStatusesCarryTheEngineMessage) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool not_found, conflict, not_modified;
    };
    const Case cases[] = {
        {404, R"({"message":"No such container: c1"})", "No such container: c1", true, false, false},
        {409, R"({"message":"Conflict. The container name \"/c1\" is already in use"})",
         "Conflict. The container name \"/c1\" is already in use", false, true, false},
        {304, "", "", false, false, true},
        {500, "plain text failure\n", "plain text failure", false, false, false},
        {400, R"({"message":"invalid reference format"})", "invalid reference format", false, false, false},
    };
    for (const auto& c : cases) {
        server_->route("POST", "/v1.41/containers/c1/start", Reply::json(c.status, c.body));
        auto r = call(client_->start_container("c1"));
        ASSERT_FALSE(r) << c.status;
        const auto& e = r.error();
        EXPECT_EQ(e.code, EngineErrc::status);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.not_found(), c.not_found);
        EXPECT_EQ(e.conflict(), c.conflict);
        EXPECT_EQ(e.not_modified(), c.not_modified);
        EXPECT_FALSE(e.refused());
        if (!c.message.empty()) {
            EXPECT_EQ(e.to_string(), fmt::format("engine answered {}: {}", c.status, c.message));
        }
    }
    server_->route("GET", "/v1.41/containers/c1/json", Reply::json(200, R"({"Id":"c1","State":"running"})"));
    auto unreadable = call(client_->inspect_container("c1"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, EngineErrc::unreadable);
}

TEST_F(FakeEngine, UnreachableAndTimedOut) {
    auto nowhere = make_client({.socket = dir_ / "no-such.sock"});
    auto r = call(nowhere->ping());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EngineErrc::unreachable) << r.error();
    EXPECT_NE(r.error().message.find("no-such.sock"), std::string::npos) << r.error();

    auto impatient = make_client({.socket = socket_, .request_timeout = 300ms});
    Reply slow = Reply::json(200, R"({"ID":"x"})");
    slow.delay = 5s;
    server_->route("GET", "/v1.41/info", slow);
    auto started = std::chrono::steady_clock::now();
    auto t = call(impatient->info());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, EngineErrc::timeout) << t.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(FakeEngine, RequestsAsSent) {
    server_->route("", "/v1.41/", Reply::text(204, ""), torvex_fakes::Match::prefix);
    server_->route("POST", "/v1.41/containers/create", Reply::json(201, R"({"Id":"new","Warnings":[]})"));
    server_->route("GET", "/v1.41/containers/json", Reply::json(200, "[]"));
    server_->route("GET", "/v1.41/volumes", Reply::json(200, R"({"Volumes":null})"));
    server_->route("POST", "/v1.41/networks/create", Reply::json(201, R"({"Id":"nid"})"));

    ContainerCreate create;
    create.config.image = "local/busybox:latest";
    ASSERT_TRUE(call(client_->create_container(create, "torvex-instance-1")));
    ASSERT_TRUE(call(client_->list_containers({.all = true, .filters = {{"label", {"torvex.managed=true"}}}})));
    ASSERT_TRUE(call(client_->stop_container("torvex-instance-1", 30)));
    ASSERT_TRUE(call(client_->remove_container("c", {.force = true, .volumes = true})));
    ASSERT_TRUE(call(client_->list_volumes({{"label", {"torvex.instance_id"}}})));
    ASSERT_TRUE(call(client_->remove_volume("v")));
    ASSERT_TRUE(call(client_->put_archive("c", "/etc/torvex", "TAR", {.no_overwrite_dir_non_dir = true})));
    ASSERT_TRUE(call(client_->connect_network("n", {"c", EndpointSettings{.aliases = std::vector<std::string>{"a"}}})));
    ASSERT_TRUE(call(client_->create_network({.name = "n", .labels = Labels{{"k", "v"}}})));
    server_->route("POST", "/v1.41/images/create", Reply::json(200, R"({"status":"sha256:abc"})" "\n"));
    auto imported = call(client_->import_image("TAR", {.repository = "local/x", .tag = "v2", .changes = {"CMD [\"/x\"]"}}));
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, "sha256:abc");
    server_->route("GET", "/v1.41/events", Reply::chunks(200, {}));
    ASSERT_TRUE(call(client_->events({.filters = {{"event", {"die"}}}})));

    auto r = api_requests();
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].target, "/v1.41/containers/create?name=torvex-instance-1");
    EXPECT_EQ(r[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r[0].body)["Image"], "local/busybox:latest");
    EXPECT_EQ(r[1].target, "/v1.41/containers/json?all=1&filters=%7B%22label%22%3A%5B%22torvex.managed%3Dtrue%22%5D%7D");
    EXPECT_EQ(r[2].target, "/v1.41/containers/torvex-instance-1/stop?t=30");
    EXPECT_EQ(r[3].method, "DELETE");
    EXPECT_EQ(r[3].target, "/v1.41/containers/c?force=1&v=1");
    EXPECT_EQ(r[4].target, "/v1.41/volumes?filters=%7B%22label%22%3A%5B%22torvex.instance_id%22%5D%7D");
    EXPECT_EQ(r[5].target, "/v1.41/volumes/v");  // no force parameter
    EXPECT_EQ(r[6].method, "PUT");
    EXPECT_EQ(r[6].target, "/v1.41/containers/c/archive?path=%2Fetc%2Ftorvex&noOverwriteDirNonDir=true");
    EXPECT_EQ(r[6].header("Content-Type"), "application/x-tar");
    EXPECT_EQ(r[6].body, "TAR");
    EXPECT_EQ(r[7].body, R"({"Container":"c","EndpointConfig":{"Aliases":["a"]}})");
    EXPECT_EQ(r[8].body, R"({"Name":"n","CheckDuplicate":true,"Labels":{"k":"v"}})");
    // The tag travels in `repo`, which both engines read.
    EXPECT_EQ(r[9].target, "/v1.41/images/create?fromSrc=-&repo=local%2Fx%3Av2&changes=CMD%20%5B%22%2Fx%22%5D");
    EXPECT_EQ(r[9].body, "TAR");
    // A filter on "die" also asks for Podman's name of the event.
    EXPECT_EQ(r[10].target, "/v1.41/events?filters=%7B%22event%22%3A%5B%22die%22%2C%22died%22%5D%7D");
}

TEST_F(FakeEngine, PullSendsCredentialsOnlyWhenGivenAndReportsStreamErrors) {
    server_->route("POST", "/v1.41/images/create",
                   Reply::chunks(200, {{R"({"status":"Pulling from x","id":"v1"})" "\r\n"},
                                       {R"({"status":"Downloading","progressDetail":{"current":5,)"},
                                       {R"("total":10},"id":"l1"})" "\r\n"
                                        R"({"errorDetail":{"message":"unauthorized: authentication required"},)"
                                        R"("error":"unauthorized: authentication required"})" "\r\n"}}));
    auto stream = call(client_->pull_image("127.0.0.1:1/x:v1"));
    ASSERT_TRUE(stream) << stream.error();
    auto first = call(stream->next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->status, "Pulling from x");
    auto second = call(stream->next());
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->current, 5);
    EXPECT_EQ((*second)->total, 10);
    auto failed = call(stream->next());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EngineErrc::stream);
    EXPECT_EQ(failed.error().status, 0);
    EXPECT_EQ(failed.error().message, "unauthorized: authentication required");
    EXPECT_EQ(call(stream->next()).error(), failed.error());  // stays failed

    RegistryAuth auth;
    auth.server_address = "registry.example.com";
    auth.registry_token = torvex_base::Secret<std::string>("pull-token");
    server_->route("POST", "/v1.41/images/create", Reply::json(404, R"({"message":"manifest unknown"})"));
    auto missing = call(client_->pull_image("registry.example.com/team/app@sha256:" + std::string(64, 'a'), auth));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(missing.error().message, "manifest unknown");
    EXPECT_EQ(missing.error().to_string().find("pull-token"), std::string::npos);

    // A password that is not UTF-8 is refused before anything is sent.
    RegistryAuth broken;
    broken.username = "robot";
    broken.password = torvex_base::Secret<std::string>("latin1-p\xE4ss");
    auto refused = call(client_->pull_image("registry.example.com/team/app:v1", broken));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().refused()) << refused.error();
    EXPECT_EQ(refused.error().message, "registry password is not valid UTF-8");

    auto r = api_requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].target, "/v1.41/images/create?fromImage=127.0.0.1%3A1%2Fx%3Av1&platform=");
    EXPECT_FALSE(r[0].header("X-Registry-Auth"));
    auto header = r[1].header("X-Registry-Auth");
    ASSERT_TRUE(header);
    auto doc = torvex_base::decode_base64(*header, torvex_base::Base64Alphabet::Url);
    ASSERT_TRUE(doc);
    EXPECT_EQ(torvex_base::bytes_to_string(*doc),
              R"({"username":null,"password":null,"auth":null,"email":null,"serveraddress":"registry.example.com",)"
              R"("identitytoken":null,"registrytoken":"pull-token"})");
}

TEST_F(FakeEngine, EventStreamItemsCutAnywhereAndCleanOrBrokenEnds) {
    const std::string e1 = R"({"Type":"container","Action":"create","Actor":{"ID":"c1","Attributes":{"k":"v"}},"time":1})";
    const std::string e2 = R"({"Type":"container","Action":"die","Actor":{"ID":"c1","Attributes":{"exitCode":"0"}},"time":2})";
    const std::string body = e1 + "\n" + e2 + "\n";
    server_->route("GET", "/v1.41/events",
                   Reply::chunks(200, {{body.substr(0, 7)}, {body.substr(7, 60), 20ms}, {body.substr(67)}}));
    auto stream = call(client_->events({.filters = {{"type", {"container"}}}}));
    ASSERT_TRUE(stream);
    auto a = call(stream->next());
    auto b = call(stream->next());
    auto end = call(stream->next());
    ASSERT_TRUE(a && *a && b && *b && end);
    EXPECT_EQ((*a)->action, "create");
    EXPECT_EQ((*a)->actor.attributes.at("k"), "v");
    EXPECT_EQ((*b)->action, "die");
    EXPECT_FALSE(*end);  // clean end between events
    EXPECT_EQ(api_requests().at(0).target, "/v1.41/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D");

    // Broken off in the middle of an event.
    Reply cut = Reply::chunks(200, {{e1 + "\n" + e2.substr(0, 20)}});
    cut.cut_off = true;
    server_->route("GET", "/v1.41/events", cut);
    auto broken = call(client_->events());
    ASSERT_TRUE(broken);
    ASSERT_TRUE(call(broken->next()));
    auto err = call(broken->next());
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().code, EngineErrc::status);

    // Something that is not an event.
    server_->route("GET", "/v1.41/events", Reply::chunks(200, {{"not json\n"}}));
    auto garbage = call(client_->events());
    ASSERT_TRUE(garbage);
    auto bad = call(garbage->next());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, EngineErrc::unreadable);

    // An error status comes back from events() itself.
    server_->route("GET", "/v1.41/events", Reply::json(400, R"({"message":"invalid filter 'bogus'"})"));
    auto refused = call(client_->events({.filters = {{"bogus", {"x"}}}}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().has_status(400));
    EXPECT_EQ(refused.error().message, "invalid filter 'bogus'");
}

TEST_F(FakeEngine, CancellingAWaitEndsAnEndlessStreamAndDroppingItClosesTheConnection) {
    const std::string event = R"({"Type":"container","Action":"start","Actor":{"ID":"c"}})" "\n";
    server_->route("GET", "/v1.41/events", Reply::endless(200, event, 1ms));
    ASSERT_TRUE(call(client_->api_version()));
    const auto open_before = server_->connections_open();

    std::optional<EventStream> stream;
    {
        auto opened = call(client_->events());
        ASSERT_TRUE(opened);
        stream.emplace(std::move(*opened));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(call(stream->next()));

    boost::asio::cancellation_signal cancel;
    bool done = false;
    std::optional<EngineError> error;
    std::exception_ptr thrown;
    auto reader = [&]() -> boost::asio::awaitable<void> {
        while (true) {
            auto e = co_await stream->next();
            if (!e) {
                error = e.error();
                co_return;
            }
        }
    };
    boost::asio::co_spawn(io_, reader(), boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ex) {
                              thrown = ex;
                              done = true;
                          }));
    io_.restart();
    io_.run_for(100ms);
    ASSERT_FALSE(done);
    cancel.emit(boost::asio::cancellation_type::terminal);
    for (int i = 0; i < 100 && !done; ++i) io_.run_for(10ms);
    ASSERT_TRUE(done);
    // However it lands, a cancellation ends the reader as every wait does: the
    // co_await throws.
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(error) << *error;
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    stream.reset();
    io_.run_for(50ms);
    EXPECT_TRUE(server_->wait_for_open_connections_at_most(open_before, 5s));
}

TEST_F(FakeEngine, LogsDemultiplexedFromTheWire) {
    auto frame = [](char stream, std::string_view data) {
        std::string h(8, '\0');
        h[0] = stream;
        h[7] = static_cast<char>(data.size());
        return h + std::string(data);
    };
    const std::string body = frame(1, "out\n") + frame(2, "err\n") + frame(1, "more\n");
    server_->route("GET", "/v1.41/containers/c/logs", Reply::chunks(200, {{body.substr(0, 5)}, {body.substr(5, 11)}, {body.substr(16)}}));
    auto logs = call(client_->container_logs("c", {.timestamps = true, .tail = "all", .since = 5}));
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(logs->text(LogStream::stdout_stream), "out\nmore\n");
    EXPECT_EQ(logs->text(LogStream::stderr_stream), "err\n");
    EXPECT_EQ(api_requests().at(0).target, "/v1.41/containers/c/logs?stdout=1&stderr=1&timestamps=1&tail=all&since=5");

    server_->route("GET", "/v1.41/containers/c/logs", Reply::chunks(200, {{frame(1, "whole") .substr(0, 10)}}));
    auto cut = call(client_->container_logs("c"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, EngineErrc::unreadable);
}

TEST_F(FakeEngine, AnUnreadEventStreamHoldsTheEngineBackAndLosesNothing) {
    // Events of 64 KiB each, numbered, as fast as the engine may send them.
    constexpr std::size_t kEventBytes = 64u << 10;
    auto produced = std::make_shared<std::atomic<std::size_t>>(0);
    Reply endless;
    endless.status = 200;
    endless.stream = [produced](std::size_t i) -> std::optional<Chunk> {
        ++*produced;
        std::string event = R"({"Type":"container","Action":"start","Actor":{"ID":"c","Attributes":{"n":")" +
                            std::to_string(i) + R"(","pad":")";
        event += std::string(kEventBytes - event.size(), 'x') + "\"}}}\n";
        return Chunk{std::move(event)};
    };
    server_->route("GET", "/v1.41/events", endless);
    auto stream = call(client_->events());
    ASSERT_TRUE(stream) << stream.error();
    auto first = call(stream->next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->actor.attributes.at("n"), "0");

    // Nobody reads while the loop runs: the transfer pauses once the client's
    // queue and the socket's buffers are full, and the engine's sending stops.
    io_.restart();
    std::size_t held = 0;
    bool settled = false;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!settled && std::chrono::steady_clock::now() < give_up) {
        held = produced->load();
        io_.run_for(500ms);
        settled = produced->load() == held;
    }
    EXPECT_TRUE(settled) << "the engine kept sending to a reader that reads nothing";
    EXPECT_LT(held * kEventBytes, 16u << 20) << held << " events of 64 KiB went out unread";

    // Reading again resumes the transfer where it stopped.
    for (std::size_t n = 1; n < held + 20; ++n) {
        auto e = call(stream->next());
        ASSERT_TRUE(e && *e);
        ASSERT_EQ((*e)->actor.attributes.at("n"), std::to_string(n));
    }
    EXPECT_GT(produced->load(), held);
}

TEST(EngineAddress, OnlyUnixSocketAddressesGiveASocketPath) {
    EXPECT_EQ(engine_socket_path(kDefaultEngineAddress).value(), "/var/run/docker.sock");
    EXPECT_EQ(engine_socket_path("unix:///run/user/1000/docker.sock").value(), "/run/user/1000/docker.sock");
    EXPECT_EQ(ClientOptions{}.socket, engine_socket_path(kDefaultEngineAddress).value());
    for (std::string_view refused : {"", "unix://", "UNIX:///var/run/docker.sock", "tcp://127.0.0.1:2375",
                                     "/var/run/docker.sock", "unix:/var/run/docker.sock"}) {
        auto r = engine_socket_path(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_TRUE(r.error().refused()) << refused;
    }
    EXPECT_FALSE(engine_socket_path(std::string_view("unix:///a\0b", 11)));
}

}  // namespace
}  // namespace torvex_engine
