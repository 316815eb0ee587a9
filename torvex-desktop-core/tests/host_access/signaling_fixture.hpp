#pragma once
// Host signalling as the tests run it: the fake platform with its signalling
// credentials route, a nats-server in operator mode that knows only the
// platform's account, the machine's NKey, the platform client host access
// uses, and a second NATS client of the same account that plays the
// platform's side.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop_capture/video_test_util.hpp"
#include "display/display_test_util.hpp"
#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_desktop_core/host_access/signaling.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_fakes/fake_signaling.hpp"
#include "torvex_testenv/nats_server.hpp"

namespace torvex_test::host_access {

namespace rt = torvex_base::rt;
namespace nats = torvex_base::nats;
namespace ha = torvex_desktop_core::host_access;
using namespace std::chrono_literals;

inline constexpr const char* kCompute = "compute-1";
inline constexpr const char* kInstance = "inst-1";

inline std::shared_ptr<const torvex_base::NKeyPair> new_user_key() {
    auto key = torvex_base::NKeyPair::generate(torvex_base::NKeyType::User);
    if (!key) throw std::runtime_error(key.error().to_string());
    return std::make_shared<const torvex_base::NKeyPair>(std::move(*key));
}

class SignalingPlatform {
public:
    explicit SignalingPlatform(bool http2 = true)
        : platform(http2),
          signaling(platform), nats_server(torvex_testenv::NatsConfig().extra(signaling.nats_config())) {
        runtime.start();
        signaling.set_compute(kCompute, machine_key->public_key());
        signaling.set_nats_url(nats_server.url());
        torvex_client_core::HttpClientSettings http;
        http.ca_file = platform.ca().ca_file();
        auto client = torvex_client_core::PlatformClient::create(platform.origin(), runtime.executor(), http);
        if (!client) throw std::runtime_error(client.error().to_string());
        api.emplace(std::move(*client));
    }
    ~SignalingPlatform() {
        runtime.stop();
        runtime.join();
    }

    template <class F>
    auto run(F f) {
        auto r = runtime.block_on(f());
        if (!r) throw std::runtime_error(r.error().to_string());
        if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
    }

    torvex_compute_core::ExecResult<ha::SignalingLink> connect(std::string token = "api-token") {
        return run([&]() -> rt::asio::awaitable<torvex_compute_core::ExecResult<ha::SignalingLink>> {
            co_return co_await ha::connect_signaling(*api, torvex_base::Secret<std::string>(token), machine_key);
        });
    }

    // A client of the platform's account that may use every subject.
    nats::Client platform_client() {
        auto key = new_user_key();
        auto jwt = signaling.user_jwt(key->public_key(), nlohmann::json::object());
        return run([&]() -> rt::asio::awaitable<nats::Client> {
            nats::ConnectOptions o;
            o.servers = {nats_server.url()};
            nats::NonceSigner sign = [key](std::span<const std::uint8_t> nonce) {
                return ha::sign_server_nonce(*key, nonce);
            };
            o.auth = nats::UserJwtAuth(torvex_base::Secret<std::string>(jwt), std::move(sign));
            auto c = co_await nats::Client::connect(std::move(o));
            if (!c) throw std::runtime_error(c.error().to_string());
            co_return std::move(*c);
        });
    }

    rt::Runtime runtime;
    torvex_fakes::FakePlatform platform;
    torvex_fakes::FakeSignaling signaling;
    torvex_testenv::NatsServer nats_server;
    std::shared_ptr<const torvex_base::NKeyPair> machine_key = new_user_key();
    std::optional<torvex_client_core::PlatformClient> api;
};

}  // namespace torvex_test::host_access
