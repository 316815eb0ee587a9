// The fake platform's own tests, driven with blocking libcurl (independent of
// the project's HTTP client, whose tests rely on this server).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "torvex_fakes/fake_platform.hpp"
#include "torvex_fakes/http_server.hpp"
#include "torvex_fakes/signing_key.hpp"
#include "torvex_fakes/test_ca.hpp"

namespace tf = torvex_fakes;
using namespace std::chrono_literals;

namespace {

struct FetchOptions {
    std::string method = "GET";
    std::vector<std::string> headers;
    std::string body;
    std::string ca_file;
    std::string unix_socket;
    bool http2 = false;
};

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    long http_version = 0;
    std::string body;
    std::string head;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
};

std::size_t collect(char* data, std::size_t, std::size_t n, void* user) {
    auto* f = static_cast<Fetched*>(user);
    f->body.append(data, n);
    f->arrivals.push_back(std::chrono::steady_clock::now());
    return n;
}

std::size_t collect_head(char* data, std::size_t, std::size_t n, void* user) {
    static_cast<Fetched*>(user)->head.append(data, n);
    return n;
}

// One blocking request; `easy` may be reused to exercise keep-alive.
Fetched fetch(CURL* easy, const std::string& url, const FetchOptions& o = {}) {
    Fetched f;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collect_head);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &f);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!o.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, o.body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    f.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &f.http_version);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return f;
}

Fetched fetch(const std::string& url, const FetchOptions& o = {}) {
    CURL* easy = curl_easy_init();
    Fetched f = fetch(easy, url, o);
    curl_easy_cleanup(easy);
    return f;
}

std::string base64url_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) throw std::runtime_error("not base64url");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

bool ed25519_verifies(const std::string& public_key, const std::string& message, const std::string& signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()),
                                                public_key.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::filesystem::path unique_temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tvx-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

}  // namespace

TEST(FakeHttpServer, RoutesMatchExactlyOrByPrefixNewestFirst) {
    tf::HttpServer server;
    server.route("GET", "/a", tf::Reply::text(200, "exact a"));
    server.route("GET", "/p/", tf::Reply::text(200, "prefix p"), tf::Match::prefix);
    server.route("POST", "/a", tf::Reply::text(201, "posted a"));
    server.route("*", "/any", tf::Reply::text(202, "any method"));

    struct Case {
        std::string method, target;
        long status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", "/a", 200, "exact a"},       {"GET", "/a?x=1", 200, "exact a"},
        {"GET", "/a/b", 404, "no route"},    {"GET", "/p/deep/er", 200, "prefix p"},
        {"POST", "/a", 201, "posted a"},     {"DELETE", "/a", 404, "no route"},
        {"PATCH", "/any", 202, "any method"}, {"GET", "/p", 404, "no route"},
    };
    for (const auto& c : cases) {
        FetchOptions o;
        o.method = c.method;
        auto f = fetch(server.url(c.target), o);
        ASSERT_EQ(f.code, CURLE_OK) << c.method << " " << c.target;
        EXPECT_EQ(f.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(f.body, c.body) << c.method << " " << c.target;
    }

    server.route("GET", "/throws", [](const tf::RecordedRequest&) -> tf::Reply { throw std::runtime_error("boom"); });
    auto failed = fetch(server.url("/throws"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "route handler failed: boom");

    server.route("GET", "/a", tf::Reply::text(200, "newer a"));
    EXPECT_EQ(fetch(server.url("/a")).body, "newer a");
    server.clear_routes();
    EXPECT_EQ(fetch(server.url("/a")).status, 404);
}

TEST(FakeHttpServer, RecordsEveryRequestAndItsConnection) {
    tf::HttpServer server;
    server.route("POST", "/echo", [](const tf::RecordedRequest& r) {
        tf::Reply reply = tf::Reply::json(200, r.body);
        reply.headers.push_back({"X-Seen-Method", r.method});
        reply.headers.push_back({"X-Seen-Auth", r.header("authorization").value_or("none")});
        return reply;
    });
    CURL* easy = curl_easy_init();
    FetchOptions o;
    o.method = "POST";
    o.body = R"({"a":1})";
    o.headers = {"Content-Type: application/json", "Authorization: Bearer t0k"};
    auto first = fetch(easy, server.url("/echo?q=1"), o);
    auto second = fetch(easy, server.url("/echo"), o);
    curl_easy_cleanup(easy);

    ASSERT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.body, R"({"a":1})");
    EXPECT_NE(first.head.find("X-Seen-Auth: Bearer t0k"), std::string::npos);
    EXPECT_NE(first.head.find("Content-Type: application/json"), std::string::npos);
    ASSERT_EQ(second.code, CURLE_OK);

    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/echo?q=1");
    EXPECT_EQ(recorded[0].path(), "/echo");
    EXPECT_EQ(recorded[0].body, R"({"a":1})");
    EXPECT_EQ(recorded[0].header("content-type"), "application/json");
    EXPECT_EQ(recorded[0].protocol, "HTTP/1.1");
    // One easy handle keeps its connection alive between the two requests.
    EXPECT_EQ(recorded[0].connection, recorded[1].connection);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FakeHttpServer, DelaysAndStreamsReplies) {
    tf::HttpServer server;
    tf::Reply late = tf::Reply::text(200, "late");
    late.delay = 300ms;
    server.route("GET", "/late", late);
    server.route("GET", "/stream",
                 tf::Reply::chunks(200, {{"one,", 0ms}, {"two,", 200ms}, {"", 50ms}, {"three", 200ms}}));

    auto t0 = std::chrono::steady_clock::now();
    auto f = fetch(server.url("/late"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(f.body, "late");

    t0 = std::chrono::steady_clock::now();
    auto s = fetch(server.url("/stream"));
    ASSERT_EQ(s.code, CURLE_OK);
    EXPECT_EQ(s.body, "one,two,three");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
    ASSERT_GE(s.arrivals.size(), 2u);
    EXPECT_GE(s.arrivals.back() - s.arrivals.front(), 300ms) << "chunks must arrive over time, not at once";
}

TEST(FakeHttpServer, CutOffRepliesBreakOffMidBody) {
    tf::HttpServer server;
    tf::Reply plain = tf::Reply::text(200, "partial");
    plain.cut_off = true;
    server.route("GET", "/plain", plain);
    tf::Reply streamed = tf::Reply::chunks(200, {{"a", 0ms}, {"b", 0ms}});
    streamed.cut_off = true;
    server.route("GET", "/streamed", streamed);

    auto p = fetch(server.url("/plain"));
    EXPECT_NE(p.code, CURLE_OK);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, "partial");
    auto s = fetch(server.url("/streamed"));
    EXPECT_NE(s.code, CURLE_OK);
    EXPECT_EQ(s.body, "ab");
}

TEST(FakeHttpServer, ServesOnAUnixSocket) {
    auto dir = unique_temp_dir();
    auto socket = dir / "s.sock";
    {
        tf::ServerOptions options;
        options.unix_socket = socket;
        tf::HttpServer server(options);
        server.route("GET", "/version", tf::Reply::json(200, R"({"v":1})"));
        FetchOptions o;
        o.unix_socket = socket.string();
        auto f = fetch("http://ignored.invalid/version", o);
        ASSERT_EQ(f.code, CURLE_OK);
        EXPECT_EQ(f.body, R"({"v":1})");
        EXPECT_EQ(server.port(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::filesystem::remove_all(dir);
}

TEST(FakeHttpServer, HttpsWithTheTestCaAndHttp2ThroughAlpn) {
    tf::TestCa ca;
    tf::ServerOptions options;
    options.tls = ca.issue_localhost();
    tf::HttpServer server(options);
    server.route("POST", "/echo", [](const tf::RecordedRequest& r) { return tf::Reply::text(200, r.body); });
    server.route("GET", "/stream", tf::Reply::chunks(200, {{"x", 0ms}, {"y", 100ms}, {"z", 100ms}}));
    ASSERT_EQ(server.origin().rfind("https://localhost:", 0), 0u);

    for (bool http2 : {false, true}) {
        FetchOptions o;
        o.ca_file = ca.ca_file().string();
        o.http2 = http2;
        o.method = "POST";
        o.body = std::string(100000, 'b');
        auto f = fetch(server.url("/echo"), o);
        ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
        EXPECT_EQ(f.body, o.body);
        EXPECT_EQ(f.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);

        o.method = "GET";
        o.body.clear();
        auto s = fetch(server.url("/stream"), o);
        ASSERT_EQ(s.code, CURLE_OK);
        EXPECT_EQ(s.body, "xyz");
    }
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].protocol, "HTTP/1.1");
    EXPECT_EQ(recorded[2].protocol, "HTTP/2");
    EXPECT_EQ(recorded[2].method, "POST");
    EXPECT_EQ(recorded[2].target, "/echo");
    EXPECT_EQ(recorded[2].body.size(), 100000u);
    EXPECT_TRUE(recorded[2].header("host").has_value());

    // Without the test CA the server is not trusted.
    FetchOptions untrusted;
    untrusted.ca_file = "/dev/null";
    EXPECT_NE(fetch(server.url("/echo"), untrusted).code, CURLE_OK);
}

TEST(FakeHttpServer, WrongHostNameCertificateIsRefused) {
    tf::TestCa ca;
    tf::ServerOptions options;
    options.tls = ca.issue({"wrong.example"});
    tf::HttpServer server(options);
    server.route("GET", "/", tf::Reply::text(200, "hi"));
    FetchOptions o;
    o.ca_file = ca.ca_file().string();
    EXPECT_EQ(fetch(server.url("/"), o).code, CURLE_PEER_FAILED_VERIFICATION);
    // The request never got through.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeHttpServer, CountsOpenConnections) {
    tf::HttpServer server;
    server.route("GET", "/endless", tf::Reply::endless(200, "tick\n", 20ms));
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, server.url("/endless").c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    std::size_t received = 0;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t n, void* user) -> std::size_t {
        auto* got = static_cast<std::size_t*>(user);
        *got += n;
        return *got >= 50 ? 0 : n;  // hang up after a few ticks
    });
    EXPECT_EQ(curl_easy_perform(easy), CURLE_WRITE_ERROR);
    curl_easy_cleanup(easy);
    EXPECT_GE(received, 50u);
    EXPECT_TRUE(server.wait_for_open_connections_at_most(0, 10s));
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(SigningKey, SignsGrantsThatVerifyWithThePublishedKey) {
    tf::SigningKey key("k1");
    nlohmann::json claims = {{"sub", "v"}, {"iid", "i-1"}};
    std::string token = key.sign_grant(claims);

    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    ASSERT_EQ(token.find('.', second + 1), std::string::npos);
    EXPECT_EQ(token.find('='), std::string::npos) << "no padding";
    EXPECT_EQ(base64url_decode(token.substr(0, first)), R"({"alg":"EdDSA","kid":"k1","typ":"session-grant+jwt"})");
    EXPECT_EQ(nlohmann::json::parse(base64url_decode(token.substr(first + 1, second - first - 1))), claims);

    nlohmann::json jwk = key.jwk();
    EXPECT_EQ(jwk["kty"], "OKP");
    EXPECT_EQ(jwk["crv"], "Ed25519");
    EXPECT_EQ(jwk["kid"], "k1");
    std::string x = base64url_decode(jwk["x"].get<std::string>());
    EXPECT_EQ(x.size(), 32u);
    std::string signature = base64url_decode(token.substr(second + 1));
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(ed25519_verifies(x, token.substr(0, second), signature));
    EXPECT_FALSE(ed25519_verifies(x, token.substr(0, second) + "x", signature));
    EXPECT_FALSE(ed25519_verifies(tf::SigningKey("other").public_key(), token.substr(0, second), signature));
}

TEST(SigningKey, Base64UrlHasNoPadding) {
    EXPECT_EQ(tf::base64url(""), "");
    EXPECT_EQ(tf::base64url("f"), "Zg");
    EXPECT_EQ(tf::base64url("fo"), "Zm8");
    EXPECT_EQ(tf::base64url("foo"), "Zm9v");
    EXPECT_EQ(tf::base64url("\xfb\xff"), "-_8");
}

TEST(FakePlatform, PublishesItsKeysAtTheKeySetPath) {
    tf::FakePlatform platform;
    ASSERT_EQ(platform.jwks_url(), platform.origin() + "/api/signaling/platform-jwks");
    FetchOptions o;
    o.ca_file = platform.ca().ca_file().string();

    auto f = fetch(platform.jwks_url(), o);
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    auto set = nlohmann::json::parse(f.body);
    ASSERT_EQ(set["keys"].size(), 1u);
    EXPECT_EQ(set["keys"][0], platform.key()->jwk());
    EXPECT_EQ(set["keys"][0]["kid"], "platform-key-1");

    auto second = platform.add_key("platform-key-2");
    set = nlohmann::json::parse(fetch(platform.jwks_url(), o).body);
    ASSERT_EQ(set["keys"].size(), 2u);
    EXPECT_EQ(set["keys"][1], second->jwk());

    platform.publish_keys({});
    set = nlohmann::json::parse(fetch(platform.jwks_url(), o).body);
    EXPECT_TRUE(set["keys"].empty());
    EXPECT_EQ(platform.jwks_fetches(), 3u);

    // A test may answer the key set its own way.
    platform.server().route("GET", "/api/signaling/platform-jwks", tf::Reply::text(404, "<html>gone</html>"));
    EXPECT_EQ(fetch(platform.jwks_url(), o).status, 404);
}

// Over plain HTTP (for a whole agent run that trusts no test CA) it is the
// same platform, named by its loopback origin.
TEST(FakePlatform, OverPlainHttpItServesTheKeySetAndGrantsNameItsOrigin) {
    tf::FakePlatform platform{tf::FakePlatform::PlainHttp{}};
    EXPECT_TRUE(platform.origin().starts_with("http://127.0.0.1:")) << platform.origin();
    auto f = fetch(platform.jwks_url());
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    auto set = nlohmann::json::parse(f.body);
    ASSERT_EQ(set["keys"].size(), 1u);
    EXPECT_EQ(set["keys"][0], platform.key()->jwk());
    EXPECT_EQ(platform.grant_claims("instance-1", "session-1")["iss"], platform.origin());
}

TEST(FakePlatform, GrantClaimsNameThisPlatform) {
    tf::FakePlatform platform;
    auto claims = platform.grant_claims("instance-1", "session-1");
    EXPECT_EQ(claims["iss"], platform.origin());
    EXPECT_EQ(claims["aud"], "torvex-target");
    EXPECT_EQ(claims["iid"], "instance-1");
    EXPECT_EQ(claims["sid"], "session-1");
    EXPECT_EQ(claims["caps"], nlohmann::json::array({"input", "clipboard"}));
    EXPECT_GT(claims["exp"].get<long>(), claims["nbf"].get<long>());
    std::string grant = platform.sign_grant(claims);
    auto dot = grant.find('.');
    auto header = nlohmann::json::parse(base64url_decode(grant.substr(0, dot)));
    EXPECT_EQ(header["kid"], "platform-key-1");
}
