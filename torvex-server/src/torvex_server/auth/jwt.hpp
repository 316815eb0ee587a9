#pragma once
// Compact JWS tokens (header.claims.signature, each unpadded base64url) signed
// with EdDSA, and the registered JWT claims. The algorithm is fixed by the
// caller: a token's `alg` is only compared with it, and no key or key location
// a token names (`jwk`, `jku`, `x5u`, `x5c`) is ever used.
//
// Errors are descriptions for the caller to put behind its own prefix; none
// of them quotes the token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/json.hpp"
#include "torvex_base/result.hpp"
#include "torvex_server/auth/platform_keys.hpp"

namespace torvex_server::auth::jwt {

// Longer tokens are refused before anything is decoded.
inline constexpr std::size_t max_token_bytes = 64 * 1024;

// The header members the check uses. `typ` and `kid` are absent when missing
// or null.
struct Header {
    std::string alg;
    std::optional<std::string> typ;
    std::optional<std::string> kid;
    bool has_crit = false;
};

// Whether `alg` names a JWS algorithm (RFC 7518, RFC 8037); "none" does not
// count, as it is not a signature.
bool known_algorithm(std::string_view alg);

// The header of `token`: the text before the second-to-last ".", decoded and
// read as a JSON object whose `alg` is a known algorithm.
torvex_base::Result<Header> read_header(std::string_view token);

// Checks that the header's algorithm is EdDSA, that no critical extension is
// asked for and that the signature over the first two segments, exactly as
// received, verifies under `key`; then decodes the claims segment and returns
// its JSON text.
torvex_base::Result<std::string> verify_eddsa(std::string_view token, const Header& header,
                                              const VerificationKey& key);

struct ClaimRules {
    std::int64_t now = 0;      // seconds since the Unix epoch
    std::int64_t leeway = 60;  // seconds, for both `exp` and `nbf`
    std::string issuer;
    std::string audience;
};

// Checks the registered claims of a claims object, in this order: `exp`,
// `nbf`, `iss` and `aud` all present; `exp` not earlier than now - leeway;
// `nbf` not later than now + leeway; `iss` and `aud` (a text, or an array
// with one matching element) equal to the rules' values. NumericDates are
// integers; a fraction is refused.
torvex_base::Status check_registered_claims(const torvex_base::json::Value& claims, const ClaimRules& rules);

}  // namespace torvex_server::auth::jwt
