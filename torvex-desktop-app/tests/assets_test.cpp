/*
 * Checks how embedded files are found and unpacked: decoding of the compressed streams, the
 * fallbacks from a request path to a stored key, the policy sent with a page, and the MIME type.
 * The first tests build a FixtureAssets, take its tables through assets(), then call get for one
 * exact key or resolve_asset for a path with fallbacks. The entries hold raw pointers into the
 * fixture's buffers, so the fixture has to stay alive while the assets are used. The BuiltFrontEnd
 * tests make the same calls on the registry built into the program, so their result depends on the
 * front end of this build.
 */
#include "torvex_desktop_app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "torvex_base/encoding.hpp"

namespace torvex_desktop_app {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // The encoder reads size as the capacity of the buffer and writes back the number of bytes
    // used. Without the resize below, zero bytes would follow the stream, which is the broken form
    // that /trailing.css is made to show.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A small registry whose entries show each fallback and each broken stream.
class FixtureAssets {
public:
    // Keys are added in ascending byte order, the same order the built registry is checked for
    // below, so a new key belongs at its sorted place. With index_broken the main page no longer
    // decodes, which takes away the last fallback.
    explicit FixtureAssets(bool index_broken = false) {
        add("/_app/version.json", compress(R"({"version":"1"})"));
        add("/app.js", compress("export const x = 1;"));
        std::string big;
        // The product is unsigned and wraps modulo 2^32: i = 1 gives 2654435761 and i = 2 gives
        // 1013904226. The changing digits keep the text from shrinking to a tiny stream, and
        // 200000 bytes of output fill more than 48 blocks of 4096.
        for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 2654435761u) + ",";
        big_ = big;
        add("/big.bin", compress(big));
        add("/docs.html", compress("<p>docs</p>"));
        add("/guide/index.html", compress("<p>guide</p>"));
        // The two bytes after "caf" are valid UTF-8, while the lone 0xff is not, so the page test
        // can see one kept and the other replaced.
        auto index = compress("<!doctype html><p>caf\xc3\xa9 \xff</p>");
        if (index_broken) index.resize(index.size() / 2);
        add("/index.html", index);
        auto trailing = compress("body{}");
        // The stream itself is complete here; the extra byte leaves input over once the decoder
        // has reached its end.
        trailing.push_back(0x00);
        add("/trailing.css", trailing);
        auto truncated = compress(big);
        // Nearly all of the text can still be decoded from this, but the stream never reaches its
        // end, so a partial result must count as a failure.
        truncated.resize(truncated.size() - 10);
        add("/truncated.js", truncated);
        add("/zero.css", std::vector<std::uint8_t>(64, 0xff));
        // The entries are made after the last add, because a growing stored_ moves its elements
        // and a short string keeps its characters inside itself. The loop binds by reference so
        // that data() points into stored_ and not into a copy.
        for (const auto& [key, bytes] : stored_) entries_.push_back({key, bytes.data(), bytes.size()});
    }
    EmbeddedAssets assets() const {
        return EmbeddedAssets(AssetTables{entries_, hashes_, pages_});
    }
    const std::string& big() const { return big_; }

private:
    void add(std::string key, std::vector<std::uint8_t> bytes) { stored_.emplace_back(std::move(key), std::move(bytes)); }

    // Owns the bytes that entries_ points to, so it must not change once the constructor is done.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_;
    std::vector<AssetEntry> entries_;
    // Declared before pages_, whose initialiser uses it; members are initialised in the order of
    // their declaration.
    std::vector<std::string_view> page_hash_list_{"'sha256-page'"};
    std::vector<std::string_view> hashes_{"'sha256-a'", "'sha256-b'"};
    std::vector<PageScriptHashes> pages_{{"/index.html", page_hash_list_}};
    std::string big_;
};

TEST(EmbeddedAssets, GetDecompressesWholeStreamsAndNothingElse) {
    FixtureAssets fixture;
    auto assets = fixture.assets();
    EXPECT_EQ(as_text(*assets.get("/_app/version.json")), R"({"version":"1"})");
    auto big = assets.get("/big.bin");
    ASSERT_TRUE(big);
    EXPECT_EQ(as_text(*big), fixture.big()) << "a stream of many 4096-byte blocks";
    // Each of these keys exists, so the empty result comes from the stream and not from the
    // lookup.
    for (auto key : {"/truncated.js", "/trailing.css", "/zero.css"}) EXPECT_FALSE(assets.get(key)) << key;
    EXPECT_FALSE(assets.get("/APP.js")) << "keys compare exactly";
    EXPECT_FALSE(assets.get("app.js"));
    // The list counts stored entries whether or not they decode: six good ones and the three
    // broken ones.
    EXPECT_EQ(assets.list().size(), 9u);
}

TEST(EmbeddedAssets, ScriptHashesAreTheGlobalOnesThenThePagesOwn) {
    FixtureAssets fixture;
    auto assets = fixture.assets();
    EXPECT_EQ(assets.script_hashes("/index.html"),
              (std::vector<std::string>{"'sha256-a'", "'sha256-b'", "'sha256-page'"}));
    // The fixture lists page hashes for /index.html alone, so this page gets just the global ones.
    EXPECT_EQ(assets.script_hashes("/docs.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
}

TEST(ResolveAsset, FallsBackThroughNameHtmlIndexAndTheMainPage) {
    FixtureAssets fixture;
    auto assets = fixture.assets();
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // A path is tried as it stands, then with .html, then with /index.html, and ends at the main
    // page. So /guide misses /guide.html and finds /guide/index.html, while /index already
    // succeeds with .html. Escapes are decoded first, %2F included, and the malformed %zz lands on
    // the main page. /truncated.js shows that an entry which does not decode is passed over like a
    // missing one.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/settings", "/index.html"},
        {"/settings/", "/index.html"},
        {"/indicator", "/index.html"},
        {"/index", "/index.html"},
        {"/docs", "/docs.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/_app/version.json", "/_app/version.json"},
        {"/%5Fapp/version.json", "/_app/version.json"},
        {"/%5fapp%2Fversion.json", "/_app/version.json"},
        {"app.js", "/app.js"},
        {"/App.js", "/index.html"},
        {"/_app/immutable/chunks/missing.js", "/index.html"},
        {"/truncated.js", "/index.html"},
        {"/%zz", "/index.html"},
    };
    for (const auto& c : cases) {
        auto r = resolve_asset(assets, c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
    }
}

TEST(ResolveAsset, PagesAreUtf8TextWithTheirPolicyAndOtherFilesKeepTheirBytes) {
    FixtureAssets fixture;
    auto assets = fixture.assets();
    auto page = resolve_asset(assets, "/settings");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    // The lone 0xff comes back as ef bf bd, the UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(as_text(page->bytes), "<!doctype html><p>caf\xc3\xa9 \xef\xbf\xbd</p>");
    // The closing semicolon in the searched text pins the end of the directive, so a further
    // source after the page's own hash would fail the test.
    EXPECT_NE(page->content_security_policy.find("script-src 'self' 'sha256-a' 'sha256-b' 'sha256-page';"),
              std::string::npos)
        << page->content_security_policy;
    EXPECT_EQ(page->content_security_policy.find("unsafe-eval"), std::string::npos);

    auto json = resolve_asset(assets, "/_app/version.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->mime_type, "application/json");
    EXPECT_TRUE(json->content_security_policy.empty());
}

TEST(ResolveAsset, FailsWithTheNameWhenNotEvenTheMainPageDecodes) {
    FixtureAssets fixture(/*index_broken=*/true);
    auto assets = fixture.assets();
    auto r = resolve_asset(assets, "/settings/");
    ASSERT_FALSE(r);
    // The message carries the name with its outer slashes removed; the root has no name left and
    // is reported as index.html.
    EXPECT_EQ(r.error(), "asset not found: settings");
    auto root = resolve_asset(assets, "/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "asset not found: index.html");
    // A broken main page matters only to paths that fall through to it, and /docs is settled
    // before that.
    EXPECT_TRUE(resolve_asset(assets, "/docs"));
}

TEST(MimeType, FollowsTheKeysExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a.js", "text/javascript"},    {"/a.css", "text/css"},     {"/f.woff2", "font/woff2"},
        {"/favicon.svg", "image/svg+xml"}, {"/i.png", "image/png"},    {"/x.json", "application/json"},
        {"/index.html", "text/html"},    {"/blob", "application/octet-stream"},
    };
    for (auto [key, type] : cases) EXPECT_EQ(mime_type_for(key), type) << key;
}

// The registry of this build's front end.
TEST(BuiltFrontEnd, EveryEntryDecodesAndTheRoutesLoadTheMainPage) {
    auto assets = embedded_assets();
    std::size_t scripts = 0;
    for (const auto& e : assets.list()) {
        EXPECT_EQ(e.key.front(), '/');
        EXPECT_TRUE(assets.get(e.key)) << e.key;
        if (e.key.ends_with(".js")) ++scripts;
    }
    EXPECT_TRUE(std::is_sorted(assets.list().begin(), assets.list().end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
    for (auto path : {"/", "/settings", "/settings/", "/indicator", "/index"}) {
        auto r = resolve_asset(assets, path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->key, "/index.html") << path;
    }
    for (auto path : {"/_app/version.json", "/%5Fapp/version.json"}) {
        auto r = resolve_asset(assets, path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->key, "/_app/version.json");
    }
    EXPECT_TRUE(assets.get("/favicon.svg"));
    EXPECT_FALSE(assets.get("/INDEX.html"));

    // No page has this key, so the answer is the global list by itself, which must hold one hash
    // for each .js entry counted above.
    auto global = assets.script_hashes("/nowhere.html");
    EXPECT_EQ(global.size(), scripts);
    EXPECT_TRUE(std::is_sorted(global.begin(), global.end()));
    for (const auto& h : global) {
        // A SHA-256 digest has 32 bytes, which is 44 characters in base64. With 8 for the opening
        // quote and "sha256-" and 1 for the closing quote, that makes 53.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
    }
}

// The page's inline bootstrap must be named in its policy, or the page stays blank.
TEST(BuiltFrontEnd, ThePagePolicyNamesItsInlineBootstrap) {
    auto assets = embedded_assets();
    auto page = resolve_asset(assets, "/");
    ASSERT_TRUE(page);
    std::string html = as_text(page->bytes);
    // [\s\S] also matches line breaks, which a dot would not, and the lazy *? stops at the first
    // closing tag. Only a script tag without attributes matches, so scripts loaded by src are
    // passed over.
    std::regex inline_script("<script>([\\s\\S]*?)</script>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, inline_script));
    std::string body = m[1];
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // A browser hashes the exact text between the tags, so the body goes in untrimmed, with its
    // line breaks and indentation.
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    std::string source = "'sha256-" + torvex_base::encode_base64({digest, sizeof digest}) + "'";
    EXPECT_NE(page->content_security_policy.find(source), std::string::npos) << page->content_security_policy;
    // /x.html stands for a page without hashes of its own, so the main page must add exactly one,
    // that of its inline script.
    EXPECT_EQ(assets.script_hashes("/index.html").size(), assets.script_hashes("/x.html").size() + 1);
}

}  // namespace
}  // namespace torvex_desktop_app
