#pragma once
// The agent's release downloads on a fake platform: catalogs under
// "/downloads/" and the binaries they list, signed with a minisign key that
// the real `minisign` tool made and signs with. Tests build the catalog they
// need from artifact(), then change what the case is about.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvex_fakes/http_server.hpp"

namespace torvex_fakes {

// Standard base64 with padding.
std::string base64(std::string_view bytes);
// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

// A passwordless minisign key pair in `dir` (made by `minisign -G`).
class MinisignKey {
public:
    explicit MinisignKey(std::filesystem::path dir);

    // The public key file, and its base64 (the pinned-key form).
    std::string public_key_file() const;
    std::string public_key_base64() const { return base64(public_key_file()); }

    // The signature file of `content` (`minisign -S`, prehashed unless
    // `legacy`), with `trusted_comment` when it is not empty.
    std::string sign(std::string_view content, bool legacy = false, std::string_view trusted_comment = {}) const;
    // The same, in the catalog's base64 form.
    std::string sign_base64(std::string_view content, bool legacy = false) const {
        return base64(sign(content, legacy));
    }

private:
    std::filesystem::path dir_;
};

class FakeReleases {
public:
    // Serves on `server` (the fake platform's, or a server of the test's own).
    FakeReleases(HttpServer& server, const MinisignKey& key) : server_(server), key_(key) {}

    // Serves `bytes` at "/downloads/bin/{name}" and returns the URL.
    std::string publish_binary(const std::string& name, std::string bytes);
    // A catalog artifact for a published binary: its URL, digest and signature.
    nlohmann::json artifact(const std::string& name, const std::string& bytes, std::string embodiment = "agent") const;
    // {"version": version, "artifacts": artifacts}
    static nlohmann::json catalog(std::string version, nlohmann::json artifacts);
    // Serves `catalog` (any text) at "/downloads/{file}", e.g. "latest.json".
    void serve_catalog(const std::string& file, std::string body);
    void serve_catalog(const std::string& file, const nlohmann::json& catalog) { serve_catalog(file, catalog.dump()); }

    // The releases origin (the server's).
    std::string origin() const { return server_.origin(); }

private:
    HttpServer& server_;
    const MinisignKey& key_;
};

}  // namespace torvex_fakes
