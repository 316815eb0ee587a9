#pragma once
// The platform's grant-signing keys: the JSON Web Key Set it publishes at the
// key-set URL, read into Ed25519 verification keys and cached by key id.
//
// A cache belongs to one authenticator and starts empty. A lookup answers
// from the cache while it is younger than the key lifetime (300 s); a stale
// or empty cache, or an id it does not hold, costs one fetch of the whole set,
// which replaces the map whole. A failed fetch leaves the cache as it was and
// is never answered from the old map. One fetch runs at a time: lookups that
// need one while it runs wait for it and take its outcome. Ids that are not
// in a fresh cache refetch at most once per refetch interval (1 s), so that
// grants naming made-up key ids cannot turn into a stream of requests to the
// platform, while a newly published key is found within that second.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/encoding.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt_sync.hpp"
#include "torvex_server/auth/auth_error.hpp"
#include "torvex_server/auth/clock.hpp"

namespace torvex_server::auth {

inline constexpr std::string_view platform_jwks_path = "/api/signaling/platform-jwks";
inline constexpr std::string_view platform_jwks_label = "platform JWKS";
// The largest key-set body read; a platform's set is a few hundred bytes.
inline constexpr std::size_t max_key_set_bytes = 1 << 20;

// A verification key of the EdDSA family: the raw Ed25519 public key as
// published. Its length is not checked; a key of the wrong length never
// verifies a signature.
struct VerificationKey {
    torvex_base::Bytes ed25519_public_key;

    bool operator==(const VerificationKey&) const = default;
};

// Key id (compared byte for byte) to key.
using PlatformKeyMap = std::map<std::string, VerificationKey, std::less<>>;

// Reads a key-set body: usable keys are those of type "OKP" on curve
// "Ed25519" with an `x`; others are skipped. An unreadable body or a usable
// key whose `x` is not unpadded base64url refuses the whole set (Internal).
// A later key with the same id replaces an earlier one.
AuthResult<PlatformKeyMap> parse_platform_jwks(std::string_view body);

// Fetches the key-set body. The real one is a GET with the HTTP client; tests
// put in their own.
class KeySetFetcher {
public:
    virtual ~KeySetFetcher() = default;
    // The whole answer body whatever its status, or an error whose text is the
    // client's description of the failure (URL unusable, connection, TLS,
    // body read, size bound).
    virtual boost::asio::awaitable<torvex_base::Result<std::string>> fetch(std::string url) = 0;
};

struct KeyCacheSettings {
    // A cache this old or older is stale.
    std::chrono::milliseconds max_age = std::chrono::seconds(300);
    // The least time between the start of one fetch and a fetch for a key id
    // a fresh cache does not hold. Zero refetches for every such id.
    std::chrono::milliseconds unknown_kid_refetch_interval = std::chrono::seconds(1);
};

class PlatformKeyCache {
public:
    // Does no network work. `url` is kept exactly as given.
    PlatformKeyCache(std::string url, std::string label, std::shared_ptr<KeySetFetcher> fetcher,
                     std::shared_ptr<const Clock> clock, KeyCacheSettings settings = {});
    PlatformKeyCache(const PlatformKeyCache&) = delete;
    PlatformKeyCache& operator=(const PlatformKeyCache&) = delete;

    // A copy of the key with id `kid`: Internal when the key set cannot be
    // fetched or read, InvalidCredentials "signing key '{kid}' not found in
    // {label}" when the set does not hold it. The cache must outlive the
    // returned awaitable.
    boost::asio::awaitable<AuthResult<VerificationKey>> signing_key(std::string kid);

    const std::string& url() const { return url_; }
    const std::string& label() const { return label_; }

private:
    enum class Lookup { found, stale, unknown };

    // Also gives the number of fetches finished so far.
    Lookup look_up(std::string_view kid, VerificationKey& out, std::uint64_t& fetches_done) const;
    // The outcome for `kid` of a fetch that finished after `fetches_done` was
    // read; nothing when none did.
    std::optional<AuthResult<VerificationKey>> outcome_since(std::uint64_t fetches_done, std::string_view kid) const;
    // Whether a fetch for an id missing from a fresh cache may start now; if
    // so, that fetch is counted as started.
    bool may_refetch_for_unknown();
    boost::asio::awaitable<AuthResult<void>> refresh_platform_keys();
    void note_fetch_started();
    AuthError not_found(std::string_view kid) const;

    const std::string url_;
    const std::string label_;
    const std::shared_ptr<KeySetFetcher> fetcher_;
    const std::shared_ptr<const Clock> clock_;
    const KeyCacheSettings settings_;

    // Held by the one lookup that fetches, for the whole fetch.
    torvex_base::rt::AsyncMutex fetch_mutex_;

    // Held only for map access, copies and replacement; never across a fetch.
    mutable std::shared_mutex mutex_;
    PlatformKeyMap keys_;
    std::optional<std::chrono::steady_clock::time_point> fetched_at_;
    std::optional<std::chrono::steady_clock::time_point> last_fetch_started_;
    std::uint64_t fetches_done_ = 0;
    std::optional<AuthError> last_fetch_failure_;
};

}  // namespace torvex_server::auth
