#include "torvex_server/auth/jwt.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"

namespace torvex_server::auth::jwt {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;

namespace {

constexpr std::array<std::string_view, 13> known_algorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA",
};

struct Segments {
    std::string_view header;
    std::string_view claims;
    std::string_view signing_input;  // header "." claims
    std::string_view signature;
};

// Splits at the last two dots; anything before the second-to-last dot is the
// header, so a token of four segments has a header that does not decode.
std::optional<Segments> split(std::string_view token) {
    const auto last = token.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const auto second = token.rfind('.', last - 1);
    if (second == std::string_view::npos) return std::nullopt;
    return Segments{
        .header = token.substr(0, second),
        .claims = token.substr(second + 1, last - second - 1),
        .signing_input = token.substr(0, last),
        .signature = token.substr(last + 1),
    };
}

torvex_base::Result<std::string> decode_segment(std::string_view segment, std::string_view what) {
    auto bytes = torvex_base::decode_base64url(segment);
    if (!bytes) return unexpected(bytes.error().context(fmt::format("{} is not base64url", what)));
    return torvex_base::bytes_to_string(*bytes);
}

json::Limits segment_limits() { return {.max_bytes = max_token_bytes}; }

// An integer NumericDate; `name` is known to be present and not null.
torvex_base::Result<std::int64_t> numeric_date(const json::Value& v, std::string_view name) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return unexpected(Error(fmt::format("claim \"{}\" is out of range", name)));
        }
        return v.get<std::int64_t>();
    }
    return unexpected(Error(fmt::format("claim \"{}\" must be an integer NumericDate", name)));
}

// A text, or an array of texts of which one equals `expected`.
torvex_base::Result<bool> names(const json::Value& v, std::string_view name, std::string_view expected) {
    if (v.is_string()) return v.get_ref<const std::string&>() == expected;
    if (!v.is_array()) return unexpected(Error(fmt::format("claim \"{}\" must be a text or an array of texts", name)));
    bool found = false;
    for (const auto& e : v) {
        if (!e.is_string()) {
            return unexpected(Error(fmt::format("claim \"{}\" must be a text or an array of texts", name)));
        }
        if (e.get_ref<const std::string&>() == expected) found = true;
    }
    return found;
}

}  // namespace

bool known_algorithm(std::string_view alg) {
    for (auto a : known_algorithms) {
        if (a == alg) return true;
    }
    return false;
}

torvex_base::Result<Header> read_header(std::string_view token) {
    if (token.size() > max_token_bytes) {
        return unexpected(Error(fmt::format("token is longer than {} bytes", max_token_bytes)));
    }
    auto segments = split(token);
    if (!segments) return unexpected(Error("token does not have three segments"));
    auto text = TORVEX_TRY(decode_segment(segments->header, "header"));
    auto doc = TORVEX_TRY(json::read(text, segment_limits()).context("header is not JSON"));
    auto r = TORVEX_TRY(doc.object("JWT header", json::Unknown::skip));
    Header header;
    header.alg = TORVEX_TRY(r.get<std::string>("alg"));
    if (!known_algorithm(header.alg)) return unexpected(Error("header names an unknown algorithm"));
    header.typ = TORVEX_TRY(r.optional<std::string>("typ"));
    header.kid = TORVEX_TRY(r.optional<std::string>("kid"));
    header.has_crit = r.kind("crit") != json::Kind::absent;
    return header;
}

torvex_base::Result<std::string> verify_eddsa(std::string_view token, const Header& header,
                                              const VerificationKey& key) {
    if (header.alg != "EdDSA") return unexpected(Error(fmt::format("algorithm {} is not allowed", header.alg)));
    // No extension is understood here, so any critical one must be refused.
    if (header.has_crit) return unexpected(Error("critical header extensions are not supported"));
    auto segments = split(token);
    if (!segments) return unexpected(Error("token does not have three segments"));
    auto signature = torvex_base::decode_base64url(segments->signature);
    if (!signature) return unexpected(signature.error().context("signature is not base64url"));
    if (!torvex_base::ed25519_verify(key.ed25519_public_key, torvex_base::as_bytes(segments->signing_input),
                                     *signature)) {
        return unexpected(Error("signature does not verify"));
    }
    return decode_segment(segments->claims, "claims");
}

torvex_base::Status check_registered_claims(const json::Value& claims, const ClaimRules& rules) {
    if (!claims.is_object()) return unexpected(Error("claims are not a JSON object"));
    const json::Value* found[4] = {};
    constexpr std::array<std::string_view, 4> required = {"exp", "nbf", "iss", "aud"};
    for (std::size_t i = 0; i < required.size(); ++i) {
        auto it = claims.find(std::string(required[i]));
        if (it == claims.end() || it->is_null()) {
            return unexpected(Error(fmt::format("missing required claim \"{}\"", required[i])));
        }
        found[i] = &*it;
    }
    const auto exp = TORVEX_TRY(numeric_date(*found[0], "exp"));
    if (exp < rules.now - rules.leeway) return unexpected(Error("token has expired"));
    const auto nbf = TORVEX_TRY(numeric_date(*found[1], "nbf"));
    if (nbf > rules.now + rules.leeway) return unexpected(Error("token is not valid yet"));
    if (!TORVEX_TRY(names(*found[2], "iss", rules.issuer))) return unexpected(Error("issuer does not match"));
    if (!TORVEX_TRY(names(*found[3], "aud", rules.audience))) return unexpected(Error("audience does not match"));
    return {};
}

}  // namespace torvex_server::auth::jwt
