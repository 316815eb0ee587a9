#pragma once
// The platform's sign-in endpoints and an identity provider on a fake
// platform server, for the tests of the device sign-in and of the sign-in
// commands: the sign-in configuration, the discovery document, the device
// authorization endpoint and a token endpoint that answers a script.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_fakes/http_server.hpp"

namespace sign_in_fakes {

namespace tf = torvex_fakes;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kClientId = "torvex-desktop";
inline constexpr const char* kDeviceCode = "device-code-secret-7f3a";
inline constexpr const char* kUserCode = "WDJB-MJHT";
inline constexpr const char* kAccessToken = "access-token-secret-91c2";

inline tf::Reply token_error(const std::string& code, int status = 400) {
    return tf::Reply::json(status, nlohmann::json{{"error", code}}.dump());
}
inline tf::Reply pending() { return token_error("authorization_pending"); }
inline tf::Reply slow_down() { return token_error("slow_down"); }
inline tf::Reply access_token(const std::string& token = kAccessToken) {
    return tf::Reply::json(200, nlohmann::json{{"access_token", token}, {"token_type", "Bearer"}}.dump());
}

class IdentityProvider {
public:
    explicit IdentityProvider(tf::HttpServer& server) : server_(server), origin_(server.origin()) {}

    const std::string& origin() const { return origin_; }
    std::string issuer() const { return origin_ + "/idp"; }

    nlohmann::json config() const {
        return {{"issuer", issuer()}, {"device_client_id", kClientId}, {"api_origin", origin_}};
    }
    nlohmann::json discovery() const {
        return {{"issuer", issuer()},
                {"device_authorization_endpoint", issuer() + "/device"},
                {"token_endpoint", issuer() + "/token"}};
    }
    nlohmann::json device(int interval = 5, int expires_in = 600) const {
        return {{"device_code", kDeviceCode},
                {"user_code", kUserCode},
                {"verification_uri", origin_ + "/activate"},
                {"verification_uri_complete", origin_ + "/activate?user_code=" + kUserCode},
                {"expires_in", expires_in},
                {"interval", interval}};
    }

    // A working platform and provider, with these answers.
    void serve(const nlohmann::json& config, const nlohmann::json& discovery, const nlohmann::json& device) {
        server_.route("GET", "/api/sign-in-config", tf::Reply::json(200, config.dump()));
        server_.route("GET", "/idp/.well-known/openid-configuration", tf::Reply::json(200, discovery.dump()));
        server_.route("POST", "/idp/device", tf::Reply::json(200, device.dump()));
        serve_token();
    }
    void serve() { serve(config(), discovery(), device()); }

    // The token endpoint answers these in turn and then the last one again
    // (authorization_pending while the script is empty).
    void token_replies(std::vector<tf::Reply> replies) {
        std::lock_guard lock(state_->mutex);
        state_->script = std::move(replies);
        state_->next = 0;
    }

    std::vector<Clock::time_point> token_request_times() const {
        std::lock_guard lock(state_->mutex);
        return state_->times;
    }
    std::size_t token_requests() const { return token_request_times().size(); }

    std::vector<tf::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<tf::RecordedRequest> out;
        for (auto& r : server_.requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<tf::Reply> script;
        std::size_t next = 0;
        std::vector<Clock::time_point> times;
    };

    void serve_token() {
        server_.route("POST", "/idp/token", [state = state_](const tf::RecordedRequest&) {
            std::lock_guard lock(state->mutex);
            state->times.push_back(Clock::now());
            if (state->script.empty()) return pending();
            auto reply = state->script[std::min(state->next, state->script.size() - 1)];
            ++state->next;
            return reply;
        });
    }

    tf::HttpServer& server_;
    std::string origin_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sign_in_fakes
