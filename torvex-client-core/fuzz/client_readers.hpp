#pragma once
// What no input may break in the platform client's readers of outside bytes:
// a failed answer's snippet is bounded, well-formed and free of control
// characters, and classifying it names the status it came with; a
// Retry-After value is read only from digits (after one "+" at most); the
// release catalog and the minisign key and signature readers accept or
// refuse; and a binary signed with the fixed key always passes the
// self-update's check, whatever it holds and whatever trusted comment it
// carries.
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader; the rest is its input:
//   0  a failed answer's body
//   1  two bytes of status (little-endian), then a failed answer's body,
//      classified with and without a plans link
//   2  a Retry-After value
//   3  a release catalog
//   4  a minisign public key file
//   5  a minisign signature file, checked against the fixed key
//   6  "trusted comment \n content": signed with the fixed key and checked
//      as the self-update checks a downloaded binary

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/text.hpp"
#include "torvex_client_core/platform_error.hpp"
#include "torvex_client_core/update/catalog.hpp"
#include "torvex_client_core/update/minisign.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_client_core::client_fuzz {

namespace tb = torvex_base;

using torvex_test::Outcome;
using torvex_test::tally;

// The number of characters of a well-formed UTF-8 text, or none.
inline std::optional<std::size_t> characters(std::string_view text) {
    if (!tb::is_utf8(text)) return std::nullopt;
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

inline bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b <= 0x1F || b == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

inline std::string check_snippet(std::string_view body, Outcome& outcome) {
    const std::string snippet = error_body_snippet(body);
    ++outcome.accepted;
    auto n = characters(snippet);
    if (!n) return "snippet is not well-formed UTF-8";
    if (*n > kErrorSnippetChars) return "snippet is longer than its bound";
    if (has_control_character(snippet)) return "snippet holds a control character";
    if (error_body_snippet(snippet) != snippet) return "snippet of a snippet differs";
    return {};
}

inline std::string check_classified(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.size() < 2) return {};
    const auto status = static_cast<std::uint16_t>(input[0] | input[1] << 8);
    const std::string_view body(reinterpret_cast<const char*>(input.data()) + 2, input.size() - 2);
    auto answer = api_error_response(status, error_body_snippet(body));
    if (answer.status != status) return "answer carries another status";
    if (answer.detail && answer.body.empty()) return "error object read from an empty snippet";
    const std::optional<PlansLinkContext> contexts[] = {std::nullopt,
                                                        PlansLinkContext{"https://console.example", "org-1"}};
    for (const auto& context : contexts) {
        auto error = classify_api_error(answer, context);
        ++outcome.accepted;
        const bool unauthorized = std::holds_alternative<PlatformError::Unauthorized>(error.kind);
        if (unauthorized != (status == 401)) return "unauthorized does not follow the status 401";
        if (std::holds_alternative<PlatformError::Forbidden>(error.kind) && status != 403)
            return "forbidden without the status 403";
        if (std::holds_alternative<PlatformError::TermsNotAccepted>(error.kind) && status != 403)
            return "terms not accepted without the status 403";
        if (const auto* limit = std::get_if<PlatformError::PlanLimit>(&error.kind)) {
            if (status != 409) return "plan limit without the status 409";
            if (limit->link && !context) return "plan limit linked without a context";
        }
        if (platform_error_text(error).empty() && !std::holds_alternative<PlatformError::TermsNotAccepted>(error.kind) &&
            !std::holds_alternative<PlatformError::PlanLimit>(error.kind))
            return "classified error without a text";
    }
    return {};
}

inline std::string check_retry_after(std::string_view value, Outcome& outcome) {
    auto secs = parse_retry_after(value);
    if (!secs) {
        ++outcome.refused;
        return {};
    }
    ++outcome.accepted;
    // Digits after at most one "+" (as the agent reads its other numbers).
    auto digits = tb::trim_white_space(value);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "retry-after read from a value that is not digits";
    return {};
}

inline const tb::Ed25519KeyPair& fixed_key_pair() {
    static const auto pair = [] {
        const tb::Bytes seed(tb::ed25519_seed_size, 0x5A);
        return tb::Ed25519KeyPair::from_seed(seed).value();
    }();
    return pair;
}

inline constexpr std::uint8_t kFixedKeyId[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The key file of the fixed key.
inline std::string fixed_key_file() {
    tb::Bytes blob = {'E', 'd'};
    blob.insert(blob.end(), std::begin(kFixedKeyId), std::end(kFixedKeyId));
    const auto& pk = fixed_key_pair().public_key();
    blob.insert(blob.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + tb::encode_base64(blob) + "\n";
}

inline update::MinisignPublicKey fixed_key() { return update::MinisignPublicKey::parse(fixed_key_file()).value(); }

inline std::string check_signature(std::string_view text, Outcome& outcome) {
    auto signature = update::MinisignSignature::parse(text);
    if (auto broke = tally(signature, outcome); !broke.empty() || !signature) return broke;
    // Nobody holds the fixed key's secret but this target, so nothing the
    // fuzzer wrote may pass unless it signed it.
    auto verified = update::minisign_verify(fixed_key(), *signature, tb::as_bytes(text));
    if (verified) return "a signature over its own text verified against the fixed key";
    if (verified.error().to_string().empty()) return "verification refused without a reason";
    return {};
}

inline std::string check_signed(std::string_view input, Outcome& outcome) {
    const auto nl = input.find('\n');
    const std::string_view comment = input.substr(0, nl);
    const std::string_view content = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    // A trusted comment is one line of text.
    if (comment.find('\r') != std::string_view::npos || !tb::is_utf8(comment)) return {};
    auto digest = tb::blake2b_512(tb::as_bytes(content));
    if (!digest) return "hashing failed";
    auto signature = fixed_key_pair().sign(*digest);
    if (!signature) return "signing failed";
    tb::Bytes global(signature->begin(), signature->end());
    const auto comment_bytes = tb::as_bytes(comment);
    global.insert(global.end(), comment_bytes.begin(), comment_bytes.end());
    auto global_signature = fixed_key_pair().sign(global);
    if (!global_signature) return "signing failed";
    tb::Bytes blob = {'E', 'D'};
    blob.insert(blob.end(), std::begin(kFixedKeyId), std::end(kFixedKeyId));
    blob.insert(blob.end(), signature->begin(), signature->end());
    const std::string file = "untrusted comment: signature\n" + tb::encode_base64(blob) + "\ntrusted comment: " +
                             std::string(comment) + "\n" + tb::encode_base64(*global_signature) + "\n";
    auto verified = update::verify_artifact_signature(tb::encode_base64(tb::as_bytes(fixed_key_file())),
                                                      tb::as_bytes(content), tb::encode_base64(tb::as_bytes(file)));
    if (!verified) return "a correctly signed binary failed the check: " + verified.error().to_string();
    ++outcome.accepted;
    // Another content under the same signature fails.
    std::string other(content);
    other.push_back('x');
    if (update::verify_artifact_signature(tb::encode_base64(tb::as_bytes(fixed_key_file())), tb::as_bytes(other),
                                          tb::encode_base64(tb::as_bytes(file))))
        return "a signature passed for another binary";
    return {};
}

// An empty text when every check held, else what broke.
inline std::string check_client_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (input[0] % 7) {
        case 0: return check_snippet(text, outcome);
        case 1: return check_classified(rest, outcome);
        case 2: return check_retry_after(text, outcome);
        case 3: return tally(update::decode_release_catalog(text), outcome);
        case 4: return tally(update::MinisignPublicKey::parse(text), outcome);
        case 5: return check_signature(text, outcome);
        default: return check_signed(text, outcome);
    }
}

}  // namespace torvex_client_core::client_fuzz
