#pragma once
// What no input may break in the grant check's decoders: the key-set reader,
// the token header reader, the signature check and the claims reader each
// either succeed or fail with their proper kind and text, and a token signed
// with the key it is checked against always passes the signature check.
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the decoder; the rest is its input:
//   0  a key-set body
//   1  a token, checked against a fixed key
//   2  a claims object's JSON text
//   3  "header JSON \n claims JSON", encoded and signed with the fixed key

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_server/auth/jwt.hpp"
#include "torvex_server/auth/platform_keys.hpp"
#include "torvex_server/auth/session_grant.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_server::auth::fuzz {

using torvex_test::Outcome;

inline const torvex_base::Ed25519KeyPair& fixed_key_pair() {
    static const auto pair = [] {
        const torvex_base::Bytes seed(torvex_base::ed25519_seed_size, 0x42);
        return torvex_base::Ed25519KeyPair::from_seed(seed).value();
    }();
    return pair;
}

inline VerificationKey fixed_key() {
    const auto& pk = fixed_key_pair().public_key();
    return {torvex_base::Bytes(pk.begin(), pk.end())};
}

inline jwt::ClaimRules fixed_rules() {
    return {.now = 1'700'000'000, .leeway = 60, .issuer = "https://p", .audience = "torvex-target"};
}

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

inline std::string check_key_set(std::string_view body, Outcome& outcome) {
    auto map = parse_platform_jwks(body);
    if (map) {
        ++outcome.accepted;
        return {};
    }
    ++outcome.refused;
    if (map.error().kind != AuthErrorKind::Internal) return "key set refused with another kind than Internal";
    if (!starts_with(map.error().text, "platform JWKS parse failed: ") &&
        !starts_with(map.error().text, "invalid Ed25519 platform key: ")) {
        return "key set refused with an unexpected text: " + map.error().text;
    }
    return {};
}

inline std::string check_claims(std::string_view claims, Outcome& outcome) {
    auto read = read_grant_claims(claims, fixed_rules());
    if (read) {
        ++outcome.accepted;
    } else {
        ++outcome.refused;
        if (read.error().to_string().empty()) return "claims refused without a description";
    }
    return {};
}

// A token checked against the fixed key; what the header reader accepts names
// a known algorithm, and what verifies has claims that are read next.
inline std::string check_token(std::string_view token, Outcome& outcome) {
    auto header = jwt::read_header(token);
    if (!header) {
        ++outcome.refused;
        if (header.error().to_string().empty()) return "header refused without a description";
        return {};
    }
    if (!jwt::known_algorithm(header->alg)) return "header accepted with an unknown algorithm";
    auto claims = jwt::verify_eddsa(token, *header, fixed_key());
    if (!claims) {
        ++outcome.refused;
        if (claims.error().to_string().empty()) return "token refused without a description";
        return {};
    }
    if (header->alg != "EdDSA" || header->has_crit) return "token verified with a header that must be refused";
    return check_claims(*claims, outcome);
}

inline std::string check_signed(std::string_view input, Outcome& outcome) {
    const auto nl = input.find('\n');
    const std::string_view header_json = input.substr(0, nl);
    const std::string_view claims_json = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    std::string token = torvex_base::encode_base64url(torvex_base::as_bytes(header_json)) + "." +
                        torvex_base::encode_base64url(torvex_base::as_bytes(claims_json));
    auto signature = fixed_key_pair().sign(torvex_base::as_bytes(token));
    if (!signature) return "signing failed";
    token += "." + torvex_base::encode_base64url(*signature);

    auto header = jwt::read_header(token);
    if (!header) {
        ++outcome.refused;
        return {};
    }
    auto claims = jwt::verify_eddsa(token, *header, fixed_key());
    if (header->alg == "EdDSA" && !header->has_crit) {
        if (!claims) return "a correctly signed token failed: " + claims.error().to_string();
        if (*claims != claims_json) return "the verified claims differ from the signed ones";
    } else if (claims) {
        return "token verified with a header that must be refused";
    }
    if (!claims) {
        ++outcome.refused;
        return {};
    }
    return check_claims(*claims, outcome);
}

// An empty text when every check held, else what broke.
inline std::string check_auth_decoders(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const std::string_view rest(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
    switch (input[0] % 4) {
        case 0: return check_key_set(rest, outcome);
        case 1: return check_token(rest, outcome);
        case 2: return check_claims(rest, outcome);
        default: return check_signed(rest, outcome);
    }
}

}  // namespace torvex_server::auth::fuzz
