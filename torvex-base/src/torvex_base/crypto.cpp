#include "torvex_base/crypto.hpp"

#include <climits>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace torvex_base {

namespace {

// The library's reason for the most recent failure on this thread; the error
// queue is emptied so that a later failure does not report a stale reason.
std::string take_openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    std::string reason;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        reason = buf;
    }
    ERR_clear_error();
    return reason;
}

Error backend_error(std::string what) {
    std::string reason = take_openssl_reason();
    if (!reason.empty()) what += ": " + reason;
    return Error(CryptoError::Backend, std::move(what));
}

// OpenSSL takes a null pointer with a zero length badly in places; give it a
// valid address for empty inputs.
const unsigned char* data_or_empty(ByteView v) {
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

Status check_seed_size(ByteView seed) {
    if (seed.size() != ed25519_seed_size)
        return unexpected(Error(CryptoError::InvalidLength,
                                "Ed25519 seed must be 32 bytes, not " + std::to_string(seed.size())));
    return {};
}

Result<PkeyPtr> private_key_from_seed(ByteView seed) {
    TORVEX_TRY(check_seed_size(seed));
    PkeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
    if (!key) return unexpected(backend_error("cannot load Ed25519 private key"));
    return key;
}

Result<Ed25519PublicKey> raw_public_key(EVP_PKEY* key) {
    Ed25519PublicKey out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size())
        return unexpected(backend_error("cannot read Ed25519 public key"));
    return out;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> digest(const EVP_MD* md, const char* name, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(data_or_empty(data), data.size(), out.data(), &len, md, nullptr) != 1 ||
        len != N)
        return unexpected(backend_error(std::string(name) + " failed"));
    return out;
}

}  // namespace

std::string_view error_text(CryptoError e) {
    switch (e) {
        case CryptoError::Backend: return "cryptographic library failure";
        case CryptoError::InvalidLength: return "invalid key or data length";
        case CryptoError::Random: return "secure random generator failed";
    }
    return "cryptographic failure";
}

struct Ed25519KeyPair::Secret {
    std::array<std::uint8_t, ed25519_seed_size> seed{};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

Ed25519KeyPair::Ed25519KeyPair(std::unique_ptr<Secret> secret, evp_pkey_st* key, const Ed25519PublicKey& public_key)
    : secret_(std::move(secret)), key_(key), public_key_(public_key) {}

Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&& other) noexcept
    : secret_(std::move(other.secret_)), key_(other.key_), public_key_(other.public_key_) {
    other.key_ = nullptr;
}

Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&& other) noexcept {
    if (this != &other) {
        release();
        secret_ = std::move(other.secret_);
        key_ = other.key_;
        public_key_ = other.public_key_;
        other.key_ = nullptr;
    }
    return *this;
}

Ed25519KeyPair::~Ed25519KeyPair() { release(); }

void Ed25519KeyPair::release() noexcept {
    // OpenSSL wipes its own copy of the private key when the key is freed.
    EVP_PKEY_free(key_);
    key_ = nullptr;
    secret_.reset();
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
    auto secret = std::make_unique<Secret>();
    TORVEX_TRY(random_bytes(secret->seed));
    return from_seed(secret->seed);
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(ByteView seed) {
    PkeyPtr key = TORVEX_TRY(private_key_from_seed(seed));
    Ed25519PublicKey pub = TORVEX_TRY(raw_public_key(key.get()));
    auto secret = std::make_unique<Secret>();
    std::copy(seed.begin(), seed.end(), secret->seed.begin());
    return Ed25519KeyPair(std::move(secret), key.release(), pub);
}

ByteView Ed25519KeyPair::seed() const {
    if (!secret_) return {};
    return secret_->seed;
}

Result<Ed25519Signature> Ed25519KeyPair::sign(ByteView message) const {
    if (key_ == nullptr) return unexpected(Error(CryptoError::Backend, "Ed25519 key pair was moved from"));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return unexpected(backend_error("cannot allocate signing context"));
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_, nullptr) != 1)
        return unexpected(backend_error("cannot start Ed25519 signature"));
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data_or_empty(message), message.size()) != 1 ||
        len != sig.size())
        return unexpected(backend_error("Ed25519 signing failed"));
    return sig;
}

Result<Ed25519PublicKey> ed25519_public_key_from_seed(ByteView seed) {
    PkeyPtr key = TORVEX_TRY(private_key_from_seed(seed));
    return raw_public_key(key.get());
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    if (public_key.size() != ed25519_public_key_size || signature.size() != ed25519_signature_size) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
    MdCtxPtr ctx(key ? EVP_MD_CTX_new() : nullptr);
    const bool valid =
        ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message), message.size()) == 1;
    if (!valid) ERR_clear_error();
    return valid;
}

Result<Sha256Digest> sha256(ByteView data) { return digest<32>(EVP_sha256(), "SHA-256", data); }

Result<Blake2b512Digest> blake2b_512(ByteView data) { return digest<64>(EVP_blake2b512(), "BLAKE2b-512", data); }

Result<Sha256Digest> hmac_sha256(ByteView key, ByteView message) {
    Sha256Digest out{};
    std::size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, data_or_empty(key), key.size(),
                  data_or_empty(message), message.size(), out.data(), out.size(), &len) == nullptr ||
        len != out.size())
        return unexpected(backend_error("HMAC-SHA256 failed"));
    return out;
}

Status random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            std::string reason = take_openssl_reason();
            return unexpected(reason.empty() ? Error(CryptoError::Random)
                                             : Error(CryptoError::Random, std::string(error_text(CryptoError::Random)) +
                                                                              ": " + reason));
        }
        out = out.subspan(chunk);
    }
    return {};
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    TORVEX_TRY(random_bytes(std::span<std::uint8_t>(out)));
    return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace torvex_base
