/*
 * Parses minisign keys and signatures and verifies content against them. The artifact check
 * unwraps an outer base64 layer from both documents, parses their lines into fixed-size fields and
 * hands these to the verifier. Blob lengths are checked while decoding a line, and the later fixed
 * offsets rely on that. Verification needs two Ed25519 checks to pass: one over the content's
 * digest, one over the signature joined with the trusted comment.
 */
#include "torvex_client_core/update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "torvex_base/text.hpp"

namespace torvex_client_core::update {

namespace tb = torvex_base;

std::string_view error_text(MinisignError e) {
    switch (e) {
        case MinisignError::invalid_encoding: return "Invalid encoding in minisign data";
        case MinisignError::unsupported_algorithm: return "This signature algorithm is not supported by this implementation";
        case MinisignError::different_key: return "The signature was created with a different key than the one provided";
        case MinisignError::unexpected_algorithm: return "Unexpected signature algorithm";
        case MinisignError::verification_failed: return "The signature verification failed";
    }
    // Reached only by a value outside the enumerators. The switch has no `default`, so a compiler
    // can warn when a new one is left out.
    return "minisign error";
}

namespace {

// Algorithm identifier, key id, then the key, 42 bytes in all; a signature blob has the same first
// ten bytes and 64 of signature, 74 in all.
constexpr std::size_t kKeyBlob = 2 + 8 + 32;
constexpr std::size_t kSignatureBlob = 2 + 8 + 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

tb::Error fail(MinisignError e) { return tb::Error(e); }

// Lines split as the key and signature files are written: at "\n", a "\r"
// before it dropped; a final line break ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The exact size is demanded here so that callers can index and copy from the blob without
// checking again.
Result<tb::Bytes> decode_line(std::string_view line, std::size_t size) {
    auto bytes = tb::decode_base64(tb::trim_white_space(line));
    if (!bytes || bytes->size() != size) return tb::unexpected(fail(MinisignError::invalid_encoding));
    return std::move(*bytes);
}

// "Ed" is the legacy algorithm, "ED" the prehashed one.
Result<bool> read_prehashed(const tb::Bytes& blob) {
    // The two bytes are case-sensitive: 'D' and 'd' choose different signed messages.
    if (blob[0] != 'E') return tb::unexpected(fail(MinisignError::unsupported_algorithm));
    if (blob[1] == 'D') return true;
    if (blob[1] == 'd') return false;
    return tb::unexpected(fail(MinisignError::unsupported_algorithm));
}

// Trims, decodes the base64 and checks that the bytes are text.
Result<std::string> decode_document(std::string_view encoded) {
    auto bytes = TORVEX_TRY(tb::decode_base64(tb::trim_white_space(encoded)));
    auto text = tb::bytes_to_string(bytes);
    // Failures here carry general errors, not a MinisignError, because the outer layer is not part
    // of the minisign format.
    if (!tb::is_utf8(text)) return tb::unexpected(tb::Error("invalid utf-8 sequence"));
    return text;
}

}  // namespace

Result<MinisignPublicKey> MinisignPublicKey::parse(std::string_view text) {
    auto lines = split_lines(text);
    // The first line is a comment and is not looked at; lines after the second are ignored.
    if (lines.size() < 2) return tb::unexpected(fail(MinisignError::invalid_encoding));
    auto blob = TORVEX_TRY(decode_line(lines[1], kKeyBlob));
    // A key is only ever the legacy identifier; anything else is another scheme.
    if (blob[0] != 'E' || blob[1] != 'd') return tb::unexpected(fail(MinisignError::unsupported_algorithm));
    MinisignPublicKey key;
    // Bytes 0-1 hold the algorithm, 2-9 the key id and 10-41 the key.
    std::copy_n(blob.begin() + 2, 8, key.key_id.begin());
    std::copy_n(blob.begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> MinisignSignature::parse(std::string_view text) {
    auto lines = split_lines(text);
    // The four lines are a comment that is not checked, the signature blob, the trusted comment
    // and the global signature.
    if (lines.size() < 4) return tb::unexpected(fail(MinisignError::invalid_encoding));
    auto blob = TORVEX_TRY(decode_line(lines[1], kSignatureBlob));
    if (!lines[2].starts_with(kTrustedPrefix)) return tb::unexpected(fail(MinisignError::invalid_encoding));
    auto global = TORVEX_TRY(decode_line(lines[3], 64));
    MinisignSignature sig;
    sig.prehashed = TORVEX_TRY(read_prehashed(blob));
    std::copy_n(blob.begin() + 2, 8, sig.key_id.begin());
    std::copy_n(blob.begin() + 10, 64, sig.signature.begin());
    // Kept without the prefix and untrimmed, because the global signature covers exactly these
    // bytes; a trimmed space would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global.begin(), 64, sig.global_signature.begin());
    return sig;
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView content) {
    // Compared first so that a signature by another key is reported as that, not as a failed
    // verification.
    if (key.key_id != signature.key_id) return tb::unexpected(fail(MinisignError::different_key));
    if (!signature.prehashed) return tb::unexpected(fail(MinisignError::unexpected_algorithm));
    auto digest = tb::blake2b_512(content);
    if (!digest) return tb::unexpected(std::move(digest).error());
    // The signed message is the 64-byte digest, not the content.
    if (!tb::ed25519_verify(key.key, *digest, signature.signature)) {
        return tb::unexpected(fail(MinisignError::verification_failed));
    }
    // The trusted comment is bound to this signature by the global signature.
    tb::Bytes global_message(signature.signature.begin(), signature.signature.end());
    auto comment = tb::as_bytes(signature.trusted_comment);
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    if (!tb::ed25519_verify(key.key, global_message, signature.global_signature)) {
        return tb::unexpected(fail(MinisignError::verification_failed));
    }
    return tb::ok();
}

Status verify_artifact_signature(std::string_view public_key_text, ByteView content,
                                 std::string_view signature_text) {
    auto key_text = TORVEX_TRY(decode_document(public_key_text));
    auto key = MinisignPublicKey::parse(key_text);
    if (!key) {
        // The prefix tells a bad key in this build from a bad signature in the catalog, as both
        // parsers return the same error values.
        return tb::unexpected(tb::Error("pinned updater public key is invalid: " + key.error().to_string()));
    }
    auto signature_doc = TORVEX_TRY(decode_document(signature_text));
    auto signature = MinisignSignature::parse(signature_doc);
    if (!signature) {
        return tb::unexpected(
            tb::Error("catalog signature is not a minisign document: " + signature.error().to_string()));
    }
    return minisign_verify(*key, *signature, content);
}

}  // namespace torvex_client_core::update
