#pragma once
// The glass-to-glass page served through host access, as the daemon serves a
// machine: the end-to-end tests' host (PulseAudio null sink, the X server,
// the fake platform's signalling credentials, a nats-server with their
// permissions, the composite executor's host access member), one session
// created with the owner's grant, and the page's offer and candidates relayed
// over NATS as the platform would relay them.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host_access/e2e/e2e_fixture.hpp"

namespace torvex_bench {

class HostAccessSender {
public:
    using ToViewer = std::function<void(const nlohmann::json&)>;

    HostAccessSender(std::unique_ptr<torvex_test::XServer> x, ToViewer to_viewer)
        : host_(std::move(x)), to_viewer_(std::move(to_viewer)) {
        if (auto r = host_.ensure(); !r) throw std::runtime_error("ensure: " + r.error().to_string());
        if (!torvex_test::eventually([&] { return host_.host.endpoint_answers(); }, std::chrono::seconds(20)))
            throw std::runtime_error("the instance's endpoint never answered");
        listener_.emplace(*host_.host.side, "session." + session_ + ".>");
        if (auto admitted = host_.admit(session_); !admitted) throw std::runtime_error(admitted.message());
        pump_ = std::thread([this] { pump(); });
    }
    ~HostAccessSender() {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
    }

    void offer(const std::string& sdp) {
        torvex_proto::SessionStartRequest start;
        start.session_id = session_;
        start.offer = nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump();
        (void)host_.host.side->request(subject("start"), torvex_proto::encode(start), std::chrono::seconds(15));
    }
    void candidate(const nlohmann::json& init) {
        torvex_proto::RemoteIce ice;
        ice.session_id = session_;
        if (!init.is_null()) ice.ice = init.dump();
        torvex_proto::SessionMessage m;
        m.msg = ice;
        host_.host.side->publish(subject("msg"), torvex_proto::encode(m));
    }
    pid_t x_pid() const { return host_.host.xserver->pid(); }
    const std::string& display() const { return host_.host.xserver->display(); }

private:
    std::string subject(const char* verb) const {
        return "session." + session_ + "." + verb + "." + torvex_test::host_access::kCompute + "." +
               torvex_test::host_access::kInstance;
    }
    void pump() {
        const std::string answer = subject("answer"), ice = subject("ice");
        while (!stop_.load()) {
            auto m = listener_->next(std::chrono::milliseconds(200));
            if (!m) continue;
            if (m->subject == answer) {
                to_viewer_({{"cmd", "answer"}, {"sdp", nlohmann::json::parse(m->text())["sdp"]}});
            } else if (m->subject == ice) {
                auto c = torvex_proto::decode<torvex_proto::RemoteIce>(m->data);
                if (c && c->ice) to_viewer_({{"cmd", "candidate"}, {"init", nlohmann::json::parse(*c->ice)}});
            }
        }
    }

    const std::string session_ = "glass";
    torvex_test::host_access::e2e::E2EHost host_;
    ToViewer to_viewer_;
    std::optional<torvex_test::signalling::Listener<torvex_test::host_access::PlatformSide>> listener_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

}  // namespace torvex_bench
