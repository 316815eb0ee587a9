#pragma once
// The fake platform: an HTTPS server (test CA, "localhost" and 127.0.0.1) that
// publishes the platform's signing keys at the key-set path and signs session
// grants with them. Everything else it answers is registered by each test on
// server().

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_fakes/http_server.hpp"
#include "torvex_fakes/signing_key.hpp"
#include "torvex_fakes/test_ca.hpp"

namespace torvex_fakes {

inline constexpr std::string_view platform_jwks_path = "/api/signaling/platform-jwks";
inline constexpr std::string_view grant_audience = "torvex-target";

class FakePlatform {
public:
    // Starts with one published key, "platform-key-1".
    explicit FakePlatform(bool http2 = true);
    // The same platform over plain HTTP on 127.0.0.1: for a whole agent run
    // against it, which is given the origin and no test CA to trust.
    struct PlainHttp {};
    explicit FakePlatform(PlainHttp);

    HttpServer& server() { return *server_; }
    const TestCa& ca() const { return ca_; }

    std::string origin() const { return server_->origin(); }
    std::string url(std::string_view path) const { return server_->url(path); }
    std::string jwks_url() const { return url(platform_jwks_path); }
    // The issuer grants name: the origin the key set is served under.
    std::string issuer() const { return origin(); }

    // The first published key (the one grants are signed with by default).
    std::shared_ptr<const SigningKey> key() const;
    std::vector<std::shared_ptr<const SigningKey>> published_keys() const;
    // Replaces the published key set (the first becomes key()); may be empty.
    void publish_keys(std::vector<std::shared_ptr<const SigningKey>> keys);
    // Adds a fresh key with id `kid` to the published set and returns it.
    std::shared_ptr<const SigningKey> add_key(std::string kid);

    // Requests for the key set that arrived so far.
    std::size_t jwks_fetches() const;

    // The claims of a good grant: viewer "viewer-1" named "Test Viewer" with
    // both capabilities, this platform's issuer, the grant audience, valid from
    // now for five minutes. Tests change what they need before signing.
    nlohmann::json grant_claims(std::string_view instance_id, std::string_view session_id) const;
    // A session grant over `claims` signed with key().
    std::string sign_grant(const nlohmann::json& claims) const;

private:
    void serve_key_set();

    struct Keys {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<const SigningKey>> published;
    };
    TestCa ca_;
    std::shared_ptr<Keys> keys_ = std::make_shared<Keys>();
    std::unique_ptr<HttpServer> server_;
};

}  // namespace torvex_fakes
