#include "torvex_base/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace url = torvex_base::url;

namespace {

struct Expect {
    const char* input;
    const char* base;  // nullptr: no base
    const char* href;  // nullptr: the parse fails
};

// Examples from the URL Standard's own text (its parsing, host and
// serialiser examples).
const Expect kStandardExamples[] = {
    {"https:example.org", nullptr, "https://example.org/"},
    {"https://////example.com///", nullptr, "https://example.com///"},
    {"https://example.com/././foo", nullptr, "https://example.com/foo"},
    {"hello:world", "https://example.com/", "hello:world"},
    {"https:example.org", "https://example.com/", "https://example.com/example.org"},
    {"\\example\\..\\demo/.\\", "https://example.com/", "https://example.com/demo/"},
    {"example", "https://example.com/demo", "https://example.com/example"},
    {"file:///C|/demo", nullptr, "file:///C:/demo"},
    {"..", "file:///C:/demo", "file:///C:/"},
    {"file://loc%61lhost/", nullptr, "file:///"},
    {"https://user:password@example.org/", nullptr, "https://user:password@example.org/"},
    {"https://example.org/foo bar", nullptr, "https://example.org/foo%20bar"},
    {"https://EXAMPLE.com/../x", nullptr, "https://example.com/x"},
    {"https://ex ample.org/", nullptr, nullptr},
    {"example", nullptr, nullptr},
    {"https://example.com:demo", nullptr, nullptr},
    {"http://[www.example.com]/", nullptr, nullptr},
    {"https://example.org//", nullptr, "https://example.org//"},
    {"https://example.com/[]?[]#[]", nullptr, "https://example.com/[]?[]#[]"},
    {"https://example/%?%#%", nullptr, "https://example/%?%#%"},
    {"https://example/%25?%25#%25", nullptr, "https://example/%25?%25#%25"},
    {"https://faß.ExAmPlE/", nullptr, "https://xn--fa-hia.example/"},
    {"sc://faß.ExAmPlE/", nullptr, "sc://fa%C3%9F.ExAmPlE/"},
    {"https://0x7f.1/", nullptr, "https://127.0.0.1/"},
    {"https://0/", nullptr, "https://0.0.0.0/"},
    {"https://%30/", nullptr, "https://0.0.0.0/"},
    {"https://0x/", nullptr, "https://0.0.0.0/"},
    {"https://0xffffffff/", nullptr, "https://255.255.255.255/"},
    {"https://0x100000000/", nullptr, nullptr},
    {"https://09/", nullptr, nullptr},
    {"https://example.255/", nullptr, nullptr},
    {"https://example^example/", nullptr, nullptr},
    {"https://[0:0::1]/", nullptr, "https://[::1]/"},
    {"https://[0:0::1%5D/", nullptr, nullptr},
    {"https://[0:0::%31]/", nullptr, nullptr},
    {"https://[2001:db8:0:0:1:0:0:1]/", nullptr, "https://[2001:db8::1:0:0:1]/"},
    {"https://[0:0:0:0:0:0:0:0]/", nullptr, "https://[::]/"},
    {"https://[::ffff:192.0.2.128]/", nullptr, "https://[::ffff:c000:280]/"},
    {"https://[2001:db8:0:1:1:1:1:1]/", nullptr, "https://[2001:db8:0:1:1:1:1:1]/"},
    {"https://[1:0:0:2::3:0]/", nullptr, "https://[1::2:0:0:3:0]/"},
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"http://example.com:0080/", nullptr, "http://example.com/"},
    {"http://example.com:65536/", nullptr, nullptr},
    {"mailto:a@b", nullptr, "mailto:a@b"},
    {"sc:/a/../b", nullptr, "sc:/b"},
    {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    {"", nullptr, nullptr},
    {"  \t https://a.b/c\n", nullptr, "https://a.b/c"},
};

TEST(UrlTest, ParsesTheStandardsExamples) {
    for (const auto& e : kStandardExamples) {
        SCOPED_TRACE(std::string("input: ") + e.input + (e.base ? std::string(" base: ") + e.base : ""));
        auto r = e.base ? url::parse(e.input, std::string_view(e.base)) : url::parse(e.input);
        if (!e.href) {
            EXPECT_FALSE(r.has_value()) << r->href();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->href(), e.href);
        // A serialised URL parses back to itself.
        auto again = url::parse(r->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), r->href());
    }
}

TEST(UrlTest, ExposesComponentsLikeTheUrlApi) {
    auto u = url::parse("HTTPS://us%65r:p@ss@Example.COM:8443/a/./b/../c?x=1 2#f g");
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "us%65r");
    EXPECT_EQ(u->password, "p%40ss");
    EXPECT_EQ(u->hostname(), "example.com");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->host_and_port(), "example.com:8443");
    EXPECT_EQ(u->pathname(), "/a/c");
    EXPECT_EQ(u->search(), "?x=1%202");
    EXPECT_EQ(u->hash(), "#f%20g");
    EXPECT_EQ(u->origin(), "https://example.com:8443");

    auto bare = url::parse("http://h");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->pathname(), "/");
    EXPECT_FALSE(bare->query.has_value());
    auto empty_query = url::parse("http://h/?#");
    ASSERT_TRUE(empty_query.has_value());
    EXPECT_EQ(empty_query->query, "");
    EXPECT_EQ(empty_query->fragment, "");
    EXPECT_EQ(empty_query->search(), "");

    auto opaque = url::parse("localhost:8080");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(opaque->scheme, "localhost");
    EXPECT_FALSE(opaque->host.has_value());
    EXPECT_TRUE(opaque->opaque_path);
    EXPECT_EQ(opaque->pathname(), "8080");
    EXPECT_EQ(opaque->origin(), "null");

    EXPECT_EQ(url::parse("blob:https://a.example:1/x")->origin(), "https://a.example:1");
    EXPECT_EQ(url::parse("file:///etc")->origin(), "null");
}

TEST(UrlTest, HostKinds) {
    EXPECT_EQ(url::parse("http://1.2.3.4/")->host_kind, url::HostKind::ipv4);
    EXPECT_EQ(url::parse("http://[::1]/")->host_kind, url::HostKind::ipv6);
    EXPECT_EQ(url::parse("http://a.example/")->host_kind, url::HostKind::domain);
    EXPECT_EQ(url::parse("sc://a.example/")->host_kind, url::HostKind::opaque);
    // Credentials with nothing after them.
    auto r = url::parse("http://user@/");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(url::UrlError::missing_host) || r.error().is(url::UrlError::invalid_host));
}

TEST(UrlTest, PercentEncodingSets) {
    EXPECT_EQ(url::percent_encode("a b\"#<>?`{}/", url::EncodeSet::path), "a%20b%22%23%3C%3E%3F%60%7B%7D/");
    EXPECT_EQ(url::percent_encode("a'b", url::EncodeSet::special_query), "a%27b");
    EXPECT_EQ(url::percent_encode("a'b", url::EncodeSet::query), "a'b");
    EXPECT_EQ(url::percent_encode("\xC3\xA9", url::EncodeSet::c0_control), "%C3%A9");
    EXPECT_EQ(url::percent_encode("a+b c~*", url::EncodeSet::form_urlencoded), "a%2Bb+c%7E*");
}

TEST(UrlTest, PathSegmentsCannotAddOrClimbSegments) {
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"org-1", "org-1"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"50%", "50%25"},
        {"a?b#c", "a%3Fb%23c"},
        {"x y", "x%20y"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"a.b", "a.b"},
        {"%2e%2e", "%252e%252e"},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::encode_path_segment(c.text), c.encoded) << c.text;
        // A WHATWG parser reads "%2E" as a dot again, so those two stop here;
        // the HTTP client sends them as written.
        if (std::string_view(c.text) == "." || std::string_view(c.text) == "..") continue;
        // The segment survives a parse unchanged: nothing is resolved away.
        auto u = url::parse(std::string("https://h/api/") + url::encode_path_segment(c.text) + "/x");
        ASSERT_TRUE(u.has_value());
        ASSERT_EQ(u->path.size(), 3u) << c.text;
        EXPECT_EQ(u->path[1], c.encoded);
    }
}

TEST(UrlTest, FormEncoding) {
    EXPECT_EQ(url::form_urlencode({{"client_id", "a b&c=d"}, {"scope", "openid profile email"}}),
              "client_id=a+b%26c%3Dd&scope=openid+profile+email");
    EXPECT_EQ(url::form_urlencode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    EXPECT_EQ(url::form_urlencode({{"k", ""}}), "k=");
    EXPECT_EQ(url::percent_decode("%41%zz%4"), "A%zz%4");
}

// ---------------------------------------------------------------------------
// Node's URL (a WHATWG implementation) as the oracle.

std::optional<std::string> find_node() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = std::filesystem::path(dir) / "node";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

const char* kOracleScript = R"JS(
const items = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = items.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return {href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search,
            hash: u.hash, origin: u.origin};
  } catch (e) { return null; }
});
process.stdout.write(JSON.stringify(out));
)JS";

// Inputs that stress the parts the origin checks rely on, and the usual
// corners of the standard. Labels that IDNA2008 refuses but UTS #46 allows
// are left out (see url.hpp).
const std::vector<std::pair<std::string, std::optional<std::string>>> kOracleInputs = {
    {"https://api.example.com", std::nullopt},
    {"HTTPS://API.EXAMPLE.COM:8443", std::nullopt},
    {"https://api.example.com/", std::nullopt},
    {"https://api.example.com///", std::nullopt},
    {"https://api.example.com/api", std::nullopt},
    {"https://api.example.com/?a=1", std::nullopt},
    {"https://api.example.com#x", std::nullopt},
    {"https://api.example.com?", std::nullopt},
    {"https://user@api.example.com", std::nullopt},
    {"https://:pw@api.example.com", std::nullopt},
    {"https://@api.example.com", std::nullopt},
    {"https://:@api.example.com", std::nullopt},
    {"https://a@b@c/", std::nullopt},
    {"https://a:b:c@d/", std::nullopt},
    {"http://localhost:8080", std::nullopt},
    {"localhost:8080", std::nullopt},
    {"127.0.0.1:8080", std::nullopt},
    {"ftp://files.example.com", std::nullopt},
    {"ws://h:80/", std::nullopt},
    {"wss://h:443/", std::nullopt},
    {"ftp://h:21/", std::nullopt},
    {"http://", std::nullopt},
    {"https:", std::nullopt},
    {"https:/h", std::nullopt},
    {"https:\\\\h\\p", std::nullopt},
    {"http://0x7f.1", std::nullopt},
    {"http://0x7F.0.0.1", std::nullopt},
    {"http://0177.0.0.1", std::nullopt},
    {"http://2130706433", std::nullopt},
    {"http://127.1", std::nullopt},
    {"http://127.0.0.1.", std::nullopt},
    {"http://127.0.0.1..", std::nullopt},
    {"http://1.2.3.4.5", std::nullopt},
    {"http://256.0.0.1", std::nullopt},
    {"http://1.2.3.256", std::nullopt},
    {"http://1.2.65536", std::nullopt},
    {"http://0xffffffff1", std::nullopt},
    {"http://4294967296", std::nullopt},
    {"http://08", std::nullopt},
    {"http://1.08", std::nullopt},
    {"http://foo.0x", std::nullopt},
    {"http://foo.09", std::nullopt},
    {"http://foo.1a", std::nullopt},
    {"http://%31%32%37.0.0.1", std::nullopt},
    {"http://[::1]:8080", std::nullopt},
    {"http://[::]", std::nullopt},
    {"http://[1::]", std::nullopt},
    {"http://[0:0:1:0:0:0:0:0]", std::nullopt},
    {"http://[1:0:0:0:0:0:0:0]", std::nullopt},
    {"http://[1:0:0:2:0:0:0:3]", std::nullopt},
    {"http://[FFFF::1]", std::nullopt},
    {"http://[::127.0.0.1]", std::nullopt},
    {"http://[::1.2.3]", std::nullopt},
    {"http://[::1.2.3.4.5]", std::nullopt},
    {"http://[::01.2.3.4]", std::nullopt},
    {"http://[1:2:3:4:5:6:7:8:9]", std::nullopt},
    {"http://[1:2:3:4:5:6:7]", std::nullopt},
    {"http://[1::2::3]", std::nullopt},
    {"http://[:1]", std::nullopt},
    {"http://[1:]", std::nullopt},
    {"http://[12345::]", std::nullopt},
    {"http://[::ffff:1.2.3.4]/", std::nullopt},
    {"http://[1:2:3:4:5:6:1.2.3.4]", std::nullopt},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]", std::nullopt},
    {"http://[::1", std::nullopt},
    {"http://::1]", std::nullopt},
    {"http://a:99999", std::nullopt},
    {"http://a:65535", std::nullopt},
    {"http://a:8x", std::nullopt},
    {"http://a:", std::nullopt},
    {"http://a:/p", std::nullopt},
    {"http://:80", std::nullopt},
    {"http://a b", std::nullopt},
    {"http://a%20b", std::nullopt},
    {"http://a%2Fb", std::nullopt},
    {"http://a<b", std::nullopt},
    {"http://a^b", std::nullopt},
    {"http://a|b", std::nullopt},
    {"http://a%b", std::nullopt},
    {"http://EXAMPLE.com.", std::nullopt},
    {"http://a..b", std::nullopt},
    {"http://.", std::nullopt},
    {"http://a_b.example", std::nullopt},
    {"http://ab--c.example", std::nullopt},
    {"http://-a.example", std::nullopt},
    {"http://xn--nxasmq6b.example", std::nullopt},
    {"http://XN--NXASMQ6B.example", std::nullopt},
    {"http://xn--a.example", std::nullopt},
    {"http://b\xC3\xBC" "cher.example", std::nullopt},
    {"http://B\xC3\x9C" "CHER.example", std::nullopt},
    {"http://fa\xC3\x9F.de", std::nullopt},
    {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com", std::nullopt},
    {"http://example\xE3\x80\x82" "com", std::nullopt},
    {"http://%E2%80%8D.example", std::nullopt},
    {"http://h/a/b/../../c", std::nullopt},
    {"http://h/a/./b/.", std::nullopt},
    {"http://h/a/%2e/b/%2E%2e/c", std::nullopt},
    {"http://h/a/..", std::nullopt},
    {"http://h/..", std::nullopt},
    {"http://h/.../x", std::nullopt},
    {"http://h/a\\b", std::nullopt},
    {"sc://h/a\\b", std::nullopt},
    {"http://h/ \"<>`{}|^", std::nullopt},
    {"http://h/?a b\"<>`{}'", std::nullopt},
    {"sc://h/?a b\"<>`{}'", std::nullopt},
    {"http://h/#a b\"<>`{}'", std::nullopt},
    {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", std::nullopt},
    {"http://h/\xFF", std::nullopt},
    {"http://h/%zz", std::nullopt},
    {"http://h/a\tb\nc\rd", std::nullopt},
    {"\x01 http://h/ \x1f", std::nullopt},
    {"http://u:p@h:1/p?q#f", std::nullopt},
    {"http://u%3A:p%40@h/", std::nullopt},
    {"http://u ser:p w@h/", std::nullopt},
    {"sc://u:p@h:1/p?q#f", std::nullopt},
    {"sc://h", std::nullopt},
    {"sc://", std::nullopt},
    {"sc:", std::nullopt},
    {"sc:a b", std::nullopt},
    {"sc:/a", std::nullopt},
    {"sc://[::1]/", std::nullopt},
    {"sc://a b/", std::nullopt},
    {"sc://%41/", std::nullopt},
    {"sc://a^b/", std::nullopt},
    {"mailto:x@y?subject=a b", std::nullopt},
    {"javascript:alert(1)", std::nullopt},
    {"data:text/plain,a b", std::nullopt},
    {"blob:https://h:8/uuid", std::nullopt},
    {"blob:sc://h/uuid", std::nullopt},
    {"1http://h", std::nullopt},
    {"h+t.t-p://h", std::nullopt},
    {"http:/\\/\\h/", std::nullopt},
    {"file:///etc/passwd", std::nullopt},
    {"file://localhost/etc", std::nullopt},
    {"file://h/etc", std::nullopt},
    {"file:c:\\x", std::nullopt},
    {"file:/C|/x/../..", std::nullopt},
    {"file://C:/x", std::nullopt},
    {"file:..", std::nullopt},
    {"//h/p", std::string("https://base.example/a/b")},
    {"/p?q", std::string("https://base.example/a/b")},
    {"?q", std::string("https://base.example/a/b?x#y")},
    {"#f", std::string("https://base.example/a/b?x#y")},
    {"", std::string("https://base.example/a/b?x#y")},
    {"c/../d", std::string("https://base.example/a/b")},
    {"../../../x", std::string("https://base.example/a/b")},
    {"\\\\h2\\p", std::string("https://base.example/a/b")},
    {"https:x", std::string("https://base.example/a/b")},
    {"http:x", std::string("https://base.example/a/b")},
    {"x", std::string("sc:opaque")},
    {"#f", std::string("sc:opaque")},
    {"x", std::string("sc://h/a/b")},
    {"//h2", std::string("sc://h/a/b")},
    {"x", std::string("file:///C:/a/b")},
    {"/x", std::string("file:///C:/a/b")},
    {"//h/x", std::string("file:///C:/a/b")},
};

TEST(UrlTest, AgreesWithNodesUrl) {
    auto node = find_node();
    if (!node) GTEST_SKIP() << "node is not installed";

    char dir_template[] = "/tmp/torvex-url-oracle-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::filesystem::path dir(dir_template);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    nlohmann::json items = nlohmann::json::array();
    for (const auto& [input, base] : kOracleInputs)
        items.push_back({input, base ? nlohmann::json(*base) : nlohmann::json(nullptr)});
    {
        // Inputs with invalid UTF-8 travel as their replacement-decoded form,
        // which is what node reads from a JSON file anyway.
        std::ofstream(dir / "in.json") << items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::ofstream(dir / "oracle.js") << kOracleScript;
    }
    std::string command = *node + " " + (dir / "oracle.js").string() + " " + (dir / "in.json").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, got);
    ASSERT_EQ(::pclose(pipe), 0) << output;
    auto expected = nlohmann::json::parse(output);
    ASSERT_EQ(expected.size(), kOracleInputs.size());

    for (std::size_t i = 0; i < kOracleInputs.size(); ++i) {
        const auto& [input, base] = kOracleInputs[i];
        SCOPED_TRACE("input: " + input + (base ? " base: " + *base : ""));
        auto r = base ? url::parse(input, std::string_view(*base)) : url::parse(input);
        const auto& e = expected[i];
        if (e.is_null()) {
            EXPECT_FALSE(r.has_value()) << r->href();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << "node: " << e.dump() << " here: " << r.error().to_string();
        EXPECT_EQ(r->href(), e["href"]);
        EXPECT_EQ(r->protocol(), e["protocol"]);
        EXPECT_EQ(r->username, e["username"]);
        EXPECT_EQ(r->password, e["password"]);
        EXPECT_EQ(r->hostname(), e["hostname"]);
        EXPECT_EQ(r->port_text(), e["port"]);
        EXPECT_EQ(r->pathname(), e["pathname"]);
        EXPECT_EQ(r->search(), e["search"]);
        EXPECT_EQ(r->hash(), e["hash"]);
        EXPECT_EQ(r->origin(), e["origin"]);
    }
}

}  // namespace
