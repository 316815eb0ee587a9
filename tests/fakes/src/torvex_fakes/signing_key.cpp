#include "torvex_fakes/signing_key.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

namespace torvex_fakes {

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

struct SigningKey::Impl {
    std::string kid;
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::string kid) : impl_(std::make_unique<Impl>()) {
    impl_->kid = std::move(kid);
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl_->key) throw std::runtime_error("signing key: Ed25519 key generation failed");
}

SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

const std::string& SigningKey::kid() const { return impl_->kid; }

std::string SigningKey::public_key() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
        throw std::runtime_error("signing key: cannot read the public key");
    raw.resize(len);
    return raw;
}

nlohmann::json SigningKey::jwk() const {
    return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", impl_->kid}, {"x", base64url(public_key())}};
}

std::string SigningKey::sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing key: signing failed");
    sig.resize(len);
    return sig;
}

std::string SigningKey::sign_compact(std::string_view header_json, std::string_view claims_json) const {
    std::string input = base64url(header_json) + "." + base64url(claims_json);
    return input + "." + base64url(sign(input));
}

std::string SigningKey::sign_grant(const nlohmann::json& claims) const {
    nlohmann::json header = {{"alg", "EdDSA"}, {"kid", impl_->kid}, {"typ", "session-grant+jwt"}};
    return sign_compact(header.dump(), claims.dump());
}

nlohmann::json jwks(const std::vector<const SigningKey*>& keys) {
    nlohmann::json list = nlohmann::json::array();
    for (const SigningKey* k : keys) list.push_back(k->jwk());
    return {{"keys", std::move(list)}};
}

}  // namespace torvex_fakes
