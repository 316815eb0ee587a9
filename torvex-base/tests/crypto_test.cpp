/*
 * Checks the crypto wrappers against published answers for Ed25519, SHA-256, HMAC-SHA-256 and
 * BLAKE2b-512, and checks random bytes, constant-time comparison and wiping by their properties.
 * Test data is kept as hex text: hex() turns it into bytes for the calls, and hex_of() or
 * encode_hex turns results back into text, so a mismatch prints readably. The library's own hex
 * codec is therefore part of the vector checks, and a change there can break tests here. Calls
 * that can fail return a result which is false on error.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/crypto.hpp"

namespace tb = torvex_base;

namespace {

// A bad literal is reported with ADD_FAILURE, because the ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with an empty buffer, so later failures in
// it may only follow from this one. Digits must be lower case, since decode_hex refuses capitals.
tb::Bytes hex(std::string_view text) {
    auto r = tb::decode_hex(text);
    if (!r) ADD_FAILURE() << "bad hex in test: " << text;
    return r ? *r : tb::Bytes{};
}

// The array length is deduced, so one helper serves 32-byte keys and digests as well as 64-byte
// signatures.
template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& a) {
    return tb::encode_hex(a);
}

// All fields but the name are lower-case hex, which lets results be compared as text. An empty
// message string means the empty message, while "72" is the single byte 0x72.
struct Ed25519Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Ed25519Vector rfc8032_vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Ed25519 signing is deterministic, so a signature can be compared with the published one and not
// merely verified. The public key is derived both through the key pair and through the free
// function, and the two must agree with the vector.
TEST(Ed25519, PublishedVectorsSignAndVerify) {
    for (const auto& v : rfc8032_vectors) {
        SCOPED_TRACE(v.name);
        const auto seed = hex(v.seed);
        const auto message = hex(v.message);
        auto pair = tb::Ed25519KeyPair::from_seed(seed);
        ASSERT_TRUE(pair) << pair.error().to_string();
        EXPECT_EQ(hex_of(pair->public_key()), v.public_key);
        EXPECT_EQ(tb::encode_hex(pair->seed()), v.seed);

        auto pub = tb::ed25519_public_key_from_seed(seed);
        ASSERT_TRUE(pub);
        EXPECT_EQ(hex_of(*pub), v.public_key);

        auto sig = pair->sign(message);
        ASSERT_TRUE(sig) << sig.error().to_string();
        EXPECT_EQ(hex_of(*sig), v.signature);
        EXPECT_TRUE(tb::ed25519_verify(hex(v.public_key), message, *sig));
    }
}

TEST(Ed25519, VerifyRefusesAlteredInputs) {
    // Index 2 is the vector with the two-byte message af82. The first vector would not do, since
    // its message is empty and other_msg[0] below needs a byte to alter.
    const auto& v = rfc8032_vectors[2];
    const auto pub = hex(v.public_key);
    const auto msg = hex(v.message);
    const auto sig = hex(v.signature);
    // The unaltered inputs must pass first; otherwise a verifier that refuses everything would
    // satisfy the checks below.
    ASSERT_TRUE(tb::ed25519_verify(pub, msg, sig));

    // Offsets 0, 7, 14 and so on up to 63 are altered one at a time: five fall in the first half
    // of the signature (R) and five in the second (S).
    for (std::size_t i = 0; i < sig.size(); i += 7) {
        auto bad = sig;
        bad[i] ^= 0x01;
        EXPECT_FALSE(tb::ed25519_verify(pub, msg, bad)) << "signature byte " << i;
    }
    auto other_msg = msg;
    other_msg[0] ^= 0x80;
    EXPECT_FALSE(tb::ed25519_verify(pub, other_msg, sig));
    // This key is well formed but belongs to another vector, so the refusal has to come from the
    // signature check and not from parsing the key.
    EXPECT_FALSE(tb::ed25519_verify(hex(rfc8032_vectors[1].public_key), msg, sig));

    // Wrong sizes are refused without reaching the library.
    EXPECT_FALSE(tb::ed25519_verify(tb::ByteView(pub).first(31), msg, sig));
    EXPECT_FALSE(tb::ed25519_verify(pub, msg, tb::ByteView(sig).first(63)));
    auto longer = sig;
    longer.push_back(0);
    // The first 64 bytes are still a valid signature, so only a check of the exact length can
    // refuse this one.
    EXPECT_FALSE(tb::ed25519_verify(pub, msg, longer));
    EXPECT_FALSE(tb::ed25519_verify({}, msg, sig));

    // S >= L (the group order) is a malleated signature: add L to S.
    // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
    const auto L = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // S is the second half of the signature, bytes 32 to 63, also little-endian, so the addition
    // starts at its lowest byte.
    auto malleated = sig;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Schoolbook addition in base 256. The first step is 0x18 + 0xed = 0x105, which stores
        // 0x05 and carries 1. Both S and L are below 2^253, so the sum fits in 32 bytes and
        // nothing is carried out of the last step.
        unsigned s = malleated[32 + i] + L[i] + carry;
        malleated[32 + i] = static_cast<std::uint8_t>(s);
        carry = s >> 8;
    }
    // L times the base point is the identity, so the altered S still satisfies the curve equation.
    // Only a range check on S makes this call return false.
    EXPECT_FALSE(tb::ed25519_verify(pub, msg, malleated));
}

TEST(Ed25519, GeneratedPairsAreDistinctAndSign) {
    auto a = tb::Ed25519KeyPair::generate();
    auto b = tb::Ed25519KeyPair::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    // Deriving the public key again from the seed shows that the seed alone is enough to restore a
    // generated pair.
    auto from_seed = tb::ed25519_public_key_from_seed(a->seed());
    ASSERT_TRUE(from_seed);
    EXPECT_EQ(*from_seed, a->public_key());

    const std::string nonce = "aSa6hBHZLFBnxBY";
    auto sig = a->sign(tb::as_bytes(nonce));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(tb::ed25519_verify(a->public_key(), tb::as_bytes(nonce), *sig));
    // The same message and signature under the other key must fail, which ties the signature to
    // the pair that made it.
    EXPECT_FALSE(tb::ed25519_verify(b->public_key(), tb::as_bytes(nonce), *sig));
}

TEST(Ed25519, SeedOfWrongLengthIsAnError) {
    // A seed is 32 bytes, so 31 and 33 sit on either side of the only accepted length. The pair
    // must report InvalidLength; for the free function only the failure itself is checked.
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        tb::Bytes seed(n, 0x42);
        auto pair = tb::Ed25519KeyPair::from_seed(seed);
        ASSERT_FALSE(pair);
        EXPECT_TRUE(pair.error().is(tb::CryptoError::InvalidLength)) << pair.error().to_string();
        EXPECT_FALSE(tb::ed25519_public_key_from_seed(seed));
    }
}

// The key goes from the result to first and then to second by move construction. The emptied
// object must stay usable: its seed is empty and sign returns an error. The empty message matches
// vector 0, so the expected signature is already known.
TEST(Ed25519, MovedKeyPairKeepsSigningAndEmptiesTheSource) {
    auto made = tb::Ed25519KeyPair::from_seed(hex(rfc8032_vectors[0].seed));
    ASSERT_TRUE(made);
    tb::Ed25519KeyPair first = std::move(*made);
    tb::Ed25519KeyPair second = std::move(first);
    EXPECT_TRUE(first.seed().empty());
    EXPECT_FALSE(first.sign({}));
    auto sig = second.sign({});
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_of(*sig), rfc8032_vectors[0].signature);

    auto other = tb::Ed25519KeyPair::generate();
    ASSERT_TRUE(other);
    // Move assignment onto an object that already holds a key. Public key and signing key must
    // both come from the new pair; if one of them stayed behind, the verification below would
    // fail.
    second = std::move(*other);
    EXPECT_TRUE(tb::ed25519_verify(second.public_key(), {}, *second.sign({})));
}

// Four threads share one key pair and make 200 signatures each. As signing is deterministic, the
// right answer is the same for all 800, and any disturbance between threads shows up as a
// different text.
TEST(Ed25519, SignsFromManyThreadsAtOnce) {
    auto pair = tb::Ed25519KeyPair::from_seed(hex(rfc8032_vectors[1].seed));
    ASSERT_TRUE(pair);
    const auto msg = hex(rfc8032_vectors[1].message);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto sig = pair->sign(msg);
                if (!sig || hex_of(*sig) != rfc8032_vectors[1].signature) ++wrong;
            }
        });
    }
    // The lambdas hold references to pair, msg and wrong, so the threads must end before those go
    // out of scope. A std::thread destroyed while still joinable would also terminate the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-byte input leaves no room in its 64-byte block for the padding byte and the 8-byte
    // length, so it needs a second block. The million bytes fill exactly 15625 blocks, and the
    // padding then takes a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        auto d = tb::sha256(tb::as_bytes(c.input));
        ASSERT_TRUE(d);
        // Cut to 20 characters so that a failure does not print a million letters.
        EXPECT_EQ(hex_of(*d), c.digest) << c.input.substr(0, 20);
    }
}

TEST(HmacSha256, Rfc4231Cases) {
    struct Case {
        const char* name;
        tb::Bytes key;
        tb::Bytes data;
        const char* mac;
        // How many leading bytes of the MAC the expected text covers: 32 for a full one, 16 for
        // case 5, whose published value is truncated to 128 bits. It must be half the number of
        // hex digits in mac.
        std::size_t compare_bytes;
    };
    auto text = [](std::string_view s) { return tb::Bytes(s.begin(), s.end()); };
    const Case cases[] = {
        {"1", tb::Bytes(20, 0x0b), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
        {"2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
        {"3", tb::Bytes(20, 0xaa), tb::Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
        {"4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), tb::Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 32},
        {"5 (truncated to 128 bits)", tb::Bytes(20, 0x0c), text("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b", 16},
        {"6", tb::Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
        {"7", tb::Bytes(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
    };
    // The 131-byte keys of cases 6 and 7 are longer than the 64-byte block of SHA-256, so HMAC
    // hashes them before use. The shorter keys are padded with zeros instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mac = tb::hmac_sha256(c.key, c.data);
        ASSERT_TRUE(mac) << mac.error().to_string();
        EXPECT_EQ(tb::encode_hex(tb::ByteView(*mac).first(c.compare_bytes)), c.mac);
    }
}

// An empty key is valid in HMAC, where it is padded with zeros to a full block, so this must give
// a MAC and not an error.
TEST(HmacSha256, EmptyKeyAndMessage) {
    auto mac = tb::hmac_sha256({}, {});
    ASSERT_TRUE(mac) << mac.error().to_string();
    EXPECT_EQ(hex_of(*mac), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Blake2b512, Rfc7693Vectors) {
    auto empty = tb::blake2b_512({});
    ASSERT_TRUE(empty);
    // The digest is 64 bytes, or 128 hex digits; the adjacent literals join into one string.
    EXPECT_EQ(hex_of(*empty),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b"
              "1448b755d56f701afe9be2ce");
    auto abc = tb::blake2b_512(tb::as_bytes("abc"));
    ASSERT_TRUE(abc);
    EXPECT_EQ(hex_of(*abc),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8"
              "dbf1925ab92386edd4009923");
}

TEST(RandomBytes, FillsTheRequestedLengthWithFreshBytes) {
    auto empty = tb::random_bytes(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    std::set<tb::Bytes> seen;
    for (int i = 0; i < 64; ++i) {
        auto r = tb::random_bytes(32);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 32u);
        seen.insert(*r);
    }
    // With 256 random bits per draw a repeat is practically impossible, so a smaller set means
    // that output was reused.
    EXPECT_EQ(seen.size(), 64u);

    // A large buffer has no long run of untouched zeros.
    std::vector<std::uint8_t> big(1 << 16, 0);
    // This overload fills a buffer the caller owns. The buffer starts as zeros, so a part that was
    // never written stays visible.
    ASSERT_TRUE(tb::random_bytes(std::span<std::uint8_t>(big)));
    std::size_t run = 0, longest = 0;
    for (auto b : big) {
        // Counts zeros in a row and starts again at a non-zero byte: 5, 0, 0, 7 gives a longest
        // run of 2.
        run = b == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // Eight random zeros in a row have a chance of 2^-64 at a given place, or about 2^-48 over the
    // 65536 bytes, so the test does not fail by bad luck.
    EXPECT_LT(longest, 8u);
}

// The unequal pairs differ in the last byte, in the first byte and in length alone. A shorter
// buffer that is a prefix of the other is unequal, while two empty ones are equal.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
    const tb::Bytes a = {1, 2, 3, 4};
    EXPECT_TRUE(tb::constant_time_equal(a, tb::Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(tb::constant_time_equal(a, tb::Bytes{1, 2, 3, 5}));
    EXPECT_FALSE(tb::constant_time_equal(a, tb::Bytes{0, 2, 3, 4}));
    EXPECT_FALSE(tb::constant_time_equal(a, tb::Bytes{1, 2, 3}));
    EXPECT_FALSE(tb::constant_time_equal(a, {}));
    EXPECT_TRUE(tb::constant_time_equal({}, {}));
    EXPECT_TRUE(tb::constant_time_equal(tb::as_bytes("token"), tb::as_bytes("token")));
    EXPECT_FALSE(tb::constant_time_equal(tb::as_bytes("token"), tb::as_bytes("Token")));
}

TEST(SecureWipe, ZeroesTheBuffer) {
    std::array<std::uint8_t, 16> secret;
    // A non-zero fill, so the zeros found later can only come from the wipe.
    secret.fill(0xa5);
    tb::secure_wipe(secret);
    for (auto b : secret) EXPECT_EQ(b, 0);
    tb::secure_wipe({});
}

}  // namespace
