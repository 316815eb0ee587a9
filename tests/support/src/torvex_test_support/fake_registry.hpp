#pragma once
// A container registry (distribution API v2) on 127.0.0.1 with a random
// port, holding one image of one layer, for pulls by the real engine; nothing
// leaves loopback. With a token set, every request must carry it as a bearer
// token; the answer to one that does not is the challenge. Each registry's
// image is an image of its own (a label tells them apart): with one shared
// image, one test's removal could take another's pull away.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_engine/archive.hpp"
#include "torvex_fakes/http_server.hpp"

namespace torvex_test {

inline std::string sha256_digest(std::string_view data) {
    auto d = torvex_base::sha256(torvex_base::as_bytes(data));
    return d ? "sha256:" + torvex_base::encode_hex(*d) : std::string();
}

// A gzip member of stored (uncompressed) deflate blocks: what a layer blob
// needs to be, without a compressor.
inline std::string gzip_stored(std::string_view data) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    crc ^= 0xFFFFFFFFu;
    auto le32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t at = 0;
    do {
        std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        bool last = at + n == data.size();
        out.push_back(static_cast<char>(last ? 1 : 0));
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(data.substr(at, n));
        at += n;
    } while (at < data.size());
    le32(out, crc);
    le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

// The one file of a registry's image and the command it runs (for images
// whose containers must start: a static binary and its arguments).
struct FakeImageFile {
    std::string name = "hello.txt";
    std::string content = "hello from the registry\n";
    std::vector<std::string> cmd{"/hello.txt"};
    // Paths the image declares as volumes.
    std::vector<std::string> volumes{};
};

class FakeRegistry {
public:
    FakeRegistry(std::string repository, std::string tag, std::optional<std::string> token = {},
                 FakeImageFile file = {})
        : repository_(std::move(repository)), tag_(std::move(tag)), token_(std::move(token)) {
        layer_tar_ = torvex_engine::make_tar({.name = file.name, .content = std::move(file.content), .mode = 0755}).value();
        layer_ = gzip_stored(layer_tar_);
        std::string cmd;
        for (const auto& arg : file.cmd) cmd += (cmd.empty() ? "\"" : ",\"") + arg + "\"";
        std::string volumes;
        for (const auto& path : file.volumes) volumes += (volumes.empty() ? "\"" : ",\"") + path + "\":{}";
        if (!volumes.empty()) volumes = R"("Volumes":{)" + volumes + "},";
        config_ = R"({"architecture":"amd64","os":"linux","config":{"Cmd":[)" + cmd + "]," + volumes +
                  R"("Labels":{"torvex.test.image":")" +
                  torvex_base::Uuid::new_v4().value().to_string() + R"("}},)"
                  R"("rootfs":{"type":"layers","diff_ids":[")" + sha256_digest(layer_tar_) + R"("]}})";
        manifest_ = R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
                    R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
                    std::to_string(config_.size()) + R"(,"digest":")" + sha256_digest(config_) +
                    R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":)" +
                    std::to_string(layer_.size()) + R"(,"digest":")" + sha256_digest(layer_) + R"("}]})";
        manifest_digest_ = sha256_digest(manifest_);

        server_.route("*", "/", [this](const torvex_fakes::RecordedRequest& r) { return answer(r); },
                      torvex_fakes::Match::prefix);
        host_ = "127.0.0.1:" + std::to_string(server_.port());
    }

    const std::string& host() const { return host_; }
    const std::string& manifest_digest() const { return manifest_digest_; }
    void require_token(std::string token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    // The refusal's message quotes the credentials presented, as a careless
    // registry's might.
    void echo_credentials_in_refusals() {
        std::lock_guard lock(mutex_);
        echo_ = true;
    }
    std::vector<torvex_fakes::RecordedRequest> requests() const { return server_.requests(); }

private:
    torvex_fakes::Reply answer(const torvex_fakes::RecordedRequest& r) {
        using torvex_fakes::Reply;
        auto path = r.path();
        std::optional<std::string> token;
        bool echo = false;
        {
            std::lock_guard lock(mutex_);
            token = token_;
            echo = echo_;
        }
        if (token && r.header("Authorization") != "Bearer " + *token) {
            std::string message = "authentication required";
            if (echo) message += " (presented: " + r.header("Authorization").value_or("") + ")";
            Reply challenge =
                Reply::json(401, R"({"errors":[{"code":"UNAUTHORIZED","message":")" + message + R"("}]})");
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
        Reply missing =
            Reply::json(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{}}]})");
        missing.headers.push_back({"Docker-Distribution-API-Version", "registry/2.0"});
        return missing;
    }

    std::string repository_, tag_;
    std::mutex mutex_;
    std::optional<std::string> token_;
    bool echo_ = false;
    std::string layer_tar_, layer_, config_, manifest_, manifest_digest_;
    torvex_fakes::HttpServer server_;
    std::string host_;
};

}  // namespace torvex_test
