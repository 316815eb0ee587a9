/*
 * Runs a server that publishes a changeable set of signing keys and signs grants with the first of
 * them. The set sits behind a mutex and is shared with the route handler, which reads it anew on
 * each request, so a key change shows in the next fetch without registering the route again.
 */
#include "torvex_fakes/fake_platform.hpp"

#include <chrono>
#include <stdexcept>

namespace torvex_fakes {

FakePlatform::FakePlatform(bool http2) {
    keys_->published.push_back(std::make_shared<const SigningKey>("platform-key-1"));
    ServerOptions options;
    options.tls = ca_.issue_localhost();
    options.http2 = http2;
    server_ = std::make_unique<HttpServer>(std::move(options));
    serve_key_set();
}

FakePlatform::FakePlatform(PlainHttp) {
    keys_->published.push_back(std::make_shared<const SigningKey>("platform-key-1"));
    server_ = std::make_unique<HttpServer>(ServerOptions{});
    serve_key_set();
}

void FakePlatform::serve_key_set() {
    // The handler captures the shared key state rather than `this`, so the state lives as long as
    // the handler does.
    server_->route("GET", std::string(platform_jwks_path), [keys = keys_](const RecordedRequest&) {
        std::vector<const SigningKey*> list;
        // Held until the reply is built: `list` has raw pointers, and the published set is what
        // keeps those keys alive.
        std::lock_guard lock(keys->mutex);
        for (const auto& k : keys->published) list.push_back(k.get());
        return Reply::json(200, jwks(list).dump());
    });
}

std::shared_ptr<const SigningKey> FakePlatform::key() const {
    // Throws on an empty set, so signing a grant fails too after publish_keys({}). The returned
    // pointer keeps its key usable after the set is replaced.
    std::lock_guard lock(keys_->mutex);
    if (keys_->published.empty()) throw std::logic_error("fake platform: no key is published");
    return keys_->published.front();
}

std::vector<std::shared_ptr<const SigningKey>> FakePlatform::published_keys() const {
    std::lock_guard lock(keys_->mutex);
    return keys_->published;
}

void FakePlatform::publish_keys(std::vector<std::shared_ptr<const SigningKey>> keys) {
    std::lock_guard lock(keys_->mutex);
    keys_->published = std::move(keys);
}

std::shared_ptr<const SigningKey> FakePlatform::add_key(std::string kid) {
    auto key = std::make_shared<const SigningKey>(std::move(kid));
    std::lock_guard lock(keys_->mutex);
    // Appended at the end, so key() stays the same unless the set was empty.
    keys_->published.push_back(key);
    return key;
}

std::size_t FakePlatform::jwks_fetches() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) {
        if (r.path() == platform_jwks_path) ++n;
    }
    return n;
}

nlohmann::json FakePlatform::grant_claims(std::string_view instance_id, std::string_view session_id) const {
    // Whole Unix seconds, as JWT times are: with now = 1000 the grant is valid from 1000 and
    // expires at 1300.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {{"sub", "viewer-1"},
            {"name", "Test Viewer"},
            {"sid", session_id},
            {"iid", instance_id},
            {"caps", {"input", "clipboard"}},
            {"iss", issuer()},
            {"aud", grant_audience},
            {"iat", now},
            {"nbf", now},
            {"exp", now + 300}};
}

std::string FakePlatform::sign_grant(const nlohmann::json& claims) const { return key()->sign_grant(claims); }

}  // namespace torvex_fakes
