#pragma once
// The platform's host signalling on a fake platform: an operator and one
// account for a nats-server in operator mode, user JWTs signed by that
// account, and "/api/compute/signaling-credentials", which answers a machine
// with a JWT for its own NKey that may subscribe and publish only on the
// subjects of its own compute id.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_fakes/fake_platform.hpp"

namespace torvex_fakes {

inline constexpr std::string_view signaling_credentials_path = "/api/compute/signaling-credentials";

class FakeSignaling {
public:
    // Registers the credentials route on the platform's server.
    explicit FakeSignaling(FakePlatform& platform);

    // nats-server settings: the operator (inline JWT), the memory resolver and
    // the account preloaded.
    std::string nats_config() const;

    // Whom the credentials are issued to and where they point.
    void set_compute(std::string compute_id, std::string user_nkey);
    void set_nats_url(std::string url);
    // How long credentials stay valid from the moment they are issued; the
    // user JWT expires (whole seconds, rounded up) with them.
    void set_lifetime(std::chrono::milliseconds lifetime);
    // Answers every request with this status and body until accept().
    void refuse(int status, std::string body);
    // Answers every request with this 200 body until accept().
    void answer_with(std::string body);
    void accept();

    // A user JWT of the account for `user_nkey`; `permissions` are the "pub",
    // "sub" and "resp" members of the user's claims (none: unrestricted).
    std::string user_jwt(const std::string& user_nkey, const nlohmann::json& permissions,
                         std::optional<std::int64_t> expires_at_unix_s = std::nullopt) const;
    // What a machine of `compute_id` may do: subscribe to the host's request
    // subjects and publish its announcements, with that compute id only, and
    // answer requests.
    static nlohmann::json host_permissions(const std::string& compute_id);

    // Credentials issued so far, and the Authorization header of every request.
    std::size_t issued() const;
    std::vector<std::string> authorizations() const;
    // The expiry of the newest credentials, in Unix ms.
    std::int64_t last_expiry_unix_ms() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace torvex_fakes
