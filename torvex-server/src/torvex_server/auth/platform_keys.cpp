#include "torvex_server/auth/platform_keys.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"

namespace torvex_server::auth {

namespace json = torvex_base::json;
using torvex_base::unexpected;

namespace {

constexpr std::string_view log_target = "torvex_server::auth";

AuthError parse_failed(const torvex_base::Error& e) {
    return AuthError::internal(fmt::format("platform JWKS parse failed: {}", e.to_string()));
}

// Time from `since` to `now`; a reading before `since` counts as none.
std::chrono::steady_clock::duration elapsed(std::chrono::steady_clock::time_point since,
                                            std::chrono::steady_clock::time_point now) {
    return now < since ? std::chrono::steady_clock::duration::zero() : now - since;
}

struct Jwk {
    std::string kid;
    std::string kty;
    std::optional<std::string> crv;
    std::optional<std::string> x;
};

torvex_base::Result<std::vector<Jwk>> read_key_set(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = max_key_set_bytes}));
    auto set = TORVEX_TRY(doc.object("PlatformJwksResponse", json::Unknown::skip));
    auto keys = TORVEX_TRY(set.get<std::vector<json::FieldReader>>("keys"));
    std::vector<Jwk> out;
    out.reserve(keys.size());
    for (auto& key : keys) {
        Jwk jwk;
        jwk.kid = TORVEX_TRY(key.get<std::string>("kid"));
        jwk.kty = TORVEX_TRY(key.get<std::string>("kty"));
        jwk.crv = TORVEX_TRY(key.optional<std::string>("crv"));
        jwk.x = TORVEX_TRY(key.optional<std::string>("x"));
        out.push_back(std::move(jwk));
    }
    return out;
}

}  // namespace

AuthResult<PlatformKeyMap> parse_platform_jwks(std::string_view body) {
    auto keys = read_key_set(body);
    if (!keys) return unexpected(parse_failed(keys.error()));
    PlatformKeyMap map;
    for (auto& jwk : *keys) {
        if (jwk.kty != "OKP" || jwk.crv != "Ed25519" || !jwk.x) continue;
        auto raw = torvex_base::decode_base64url(*jwk.x);
        if (!raw) {
            return unexpected(
                AuthError::internal(fmt::format("invalid Ed25519 platform key: {}", raw.error().to_string())));
        }
        map.insert_or_assign(std::move(jwk.kid), VerificationKey{std::move(*raw)});
    }
    return map;
}

PlatformKeyCache::PlatformKeyCache(std::string url, std::string label, std::shared_ptr<KeySetFetcher> fetcher,
                                   std::shared_ptr<const Clock> clock, KeyCacheSettings settings)
    : url_(std::move(url)),
      label_(std::move(label)),
      fetcher_(std::move(fetcher)),
      clock_(std::move(clock)),
      settings_(settings) {}

boost::asio::awaitable<AuthResult<VerificationKey>> PlatformKeyCache::signing_key(std::string kid) {
    VerificationKey key;
    std::uint64_t fetches_seen = 0;
    if (look_up(kid, key, fetches_seen) == Lookup::found) co_return key;

    auto fetching = co_await fetch_mutex_.lock();
    // A fetch that ended while this lookup waited answers it too.
    if (auto outcome = outcome_since(fetches_seen, kid)) co_return std::move(*outcome);

    const Lookup now = look_up(kid, key, fetches_seen);
    if (now == Lookup::found) co_return key;
    if (now == Lookup::unknown) {
        if (!may_refetch_for_unknown()) {
            torvex_base::log::debug(log_target, "unknown signing key id; key set fetched too recently to fetch again",
                                    {{"kid", kid}});
            co_return unexpected(not_found(kid));
        }
    } else {
        note_fetch_started();
    }

    auto refreshed = co_await refresh_platform_keys();
    if (!refreshed) co_return unexpected(std::move(refreshed).error());

    {
        std::shared_lock lock(mutex_);
        if (auto it = keys_.find(kid); it != keys_.end()) co_return it->second;
    }
    co_return unexpected(not_found(kid));
}

PlatformKeyCache::Lookup PlatformKeyCache::look_up(std::string_view kid, VerificationKey& out,
                                                   std::uint64_t& fetches_done) const {
    std::shared_lock lock(mutex_);
    fetches_done = fetches_done_;
    if (!fetched_at_ || elapsed(*fetched_at_, clock_->monotonic()) >= settings_.max_age) return Lookup::stale;
    auto it = keys_.find(kid);
    if (it == keys_.end()) return Lookup::unknown;
    out = it->second;
    return Lookup::found;
}

std::optional<AuthResult<VerificationKey>> PlatformKeyCache::outcome_since(std::uint64_t fetches_done,
                                                                           std::string_view kid) const {
    std::shared_lock lock(mutex_);
    if (fetches_done_ == fetches_done) return std::nullopt;
    if (last_fetch_failure_) return AuthResult<VerificationKey>(unexpected(*last_fetch_failure_));
    if (auto it = keys_.find(kid); it != keys_.end()) return AuthResult<VerificationKey>(it->second);
    return AuthResult<VerificationKey>(unexpected(not_found(kid)));
}

bool PlatformKeyCache::may_refetch_for_unknown() {
    std::unique_lock lock(mutex_);
    const auto now = clock_->monotonic();
    if (last_fetch_started_ && elapsed(*last_fetch_started_, now) < settings_.unknown_kid_refetch_interval) {
        return false;
    }
    last_fetch_started_ = now;
    return true;
}

void PlatformKeyCache::note_fetch_started() {
    std::unique_lock lock(mutex_);
    last_fetch_started_ = clock_->monotonic();
}

boost::asio::awaitable<AuthResult<void>> PlatformKeyCache::refresh_platform_keys() {
    auto record_failure = [this](const AuthError& e) {
        std::unique_lock lock(mutex_);
        ++fetches_done_;
        last_fetch_failure_ = e;
    };
    auto body = co_await fetcher_->fetch(url_);
    if (!body) {
        auto e = AuthError::internal(fmt::format("{} fetch failed: {}", label_, body.error().to_string()));
        record_failure(e);
        co_return unexpected(std::move(e));
    }
    auto map = parse_platform_jwks(*body);
    if (!map) {
        record_failure(map.error());
        co_return unexpected(std::move(map).error());
    }

    const std::size_t count = map->size();
    {
        std::unique_lock lock(mutex_);
        keys_ = std::move(*map);
        fetched_at_ = clock_->monotonic();
        ++fetches_done_;
        last_fetch_failure_.reset();
    }
    torvex_base::log::debug(log_target, "platform signing keys refreshed", {{"keys", count}});
    co_return AuthResult<void>{};
}

AuthError PlatformKeyCache::not_found(std::string_view kid) const {
    return AuthError::invalid_credentials(fmt::format("signing key '{}' not found in {}", kid, label_));
}

}  // namespace torvex_server::auth
