#pragma once
// A headless Chromium viewer joined to one session of a signalling test's
// host over NATS, as the platform's viewer would be.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/harness.hpp"
#include "signalling/host_fixture.hpp"

namespace torvex_test::signalling {

// One Chromium viewer joined to one session over NATS, as the platform's
// viewer would be: its offer goes to the start subject, its candidates to the
// message subject, and the host's answer and candidates come back to it.
// `H` plays the platform's side: request(), publish() and what Listener needs.
template <class H = Host>
class ViewerLink {
public:
    ViewerLink(H& host, std::string session_id, bool reconnect = false)
        : own_viewer_(std::in_place), viewer(*own_viewer_), host_(host), id_(std::move(session_id)),
          reconnect_(reconnect), listener_(host, "session." + id_ + ".>") {
        pump_ = std::thread([this] { pump(); });
    }
    // Joined through a browser that outlives the link, for runs of many
    // sessions in a row: its earlier connection must be closed and its
    // earlier events forgotten before start().
    ViewerLink(H& host, std::string session_id, Viewer& browser, bool reconnect = false)
        : viewer(browser), host_(host), id_(std::move(session_id)), reconnect_(reconnect),
          listener_(host, "session." + id_ + ".>") {
        pump_ = std::thread([this] { pump(); });
    }
    ~ViewerLink() {
        viewer.set_on_event(nullptr);
        stop_ = true;
        pump_.join();
    }

    void start(std::vector<std::string> channels = {"inputs"}) {
        viewer.set_on_event([this](const Json& ev) { forward(ev); });
        viewer.send({{"cmd", "start"}, {"iceServers", Json::array()}, {"channels", channels}});
    }

    bool connected(std::chrono::milliseconds timeout = 30s) {
        return viewer.wait_for("state", timeout, [](const Json& j) { return j["pc"] == "connected"; }).has_value();
    }
    std::optional<proto::SessionAck> ack() {
        std::lock_guard lock(mu_);
        return ack_;
    }
    std::vector<proto::SessionEnded> ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }
    int remote_candidates_sent() const { return remote_candidates_.load(); }
    int local_candidates_received() const { return local_candidates_.load(); }

private:
    std::optional<Viewer> own_viewer_;

public:
    Viewer& viewer;

private:
    void forward(const Json& ev) {
        if (ev["type"] == "offer") {
            proto::SessionStartRequest start;
            start.session_id = id_;
            start.offer = Json{{"type", "offer"}, {"sdp", ev["sdp"]}}.dump();
            start.reconnect = reconnect_;
            auto reply = host_.request("session." + id_ + ".start." + kToken, proto::encode(start), 15s);
            std::lock_guard lock(mu_);
            if (reply) {
                auto d = proto::decode<proto::SessionAck>(reply->data);
                if (d) ack_ = *d;
            }
        } else if (ev["type"] == "candidate") {
            proto::RemoteIce ice;
            ice.session_id = id_;
            if (!ev["init"].is_null()) ice.ice = ev["init"].dump();
            proto::SessionMessage m;
            m.msg = ice;
            host_.publish("session." + id_ + ".msg." + kToken, proto::encode(m));
            remote_candidates_.fetch_add(1);
        }
    }
    void pump() {
        const std::string answer = "session." + id_ + ".answer." + kToken;
        const std::string ice = "session." + id_ + ".ice." + kToken;
        const std::string ended = "session." + id_ + ".ended." + kToken;
        while (!stop_.load()) {
            auto m = listener_.next(200ms);
            if (!m) continue;
            if (m->subject == answer) {
                auto j = Json::parse(m->text());
                viewer.send({{"cmd", "answer"}, {"sdp", j["sdp"]}});
            } else if (m->subject == ice) {
                auto c = proto::decode<proto::RemoteIce>(m->data);
                if (c && c->ice) {
                    viewer.send({{"cmd", "candidate"}, {"init", Json::parse(*c->ice)}});
                    local_candidates_.fetch_add(1);
                }
            } else if (m->subject == ended) {
                auto e = proto::decode<proto::SessionEnded>(m->data);
                std::lock_guard lock(mu_);
                if (e) ended_.push_back(*e);
            }
        }
    }

    H& host_;
    std::string id_;
    bool reconnect_;
    Listener<H> listener_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
    std::mutex mu_;
    std::optional<proto::SessionAck> ack_;
    std::vector<proto::SessionEnded> ended_;
    std::atomic<int> remote_candidates_{0};
    std::atomic<int> local_candidates_{0};
};

// One viewer's decoded video as its stats report it (all empty before the
// first frame).
struct Decoded {
    std::string codec;
    std::int64_t frames = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
template <class H>
Decoded decoded(ViewerLink<H>& link) {
    auto s = link.viewer.stats();
    if (!s || !(*s)["video"].is_object()) return {};
    const auto& v = (*s)["video"];
    Decoded d;
    d.codec = v["codec"].is_string() ? v["codec"].template get<std::string>() : "";
    d.frames = v.value("framesDecoded", 0);
    d.width = v.value("frameWidth", 0);
    d.height = v.value("frameHeight", 0);
    return d;
}

inline rt::CancellationToken connection_token(Host& host, const std::string& id) {
    return host.with_sessions([&](auto& m) {
        auto& e = m.at(id);
        return e.connection ? e.connection->cancel : rt::CancellationToken{};
    });
}

}  // namespace torvex_test::signalling
