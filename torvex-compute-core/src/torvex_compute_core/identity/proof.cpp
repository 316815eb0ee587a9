/*
 * Builds the byte strings the machine key signs and checks the ones the platform asks it to sign.
 * For a grant, build_identity_proof draws a nonce, decodes the grant, has identity_proof_payload
 * lay out the bytes and passes them to sign_proof. For a session refresh, check_challenge takes
 * the platform's payload apart and gives it back only when its fields agree with the request. Both
 * directions share the strict base64url decoder and the length-prefixed field form, and nothing is
 * kept between calls.
 */
#include "torvex_compute_core/identity/proof.hpp"

#include <limits>

#include <fmt/format.h>

#include "torvex_base/crypto.hpp"

namespace torvex_compute_core {

namespace tb = torvex_base;
using tb::unexpected;

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c > 0x7F) return false;
    return true;
}

// Most significant byte first: 32 becomes 00 00 00 20.
void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The cast would cut a length above 32 bits, so callers must have bounded the field first, as
// identity_proof_payload does.
void put_field(Bytes& out, ByteView field) {
    put_u32(out, static_cast<std::uint32_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

// Reads four bytes unchecked; the caller makes sure they are there.
std::uint32_t read_u32(ByteView b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

// The size comparison comes first because std::equal reads as many bytes from `text` as `field`
// has.
bool equals(ByteView field, std::string_view text) {
    return field.size() == text.size() && std::equal(field.begin(), field.end(), tb::as_bytes(text).begin());
}

}  // namespace

Result<Bytes, MachineIdentityError> decode_base64url_strict(std::string_view text, std::string_view name) {
    auto refused = [&] { return unexpected(protocol_error(fmt::format("{} must use unpadded canonical base64url", name))); };
    if (text.empty() || text.size() > kBase64urlMaxChars) return refused();
    if (text.find('=') != std::string_view::npos) return refused();
    if (!is_ascii(text)) return refused();
    auto bytes = tb::decode_base64url(text);
    if (!bytes) return refused();
    // Encoding again catches spellings that differ only in unused trailing bits: "AA" and "AB"
    // both carry the single byte 00, but only "AA" is what the encoder writes, so each value has
    // one accepted text.
    if (tb::encode_base64url(*bytes) != text) return refused();
    return std::move(*bytes);
}

Result<std::array<std::uint8_t, kProofFieldBytes>, MachineIdentityError> decode_proof_field(std::string_view text,
                                                                                          std::string_view name) {
    auto bytes = decode_base64url_strict(text, name);
    if (!bytes) return unexpected(std::move(bytes).error());
    if (bytes->size() != kProofFieldBytes)
        return unexpected(
            protocol_error(fmt::format("{} must be {} bytes of unpadded canonical base64url", name, kProofFieldBytes)));
    std::array<std::uint8_t, kProofFieldBytes> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    // The array now holds the value, which may be a grant, so the heap copy is cleared before its
    // memory is released.
    tb::secure_wipe(*bytes);
    return out;
}

Result<std::string, MachineIdentityError> sign_proof(const NKeyPair& key, ByteView payload) {
    auto signature = key.sign(payload);
    if (!signature) return unexpected(protocol_error(fmt::format("signing failed: {}", signature.error().to_string())));
    return tb::encode_base64url(*signature);
}

Result<Bytes, MachineIdentityError> identity_proof_payload(std::string_view api_origin, const ProofKind& kind,
                                                          ByteView grant, std::string_view public_nkey,
                                                          ByteView client_nonce,
                                                          const std::optional<Secret<std::string>>& owner_token) {
    // The domain carries no length and ends at the 0x00 byte, so it is checked here rather than
    // with the fields below.
    if (kind.domain.empty() || !is_ascii(kind.domain)) return unexpected(protocol_error("proof domain must be nonempty ASCII"));

    std::optional<tb::Sha256Digest> owner_hash;
    // An empty token counts as none; hashing it would put a 32-byte digest where the zero length
    // belongs.
    if (owner_token && !owner_token->empty()) {
        auto digest = tb::sha256(tb::as_bytes(owner_token->expose()));
        if (!digest) return unexpected(protocol_error(fmt::format("owner token hash failed: {}", digest.error().to_string())));
        owner_hash = *digest;
    }

    // Each length must fit its 32-bit prefix, or put_field would write a shortened length in front
    // of the full data.
    constexpr std::uint64_t kFieldMax = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t n : {api_origin.size(), kind.legacy_domain.size(), public_nkey.size(), grant.size(),
                          client_nonce.size()})
        if (n > kFieldMax) return unexpected(protocol_error("proof payload is too large"));
    // Adds up the exact size: the domain and its 0x00, then 4 bytes plus the content per field.
    // For enrollment with a 20-byte origin, a 56-character key and no owner token that is 29 + 24
    // + 29 + 36 + 60 + 36 + 4 = 218; an owner token makes it 250.
    std::uint64_t total = std::uint64_t(kind.domain.size()) + 1;
    for (std::size_t n : {api_origin.size(), kind.legacy_domain.size(), grant.size(), public_nkey.size(),
                          client_nonce.size(), owner_hash ? owner_hash->size() : std::size_t(0)}) {
        // Subtracting from the maximum tests for overflow without the sum itself wrapping.
        if (total > std::numeric_limits<std::uint64_t>::max() - 4 - n)
            return unexpected(protocol_error("proof payload is too large"));
        total += 4 + n;
    }
    // Matters where size_t is narrower than 64 bits and the cast in reserve would lose the upper
    // part.
    if (total > std::numeric_limits<std::size_t>::max()) return unexpected(protocol_error("proof payload is too large"));

    Bytes out;
    // With the full size reserved the vector does not reallocate while it is filled, which would
    // leave copies of the grant in freed memory that the caller's wipe cannot reach.
    out.reserve(static_cast<std::size_t>(total));
    out.insert(out.end(), kind.domain.begin(), kind.domain.end());
    out.push_back(0x00);
    // The order of the fields is part of what is signed; changing it changes the signature's
    // meaning for whoever verifies it.
    put_field(out, tb::as_bytes(api_origin));
    put_field(out, tb::as_bytes(kind.legacy_domain));
    put_field(out, grant);
    put_field(out, tb::as_bytes(public_nkey));
    put_field(out, client_nonce);
    if (owner_hash)
        put_field(out, *owner_hash);
    else
        put_u32(out, 0);
    return out;
}

Result<IdentityProof, MachineIdentityError> build_identity_proof(std::string_view api_origin, const NKeyPair& key,
                                                                const ProofKind& kind, const Secret<std::string>& grant,
                                                                const std::optional<Secret<std::string>>& owner_token) {
    std::array<std::uint8_t, kProofFieldBytes> nonce_bytes{};
    if (auto drawn = tb::random_bytes(nonce_bytes); !drawn)
        return unexpected(protocol_error(fmt::format("client nonce: {}", drawn.error().to_string())));
    IdentityProof proof;
    proof.client_nonce = tb::encode_base64url(nonce_bytes);
    proof.public_nkey = key.public_key();

    auto grant_bytes = decode_proof_field(grant.expose(), "grant token");
    if (!grant_bytes) {
        auto error = std::move(grant_bytes).error();
        // Marks the failure as the grant's own, so that a caller can tell it from the other
        // protocol errors.
        if (auto* protocol = std::get_if<MachineIdentityError::Protocol>(&error.kind)) protocol->unusable_grant = true;
        return unexpected(std::move(error));
    }
    // The signed nonce is read back from the text that is sent, so both stand for the same 32
    // bytes.
    auto nonce = decode_proof_field(proof.client_nonce, "client nonce");
    if (!nonce) return unexpected(std::move(nonce).error());

    auto payload = identity_proof_payload(api_origin, kind, *grant_bytes, proof.public_nkey, *nonce, owner_token);
    // Wiped ahead of the result check so that a failed payload build clears the grant too; the
    // payload, which contains the grant, is treated the same way after signing.
    tb::secure_wipe(*grant_bytes);
    if (!payload) return unexpected(std::move(payload).error());
    auto signature = sign_proof(key, *payload);
    tb::secure_wipe(*payload);
    if (!signature) return unexpected(std::move(signature).error());
    proof.signature = std::move(*signature);
    return proof;
}

Result<AcceptedChallenge, MachineIdentityError> check_challenge(const ChallengeRequest& request,
                                                               const ChallengeAnswer& answer) {
    if (answer.protocol_version != 1)
        return unexpected(
            protocol_error(fmt::format("unsupported challenge protocol version {}", answer.protocol_version)));
    auto payload = decode_base64url_strict(answer.proof_payload, "challenge proof payload");
    if (!payload) return unexpected(std::move(payload).error());

    // The domain and fields below are views into `payload`, which therefore has to stay in place
    // until the checks are done.
    ByteView bytes(*payload);
    auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t(0));
    if (zero == bytes.end()) return unexpected(protocol_error("malformed challenge proof payload"));
    ByteView domain(bytes.begin(), zero);
    std::vector<ByteView> fields;
    // Each round takes a length and that many bytes: 00 00 00 02 61 62 gives the field "ab" and
    // ends the loop. One to three leftover bytes, or a length beyond the rest, are malformed; a
    // zero length is a valid empty field. Every round consumes at least 4 bytes, so the loop ends.
    for (ByteView rest(zero + 1, bytes.end()); !rest.empty();) {
        if (rest.size() < 4) return unexpected(protocol_error("malformed challenge proof payload"));
        std::size_t n = read_u32(rest);
        rest = rest.subspan(4);
        if (n > rest.size()) return unexpected(protocol_error("malformed challenge proof payload"));
        fields.push_back(rest.first(n));
        rest = rest.subspan(n);
    }
    if (!equals(domain, kChallengeDomain))
        return unexpected(protocol_error("challenge proof payload has an unexpected domain"));
    // Must precede the indexed reads below, which go up to fields[7].
    if (fields.size() != 8) return unexpected(protocol_error("challenge proof payload has an unexpected field count"));
    if (!equals(fields[0], request.api_origin) || !equals(fields[1], kChallengeContext) ||
        !equals(fields[2], request.compute_id) || !equals(fields[3], request.session_id) ||
        !equals(fields[4], answer.challenge_id))
        return unexpected(protocol_error("challenge proof payload does not match this machine identity"));
    if (fields[5].size() != 32) return unexpected(protocol_error("challenge proof payload has an invalid server nonce"));
    // The rotation flag is one byte, 1 or 0, and has to match the request in both directions: a
    // rotation asked for but not named is refused as well.
    if (fields[7].size() != 1 || fields[7][0] != (request.rotate_connection_epoch ? 1 : 0))
        return unexpected(protocol_error("challenge proof payload asserts a rotation we did not request"));
    if (fields[6].size() != 8) return unexpected(invalid_challenge_epoch_error());

    // Big-endian, so a field ending in 01 02 after zeros reads as 258. A value with the top bit
    // set turns negative in the cast and is refused as behind any machine epoch of zero or more.
    std::uint64_t raw = 0;
    for (std::uint8_t b : fields[6]) raw = (raw << 8) | b;
    auto epoch = static_cast<std::int64_t>(raw);
    if (epoch < request.machine_epoch)
        return unexpected(protocol_error(
            fmt::format("challenge proof payload names connection epoch {}, behind this machine's {}: the API does not "
                        "know this machine session",
                        epoch, request.machine_epoch)));
    // With the machine at epoch 5, a challenge naming 4 is refused above, 5 is accepted with or
    // without rotation, and 6 or 9 passes only when rotation was requested; otherwise both epochs
    // are reported in EpochMismatch.
    if (epoch > request.machine_epoch && !request.rotate_connection_epoch)
        return unexpected(MachineIdentityError(MachineIdentityError::EpochMismatch{request.machine_epoch, epoch}));
    return AcceptedChallenge{std::move(*payload), epoch};
}

Result<PlatformClient, MachineIdentityError> identity_platform_client(
    std::string api_origin, const boost::asio::any_io_executor& executor,
    const torvex_client_core::HttpClientSettings& settings) {
    auto client = PlatformClient::create(std::move(api_origin), executor, settings);
    if (client) return std::move(*client);
    // Only an unusable origin becomes a protocol error; every other creation failure falls through
    // to Transport with its text kept.
    if (client.error().is(torvex_client_core::PlatformClientError::unusable_origin))
        return unexpected(protocol_error(client.error().to_string()));
    return unexpected(MachineIdentityError(MachineIdentityError::Transport{client.error().to_string()}));
}

}  // namespace torvex_compute_core
