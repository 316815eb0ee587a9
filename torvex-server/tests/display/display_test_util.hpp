#pragma once
// What the display tests share: a real nats-server with a client whose
// replies the test reads back, the hub's sessions as the display handler sees
// them, and a display context over given channels.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "torvex_base/nats.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_server/display/capture_settings.hpp"
#include "torvex_server/display/display_handler.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_testenv/nats_server.hpp"

namespace torvex_test {

namespace rt = torvex_base::rt;
namespace nats = torvex_base::nats;
namespace display = torvex_server::display;
using namespace std::chrono_literals;

// The sessions map of a hub: each entry with or without a connection (whose
// quality-reset channel the test reads).
class FakeSessions final : public display::SessionDirectory {
public:
    // A session; with `connected`, a connection whose reset channel holds 4.
    void add(const std::string& id, bool connected) {
        Entry e;
        if (connected) e.resets.emplace(4);
        entries_.emplace(id, std::move(e));
    }
    torvex_server::connection::EncoderChangeChannel& resets(const std::string& id) { return *entries_.at(id).resets; }
    // While the returned guard lives the sessions map is locked.
    rt::asio::awaitable<rt::MutexGuard> lock() { co_return co_await mu_.lock(); }

    rt::asio::awaitable<display::SessionsForEncoderChange> lock_for_encoder_change(std::string id) override {
        display::SessionsForEncoderChange out;
        out.sessions_guard = co_await mu_.lock();
        for (auto& [key, e] : entries_) {
            if (key != id) ++out.other_sessions;
            if (e.resets) out.quality_resets.push_back(*e.resets);
        }
        co_return out;
    }

private:
    struct Entry {
        // Both ends: the fake stands for the connection as well as the hub.
        std::optional<torvex_server::connection::EncoderChangeChannel> resets;
    };
    rt::AsyncMutex mu_;
    std::map<std::string, Entry> entries_;
};

// A nats-server, the host's client and a subscription to every reply subject.
class ReplyBus {
public:
    explicit ReplyBus(rt::Runtime& runtime) : runtime_(runtime) {
        auto connect = [](std::string url) -> rt::asio::awaitable<nats::Client> {
            nats::ConnectOptions o;
            o.servers = {std::move(url)};
            auto c = co_await nats::Client::connect(std::move(o));
            if (!c) throw std::runtime_error(c.error().to_string());
            co_return std::move(*c);
        };
        client_.emplace(run_within(runtime_, connect(server_.url())));
        auto subscribe = [](nats::Client c) -> rt::asio::awaitable<nats::Subscription> {
            auto s = co_await c.subscribe("reply.>");
            if (!s) throw std::runtime_error(s.error().to_string());
            co_await c.flush(5000ms);
            co_return std::move(*s);
        };
        sub_.emplace(run_within(runtime_, subscribe(*client_)));
    }

    // A fresh reply subject on the host's client.
    display::ViewerReply reply() { return display::ViewerReply(*client_, "reply." + std::to_string(++n_)); }
    // A message that carries no reply subject.
    static display::ViewerReply none() { return display::ViewerReply(); }

    // The next reply published, within `limit`; nothing when none came.
    std::optional<nats::Message> next(std::chrono::seconds limit = 15s) {
        auto take = [](const nats::Subscription* s, std::chrono::seconds l) -> rt::asio::awaitable<std::optional<nats::Message>> {
            auto r = co_await rt::select(s->next(), rt::sleep(l));
            if (r.index() == 1 || !std::get<0>(r)) co_return std::nullopt;
            co_return std::move(*std::get<0>(r));
        };
        return run_within(runtime_, take(&*sub_, limit), limit + 5s);
    }
    // The next reply as a ConfigureScreenReply (a failed test when none or undecodable).
    torvex_proto::ConfigureScreenReply next_configure_reply(std::chrono::seconds limit = 15s) {
        auto m = next(limit);
        if (!m) throw std::runtime_error("no ConfigureScreenReply arrived");
        auto decoded = torvex_proto::decode<torvex_proto::ConfigureScreenReply>(
            std::span<const std::uint8_t>(m->data.data(), m->data.size()));
        if (!decoded) throw std::runtime_error("ConfigureScreenReply does not decode");
        return *decoded;
    }

private:
    rt::Runtime& runtime_;
    torvex_testenv::NatsServer server_;
    std::optional<nats::Client> client_;
    std::optional<nats::Subscription> sub_;
    int n_ = 0;
};

// run_within for a task without a value.
inline void run_void(rt::Runtime& runtime, rt::asio::awaitable<void> task,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto wrap = [](rt::asio::awaitable<void> t) -> rt::asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
    };
    (void)run_within(runtime, wrap(std::move(task)), limit);
}

// The settings as they are now.
inline display::CaptureSettings settings_of(rt::Runtime& runtime, const std::shared_ptr<display::DisplayContext>& c) {
    auto read = [](std::shared_ptr<display::DisplayContext> ctx) -> rt::asio::awaitable<display::CaptureSettings> {
        auto guard = co_await ctx->settings_mutex.lock();
        co_return ctx->settings;
    };
    return run_within(runtime, read(c));
}

// Polls `done` every 10 ms for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace torvex_test
