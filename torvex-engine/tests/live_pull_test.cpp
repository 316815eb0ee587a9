// Pulls on the real engine from a registry of the test's own on 127.0.0.1:
// nothing leaves loopback. The engines reach 127.0.0.0/8 registries over
// plain HTTP (dockerd by default, Podman through the test engine's
// registries.conf).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "engine_test_support.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_engine/codec.hpp"
#include "torvex_fakes/http_server.hpp"
#include "torvex_test_support/fake_registry.hpp"

namespace torvex_engine {
namespace {

using namespace std::chrono_literals;
using torvex_test::FakeRegistry;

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

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
    for (const auto& d : image->repo_digests) pinned = pinned || has_text(d, registry.manifest_digest());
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
        EXPECT_TRUE(has_text(failure.message, "manifest unknown")) << failure;
    } else {
        EXPECT_TRUE(failure.not_found()) << failure;
        EXPECT_TRUE(has_text(failure.message, "not found")) << failure;
    }
    EXPECT_FALSE(registry.requests().empty());
}

TEST_F(LivePull, UnreachableRegistry) {
    // Nothing listens on port 1 of loopback.
    auto failure = pull_failure("127.0.0.1:1/none:latest");
    EXPECT_FALSE(failure.not_found()) << failure;
    EXPECT_TRUE(has_text(failure.message, "connection refused")) << failure;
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
    EXPECT_TRUE(has_text(anonymous.message, "unauthorized") || has_text(anonymous.message, "authentication required"))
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
        EXPECT_TRUE(has_text(items->error().message, "unauthorized")) << items->error();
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
