// torvex-fake-platform: the fake platform as a process of its own, for a
// whole agent run on this machine (the desktop acceptance test and
// scripts/run-local.sh). On 127.0.0.1 only: a plain-HTTP platform origin that
// signs a person in with the device flow (approved on its /activate page or
// at POST /fake/approve), lists one organisation and workspace, enrolls the
// machine, refreshes its sessions, assigns it one remote-desktop instance and
// takes its reports (its presence on CONTROL among them); answers the
// application's update checks with no newer release; and a nats-server in
// operator mode for the machine's control and signalling connections.
//
// It also plays the platform's viewer side: /viewer is a page that opens a
// remote-desktop session of the enrolled machine in a browser, with the
// signalling relayed through /viewer/api/sessions.
//
// The session grants it issues carry one ICE server of its own, a STUN
// server on 127.0.0.1, so that a viewer session of a trial looks up no
// server beyond the machine (with an empty list the host would use its
// public defaults).
//
// Prints one JSON line on stdout once it serves ({"origin", "nats", "stun",
// "user_code", "activate", "viewer"}) and then one line per event
// ({"event":"code_requested"|"approved"|"enrolled"|"serving", ...}); logs go
// to stderr. Runs until
// SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_fakes/fake_compute_sync.hpp"
#include "torvex_fakes/fake_identity.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_fakes/fake_signaling.hpp"
#include "torvex_proto/compute_control.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_test_support/nats_user.hpp"
#include "torvex_test_support/paths.hpp"
#include "torvex_test_support/sign_in_fakes.hpp"
#include "torvex_testenv/nats_server.hpp"

namespace {

namespace tf = torvex_fakes;
namespace rt = torvex_base::rt;
namespace nats = torvex_base::nats;
namespace proto = torvex_proto;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The one remote-desktop instance (no workload) the platform assigns.
constexpr const char* kInstance = "desk-1";
constexpr const char* kOwnerId = "user-ada";

std::atomic<bool> g_stop{false};

void emit(const Json& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::cout << line.dump() << std::endl;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string random_hex(std::size_t bytes) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    std::string out;
    const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(rng() & 0xff);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A STUN server (RFC 5389 binding requests only) on 127.0.0.1: it answers
// each request with the sender's own address and counts them.
class LoopbackStun {
public:
    LoopbackStun() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("no socket for the STUN server");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the STUN server cannot bind 127.0.0.1");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackStun() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
    int answered() const { return answered_.load(); }

private:
    static constexpr std::uint32_t kCookie = 0x2112A442;

    void serve() {
        std::uint8_t in[1500];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A binding request: type 0x0001, the magic cookie, a length
            // that is what follows the 20-byte header.
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01 || from.sin_family != AF_INET) continue;
            if (((in[2] << 8) | in[3]) != n - 20) continue;
            const std::uint32_t cookie = (std::uint32_t{in[4]} << 24) | (in[5] << 16) | (in[6] << 8) | in[7];
            if (cookie != kCookie) continue;
            // The success answer: the same transaction, one XOR-MAPPED-ADDRESS.
            std::uint8_t out[32] = {0x01, 0x01, 0x00, 12};
            std::copy(in + 4, in + 20, out + 4);
            const std::uint16_t port = ntohs(from.sin_port) ^ (kCookie >> 16);
            const std::uint32_t addr = ntohl(from.sin_addr.s_addr) ^ kCookie;
            const std::uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                           static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                           static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
                                           static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
            std::copy(attr, attr + 12, out + 20);
            if (::sendto(fd_, out, 32, 0, reinterpret_cast<sockaddr*>(&from), len) == 32) ++answered_;
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// One viewer's session as the page sees it: its state and the host's
// signalling messages, in order.
struct ViewerSession {
    std::mutex mu;
    std::string id;
    std::string state = "asking";  // asking, admitted, refused, ended
    std::string error;
    std::vector<Json> events;
    std::vector<std::string> ice_urls;  // of the host's reply

    void add(Json event) {
        std::lock_guard lock(mu);
        if (event["type"] == "ended") state = "ended";
        events.push_back(std::move(event));
    }
    void set_state(std::string s, std::string why = {}) {
        std::lock_guard lock(mu);
        if (state != "ended") state = std::move(s);
        error = std::move(why);
    }
};

// The presence messages machines publish on CONTROL, by status (1 regular,
// 2 disconnect), as the platform's liveness tracking reads them.
class PresenceLog {
public:
    void start(rt::Runtime& runtime, nats::Client client) {
        rt::spawn(runtime.executor(), follow(this, std::move(client)));
    }
    Json summary() const {
        std::lock_guard lock(mu_);
        return Json{{"regular", regular_}, {"disconnect", disconnect_}};
    }

private:
    static rt::asio::awaitable<void> follow(PresenceLog* self, nats::Client c) {
        auto sub = co_await c.subscribe("org.*.compute.*.presence.*");
        if (!sub) co_return;
        (void)co_await c.flush(2s);
        for (;;) {
            auto m = co_await sub->next();
            if (!m) co_return;
            auto p = proto::decode<proto::PresenceMessage>(m->data);
            if (!p) continue;
            std::lock_guard lock(self->mu_);
            if (p->status == 1) ++self->regular_;
            if (p->status == 2) ++self->disconnect_;
        }
    }

    mutable std::mutex mu_;
    int regular_ = 0;
    int disconnect_ = 0;
};

class ViewerRelay {
public:
    ViewerRelay(rt::Runtime& runtime, nats::Client client, tf::FakePlatform& platform, std::string stun_url)
        : runtime_(runtime), client_(std::move(client)), platform_(platform), stun_url_(std::move(stun_url)) {}

    void set_host(std::string token) {
        std::lock_guard lock(mu_);
        token_ = std::move(token);
    }
    std::string token() const {
        std::lock_guard lock(mu_);
        return token_;
    }

    // Starts asking the host for a session; the id the page follows it by.
    std::optional<std::string> open() {
        auto host = token();
        if (host.empty()) return std::nullopt;
        auto s = std::make_shared<ViewerSession>();
        s->id = "s-" + random_hex(8);
        {
            std::lock_guard lock(mu_);
            sessions_[s->id] = s;
        }
        rt::spawn(runtime_.executor(), ask(s, client_, host, grant_for(s->id)));
        return s->id;
    }

    std::shared_ptr<ViewerSession> find(const std::string& id) {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : it->second;
    }

    void offer(const std::shared_ptr<ViewerSession>& s, const std::string& sdp) {
        proto::SessionStartRequest start;
        start.session_id = s->id;
        start.offer = Json{{"type", "offer"}, {"sdp", sdp}}.dump();
        auto subject = "session." + s->id + ".start." + token();
        rt::spawn(runtime_.executor(), send_start(s, client_, subject, proto::encode(start)));
    }

    void candidate(const std::shared_ptr<ViewerSession>& s, const Json& init) {
        proto::RemoteIce ice;
        ice.session_id = s->id;
        if (!init.is_null()) ice.ice = init.dump();
        proto::SessionMessage m;
        m.msg = ice;
        auto subject = "session." + s->id + ".msg." + token();
        rt::spawn(runtime_.executor(), publish(client_, subject, proto::encode(m)));
    }

    void end(const std::shared_ptr<ViewerSession>& s) {
        proto::SessionDeleteRequest del;
        del.session_id = s->id;
        auto subject = "session." + s->id + ".delete." + token();
        rt::spawn(runtime_.executor(), publish(client_, subject, proto::encode(del)));
    }

    Json summary() {
        std::lock_guard lock(mu_);
        Json out = Json::array();
        for (auto& [id, s] : sessions_) {
            std::lock_guard l(s->mu);
            out.push_back({{"id", id}, {"state", s->state}, {"error", s->error}, {"ice_urls", s->ice_urls}});
        }
        return out;
    }

private:
    std::string grant_for(const std::string& session_id) {
        auto claims = platform_.grant_claims(kInstance, session_id);
        claims["ice"] = Json::array({Json{{"urls", Json::array({stun_url_})}}});
        claims["exp"] = claims["iat"].get<std::int64_t>() + 3600;
        return platform_.sign_grant(claims);
    }

    static rt::asio::awaitable<void> publish(nats::Client c, std::string subject, std::vector<std::uint8_t> payload) {
        (void)co_await c.publish(subject, payload);
        (void)co_await c.flush(2s);
    }

    static rt::asio::awaitable<void> send_start(std::shared_ptr<ViewerSession> s, nats::Client c, std::string subject,
                                                std::vector<std::uint8_t> payload) {
        auto r = co_await c.request(subject, payload, std::chrono::milliseconds(15000));
        if (!r) s->set_state("refused", "the host did not take the offer: " + r.error().to_string());
    }

    // Subscribes to the host's messages for the session, then asks for it
    // with the grant (again while nobody answers yet: the host may still be
    // starting), and waits as long as the owner's consent may take.
    static rt::asio::awaitable<void> ask(std::shared_ptr<ViewerSession> s, nats::Client c, std::string host,
                                         std::string grant) {
        auto sub = co_await c.subscribe("session." + s->id + ".*." + host);
        if (!sub) {
            s->set_state("refused", sub.error().to_string());
            co_return;
        }
        (void)co_await c.flush(2s);
        auto executor = co_await rt::asio::this_coro::executor;
        rt::spawn(executor, pump(s, std::move(*sub), host));

        proto::SessionCreateRequest request;
        request.username = "viewer";
        request.credentials.emplace<proto::SessionCreateRequest::Credentials::SessionGrant>(grant);
        const auto payload = proto::encode(request);
        const auto subject = "session.create." + host;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto m = co_await c.request(subject, payload, std::chrono::milliseconds(45000));
            if (!m) {
                if (m.error().is(nats::NatsError::NoResponders) && std::chrono::steady_clock::now() < deadline) {
                    co_await rt::sleep(500ms);
                    continue;
                }
                s->set_state("refused", m.error().to_string());
                co_return;
            }
            auto reply = proto::decode<proto::SessionCreateReply>(m->data);
            if (reply) {
                std::lock_guard lock(s->mu);
                for (const auto& server : reply->ice_servers)
                    s->ice_urls.insert(s->ice_urls.end(), server.urls.begin(), server.urls.end());
            }
            if (!reply) {
                s->set_state("refused", "unreadable reply");
            } else if (reply->ok) {
                s->set_state("admitted");
            } else {
                s->set_state("refused", reply->error.empty() ? "refused" : reply->error);
            }
            co_return;
        }
    }

    static rt::asio::awaitable<void> pump(std::shared_ptr<ViewerSession> s, nats::Subscription sub, std::string host) {
        const auto answer = "session." + s->id + ".answer." + host;
        const auto ice = "session." + s->id + ".ice." + host;
        const auto ended = "session." + s->id + ".ended." + host;
        for (;;) {
            auto m = co_await sub.next();
            if (!m) co_return;
            if (m->subject == answer) {
                auto body = Json::parse(m->text(), nullptr, false);
                if (body.is_object() && body.contains("sdp")) s->add({{"type", "answer"}, {"sdp", body["sdp"]}});
            } else if (m->subject == ice) {
                auto c = proto::decode<proto::RemoteIce>(m->data);
                if (c && c->ice) {
                    auto init = Json::parse(*c->ice, nullptr, false);
                    if (!init.is_discarded()) s->add({{"type", "candidate"}, {"init", init}});
                }
            } else if (m->subject == ended) {
                auto e = proto::decode<proto::SessionEnded>(m->data);
                s->add({{"type", "ended"}, {"reason", e ? e->reason : std::string()}});
                co_return;
            }
        }
    }

    rt::Runtime& runtime_;
    nats::Client client_;
    tf::FakePlatform& platform_;
    std::string stun_url_;
    mutable std::mutex mu_;
    std::string token_;
    std::map<std::string, std::shared_ptr<ViewerSession>> sessions_;
};

// The path segment after `prefix`, and what follows it.
std::pair<std::string, std::string> split_after(const std::string& path, const std::string& prefix) {
    auto rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {rest, ""};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

std::size_t query_number(const std::string& target, const std::string& name) {
    auto at = target.find(name + "=");
    if (at == std::string::npos) return 0;
    try {
        return std::stoul(target.substr(at + name.size() + 1));
    } catch (...) {
        return 0;
    }
}

const char* kActivatePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Approve this device</title></head>
<body style="font-family: sans-serif; max-width: 32em; margin: 3em auto">
<h1>Approve this device</h1>
<p>A machine asks to sign in as Ada Lovelace with the code <strong id="code">CODE</strong>.</p>
<form method="post" action="/fake/approve"><button type="submit">Approve</button></form>
</body></html>)";

}  // namespace

int main(int argc, char** argv) {
    std::string viewer_page;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--viewer-page" && i + 1 < argc) {
            viewer_page = argv[++i];
        } else {
            std::cerr << "usage: torvex-fake-platform [--viewer-page FILE]\n";
            return 2;
        }
    }
    if (viewer_page.empty()) viewer_page = torvex_test::paths::fake_viewer_page();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        const std::string page = viewer_page.empty() ? std::string() : read_file(viewer_page);
        tf::FakePlatform platform{tf::FakePlatform::PlainHttp{}};
        auto& server = platform.server();
        tf::FakeSignaling signaling(platform);
        torvex_testenv::NatsServer nats_server(torvex_testenv::NatsConfig().extra(signaling.nats_config()));
        signaling.set_nats_url(nats_server.url());
        signaling.set_lifetime(std::chrono::hours(1));
        // Until the loop below has linked the enrolled machine, a machine that
        // asks is told to come back (as a platform still settling would).
        signaling.refuse(503, "the compute is not ready yet");

        // Sign-in: the device flow, pending until the person approves.
        sign_in_fakes::IdentityProvider idp(server);
        idp.serve(idp.config(), idp.discovery(), idp.device(1, 900));
        auto approved = std::make_shared<std::atomic<bool>>(false);
        auto approve = [&idp, approved] {
            if (!approved->exchange(true)) {
                idp.token_replies({sign_in_fakes::access_token()});
                emit({{"event", "approved"}});
            }
        };
        server.route("POST", "/fake/approve", [approve](const tf::RecordedRequest&) {
            approve();
            return tf::Reply::text(200, "Approved: the machine is signing in.");
        });
        std::string activate = kActivatePage;
        activate.replace(activate.find("CODE"), 4, sign_in_fakes::kUserCode);
        server.route("GET", "/activate", [activate](const tf::RecordedRequest&) {
            tf::Reply r = tf::Reply::text(200, activate);
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            return r;
        });
        server.route("GET", "/api/users/me",
                     tf::Reply::json(200, Json{{"display_name", "Ada Lovelace"}, {"email", "ada@example.com"}}.dump()));
        server.route("GET", "/api/organizations",
                     tf::Reply::json(200, Json{{"items", {{{"id", "org-a"}, {"name", "Analytical"}}}}, {"total", 1}}.dump()));
        server.route("GET", "/api/organizations/org-a/workspaces",
                     tf::Reply::json(200, Json{{"items", {{{"id", "ws-1"}, {"name", "Engines"}}}}, {"total", 1}}.dump()));

        // The machine: enrollment and its sessions, CONTROL over the same
        // nats-server (a user of the platform's account).
        tf::FakeMachineIdentity identity(platform);
        identity.serve_enrollment_grants();
        identity.add_owner(sign_in_fakes::kAccessToken, kOwnerId);
        identity.issue_nats([&signaling](const std::string& nkey) { return signaling.user_jwt(nkey, Json::object()); },
                            {nats_server.url()});

        tf::FakeComputeSync sync(server);
        sync.set_contract(Json{{"protocolVersion", 1},
                               {"instances",
                                {{{"instanceId", kInstance},
                                  {"kind", "desk"},
                                  {"desiredRuntimeState", "started"},
                                  {"desiredStateRevision", 1}}}}});
        server.route("POST", "/api/compute/session-events", [](const tf::RecordedRequest& r) {
            Json results = Json::array();
            auto body = Json::parse(r.body, nullptr, false);
            if (body.is_object() && body["events"].is_array())
                for (const auto& e : body["events"]) results.push_back({{"sessionId", e["sessionId"]}, {"outcome", "applied"}});
            return tf::Reply::json(200, Json{{"results", results}}.dump());
        });

        // The application's release endpoint: no newer release for any target.
        server.route("GET", "/client/updater/", tf::Reply::text(204, ""), tf::Match::prefix);

        // The platform's own NATS user, for the viewer side of signalling.
        rt::Runtime runtime;
        runtime.start();
        auto key = std::make_shared<torvex_base::NKeyPair>(*torvex_base::NKeyPair::generate(torvex_base::NKeyType::User));
        auto connected = runtime.block_on([](std::string url, std::string jwt,
                                             std::shared_ptr<torvex_base::NKeyPair> key) -> rt::asio::awaitable<nats::Client> {
            nats::ConnectOptions o;
            o.servers = {url};
            o.name = "fake-platform";
            o.max_reconnects = -1;
            o.auth = torvex_test::user_jwt_auth(std::move(jwt), std::move(key));
            auto c = co_await nats::Client::connect(std::move(o));
            if (!c) throw std::runtime_error(c.error().to_string());
            co_return std::move(*c);
        }(nats_server.url(), signaling.user_jwt(key->public_key(), Json::object()), key));
        if (!connected) throw std::runtime_error(connected.error().to_string());
        LoopbackStun stun;
        ViewerRelay relay(runtime, *connected, platform, stun.url());
        PresenceLog presences;
        presences.start(runtime, *connected);

        server.route("GET", "/viewer", [page](const tf::RecordedRequest&) {
            if (page.empty()) return tf::Reply::text(404, "no viewer page was given");
            tf::Reply r = tf::Reply::text(200, page);
            r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
            return r;
        });
        server.route("POST", "/viewer/api/sessions", [&relay](const tf::RecordedRequest&) {
            auto id = relay.open();
            if (!id) return tf::Reply::json(409, Json{{"error", "no machine is enrolled yet"}}.dump());
            return tf::Reply::json(200, Json{{"id", *id}}.dump());
        });
        server.route(
            "*", "/viewer/api/sessions/",
            [&relay](const tf::RecordedRequest& r) {
                auto [id, action] = split_after(r.path(), "/viewer/api/sessions/");
                auto s = relay.find(id);
                if (!s) return tf::Reply::json(404, Json{{"error", "no such session"}}.dump());
                auto body = Json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
                if (r.method == "GET" && action.empty()) {
                    auto from = query_number(r.target, "from");
                    std::lock_guard lock(s->mu);
                    Json events = Json::array();
                    for (std::size_t i = from; i < s->events.size(); ++i) events.push_back(s->events[i]);
                    return tf::Reply::json(
                        200, Json{{"state", s->state}, {"error", s->error}, {"events", events}, {"next", s->events.size()}}
                                 .dump());
                }
                if (r.method == "POST" && action == "offer" && body.is_object() && body["sdp"].is_string()) {
                    relay.offer(s, body["sdp"].get<std::string>());
                    return tf::Reply::json(200, "{}");
                }
                if (r.method == "POST" && action == "candidate" && body.is_object()) {
                    relay.candidate(s, body.value("init", Json()));
                    return tf::Reply::json(200, "{}");
                }
                if (r.method == "POST" && action == "end") {
                    relay.end(s);
                    return tf::Reply::json(200, "{}");
                }
                return tf::Reply::json(400, Json{{"error", "unknown request"}}.dump());
            },
            tf::Match::prefix);

        // The machine's description, from the moment it is enrolled: named as
        // the person named it when the grant was asked for.
        server.route("GET", "/api/compute/identity", [&identity, &server](const tf::RecordedRequest&) {
            auto computes = identity.computes();
            if (computes.empty()) return tf::Reply::text(404, "no such compute");
            const auto& c = computes.front();
            std::string name = "This machine";
            for (const auto& r : server.requests())
                if (r.method == "POST" && r.path().ends_with("/compute-enrollment-grants")) {
                    auto body = Json::parse(r.body, nullptr, false);
                    if (body.is_object() && body["name"].is_string()) name = body["name"].get<std::string>();
                }
            Json description = {{"compute", {{"id", c.compute_id}, {"name", name}}},
                                {"organization", {{"id", c.org_id}, {"name", "Analytical"}}},
                                {"workspace", {{"id", c.workspace_id}, {"name", "Engines"}}},
                                {"owner", {{"userId", kOwnerId}, {"displayName", "Ada Lovelace"}, {"email", "ada@example.com"}}}};
            return tf::Reply::json(200, description.dump());
        });

        // What a test or a person may want to know about the platform's view.
        server.route("GET", "/fake/state", [&](const tf::RecordedRequest&) {
            Json computes = Json::array();
            for (const auto& c : identity.computes())
                computes.push_back({{"compute_id", c.compute_id},
                                    {"org_id", c.org_id},
                                    {"workspace_id", c.workspace_id},
                                    {"owner_user_id", c.owner_user_id}});
            auto inventory = sync.bodies(tf::FakeComputeSync::Route::inventory);
            return tf::Reply::json(200, Json{{"approved", approved->load()},
                                             {"computes", computes},
                                             {"signaling_credentials_issued", signaling.issued()},
                                             {"inventory_reports", inventory.size()},
                                             {"last_inventory", inventory.empty() ? Json() : inventory.back()},
                                             {"runtime_reports", sync.runtime_reports()},
                                             {"viewer_sessions", relay.summary()},
                                             {"stun_answered", stun.answered()},
                                             {"presences", presences.summary()}}
                                            .dump());
        });

        emit({{"origin", platform.origin()},
              {"nats", nats_server.url()},
              {"stun", stun.url()},
              {"user_code", sign_in_fakes::kUserCode},
              {"activate", platform.url("/activate")},
              {"viewer", platform.url("/viewer")}});

        // Follows the machine: once enrolled it gets its signalling
        // credentials and its machine description; once it has fetched
        // those it serves viewers.
        bool code_requested = false, enrolled = false, serving = false;
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            g_stop = true;
        });
        while (!g_stop) {
            if (!code_requested && !idp.requests_to("/idp/device").empty()) {
                code_requested = true;
                emit({{"event", "code_requested"}, {"user_code", sign_in_fakes::kUserCode}, {"activate", platform.url("/activate")}});
            }
            if (!enrolled) {
                auto computes = identity.computes();
                if (!computes.empty()) {
                    const auto& c = computes.front();
                    signaling.set_compute(c.compute_id, c.public_nkey);
                    relay.set_host(c.compute_id + "." + kInstance);
                    signaling.accept();
                    enrolled = true;
                    emit({{"event", "enrolled"}, {"compute_id", c.compute_id}});
                }
            } else if (!serving && signaling.issued() > 0) {
                serving = true;
                emit({{"event", "serving"}, {"viewer", platform.url("/viewer")}});
            }
            std::this_thread::sleep_for(50ms);
        }
        waiter.join();
        (void)runtime.block_on([](nats::Client c) -> rt::asio::awaitable<int> {
            co_await c.close();
            co_return 0;
        }(*connected));
        runtime.stop();
        runtime.join();
    } catch (const std::exception& e) {
        std::cerr << "torvex-fake-platform: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
