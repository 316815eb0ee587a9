#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/nkey.hpp"

namespace tb = torvex_base;
using tb::NKeyError;
using tb::NKeyType;

namespace {

// The user key pair of the NATS documentation's NKey examples.
constexpr const char* docs_user_seed = "SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY";
constexpr const char* docs_user_public = "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4";

tb::Bytes from_hex(std::string_view text) { return *tb::decode_hex(text); }

// Base32 of arbitrary raw bytes with a correct checksum appended.
std::string encode_with_crc(tb::Bytes raw) {
    const auto crc = tb::nkey_crc16(raw);
    raw.push_back(static_cast<std::uint8_t>(crc & 0xff));
    raw.push_back(static_cast<std::uint8_t>(crc >> 8));
    return tb::encode_base32(raw, tb::Padding::Unpadded);
}

TEST(NKey, Crc16IsXmodem) {
    EXPECT_EQ(tb::nkey_crc16(tb::as_bytes("123456789")), 0x31C3);
    EXPECT_EQ(tb::nkey_crc16({}), 0x0000);
    EXPECT_EQ(tb::nkey_crc16(tb::as_bytes("A")), 0x58E5);
}

TEST(NKey, PublishedUserSeedGivesItsPublicKey) {
    auto pair = tb::NKeyPair::from_seed(docs_user_seed);
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ(pair->type(), NKeyType::User);
    EXPECT_EQ(pair->public_key(), docs_user_public);
    EXPECT_TRUE(pair->has_seed());
    EXPECT_EQ(*pair->seed(), docs_user_seed);
}

TEST(NKey, KnownSeedEncodesToFixedTexts) {
    // RFC 8032 TEST 1 key pair written as NKeys.
    const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto seed_text = tb::encode_nkey_seed(NKeyType::User, seed);
    ASSERT_TRUE(seed_text);
    ASSERT_EQ(seed_text->size(), 58u);
    EXPECT_EQ(seed_text->substr(0, 2), "SU");

    auto pair = tb::NKeyPair::from_seed(*seed_text);
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ(tb::encode_hex(pair->public_key_bytes()), tb::encode_hex(pub));
    ASSERT_EQ(pair->public_key().size(), 56u);
    EXPECT_EQ(pair->public_key()[0], 'U');

    // The public text is prefix byte, key and little-endian CRC in base32.
    auto raw = tb::decode_base32(pair->public_key(), tb::Padding::Unpadded);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 35u);
    EXPECT_EQ((*raw)[0], 20 << 3);
    EXPECT_EQ(tb::encode_hex(tb::ByteView(*raw).subspan(1, 32)), tb::encode_hex(pub));
    const auto crc = tb::nkey_crc16(tb::ByteView(*raw).first(33));
    EXPECT_EQ((*raw)[33], crc & 0xff);
    EXPECT_EQ((*raw)[34], crc >> 8);

    // The seed text packs "S" and the type into the first two bytes.
    auto seed_raw = tb::decode_base32(*seed_text, tb::Padding::Unpadded);
    ASSERT_TRUE(seed_raw);
    ASSERT_EQ(seed_raw->size(), 36u);
    EXPECT_EQ((*seed_raw)[0], (18 << 3) | ((20 << 3) >> 5));
    EXPECT_EQ((*seed_raw)[1], ((20 << 3) & 31) << 3);
    EXPECT_EQ(tb::encode_hex(tb::ByteView(*seed_raw).subspan(2, 32)), tb::encode_hex(seed));
}

TEST(NKey, EveryTypeRoundTrips) {
    struct Case {
        NKeyType type;
        const char* seed_start;
        char public_start;
    };
    const Case cases[] = {
        {NKeyType::User, "SU", 'U'},
        {NKeyType::Account, "SA", 'A'},
        {NKeyType::Server, "SN", 'N'},
        {NKeyType::Operator, "SO", 'O'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed_start);
        EXPECT_EQ(tb::nkey_type_letter(c.type), c.public_start);
        auto made = tb::NKeyPair::generate(c.type);
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(made->type(), c.type);
        const std::string pub = made->public_key();
        ASSERT_EQ(pub.size(), 56u);
        EXPECT_EQ(pub[0], c.public_start);
        auto seed = made->seed();
        ASSERT_TRUE(seed);
        ASSERT_EQ(seed->size(), 58u);
        EXPECT_EQ(seed->substr(0, 2), c.seed_start);

        auto again = tb::NKeyPair::from_seed(*seed);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(again->type(), c.type);
        EXPECT_EQ(again->public_key(), pub);
        EXPECT_EQ(*again->seed(), *seed);

        auto decoded = tb::decode_nkey_public_key(pub);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(decoded->type, c.type);
        EXPECT_EQ(decoded->key, made->public_key_bytes());
        EXPECT_EQ(tb::encode_nkey_public_key(c.type, decoded->key), pub);
    }
}

TEST(NKey, SignsANonceThatItsPublicKeyVerifies) {
    auto pair = tb::NKeyPair::from_seed(docs_user_seed);
    ASSERT_TRUE(pair);
    const std::string nonce = "PXoWU7zWAMt75FY";
    auto sig = pair->sign(tb::as_bytes(nonce));
    ASSERT_TRUE(sig) << sig.error().to_string();
    // Ed25519 is deterministic: the same nonce gives the same signature.
    EXPECT_EQ(*sig, *pair->sign(tb::as_bytes(nonce)));
    EXPECT_EQ(tb::encode_base64url(*sig).size(), 86u);

    auto verifier = tb::NKeyPair::from_public_key(docs_user_public);
    ASSERT_TRUE(verifier) << verifier.error().to_string();
    EXPECT_TRUE(verifier->verify(tb::as_bytes(nonce), *sig));
    EXPECT_FALSE(verifier->verify(tb::as_bytes("PXoWU7zWAMt75FZ"), *sig));
    EXPECT_TRUE(tb::ed25519_verify(verifier->public_key_bytes(), tb::as_bytes(nonce), *sig));
}

TEST(NKey, PublicOnlyPairCannotSignOrExport) {
    auto verifier = tb::NKeyPair::from_public_key(docs_user_public);
    ASSERT_TRUE(verifier);
    EXPECT_FALSE(verifier->has_seed());
    EXPECT_EQ(verifier->public_key(), docs_user_public);
    auto sig = verifier->sign(tb::as_bytes("nonce"));
    ASSERT_FALSE(sig);
    EXPECT_TRUE(sig.error().is(NKeyError::NoSeed));
    EXPECT_EQ(sig.error().to_string(), "the NKey key pair holds no seed");
    auto seed = verifier->seed();
    ASSERT_FALSE(seed);
    EXPECT_TRUE(seed.error().is(NKeyError::NoSeed));
}

TEST(NKey, CorruptedChecksumIsRefused) {
    auto raw_pub = *tb::decode_base32(docs_user_public, tb::Padding::Unpadded);
    // One key byte changed, checksum left as it was.
    auto changed_key = raw_pub;
    changed_key[10] ^= 0x01;
    // The checksum itself changed.
    auto changed_crc = raw_pub;
    changed_crc[34] ^= 0x80;
    for (const auto& raw : {changed_key, changed_crc}) {
        auto r = tb::decode_nkey_public_key(tb::encode_base32(raw, tb::Padding::Unpadded));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(NKeyError::InvalidChecksum)) << r.error().to_string();
        EXPECT_FALSE(tb::NKeyPair::from_public_key(tb::encode_base32(raw, tb::Padding::Unpadded)));
    }

    auto raw_seed = *tb::decode_base32(docs_user_seed, tb::Padding::Unpadded);
    raw_seed[20] ^= 0x40;
    auto r = tb::NKeyPair::from_seed(tb::encode_base32(raw_seed, tb::Padding::Unpadded));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(NKeyError::InvalidChecksum)) << r.error().to_string();

    // Every single-character change of the text is caught.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    for (std::size_t i = 0; i < 56; ++i) {
        std::string text = docs_user_public;
        text[i] = alphabet[(alphabet.find(text[i]) + 1) % alphabet.size()];
        EXPECT_FALSE(tb::decode_nkey_public_key(text)) << "position " << i;
    }
}

TEST(NKey, MalformedTextsAreRefused) {
    std::string lower = docs_user_public;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<std::pair<std::string, NKeyError>> bad_public = {
        {"", NKeyError::InvalidEncoding},
        {std::string(docs_user_public).substr(0, 55), NKeyError::InvalidEncoding},
        {std::string(docs_user_public) + "A", NKeyError::InvalidEncoding},
        {lower, NKeyError::InvalidEncoding},
        {std::string(docs_user_public).replace(20, 1, "1"), NKeyError::InvalidEncoding},
        {std::string(docs_user_public).replace(20, 1, "="), NKeyError::InvalidEncoding},
        {docs_user_seed, NKeyError::InvalidEncoding},  // a seed is not a public key
    };
    for (const auto& [text, code] : bad_public) {
        SCOPED_TRACE(text);
        auto r = tb::decode_nkey_public_key(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(code)) << r.error().to_string();
    }

    const std::vector<std::pair<std::string, NKeyError>> bad_seed = {
        {"", NKeyError::InvalidEncoding},
        {docs_user_public, NKeyError::InvalidEncoding},  // a public key is not a seed
        {std::string(docs_user_seed).substr(0, 57), NKeyError::InvalidEncoding},
        {std::string(docs_user_seed) + "A", NKeyError::InvalidEncoding},
        {std::string(docs_user_seed).replace(57, 1, "Z"), NKeyError::InvalidEncoding},  // non-zero trailing bits
        {std::string(docs_user_seed).replace(10, 1, "a"), NKeyError::InvalidEncoding},
    };
    for (const auto& [text, code] : bad_seed) {
        SCOPED_TRACE(text);
        auto r = tb::NKeyPair::from_seed(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(code)) << r.error().to_string();
    }
}

TEST(NKey, UnknownTypePrefixesAreRefusedEvenWithAGoodChecksum) {
    const tb::Bytes key(32, 0x11);
    auto with_prefix = [&](std::uint8_t prefix) {
        tb::Bytes raw{prefix};
        raw.insert(raw.end(), key.begin(), key.end());
        return encode_with_crc(raw);
    };
    // "X" (curve keys), "P" (private keys), "C" (cluster) and "S" are not public key types here.
    for (char letter : {'X', 'P', 'C', 'S'}) {
        const auto text = with_prefix(static_cast<std::uint8_t>((letter - 'A') << 3));
        ASSERT_EQ(text[0], letter);
        auto r = tb::decode_nkey_public_key(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(NKeyError::InvalidPrefix)) << letter << ": " << r.error().to_string();
    }
    // A prefix byte with low bits set spells no type letter at all.
    EXPECT_TRUE(tb::decode_nkey_public_key(with_prefix((20 << 3) | 1)).error().is(NKeyError::InvalidPrefix));

    auto seed_with = [&](std::uint8_t b0, std::uint8_t b1) {
        tb::Bytes raw{b0, b1};
        raw.insert(raw.end(), key.begin(), key.end());
        return encode_with_crc(raw);
    };
    const std::uint8_t s = 18 << 3;
    const std::uint8_t curve = 23 << 3;
    const std::vector<std::string> bad_seeds = {
        seed_with(static_cast<std::uint8_t>(s | (curve >> 5)), static_cast<std::uint8_t>((curve & 31) << 3)),  // "SX"
        seed_with(static_cast<std::uint8_t>((20 << 3) | 5), 0),  // not the seed prefix
        seed_with(static_cast<std::uint8_t>(s | 5), 1),          // "SU" with stray low bits
    };
    for (const auto& text : bad_seeds) {
        SCOPED_TRACE(text);
        auto r = tb::NKeyPair::from_seed(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(NKeyError::InvalidPrefix)) << r.error().to_string();
    }
    // The same layout with the user type is accepted.
    EXPECT_TRUE(tb::NKeyPair::from_seed(seed_with(static_cast<std::uint8_t>(s | 5), 0)));
}

TEST(NKey, SeedOfWrongSizeIsNotEncoded) {
    auto r = tb::encode_nkey_seed(NKeyType::User, tb::Bytes(31, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(tb::CryptoError::InvalidLength));
}

}  // namespace
