#pragma once
// The session-grant check that admits a viewer: a JSON Web Token signed by the
// platform with Ed25519 for one host instance and one session. The
// authenticator checks a grant against the platform's published keys and
// hands the signalling endpoint who the viewer is, which session the platform
// assigned, what the viewer may do and which ICE servers the viewer gets.
//
// Grants are secrets: they are held as Secret and no error text or log
// record carries one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "torvex_base/secret.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_server/auth/auth_error.hpp"
#include "torvex_server/auth/clock.hpp"
#include "torvex_server/auth/jwt.hpp"
#include "torvex_server/auth/key_set_fetcher.hpp"
#include "torvex_server/auth/platform_keys.hpp"

namespace torvex_server::auth {

inline constexpr std::string_view session_grant_type = "session-grant+jwt";
inline constexpr std::string_view grant_audience = "torvex-target";
// Allowance for clock differences, both for expiry and for not-before.
inline constexpr std::int64_t grant_leeway_seconds = 60;

// The capabilities the host acts on (whole, case-sensitive list elements).
inline constexpr std::string_view capability_input = "input";
inline constexpr std::string_view capability_clipboard = "clipboard";

enum class CredentialKind : std::uint8_t {
    AccessCode = 0,
    BearerToken = 1,
    SessionGrant = 2,
};

// "AccessCode", "BearerToken", "SessionGrant".
std::string_view credential_kind_name(CredentialKind kind);

// What the endpoint presents, made from a session-create request's
// credentials. Only a session grant is accepted.
struct SessionCredentials {
    struct AccessCode {
        torvex_base::Secret<std::string> code;
        std::string username;
    };
    struct BearerToken {
        torvex_base::Secret<std::string> token;
    };
    struct SessionGrant {
        torvex_base::Secret<std::string> token;
    };

    std::variant<AccessCode, BearerToken, SessionGrant> value;

    CredentialKind kind() const { return static_cast<CredentialKind>(value.index()); }

    // The request's credentials (an access code with the request's user name),
    // or nothing when it carries none.
    static std::optional<SessionCredentials> from_request(const torvex_proto::SessionCreateRequest& request);
};

// The claims of a session grant the host reads; others are ignored.
struct SessionGrantClaims {
    std::string sub;   // the viewer's identifier
    std::string name;  // the viewer's display name
    std::string sid;   // the session being granted
    std::string iid;   // the host instance the grant is for
    std::vector<std::string> caps;
    std::vector<torvex_proto::IceServer> ice;

    bool operator==(const SessionGrantClaims&) const = default;
};

// Reads a grant's claims object (its JSON text) as SessionGrantClaims and
// then checks its registered claims against `rules`. The error is the
// validator's description.
torvex_base::Result<SessionGrantClaims> read_grant_claims(std::string_view claims_json, const jwt::ClaimRules& rules);

struct AuthenticatedIdentity {
    std::string id;
    std::string display_name;
    std::optional<std::string> session_id;
    std::vector<std::string> capabilities;  // in grant order
    std::vector<torvex_proto::IceServer> ice_servers;
    CredentialKind kind = CredentialKind::SessionGrant;

    bool operator==(const AuthenticatedIdentity&) const = default;
};

struct AuthenticatorOptions {
    // Fetches the key set; when not set, an HTTP fetcher with `http`.
    std::shared_ptr<KeySetFetcher> fetcher;
    HttpKeySetFetcherOptions http;
    // The system clock when not set.
    std::shared_ptr<const Clock> clock;
    KeyCacheSettings key_cache;
};

class SessionGrantAuthenticator : public std::enable_shared_from_this<SessionGrantAuthenticator> {
public:
    // Builds an authenticator for the host instance `instance_id` whose
    // grants are checked against the key set at `key_set_url`, which must end
    // in the key-set path (trailing "/" ignored) after something else; the
    // issuer grants must name is the URL without that path. Does no network
    // work. Fails with Internal. The key set is fetched over HTTP with a
    // client of the authenticator's own on `executor`, unless the options
    // name another fetcher.
    static AuthResult<std::shared_ptr<SessionGrantAuthenticator>> create(boost::asio::any_io_executor executor,
                                                                         std::string instance_id,
                                                                         std::string key_set_url,
                                                                         AuthenticatorOptions options = {});
    // The same with the fetcher the options name (required).
    static AuthResult<std::shared_ptr<SessionGrantAuthenticator>> create(std::string instance_id,
                                                                         std::string key_set_url,
                                                                         AuthenticatorOptions options);

    // Checks the presented grant. MalformedRequest when the credentials are
    // not a grant or its header is unreadable or names no key;
    // InvalidCredentials when the grant is not acceptable; Internal when the
    // platform's keys cannot be had. The authenticator stays alive until the
    // check completes.
    boost::asio::awaitable<AuthResult<AuthenticatedIdentity>> authenticate_session_grant(
        SessionCredentials credentials);

    const std::string& instance_id() const { return instance_id_; }
    const std::string& issuer() const { return issuer_; }
    const PlatformKeyCache& key_cache() const { return key_cache_; }

private:
    SessionGrantAuthenticator(std::string instance_id, std::string issuer, std::string key_set_url,
                              AuthenticatorOptions options);

    const std::string instance_id_;
    const std::string issuer_;
    const std::shared_ptr<const Clock> clock_;
    PlatformKeyCache key_cache_;
};

}  // namespace torvex_server::auth
