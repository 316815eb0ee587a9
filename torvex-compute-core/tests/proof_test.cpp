// Strict base64url, the enrollment and recovery proofs, and the checks on a
// session-refresh challenge.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/identity/proof.hpp"

namespace tb = torvex_base;
namespace tcc = torvex_compute_core;
using M = tcc::MachineIdentityError;

namespace {

// Any other kind of error comes back as a marked text, so a comparison fails with a readable
// message instead of dereferencing null.
std::string protocol_text(const M& e) {
    const auto* p = e.get<M::Protocol>();
    return p ? p->text : "not a protocol error: " + tcc::machine_identity_error_text(e);
}

std::string b64(std::size_t n, std::uint8_t fill = 7) { return tb::encode_base64url(tb::Bytes(n, fill)); }

// Big-endian length, then the bytes.
void field(std::string& out, const std::string& value) {
    std::uint32_t n = static_cast<std::uint32_t>(value.size());
    // Most significant byte first: a 28-byte value gets the prefix 00 00 00 1C.
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
    out += value;
}

tb::NKeyPair user_key() {
    auto key = tb::NKeyPair::generate(tb::NKeyType::User);
    // Throws because the ASSERT macros work only in functions that return void.
    if (!key) throw std::runtime_error("no key");
    return std::move(*key);
}

TEST(StrictBase64url, RefusesEveryNonCanonicalForm) {
    // Two messages for two kinds of fault: the first for text that is not in the strict form, the
    // second for well-formed text of the wrong length. An empty text and one over the limit count
    // as the first kind.
    const std::string must_use = "grant token must use unpadded canonical base64url";
    const std::string must_be = "grant token must be 32 bytes of unpadded canonical base64url";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"32 bytes", b64(32), ""},
        {"empty", "", must_use},
        {"padded", b64(32) + "=", must_use},
        {"padding inside", "AAAA=AAA", must_use},
        {"non-ASCII", b64(30) + "\xC3\xA9", must_use},
        {"standard alphabet", std::string(42, 'A') + "+", must_use},
        {"non-zero trailing bits", std::string(42, 'A') + "B", must_use},
        {"white space", " " + b64(32), must_use},
        {"longer than 4096", std::string(4100, 'A'), must_use},
        {"31 bytes", b64(31), must_be},
        {"33 bytes", b64(33), must_be},
    };
    // In the trailing-bits row, 43 characters carry 258 bits but 32 bytes need 256, so the last
    // two must be zero; B sets the lowest one. A lenient decoder would drop it and let two texts
    // stand for one token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tcc::decode_proof_field(c.text, "grant token");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // Encoding the result again must give the input, which shows that the accepted text is
            // the one canonical spelling of its bytes.
            EXPECT_EQ(tb::encode_base64url(*r), c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(protocol_text(r.error()), c.error);
        }
    }
    // 4096 characters is the longest accepted text.
    EXPECT_TRUE(tcc::decode_base64url_strict(std::string(4096, 'A'), "x"));
    // The three extra characters make 4100, a multiple of four, so the length limit refuses it and
    // not an impossible base64 length such as 4097.
    EXPECT_FALSE(tcc::decode_base64url_strict(std::string(4097, 'A') + "AAA", "x"));
}

TEST(IdentityProof, PayloadLayoutByteForByte) {
    const std::string origin = "https://api.example.test:8443";
    const tb::Bytes grant(32, 0xA5), nonce(32, 0x5A);
    const std::string nkey(56, 'U');
    auto payload = tcc::identity_proof_payload(origin, tcc::kEnrollmentProof, grant, nkey, nonce, std::nullopt);
    ASSERT_TRUE(payload);

    // The expected bytes are written out by hand, not taken from the library's constants, so a
    // change to a constant fails here too.
    std::string expected = "torvex-compute-enrollment-v2";
    ASSERT_EQ(expected.size(), 28u);
    // The domain has no length prefix; the zero byte ends it, and the length-prefixed fields
    // follow in a fixed order.
    expected += '\0';
    field(expected, origin);
    field(expected, "torvex-compute-enrollment");
    field(expected, std::string(32, '\xA5'));
    field(expected, nkey);
    field(expected, std::string(32, '\x5A'));
    // A missing owner token still takes its place as a field of length zero, so four zero bytes
    // close the payload.
    expected += std::string(4, '\0');
    EXPECT_EQ(tb::bytes_to_string(*payload), expected);

    // An empty owner token is no owner token.
    auto empty_owner = tcc::identity_proof_payload(origin, tcc::kEnrollmentProof, grant, nkey, nonce,
                                                   tb::Secret<std::string>(""));
    EXPECT_EQ(*empty_owner, *payload);

    // An owner token adds the SHA-256 of its bytes; recovery has its own domains.
    auto owned = tcc::identity_proof_payload(origin, tcc::kRecoveryProof, grant, nkey, nonce,
                                             tb::Secret<std::string>("owner-token"));
    ASSERT_TRUE(owned);
    // Recovery differs in the leading domain and in the second field, so a signature made for
    // enrollment does not fit a recovery payload with the same grant, key and nonce.
    std::string recovery = "torvex-compute-recovery-v2";
    recovery += '\0';
    field(recovery, origin);
    field(recovery, "torvex-compute-recovery");
    field(recovery, std::string(32, '\xA5'));
    field(recovery, nkey);
    field(recovery, std::string(32, '\x5A'));
    // The field holds the 32-byte digest, so the token itself does not appear in the signed bytes.
    field(recovery, tb::bytes_to_string(*tb::sha256(tb::as_bytes("owner-token"))));
    EXPECT_EQ(tb::bytes_to_string(*owned), recovery);
}

TEST(IdentityProof, SignsAFreshNonceEveryTime) {
    const std::string origin = "https://api.example.test";
    auto key = user_key();
    // The grant goes in as base64url text, while the payload is built over its decoded bytes; the
    // loop below therefore uses 32 bytes of value 3.
    tb::Secret<std::string> grant(b64(32, 3));
    std::optional<tb::Secret<std::string>> owner(tb::Secret<std::string>("owner"));
    auto a = tcc::build_identity_proof(origin, key, tcc::kEnrollmentProof, grant, owner);
    auto b = tcc::build_identity_proof(origin, key, tcc::kEnrollmentProof, grant, owner);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_nkey, key.public_key());
    // Unpadded base64url needs 43 characters for the 32-byte nonce and 86 for the 64-byte
    // signature.
    EXPECT_EQ(a->client_nonce.size(), 43u);
    EXPECT_EQ(a->signature.size(), 86u);
    EXPECT_NE(a->client_nonce, b->client_nonce);
    // Ed25519 gives the same signature for the same key and message, so the difference here comes
    // from the nonce.
    EXPECT_NE(a->signature, b->signature);

    // The signature covers the payload rebuilt from what was sent.
    for (const auto* proof : {&*a, &*b}) {
        // Only the nonce and the signature are read from the proof; the other inputs are already
        // known to the test, as they would be to a verifier.
        auto nonce = tb::decode_base64url(proof->client_nonce);
        auto payload = tcc::identity_proof_payload(origin, tcc::kEnrollmentProof, tb::Bytes(32, 3), key.public_key(),
                                                   *nonce, owner);
        auto signature = tb::decode_base64url(proof->signature);
        EXPECT_TRUE(key.verify(*payload, *signature));
        // ... and nothing else: another origin does not verify.
        auto other = tcc::identity_proof_payload(origin + ":1", tcc::kEnrollmentProof, tb::Bytes(32, 3),
                                                 key.public_key(), *nonce, owner);
        EXPECT_FALSE(key.verify(*other, *signature));
    }
}

TEST(IdentityProof, RefusesBadGrantsAndKeysThatCannotSign) {
    auto key = user_key();
    // 31 bytes encode to 42 characters, and the added padding makes the form wrong, so the message
    // is about form and not about length.
    auto bad = tcc::build_identity_proof("https://a.test", key, tcc::kEnrollmentProof,
                                         tb::Secret<std::string>(b64(31) + "="), std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(protocol_text(bad.error()), "grant token must use unpadded canonical base64url");

    // A pair made from the public text has no seed: it can verify but not sign.
    auto public_only = tb::NKeyPair::from_public_key(key.public_key());
    ASSERT_TRUE(public_only);
    auto unsigned_proof = tcc::build_identity_proof("https://a.test", *public_only, tcc::kEnrollmentProof,
                                                    tb::Secret<std::string>(b64(32)), std::nullopt);
    ASSERT_FALSE(unsigned_proof);
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the signer's own reason open.
    EXPECT_EQ(protocol_text(unsigned_proof.error()).rfind("signing failed: ", 0), 0u) << unsigned_proof.error();
}

// A challenge payload with the given fields.
std::string challenge(const std::vector<std::string>& fields, const std::string& domain = std::string(tcc::kChallengeDomain)) {
    // The domain can be replaced and the number of fields is free, so the same helper builds both
    // valid and malformed payloads.
    std::string out = domain;
    out += '\0';
    for (const auto& f : fields) field(out, f);
    return tb::encode_base64url(tb::as_bytes(out));
}

std::string epoch_bytes(std::int64_t e) {
    std::string out;
    // The unsigned copy keeps the bit pattern and makes the shifts well defined for negative
    // values too. Epoch 5 becomes seven zero bytes and 05.
    auto u = static_cast<std::uint64_t>(e);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((u >> shift) & 0xFF);
    return out;
}

TEST(SessionChallenge, Checks) {
    // The request describes this machine: its origin, its two ids, no rotation asked for, and
    // connection epoch 5. The payloads below are judged against it.
    const tcc::ChallengeRequest request{"https://api.example.test", "compute-1", "session-1", false, 5};
    const std::string nonce(32, 'n');
    // Later rows replace fields by index, so the order matters: 0 is the origin, 4 the challenge
    // id, 5 the server nonce, 6 the epoch and 7 the rotation. The rotation is the byte 0 or 1, not
    // a digit character.
    auto fields = [&](std::int64_t epoch, char rotation) {
        return std::vector<std::string>{request.api_origin, "torvex-compute-session", "compute-1", "session-1",
                                        "challenge-1",      nonce,                    epoch_bytes(epoch),
                                        std::string(1, rotation)};
    };
    // Takes the list by value, so a row changes one field of its own copy and every other field
    // stays valid.
    auto with = [&](std::vector<std::string> f, std::size_t i, std::string v) {
        f[i] = std::move(v);
        return f;
    };
    auto nine = fields(5, 0);
    nine.push_back("extra");
    const std::string head = std::string(tcc::kChallengeDomain) + '\0';
    // Three bytes stand where a length prefix needs four.
    const std::string short_prefix = head + std::string(3, '\0');
    // The prefix announces 9 bytes but only 3 follow. The literal is split because a, b and c are
    // hex digits and would be read into the escape; the count 7 keeps the leading zero bytes.
    const std::string long_field = head + std::string("\0\0\0\x09" "abc", 7);

    struct Case {
        const char* name;
        tcc::ChallengeRequest request;
        std::uint32_t version;
        std::string payload;
        std::string error;  // empty: accepted
    } cases[] = {
        {"same epoch", request, 1, challenge(fields(5, 0)), ""},
        {"version 2", request, 2, challenge(fields(5, 0)), "unsupported challenge protocol version 2"},
        {"padded payload", request, 1, challenge(fields(5, 0)) + "=",
         "challenge proof payload must use unpadded canonical base64url"},
        {"no zero byte", request, 1, tb::encode_base64url(tb::as_bytes("torvex")), "malformed challenge proof payload"},
        {"short length prefix", request, 1, tb::encode_base64url(tb::as_bytes(short_prefix)),
         "malformed challenge proof payload"},
        {"field past the end", request, 1, tb::encode_base64url(tb::as_bytes(long_field)),
         "malformed challenge proof payload"},
        {"wrong domain", request, 1, challenge(fields(5, 0), "torvex-compute-session-refresh-v2"),
         "challenge proof payload has an unexpected domain"},
        {"nine fields", request, 1, challenge(nine), "challenge proof payload has an unexpected field count"},
        {"another origin", request, 1, challenge(with(fields(5, 0), 0, "https://api.example.tes")),
         "challenge proof payload does not match this machine identity"},
        {"another challenge id", request, 1, challenge(with(fields(5, 0), 4, "challenge-2")),
         "challenge proof payload does not match this machine identity"},
        {"short server nonce", request, 1, challenge(with(fields(5, 0), 5, std::string(31, 'n'))),
         "challenge proof payload has an invalid server nonce"},
        {"unrequested rotation", request, 1, challenge(fields(5, 1)),
         "challenge proof payload asserts a rotation we did not request"},
        {"short epoch", request, 1, challenge(with(fields(5, 0), 6, std::string(7, '\0'))),
         "challenge proof payload has an invalid connection epoch"},
        {"epoch behind", request, 1, challenge(fields(4, 0)),
         "challenge proof payload names connection epoch 4, behind this machine's 5: the API does not know this "
         "machine session"},
        {"epoch ahead with rotation", {request.api_origin, "compute-1", "session-1", true, 5}, 1,
         challenge(fields(6, 1)), ""},
    };
    // Against the machine's epoch 5, a payload with 4 is refused as behind, 5 is accepted, and 6
    // is accepted when the request asked for a rotation and the payload asserts one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The challenge names its id outside the payload as well, and field 4 must agree with it:
        // a payload that says challenge-2 is refused.
        auto r = tcc::check_challenge(c.request, {c.version, "challenge-1", c.payload});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // An accepted challenge hands back the decoded payload bytes unchanged.
            EXPECT_EQ(tb::encode_base64url(r->payload), c.payload);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(protocol_text(r.error()), c.error);
        }
    }

    // Stands outside the table because an epoch ahead without a rotation gives EpochMismatch, not
    // a protocol error with a text. It carries both numbers, this machine's 5 and then the API's
    // 7.
    auto ahead = tcc::check_challenge(request, {1, "challenge-1", challenge(fields(7, 0))});
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error(), M(M::EpochMismatch{5, 7}));
}

TEST(IdentityPlatformClient, RefusesAnUnusableOriginBeforeAnyRequest) {
    tb::rt::Runtime runtime;
    runtime.start();
    // A trailing slash, a scheme other than HTTP and a path each make the origin unusable; the
    // answer comes straight from the call, with no task to run.
    for (std::string origin : {"https://api.example.test/", "ftp://api.example.test", "https://api.example.test/x"}) {
        auto client = tcc::identity_platform_client(origin, runtime.executor());
        ASSERT_FALSE(client) << origin;
        EXPECT_EQ(protocol_text(client.error()).rfind(origin + " is not a usable API origin: ", 0), 0u)
            << client.error();
    }
    auto client = tcc::identity_platform_client("https://api.example.test", runtime.executor());
    ASSERT_TRUE(client);
    // The accepted origin is kept exactly as given.
    EXPECT_EQ(client->origin(), "https://api.example.test");
}

}  // namespace
