#include "torvex_server/auth/session_grant.hpp"

#include <utility>

#include <fmt/format.h>

#include "torvex_base/json.hpp"

namespace torvex_server::auth {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;

namespace {

torvex_base::Result<torvex_proto::IceServer> read_ice_server(json::FieldReader& r) {
    torvex_proto::IceServer server;
    server.urls = TORVEX_TRY(r.get<std::vector<std::string>>("urls"));
    server.username = TORVEX_TRY(r.optional<std::string>("username"));
    server.credential = TORVEX_TRY(r.optional<std::string>("credential"));
    return server;
}

torvex_base::Result<SessionGrantClaims> read_claims(const json::Document& doc) {
    auto r = TORVEX_TRY(doc.object("SessionGrantClaims", json::Unknown::skip));
    SessionGrantClaims claims;
    claims.sub = TORVEX_TRY(r.get<std::string>("sub"));
    claims.name = TORVEX_TRY(r.get<std::string>("name"));
    claims.sid = TORVEX_TRY(r.get<std::string>("sid"));
    claims.iid = TORVEX_TRY(r.get<std::string>("iid"));
    claims.caps = TORVEX_TRY(r.get<std::vector<std::string>>("caps"));
    auto ice = TORVEX_TRY(r.optional<std::vector<json::FieldReader>>("ice", json::Null::refused));
    if (ice) {
        claims.ice.reserve(ice->size());
        for (auto& server : *ice) claims.ice.push_back(TORVEX_TRY(read_ice_server(server)));
    }
    return claims;
}

// The issuer grants must name: the key-set URL without trailing "/" and
// without the key-set path, which must follow something.
AuthResult<std::string> issuer_of(std::string_view key_set_url) {
    std::string_view trimmed = key_set_url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed.size() <= platform_jwks_path.size() || !trimmed.ends_with(platform_jwks_path)) {
        return unexpected(AuthError::internal(
            fmt::format("platform JWKS URL must end in {}, got {}", platform_jwks_path, key_set_url)));
    }
    return std::string(trimmed.substr(0, trimmed.size() - platform_jwks_path.size()));
}

AuthError expected_grant() { return AuthError::malformed_request("expected session grant credentials"); }

}  // namespace

std::string_view credential_kind_name(CredentialKind kind) {
    switch (kind) {
        case CredentialKind::AccessCode: return "AccessCode";
        case CredentialKind::BearerToken: return "BearerToken";
        case CredentialKind::SessionGrant: return "SessionGrant";
    }
    return "SessionGrant";
}

std::optional<SessionCredentials> SessionCredentials::from_request(const torvex_proto::SessionCreateRequest& request) {
    using C = torvex_proto::SessionCreateRequest::Credentials;
    const auto& v = request.credentials;
    switch (v.index()) {
        case C::AccessCode:
            return SessionCredentials{AccessCode{torvex_base::Secret<std::string>(std::get<C::AccessCode>(v)),
                                                 request.username}};
        case C::BearerToken:
            return SessionCredentials{BearerToken{torvex_base::Secret<std::string>(std::get<C::BearerToken>(v))}};
        case C::SessionGrant:
            return SessionCredentials{SessionGrant{torvex_base::Secret<std::string>(std::get<C::SessionGrant>(v))}};
        default:
            return std::nullopt;
    }
}

torvex_base::Result<SessionGrantClaims> read_grant_claims(std::string_view claims_json, const jwt::ClaimRules& rules) {
    auto doc = TORVEX_TRY(json::read(claims_json, {.max_bytes = jwt::max_token_bytes}).context("claims are not JSON"));
    auto claims = TORVEX_TRY(read_claims(doc));
    TORVEX_TRY(jwt::check_registered_claims(doc.value(), rules));
    return claims;
}

AuthResult<std::shared_ptr<SessionGrantAuthenticator>> SessionGrantAuthenticator::create(
    boost::asio::any_io_executor executor, std::string instance_id, std::string key_set_url,
    AuthenticatorOptions options) {
    if (auto issuer = issuer_of(key_set_url); !issuer) return unexpected(std::move(issuer).error());
    if (!options.fetcher) {
        auto fetcher = HttpKeySetFetcher::create(std::move(executor), options.http);
        if (!fetcher) {
            return unexpected(AuthError::internal(
                fmt::format("cannot build the {} client: {}", platform_jwks_label, fetcher.error().to_string())));
        }
        options.fetcher = std::move(*fetcher);
    }
    return create(std::move(instance_id), std::move(key_set_url), std::move(options));
}

AuthResult<std::shared_ptr<SessionGrantAuthenticator>> SessionGrantAuthenticator::create(std::string instance_id,
                                                                                         std::string key_set_url,
                                                                                         AuthenticatorOptions options) {
    auto issuer = issuer_of(key_set_url);
    if (!issuer) return unexpected(std::move(issuer).error());
    if (!options.fetcher) return unexpected(AuthError::internal("no way to fetch the platform JWKS was given"));
    return std::shared_ptr<SessionGrantAuthenticator>(new SessionGrantAuthenticator(
        std::move(instance_id), std::move(*issuer), std::move(key_set_url), std::move(options)));
}

SessionGrantAuthenticator::SessionGrantAuthenticator(std::string instance_id, std::string issuer,
                                                     std::string key_set_url, AuthenticatorOptions options)
    : instance_id_(std::move(instance_id)),
      issuer_(std::move(issuer)),
      clock_(options.clock ? options.clock : Clock::system()),
      key_cache_(std::move(key_set_url), std::string(platform_jwks_label), std::move(options.fetcher), clock_,
                 options.key_cache) {}

boost::asio::awaitable<AuthResult<AuthenticatedIdentity>> SessionGrantAuthenticator::authenticate_session_grant(
    SessionCredentials credentials) {
    const auto self = shared_from_this();  // alive until the check completes

    auto* grant = std::get_if<SessionCredentials::SessionGrant>(&credentials.value);
    if (!grant) co_return unexpected(expected_grant());
    const std::string& token = grant->token.expose();

    auto header = jwt::read_header(token);
    if (!header) {
        co_return unexpected(
            AuthError::malformed_request(fmt::format("invalid grant header: {}", header.error().to_string())));
    }
    if (header->typ != session_grant_type) {
        co_return unexpected(AuthError::invalid_credentials("token is not a session grant"));
    }
    if (!header->kid) co_return unexpected(AuthError::malformed_request("grant missing kid"));

    auto key = co_await key_cache_.signing_key(*header->kid);
    if (!key) co_return unexpected(std::move(key).error());

    auto claims = [&]() -> torvex_base::Result<SessionGrantClaims> {
        auto claims_json = TORVEX_TRY(jwt::verify_eddsa(token, *header, *key));
        const jwt::ClaimRules rules{
            .now = clock_->unix_seconds(),
            .leeway = grant_leeway_seconds,
            .issuer = issuer_,
            .audience = std::string(grant_audience),
        };
        return read_grant_claims(claims_json, rules);
    }();
    if (!claims) {
        co_return unexpected(
            AuthError::invalid_credentials(fmt::format("grant validation failed: {}", claims.error().to_string())));
    }
    if (claims->iid != instance_id_) {
        co_return unexpected(AuthError::invalid_credentials("grant is for a different instance"));
    }

    co_return AuthenticatedIdentity{
        .id = std::move(claims->sub),
        .display_name = std::move(claims->name),
        .session_id = std::move(claims->sid),
        .capabilities = std::move(claims->caps),
        .ice_servers = std::move(claims->ice),
        .kind = CredentialKind::SessionGrant,
    };
}

}  // namespace torvex_server::auth
