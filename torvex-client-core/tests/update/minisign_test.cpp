// The artifact signature check against signatures the real minisign tool made.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "torvex_base/encoding.hpp"
#include "torvex_client_core/update/minisign.hpp"
#include "torvex_fakes/fake_releases.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace tu = torvex_client_core::update;
namespace tf = torvex_fakes;

namespace {

const std::string kContent = "the agent binary\n";

// The keys are made once for the whole suite and shared by its tests, which only sign with them
// and read their public halves.
class MinisignTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<torvex_testenv::TempDir>("minisign");
        // Both keys live under the same temporary directory, at separate paths. "key" plays the
        // pinned release key, "other" a key that the check must refuse.
        key = std::make_unique<tf::MinisignKey>(dir->path() / "release");
        other = std::make_unique<tf::MinisignKey>(dir->path() / "other");
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, so that neither key object outlives the directory its path
        // lies in.
        other.reset();
        key.reset();
        dir.reset();
    }

    // Folds success and failure into one string, so a test compares a single value and a wrong
    // refusal shows its error text.
    static std::string check(const std::string& pinned, const std::string& content, const std::string& signature) {
        auto r = tu::verify_artifact_signature(pinned, torvex_base::as_bytes(content), signature);
        return r ? "ok" : r.error().to_string();
    }

    static inline std::unique_ptr<torvex_testenv::TempDir> dir;
    static inline std::unique_ptr<tf::MinisignKey> key;
    static inline std::unique_ptr<tf::MinisignKey> other;
};

TEST_F(MinisignTest, AcceptsPrehashedSignaturesOfTheTool) {
    // The second argument selects the legacy form; false asks for a prehashed signature, the only
    // form the check accepts.
    auto signature = key->sign(kContent, false, "timestamp:1 file:torvex-agent");
    // sign returns the signature document itself, so it is wrapped in base64 here, the form
    // verify_artifact_signature takes. public_key_base64 and sign_base64 return wrapped text
    // already.
    EXPECT_EQ(check(key->public_key_base64(), kContent, tf::base64(signature)), "ok");
    // White space and a final newline around either text are accepted.
    EXPECT_EQ(check("  " + key->public_key_base64() + "\n", kContent, "\n" + tf::base64(signature) + "\n"), "ok");
    // So is an empty content.
    EXPECT_EQ(check(key->public_key_base64(), "", key->sign_base64("")), "ok");
}

// The document with the algorithm identifier of its second line replaced.
std::string with_algorithm(const std::string& document, const char* algorithm) {
    // Finds the bounds of the second line. In "untrusted comment: x\nAAAA\n" the first line feed
    // is at 20, so first is 21 and end is 25, which selects "AAAA".
    auto first = document.find('\n') + 1;
    auto end = document.find('\n', first);
    // The identifier is the first two bytes of the decoded blob, so the line is decoded, patched
    // and encoded again. Key files and signature files both keep it there, which lets one helper
    // serve both.
    auto blob = torvex_base::decode_base64(document.substr(first, end - first)).value();
    blob[0] = static_cast<std::uint8_t>(algorithm[0]);
    blob[1] = static_cast<std::uint8_t>(algorithm[1]);
    // The tail starts at the line feed, so whatever follows the second line stays unchanged.
    return document.substr(0, first) + torvex_base::encode_base64(blob) + document.substr(end);
}

TEST_F(MinisignTest, RefusesWhatIsNotTheReleaseKeysSignatureOfTheContent) {
    const auto pinned = key->public_key_base64();
    const auto good = key->sign(kContent);
    auto edited_comment = good;
    // The search text is 18 characters long, so the replacement hits the first character of the
    // comment. Its leading line feed keeps it from matching inside "untrusted comment: " on the
    // first line. The content's own signature still holds after this edit; only the global
    // signature covers the trusted comment.
    edited_comment.replace(edited_comment.find("\ntrusted comment: ") + 18, 1, "X");
    // Key and signature parsing report this same text; only the prefix in front of it tells them
    // apart.
    const std::string unsupported = "This signature algorithm is not supported by this implementation";
    struct Case {
        const char* name;
        std::string pinned;
        std::string content;
        std::string signature;
        std::string error;
    };
    // The expected texts also pin the order of the checks. Base64 and UTF-8 errors carry no
    // prefix, as they arise before the document is parsed. An unknown identifier such as "Ex"
    // already fails in parsing, while a legacy signature parses and is refused in verification,
    // after the key id: that is why the other key's legacy signature reports the different key.
    // Marking a legacy signature "ED" gets it past the algorithm check, but it was made over the
    // content and not its BLAKE2b-512 digest, so verification fails.
    const Case cases[] = {
        {"other content", pinned, kContent + "x", tf::base64(good), "The signature verification failed"},
        {"edited trusted comment", pinned, kContent, tf::base64(edited_comment), "The signature verification failed"},
        {"another key", pinned, kContent, other->sign_base64(kContent),
         "The signature was created with a different key than the one provided"},
        {"another key's legacy signature", pinned, kContent, other->sign_base64(kContent, true),
         "The signature was created with a different key than the one provided"},
        {"legacy signature", pinned, kContent, key->sign_base64(kContent, true), "Unexpected signature algorithm"},
        {"prehashed marker on a legacy signature", pinned, kContent,
         tf::base64(with_algorithm(key->sign(kContent, true), "ED")), "The signature verification failed"},
        {"unknown signature algorithm", pinned, kContent, tf::base64(with_algorithm(good, "Ex")),
         "catalog signature is not a minisign document: " + unsupported},
        {"unknown key algorithm", tf::base64(with_algorithm(key->public_key_file(), "EX")), kContent,
         tf::base64(good), "pinned updater public key is invalid: " + unsupported},
        {"signature not base64", pinned, kContent, "abc!", "base64 text has an invalid character at offset 3"},
        {"signature not UTF-8", pinned, kContent, tf::base64("\xff\xfe\n"), "invalid utf-8 sequence"},
        {"signature not a document", pinned, kContent, tf::base64("hello\n"),
         "catalog signature is not a minisign document: Invalid encoding in minisign data"},
        {"signature without its global line", pinned, kContent,
         tf::base64(good.substr(0, good.find("trusted comment:"))),
         "catalog signature is not a minisign document: Invalid encoding in minisign data"},
        {"key not a document", tf::base64("untrusted comment: x\nAAAA\n"), kContent, tf::base64(good),
         "pinned updater public key is invalid: Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not fatal, so one failing case does not hide the ones after it.
        EXPECT_EQ(check(c.pinned, c.content, c.signature), c.error);
    }
}

}  // namespace
