#pragma once
// The front end's files, compiled into the program as Brotli streams, and the
// way a request of the shell's custom protocol finds one of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_desktop_app {

struct AssetEntry {
    std::string_view key;  // path under the front-end directory with one leading "/"
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // compressed bytes
};

struct PageScriptHashes {
    std::string_view key;  // an HTML key
    std::span<const std::string_view> hashes;
};

// The static tables one build of the front end produced.
struct AssetTables {
    std::span<const AssetEntry> entries;  // sorted by key, byte order
    std::span<const std::string_view> script_hashes;  // of every JavaScript file, sorted
    std::span<const PageScriptHashes> page_script_hashes;  // of each page's inline scripts
};

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(AssetTables tables) : tables_(tables) {}

    // Called once when the shell starts; there is nothing to prepare.
    void setup() {}

    // The file's bytes, decompressed afresh; nothing for an unknown key or a
    // stream that does not decode to its end.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Every entry with its compressed bytes, in the registry's order.
    std::span<const AssetEntry> list() const { return tables_.entries; }

    // The scripts a page may run: the global hashes, then that page's own.
    std::vector<std::string> script_hashes(std::string_view html_key) const;

private:
    const AssetEntry* find(std::string_view key) const;

    AssetTables tables_;
};

// The registry of this build's front end (generated source).
EmbeddedAssets embedded_assets();

struct AssetResponse {
    std::string key;  // the entry that answered
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
    std::string content_security_policy;  // empty except for pages
};

// Percent-decodes the requested path and tries the name, the name with
// ".html", the name with "/index.html", then "/index.html"; fails with
// "asset not found: NAME".
torvex_base::Result<AssetResponse, std::string> resolve_asset(const EmbeddedAssets& assets, std::string_view path);

std::string_view mime_type_for(std::string_view key);

// The policy a page is served with: scripts only from the app itself and the
// page's own inline scripts named by hash.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

// Decodes a whole Brotli stream through 4096-byte blocks; nothing when the
// stream is corrupt or ends early.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace torvex_desktop_app
