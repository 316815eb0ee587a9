#pragma once
// The platform's Ed25519 signing key for tests: signs session grants (compact
// JWS, EdDSA) and describes itself as an OKP JSON Web Key.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvex_fakes {

// Base64url without padding.
std::string base64url(std::string_view bytes);

class SigningKey {
public:
    // A fresh random key pair with key id `kid`.
    explicit SigningKey(std::string kid);
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

    const std::string& kid() const;
    // The raw 32-byte public key.
    std::string public_key() const;
    // {"kty":"OKP","crv":"Ed25519","kid":...,"x":...}
    nlohmann::json jwk() const;

    // The Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;
    // header.claims.signature with both JSON texts used exactly as given.
    std::string sign_compact(std::string_view header_json, std::string_view claims_json) const;
    // A session grant: header {"alg":"EdDSA","kid":kid,"typ":"session-grant+jwt"}.
    std::string sign_grant(const nlohmann::json& claims) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// {"keys":[jwk, ...]}
nlohmann::json jwks(const std::vector<const SigningKey*>& keys);

}  // namespace torvex_fakes
