/*
 * Makes signed release artifacts and serves them with their catalogs. Signing writes the content
 * to the key's directory, runs the minisign tool on it and reads the signature file back.
 * Publishing a binary and describing it are separate steps, so a test can let the catalog and the
 * served bytes disagree.
 */
#include "torvex_fakes/fake_releases.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "torvex_testenv/process.hpp"

namespace torvex_fakes {

namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
    // not counted in `n`.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: 0xaf gives "a" (10), then "f" (15).
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("fake releases: cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the arguments without the program name and throws when the run fails, so callers go on
// only after success.
void minisign(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "minisign");
    auto result = torvex_testenv::run_command(std::move(argv));
    if (!result.ok()) throw std::runtime_error("fake releases: minisign failed: " + result.describe());
}

}  // namespace

MinisignKey::MinisignKey(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // -W makes the key without a password, so signing never stops at a prompt; -f overwrites a
    // pair already in the directory.
    minisign({"-G", "-W", "-f", "-p", (dir_ / "release.pub").string(), "-s", (dir_ / "release.key").string()});
}

std::string MinisignKey::public_key_file() const { return read_file(dir_ / "release.pub"); }

std::string MinisignKey::sign(std::string_view content, bool legacy, std::string_view trusted_comment) const {
    // The content and signature paths are the same for each call, so calls on one key directory
    // must not overlap.
    auto file = dir_ / "content";
    {
        // The inner scope closes the stream, which flushes the content to disk before minisign
        // reads it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    auto signature = dir_ / "content.minisig";
    std::vector<std::string> argv = {"-S", "-s", (dir_ / "release.key").string(), "-m", file.string(),
                                     "-x", signature.string()};
    if (legacy) argv.push_back("-l");
    if (!trusted_comment.empty()) {
        argv.push_back("-t");
        argv.emplace_back(trusted_comment);
    }
    minisign(std::move(argv));
    return read_file(signature);
}

std::string FakeReleases::publish_binary(const std::string& name, std::string bytes) {
    auto path = "/downloads/bin/" + name;
    server_.route("GET", path, Reply::text(200, std::move(bytes)));
    return server_.url(path);
}

// The digest and signature come from the `bytes` passed here, not from what is served, so a
// matching artifact needs the same name and bytes as publish_binary().
nlohmann::json FakeReleases::artifact(const std::string& name, const std::string& bytes,
                                      std::string embodiment) const {
    return {{"embodiment", std::move(embodiment)},
            {"platform", "linux"},
            {"arch", "x86_64"},
            {"url", server_.url("/downloads/bin/" + name)},
            {"sha256", sha256_hex(bytes)},
            {"signature", key_.sign_base64(bytes)}};
}

nlohmann::json FakeReleases::catalog(std::string version, nlohmann::json artifacts) {
    return {{"version", std::move(version)}, {"artifacts", std::move(artifacts)}};
}

void FakeReleases::serve_catalog(const std::string& file, std::string body) {
    // The body goes out unparsed, so a test can serve malformed JSON as well.
    server_.route("GET", "/downloads/" + file, Reply::json(200, std::move(body)));
}

}  // namespace torvex_fakes
