#pragma once
// One machine that serves host access as the daemon runs it: Xvfb with the
// capture services, the fake platform with its signalling credentials and
// grant keys, a nats-server in operator mode, the supervisor's brokers (the
// grant's viewer is the machine's owner), the host access state and its
// executor. The platform's side of the signalling is a NATS client of the
// platform's account, usable by the signalling tests' viewer link.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_access/signaling_fixture.hpp"
#include "signalling/viewer_link.hpp"
#include "torvex_compute_core/local_policy.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/executor.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_test_support/x_server.hpp"

// An executor call that must succeed, with its error shown when it does not.
#define ASSERT_OK(expr)                                             \
    do {                                                            \
        auto r_ = (expr);                                           \
        ASSERT_TRUE(r_) << #expr << ": " << r_.error().to_string(); \
    } while (0)

namespace torvex_test::host_access {

namespace lp = torvex_compute_core::local_policy;
namespace cc = torvex_compute_core;
namespace proto = torvex_proto;

// The platform's side of the host's signalling subjects.
class PlatformSide {
public:
    explicit PlatformSide(SignalingPlatform& p) : p_(p) { viewer.emplace(p.platform_client()); }

    template <class F>
    auto run(F f) {
        return p_.run(std::move(f));
    }
    std::optional<nats::Message> request(const std::string& subject, std::vector<std::uint8_t> payload,
                                         std::chrono::milliseconds timeout = 5s) {
        return run([&]() -> rt::asio::awaitable<std::optional<nats::Message>> {
            auto r = co_await viewer->request(subject, payload, timeout);
            if (!r) co_return std::nullopt;
            co_return std::move(*r);
        });
    }
    void publish(const std::string& subject, std::vector<std::uint8_t> payload) {
        run([&]() -> rt::asio::awaitable<void> {
            (void)co_await viewer->publish(subject, payload);
            (void)co_await viewer->flush(2s);
        });
    }

    std::optional<nats::Client> viewer;

private:
    SignalingPlatform& p_;
};

class ServedHost {
public:
    explicit ServedHost(std::chrono::milliseconds credential_lifetime = std::chrono::minutes(10),
                        std::unique_ptr<XServer> x = nullptr)
        : xserver(x ? std::move(x) : XServer::xvfb("1280x720x24")), display_env(xserver->display()) {
        p.signaling.set_lifetime(credential_lifetime);
        consent->set_owner("viewer-1");
        ha::HostAccessOptions o;
        o.api_origin = p.platform.origin();
        auto seed = p.machine_key->seed();
        if (!seed) throw std::runtime_error("no seed");
        o.machine_seed = torvex_base::Secret<std::string>(*seed);
        o.consent = consent;
        o.sessions = sessions;
        o.policy = policy;
        o.machine = machine;
        o.http.ca_file = p.platform.ca().ca_file();
        auto s = ha::HostAccessState::create(std::move(o), p.runtime.executor());
        if (!s) throw std::runtime_error(s.error().to_string());
        state = *s;
        executor = std::make_shared<ha::HostAccessExecutor>(state);
        side.emplace(p);
        // The daemon hands over its access token before it ensures anything.
        set_token("api-token");
    }
    ~ServedHost() {
        p.run([&]() -> rt::asio::awaitable<void> { co_await executor->shutdown(); });
        side.reset();
    }

    cc::ExecResult<void> ensure(const std::string& instance = kInstance) {
        return p.run([&]() -> rt::asio::awaitable<cc::ExecResult<void>> {
            cc::RuntimeContractEntry entry;
            entry.instance_id = instance;
            co_return co_await executor->ensure_instance(std::move(entry), nullptr, cc::ContainerObservation{});
        });
    }
    void stop(const std::string& instance) {
        p.run([&]() -> rt::asio::awaitable<void> { (void)co_await executor->stop_container(instance); });
    }
    cc::ContainerObservation reconcile(const std::string& instance = kInstance) {
        return p.run([&]() -> rt::asio::awaitable<cc::ContainerObservation> {
            cc::RuntimeContractEntry entry;
            entry.instance_id = instance;
            auto r = co_await executor->reconcile_containers(std::move(entry));
            co_return *r;
        });
    }
    std::vector<std::string> served() {
        auto ids = p.run([&]() -> rt::asio::awaitable<std::vector<std::string>> {
            co_return *co_await executor->list_managed_instances();
        });
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // A session creation with a grant of the owner for `session_id`.
    // `caps` are the grant's capabilities; `viewer` its subject when not the owner.
    std::optional<proto::SessionCreateReply> create(const std::string& session_id,
                                                   const std::string& instance = kInstance,
                                                   std::vector<std::string> caps = {"input", "clipboard"},
                                                   std::optional<std::string> viewer = std::nullopt,
                                                   std::chrono::milliseconds timeout = 10s) {
        auto m = side->request(create_subject(instance), create_request(session_id, instance, std::move(caps), viewer),
                               timeout);
        if (!m) return std::nullopt;
        auto d = proto::decode<proto::SessionCreateReply>(m->data);
        if (!d) return std::nullopt;
        return *d;
    }
    static std::string create_subject(const std::string& instance = kInstance) {
        return "session.create." + std::string(kCompute) + "." + instance;
    }
    // The encoded creation request `create` sends.
    std::vector<std::uint8_t> create_request(const std::string& session_id, const std::string& instance = kInstance,
                                             std::vector<std::string> caps = {"input", "clipboard"},
                                             std::optional<std::string> viewer = std::nullopt) {
        auto claims = p.platform.grant_claims(instance, session_id);
        claims["caps"] = caps;
        if (viewer) claims["sub"] = *viewer;
        claims["ice"] = nlohmann::json::array({{{"urls", {"stun:127.0.0.1:9"}}}});
        proto::SessionCreateRequest r;
        r.username = "viewer";
        r.credentials.emplace<proto::SessionCreateRequest::Credentials::SessionGrant>(p.platform.sign_grant(claims));
        return proto::encode(r);
    }
    // Whether the instance's endpoint answers a request now.
    bool endpoint_answers(const std::string& instance = kInstance) {
        proto::SessionCreateRequest empty;
        return side->request("session.create." + std::string(kCompute) + "." + instance, proto::encode(empty), 2s)
            .has_value();
    }

    void set_token(std::string token) {
        p.run([&]() -> rt::asio::awaitable<void> {
            co_await executor->set_access_token(torvex_base::Secret<std::string>(token));
        });
    }

    void set_policy(lp::PolicyValue host_access) {
        policy_sender->send(lp::LocalPolicy{host_access, lp::PolicyValue::allowed});
    }

    std::unique_ptr<XServer> xserver;
    ScopedDisplayEnv display_env;
    SignalingPlatform p;
    std::shared_ptr<torvex_desktop_core::consent::ConsentBroker> consent =
        std::make_shared<torvex_desktop_core::consent::ConsentBroker>();
    std::shared_ptr<ha::LiveSessionBroker> sessions = std::make_shared<ha::LiveSessionBroker>();
    std::shared_ptr<lp::LivePolicy> policy_sender = std::make_shared<lp::LivePolicy>(
        rt::watch(lp::LocalPolicy{lp::PolicyValue::allowed, lp::PolicyValue::allowed}).first);
    std::shared_ptr<const lp::LivePolicy> policy = policy_sender;
    std::shared_ptr<torvex_desktop_core::description::MachineDescriptionBroker> machine =
        std::make_shared<torvex_desktop_core::description::MachineDescriptionBroker>();
    std::shared_ptr<ha::HostAccessState> state;
    std::shared_ptr<ha::HostAccessExecutor> executor;
    std::optional<PlatformSide> side;
};

using Link = torvex_test::signalling::ViewerLink<PlatformSide>;

// Frames the viewer has decoded so far.
inline std::int64_t frames_decoded(Link& link) {
    auto s = link.viewer.stats();
    if (!s || !(*s)["video"].is_object()) return 0;
    return (*s)["video"].value("framesDecoded", 0);
}

}  // namespace torvex_test::host_access
