// The machine key against vectors made by the NATS ecosystem's own NKeys
// library (fixtures/nkey-vectors, made by its script): seed text, public key
// text and signatures must match byte for byte.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/encoding.hpp"
#include "torvex_base/nkey.hpp"
#include "torvex_compute_core/identity/proof.hpp"
#include "torvex_test_support/paths.hpp"

namespace tb = torvex_base;
namespace tcc = torvex_compute_core;

namespace {

nlohmann::json vectors() {
    std::ifstream in(std::string(torvex_test::paths::source_dir()) +
                     "/torvex-compute-core/tests/fixtures/nkey-vectors/nkey-vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    // An unreadable file leaves the text empty, and parse throws on that, so a missing fixture
    // fails the test instead of passing with no vectors.
    return nlohmann::json::parse(text.str());
}

TEST(NKeyVectors, SeedPublicKeyAndSignaturesMatchTheNatsLibrary) {
    auto doc = vectors();
    ASSERT_EQ(doc["library"], "nkeys.js 1.1.0");
    // An empty list would skip the loop and pass without checking anything.
    ASSERT_FALSE(doc["vectors"].empty());
    for (const auto& v : doc["vectors"]) {
        const std::string seed = v["seed"];
        SCOPED_TRACE(v["public_key"].get<std::string>());
        auto raw = tb::decode_hex(v["raw_seed_hex"].get<std::string>());
        ASSERT_TRUE(raw);
        // Both directions are checked: raw bytes to seed text here, seed text back to a key pair
        // below.
        auto encoded = tb::encode_nkey_seed(tb::NKeyType::User, *raw);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, seed);

        auto key = tb::NKeyPair::from_seed(seed);
        ASSERT_TRUE(key) << key.error().to_string();
        EXPECT_EQ(key->public_key(), v["public_key"].get<std::string>());
        EXPECT_EQ(*key->seed(), seed);
        for (const auto& s : v["signatures"]) {
            auto message = tb::decode_hex(s["message_hex"].get<std::string>());
            ASSERT_TRUE(message);
            auto expected = tb::decode_hex(s["signature_hex"].get<std::string>());
            ASSERT_TRUE(expected);
            auto signature = tcc::sign_proof(*key, *message);
            ASSERT_TRUE(signature);
            // Ed25519 signatures are deterministic, so equality can be asked for. The fixture
            // holds hex and sign_proof gives base64url, hence the re-encoding.
            EXPECT_EQ(*signature, tb::encode_base64url(*expected));
            // Built from the public text alone, so the library's signature is verified without the
            // seed.
            auto verifier = tb::NKeyPair::from_public_key(key->public_key());
            ASSERT_TRUE(verifier);
            EXPECT_TRUE(verifier->verify(*message, *expected));
        }
    }
}

TEST(NKeyVectors, FreshKeysAreUserKeysOfTheRightShape) {
    auto a = tb::NKeyPair::generate(tb::NKeyType::User);
    auto b = tb::NKeyPair::generate(tb::NKeyType::User);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    // One prefix byte, 32 key bytes and a 2-byte checksum make 35 bytes, or 280 bits: 56 base32
    // characters. A seed has two prefix bytes, so its 36 bytes, or 288 bits, need 58.
    EXPECT_EQ(a->public_key().size(), 56u);
    EXPECT_EQ(a->public_key()[0], 'U');
    ASSERT_EQ(a->seed()->size(), 58u);
    EXPECT_EQ(a->seed()->substr(0, 2), "SU");
    auto again = tb::NKeyPair::from_seed(*a->seed());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), a->public_key());
}

}  // namespace
