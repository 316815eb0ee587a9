#pragma once
// The platform's NATS accounts on a fake platform: an operator and one
// account, both fresh Ed25519 NKeys, and user JWTs issued by the account for
// a machine's public NKey, as the platform puts them in a credential bundle.
// A nats-server given server_config() (operator mode, the account preloaded
// into a memory resolver) accepts such a user only with the server's nonce
// signed by the machine's own key. Written apart from the agent's code.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvex_fakes {

// Subjects a user may publish and subscribe to; empty lists allow all.
struct NatsUserPermissions {
    std::vector<std::string> publish_allow;
    std::vector<std::string> subscribe_allow;
    // The token's "exp" (Unix seconds): the server ends the user's
    // connection then and refuses the token from that moment on.
    std::optional<long long> expires_at_unix_s;
};

class FakeNatsAccounts {
public:
    FakeNatsAccounts();
    ~FakeNatsAccounts();

    // "O…" and "A…" NKey texts.
    std::string operator_public_key() const;
    std::string account_public_key() const;

    // What nats-server's configuration needs for this operator and account.
    std::string server_config() const;

    // A user JWT for `user_public_nkey` ("U…"), signed by the account.
    std::string user_jwt(const std::string& user_public_nkey, const NatsUserPermissions& permissions = {}) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

}  // namespace torvex_fakes
