// Reading the release catalog.

#include <gtest/gtest.h>

#include <string>

#include "torvex_client_core/update/catalog.hpp"

namespace tu = torvex_client_core::update;

namespace {

// The object is left open, without its closing brace, so that each test can append more keys
// before closing it, or close it at once with "}".
const std::string kArtifact =
    R"({"embodiment":"agent","platform":"linux","arch":"x86_64","url":"https://r/a","sha256":"ab")";

TEST(ReleaseCatalog, ReadsArtifactsInOrderSkippingUnknownKeys) {
    // Three copies of one artifact differ only in how they end: a signature with an unknown key, a
    // null signature, and no signature key. The line feed after the last brace must not count as
    // trailing text.
    auto c = tu::decode_release_catalog(R"({"version":"2.0.0","notes":"x","artifacts":[)" + kArtifact +
                                        R"(,"signature":"c2ln","extra":1},)" + kArtifact +
                                        R"(,"signature":null},)" + kArtifact + "}]}\n");
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->version, "2.0.0");
    // A fatal check, because the lines below index up to element 2.
    ASSERT_EQ(c->artifacts.size(), 3u);
    EXPECT_EQ(c->artifacts[0].signature, "c2ln");
    EXPECT_EQ(c->artifacts[0].url, "https://r/a");
    // Two digits come back as they are: decoding does not enforce the 64 digits of a real digest.
    EXPECT_EQ(c->artifacts[0].sha256, "ab");
    // null and absent both mean unsigned.
    EXPECT_FALSE(c->artifacts[1].signature);
    EXPECT_FALSE(c->artifacts[2].signature);
}

TEST(ReleaseCatalog, RefusesDocumentsThatAreNotACatalog) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The artifact with only "platform" lacks several keys, and the error names "embodiment". The
    // one with two "url" keys lacks "embodiment" as well, yet the duplicate is reported, so
    // duplicates are found before missing keys are. Cutting kArtifact in front of its "sha256" key
    // leaves the four keys before it intact, so only the digest is missing.
    const Case cases[] = {
        {R"({"artifacts":[]})", "missing field `version`"},
        {R"({"version":"1.0.0"})", "missing field `artifacts`"},
        {R"({"version":"1.0.0","artifacts":[{"platform":"linux"}]})", "missing field `embodiment`"},
        {R"({"version":"1.0.0","artifacts":[)" + kArtifact.substr(0, kArtifact.find(",\"sha256\"")) + "}]}",
         "missing field `sha256`"},
        {R"({"version":"1","version":"2","artifacts":[]})", "duplicate field `version`"},
        {R"({"version":"1.0.0","artifacts":[{"url":"a","url":"b"}]})", "duplicate field `url`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = tu::decode_release_catalog(c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // A wrong type and text after the value fail too.
    EXPECT_FALSE(tu::decode_release_catalog(R"({"version":2,"artifacts":[]})"));
    // The first object is a complete catalog; the second one after it makes the text fail.
    EXPECT_FALSE(tu::decode_release_catalog(R"({"version":"1","artifacts":[]} {})"));
    // A signature may be a string, null or absent, but not a number.
    EXPECT_FALSE(tu::decode_release_catalog(R"({"version":"1","artifacts":[)" + kArtifact + R"(,"signature":5}]})"));
}

}  // namespace
