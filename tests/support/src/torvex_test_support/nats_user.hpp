#pragma once
// How a test's own NATS user (the platform's reader of what a host or a
// Compute publishes) logs in to a nats-server in operator mode: the user JWT
// the fake accounts issued, and the server's nonce signed with the user's
// key, which must hold its seed.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/secret.hpp"

namespace torvex_test {

inline torvex_base::nats::UserJwtAuth user_jwt_auth(std::string jwt, std::shared_ptr<const torvex_base::NKeyPair> key) {
    return torvex_base::nats::UserJwtAuth(
        torvex_base::Secret<std::string>(std::move(jwt)),
        [key = std::move(key)](std::span<const std::uint8_t> nonce) -> torvex_base::Result<std::vector<std::uint8_t>> {
            auto sig = key->sign(torvex_base::ByteView(nonce.data(), nonce.size()));
            if (!sig) return torvex_base::unexpected(sig.error());
            return std::vector<std::uint8_t>(sig->begin(), sig->end());
        });
}

}  // namespace torvex_test
