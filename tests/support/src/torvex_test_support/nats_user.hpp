#pragma once
// How a test's own NATS user (the platform's reader of what a host or a
// Compute publishes) logs in to a nats-server in operator mode: the user JWT
// the fake accounts issued, and the server's nonce signed with the user's
// key, which must hold its seed; and that user's connection.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// A connection of that user to the server at `url`, signing with a copy of
// `key` taken now (the connection may be awaited after the caller's key is gone).
inline boost::asio::awaitable<torvex_base::Result<torvex_base::nats::Client>> connect_user(
    std::string url, std::string jwt, const torvex_base::NKeyPair& key) {
    auto signer = std::make_shared<const torvex_base::NKeyPair>(torvex_base::NKeyPair::from_seed(key.seed().value()).value());
    return [](std::string url, std::string jwt, std::shared_ptr<const torvex_base::NKeyPair> signer)
               -> boost::asio::awaitable<torvex_base::Result<torvex_base::nats::Client>> {
        torvex_base::nats::ConnectOptions o;
        o.servers = {std::move(url)};
        o.auth = user_jwt_auth(std::move(jwt), std::move(signer));
        co_return co_await torvex_base::nats::Client::connect(std::move(o));
    }(std::move(url), std::move(jwt), std::move(signer));
}

}  // namespace torvex_test
