/*
 * Checks that names and values placed in an engine request cannot change which request it is. Text
 * for the path is validated against strict rules and then inserted unchanged, so anything
 * unsuitable is refused and not escaped. Text for the query string may hold any characters and is
 * percent-encoded instead. The segment functions apply the same rules as the validators and return
 * the text to insert. Whoever changes a rule has to keep both the accepted and the refused lists
 * passing.
 */
#include "torvex_engine/request_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex_engine {
namespace {

// One letter or digit is enough, and dots, dashes and underscores may follow it. None of these
// needs escaping in a URL, which is why the segment must equal the name.
TEST(ObjectName, AcceptsEngineNamesAndIds) {
    for (std::string_view name : {"torvex-instance-0b7c2e9a-51f3-4d6e-9c1a-2f8e7d6c5b4a", "a", "9",
                                  "383175047f6531f17decb32538727cdc790741955dfdec562e342f928182616d",
                                  "my_volume.v2", "A-b_c.d"}) {
        EXPECT_TRUE(validate_object_name(ObjectKind::container, name)) << name;
        auto seg = object_segment(ObjectKind::volume, name);
        ASSERT_TRUE(seg) << name;
        EXPECT_EQ(*seg, name);
    }
}

TEST(ObjectName, RefusesAnythingThatCouldLeaveItsSegment) {
    const std::string long_name(kMaxObjectName + 1, 'a');
    // The explicit length 3 keeps the null byte inside the string. Without it the literal would
    // end at the null and become "a", a valid name. The percent sign is refused as well, so an
    // encoded slash cannot turn into a real one later on.
    const std::vector<std::string> names = {"", "../../containers/json", "..", ".", ".hidden", "-flag", "_x", "a/b", "a%2Fb",
                                  "a?all=1", "a#frag", "a b", "a\\b", "a\nb", "/leading", "x;y", "caf\xc3\xa9",
                                  std::string("a\0b", 3), long_name};
    for (const auto& name : names) {
        auto r = validate_object_name(ObjectKind::network, name);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().refused());
        EXPECT_FALSE(object_segment(ObjectKind::network, name));
    }
}

TEST(ObjectName, ErrorShowsTheKindAndEscapesTheInput) {
    // The input is quoted in the message with the control byte as \x01 and the quotation mark as
    // \x22, so a hostile or broken name cannot disturb a log line.
    auto r = validate_object_name(ObjectKind::volume, "bad\x01name\"x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EngineErrc::invalid_argument);
    EXPECT_NE(r.error().message.find("volume name"), std::string::npos);
    EXPECT_NE(r.error().message.find("bad\\x01name\\x22x"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find('\x01'), std::string::npos);
}

TEST(ImageReference, AcceptsDockerReferences) {
    // Upper case is fine in a registry host ("Example.COM/x") but not in the path after it. A
    // colon before a slash starts a port, one in the last part starts a tag, and a tag and a
    // digest may stand together.
    for (std::string_view ref : {
             "busybox", "local/busybox:latest", "docker.io/library/busybox:1.36", "127.0.0.1:1/none:latest",
             "localhost:5000/a/b/c:v1.2-rc_3", "registry.example.com/team/app@sha256:"
                                               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
             "app:v1@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
             "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "3817504",
             "a__b/c-d---e/f.g", "Example.COM/x", "ghcr.io/owner/name:_tag"}) {
        EXPECT_TRUE(validate_image_reference(ref)) << ref;
    }
}

TEST(ImageReference, RefusesWhatIsNotAReference) {
    // Some of these are one step from a valid form: "a__b" passes but "a___b" does not, a port
    // must be a number, and a host may not hold an underscore. The final newline has to count as
    // part of the tag and not be overlooked as an end of line.
    for (std::string_view ref : {
             "", "../../containers/json", "local/../x", "./x", "local//busybox", "/busybox", "busybox/",
             "Busybox", "local/BusyBox", "a?x=1", "a#b", "a%2Fb", "a b", "busybox:", "busybox:-tag", "busybox:a/b",
             "busybox@sha256:short", "busybox@:0123456789abcdef0123456789abcdef", "host:port/x", "host:/x",
             "a..b", "a.-b", "-a", "a-", "a___b", "exa_mple.com:80/x", "busybox:latest\n"}) {
        auto r = validate_image_reference(ref);
        EXPECT_FALSE(r) << ref;
        // A plain condition and not an ASSERT, so that one wrongly accepted reference does not
        // keep the rest of the list from being tried.
        if (!r) {
            EXPECT_TRUE(r.error().refused());
        }
    }
    // Both inputs are one character over a limit and well formed otherwise. The tag has a limit of
    // its own beside that of the whole name.
    EXPECT_FALSE(validate_image_reference(std::string(kMaxImageName + 1, 'a')));
    EXPECT_FALSE(validate_image_reference("busybox:" + std::string(kMaxTag + 1, 't')));
}

TEST(ImageReference, SegmentKeepsSlashesColonsAndAt) {
    auto seg = image_segment("127.0.0.1:1/none:latest");
    ASSERT_TRUE(seg);
    EXPECT_EQ(*seg, "127.0.0.1:1/none:latest");
    EXPECT_FALSE(image_segment("none/../../containers"));
}

// The two halves of a reference are checked apart: a repository may not carry a tag already, and a
// tag may be neither empty nor hold a slash.
TEST(RepositoryAndTag, Checks) {
    EXPECT_TRUE(validate_repository("local/busybox"));
    EXPECT_FALSE(validate_repository("local/busybox:latest"));
    EXPECT_FALSE(validate_repository("../x"));
    EXPECT_TRUE(validate_tag("latest"));
    EXPECT_FALSE(validate_tag("a/b"));
    EXPECT_FALSE(validate_tag(""));
}

TEST(QueryString, FormEncodesKeysAndValuesInOrder) {
    Query q;
    EXPECT_EQ(q.str(), "");
    // The calls chain because each returns the query. Parameters keep the order of the calls, a
    // true flag becomes 1, and an empty value still leaves "p=" in place.
    q.add("filters", R"({"label":["a=b"]})").flag("all", true).number("t", 30).add("path", "/etc/torvex").add("p", "");
    EXPECT_EQ(q.str(), "?filters=%7B%22label%22%3A%5B%22a%3Db%22%5D%7D&all=1&t=30&path=%2Fetc%2Ftorvex&p=");
    Query injected;
    injected.add("name", "x&all=1#y");
    // The "&", "=" and "#" are encoded, so the text stays the value of one parameter and adds no
    // "all" of its own.
    EXPECT_EQ(injected.str(), "?name=x%26all%3D1%23y");
}

}  // namespace
}  // namespace torvex_engine
