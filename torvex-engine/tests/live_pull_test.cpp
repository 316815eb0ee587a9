// Pulls on the real engine from a registry of the test's own on 127.0.0.1:
// nothing leaves loopback. The engines reach 127.0.0.0/8 registries over
// plain HTTP (dockerd by default, Podman through the test engine's
// registries.conf).

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <mutex>

#include "engine_test_support.hpp"
#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_engine/archive.hpp"
#include "torvex_engine/codec.hpp"
#include "torvex_fakes/http_server.hpp"

namespace torvex_engine {
namespace {

using namespace std::chrono_literals;
using torvex_fakes::HttpServer;
using torvex_fakes::RecordedRequest;
using torvex_fakes::Reply;

std::string sha256_digest(std::string_view data) {
    auto d = torvex_base::sha256(torvex_base::as_bytes(data));
    EXPECT_TRUE(d);
    return "sha256:" + torvex_base::encode_hex(*d);
}

std::string gzip(const std::string& data) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    std::string out;
    archive_write_set_format_raw(a.get());
    archive_write_add_filter_gzip(a.get());
    archive_write_set_bytes_in_last_block(a.get(), 1);
    archive_write_open2(
        a.get(), &out, nullptr,
        [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr, nullptr);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), data.data(), data.size());
    archive_write_close(a.get());
    return out;
}

// A registry (distribution API v2) holding one image of one layer, on
// 127.0.0.1 with a random port. With a token set, every request must carry
// it as a bearer token; the answer to one that does not is the challenge.
// Each registry's image is an image of its own (a label tells them apart):
// with one shared image, one test's removal could take another's pull away.
class FakeRegistry {
public:
    FakeRegistry(std::string repository, std::string tag, std::optional<std::string> token = {})
        : repository_(std::move(repository)), tag_(std::move(tag)), token_(std::move(token)) {
        layer_tar_ = make_tar({.name = "hello.txt", .content = "hello from the registry\n", .mode = 0755}).value();
        layer_ = gzip(layer_tar_);
        config_ = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/hello.txt"],"Labels":{"torvex.test.image":")" +
                  torvex_base::Uuid::new_v4().value().to_string() + R"("}},)"
                  R"("rootfs":{"type":"layers","diff_ids":[")" + sha256_digest(layer_tar_) + R"("]}})";
        manifest_ = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
                    R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
                    std::to_string(config_.size()) + R"(,"digest":")" + sha256_digest(config_) +
                    R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":)" +
                    std::to_string(layer_.size()) + R"(,"digest":")" + sha256_digest(layer_) + R"("}]})";
        manifest_digest_ = sha256_digest(manifest_);

        server_.route("*", "/", [this](const RecordedRequest& r) { return answer(r); }, torvex_fakes::Match::prefix);
        host_ = "127.0.0.1:" + std::to_string(server_.port());
    }

    const std::string& host() const { return host_; }
    const std::string& manifest_digest() const { return manifest_digest_; }
    void require_token(std::string token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    Reply answer(const RecordedRequest& r) {
        auto path = r.path();
        std::optional<std::string> token;
        {
            std::lock_guard lock(mutex_);
            token = token_;
        }
        if (token && r.header("Authorization") != "Bearer " + *token) {
            Reply challenge = Reply::json(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
            challenge.headers.push_back({"WWW-Authenticate", "Bearer realm=\"http://" + host_ + "/token\",service=\"fake\""});
            return challenge;
        }
        Reply reply = Reply::json(200, "{}");
        reply.headers.push_back({"Docker-Distribution-API-Version", "registry/2.0"});
        if (path == "/v2/" || path == "/v2") return reply;
        const std::string base = "/v2/" + repository_;
        if (path == base + "/manifests/" + tag_ || path == base + "/manifests/" + manifest_digest_) {
            reply = Reply::text(200, manifest_);
            reply.headers = {{"Content-Type", "application/vnd.docker.distribution.manifest.v2+json"},
                             {"Docker-Content-Digest", manifest_digest_},
                             {"Docker-Distribution-API-Version", "registry/2.0"}};
            return reply;
        }
        for (const auto* blob : {&config_, &layer_}) {
            if (path == base + "/blobs/" + sha256_digest(*blob)) {
                reply = Reply::text(200, *blob);
                reply.headers = {{"Content-Type", "application/octet-stream"},
                                 {"Docker-Content-Digest", sha256_digest(*blob)}};
                return reply;
            }
        }
        Reply missing = Reply::json(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{}}]})");
        missing.headers.push_back({"Docker-Distribution-API-Version", "registry/2.0"});
        return missing;
    }

    std::string repository_, tag_;
    std::mutex mutex_;
    std::optional<std::string> token_;
    std::string layer_tar_, layer_, config_, manifest_, manifest_digest_;
    HttpServer server_;
    std::string host_;
};

class LivePull : public testing::LiveEngine {
protected:
    // Reads the whole stream; the error of a failed one.
    Task<std::vector<PullProgress>> drain(PullStream& stream) {
        std::vector<PullProgress> items;
        while (true) {
            auto p = co_await stream.next();
            if (!p) co_return torvex_base::unexpected(std::move(p).error());
            if (!*p) co_return items;
            items.push_back(**p);
        }
    }

    // The pull's failure, whether the engine refused the request or reported
    // it inside the stream.
    EngineError pull_failure(const std::string& reference) {
        auto opened = run(client_->pull_image(reference));
        if (!opened) return {};
        if (!*opened) return opened->error();
        auto items = run(drain(**opened));
        if (!items) return {};
        if (*items) {
            ADD_FAILURE() << "the pull of " << reference << " succeeded";
            return {};
        }
        return items->error();
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(LivePull, PullStreamsProgressAndTheImageArrives) {
    FakeRegistry registry("torvex/tiny", "v1");
    auto reference = registry.host() + "/torvex/tiny:v1";
    remove_later_image(reference);
    auto stream = ok(client_->pull_image(reference));
    ASSERT_TRUE(stream);
    auto items = ok(drain(*stream));
    ASSERT_TRUE(items);
    ASSERT_FALSE(items->empty());
    bool digest = false;
    std::vector<std::string> statuses;
    for (const auto& p : *items) {
        if (!p.status) continue;
        statuses.push_back(*p.status);
        digest = digest || *p.status == "Digest: " + registry.manifest_digest();
    }
    auto image = ok(client_->inspect_image(reference));
    ASSERT_TRUE(image);
    if (podman()) {
        // Podman announces no digest; its last item names the image.
        EXPECT_FALSE(digest) << ::testing::PrintToString(statuses);
        ASSERT_TRUE(items->back().id);
        EXPECT_TRUE(image->id.find(*items->back().id) != std::string::npos) << *items->back().id;
    } else {
        EXPECT_TRUE(digest) << ::testing::PrintToString(statuses);
        // dockerd reports each layer's way in: fetched, or already there
        // (another test's pull of the same registry content may have left it).
        auto layer_in = [](const std::string& s) { return s == "Pull complete" || s == "Already exists"; };
        EXPECT_NE(std::find_if(statuses.begin(), statuses.end(), layer_in), statuses.end())
            << ::testing::PrintToString(statuses);
    }
    bool pinned = false;
    for (const auto& d : image->repo_digests) pinned = pinned || contains(d, registry.manifest_digest());
    EXPECT_TRUE(pinned) << ::testing::PrintToString(image->repo_digests);
    ASSERT_TRUE(image->config.cmd);
    EXPECT_EQ(image->config.cmd->at(0), "/hello.txt");
}

TEST_F(LivePull, MissingImageGivesTheNotFoundForm) {
    FakeRegistry registry("torvex/tiny", "v1");
    auto failure = pull_failure(registry.host() + "/torvex/none:latest");
    if (podman()) {
        // Podman answers 200 and reports the failure inside the stream.
        EXPECT_EQ(failure.code, EngineErrc::stream) << failure;
        EXPECT_TRUE(contains(failure.message, "manifest unknown")) << failure;
    } else {
        EXPECT_TRUE(failure.not_found()) << failure;
        EXPECT_TRUE(contains(failure.message, "not found")) << failure;
    }
    EXPECT_FALSE(registry.requests().empty());
}

TEST_F(LivePull, UnreachableRegistry) {
    // Nothing listens on port 1 of loopback.
    auto failure = pull_failure("127.0.0.1:1/none:latest");
    EXPECT_FALSE(failure.not_found()) << failure;
    EXPECT_TRUE(contains(failure.message, "connection refused")) << failure;
    if (podman()) {
        EXPECT_EQ(failure.code, EngineErrc::stream) << failure;
    } else {
        EXPECT_TRUE(failure.has_status(500)) << failure;
    }
}

// A token whose credentials document holds both "+" and "/" in the standard
// base64 alphabet for this registry address, so that it arrives only when the
// header is sent in the URL-safe one. ("~", "?" and ">" make those groups; the
// dashes shift them into each of the three alignments.)
std::string token_needing_url_safe_base64(const std::string& server_address) {
    for (int dashes = 0; dashes < 6; ++dashes) {
        std::string token = "tok" + std::string(dashes, '-') + "~~~?~~>~";
        RegistryAuth auth;
        auth.server_address = server_address;
        auth.registry_token = torvex_base::Secret<std::string>(token);
        auto header = codec::encode_registry_auth(auth);
        if (!header) continue;
        auto document = torvex_base::decode_base64(*header, torvex_base::Base64Alphabet::Url);
        if (!document) document = torvex_base::decode_base64(*header);
        if (!document) continue;
        auto standard = torvex_base::encode_base64(*document);
        if (standard.find('+') != std::string::npos && standard.find('/') != std::string::npos) return token;
    }
    ADD_FAILURE() << "no token found whose document needs both + and /";
    return "tok-A~~~?";
}

TEST_F(LivePull, RegistryTokenTravelsInXRegistryAuth) {
    // The token is chosen once the registry's address (part of the document) is known.
    FakeRegistry registry("torvex/private", "v1", "unset");
    const std::string token = token_needing_url_safe_base64(registry.host());
    registry.require_token(token);
    auto reference = registry.host() + "/torvex/private:v1";
    remove_later_image(reference);

    auto anonymous = pull_failure(reference);
    EXPECT_NE(anonymous.code, EngineErrc::invalid_argument) << anonymous;
    EXPECT_TRUE(contains(anonymous.message, "unauthorized") || contains(anonymous.message, "authentication required"))
        << anonymous;

    RegistryAuth auth;
    auth.server_address = registry.host();
    auth.registry_token = torvex_base::Secret<std::string>(token);
    if (podman()) {
        // Podman's compatible API does not use a registry token: it asks the
        // registry's token service instead and fails.
        auto opened = run(client_->pull_image(reference, auth));
        ASSERT_TRUE(opened && *opened);
        auto items = run(drain(**opened));
        ASSERT_TRUE(items);
        ASSERT_FALSE(*items);
        EXPECT_TRUE(contains(items->error().message, "unauthorized")) << items->error();
        return;
    }
    auto stream = ok(client_->pull_image(reference, auth));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(ok(drain(*stream)));
    EXPECT_TRUE(ok(client_->inspect_image(reference)));
    bool bearer = false;
    for (const auto& r : registry.requests()) bearer = bearer || r.header("Authorization") == "Bearer " + token;
    EXPECT_TRUE(bearer);
}

}  // namespace
}  // namespace torvex_engine
