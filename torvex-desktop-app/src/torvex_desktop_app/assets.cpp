#include "torvex_desktop_app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "torvex_base/text.hpp"

namespace torvex_desktop_app {

namespace {

constexpr std::size_t kBlock = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(compressed.size());
    std::array<std::uint8_t, kBlock> input{};
    std::array<std::uint8_t, kBlock> output{};
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = input.data();
    for (;;) {
        if (available_in == 0 && offset < compressed.size()) {
            available_in = std::min(kBlock, compressed.size() - offset);
            std::copy_n(compressed.data() + offset, available_in, input.data());
            offset += available_in;
            next_in = input.data();
        }
        std::size_t available_out = output.size();
        std::uint8_t* next_out = output.data();
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), output.data(), next_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the stream's end are not part of any file.
                if (available_in != 0 || offset != compressed.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (offset == compressed.size() && available_in == 0) return std::nullopt;  // ended early
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

const AssetEntry* EmbeddedAssets::find(std::string_view key) const {
    auto entries = tables_.entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    return brotli_decompress({entry->data, entry->size});
}

std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view html_key) const {
    std::vector<std::string> out(tables_.script_hashes.begin(), tables_.script_hashes.end());
    for (const auto& page : tables_.page_script_hashes) {
        if (page.key == html_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".webmanifest", "application/manifest+json"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(key, ext)) return type;
    }
    return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
    std::string scripts = "script-src 'self'";
    for (const auto& h : script_hashes) {
        scripts += ' ';
        scripts += h;
    }
    return "default-src 'self'; " + scripts +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

torvex_base::Result<AssetResponse, std::string> resolve_asset(const EmbeddedAssets& assets, std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = torvex_base::utf8_decode_lossy(percent_decode(path));
    std::string name;
    if (decoded.empty()) {
        name = "index.html";
    } else if (decoded.front() == '/') {
        name = decoded.substr(1);
    } else {
        name = decoded;
    }
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        auto bytes = assets.get(key);
        if (!bytes) continue;
        AssetResponse response;
        response.key = key;
        response.mime_type = std::string(mime_type_for(key));
        if (ends_with(key, ".html")) {
            std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            std::string text = torvex_base::utf8_decode_lossy(raw);
            response.bytes.assign(text.begin(), text.end());
            response.content_security_policy = content_security_policy(assets.script_hashes(key));
        } else {
            response.bytes = std::move(*bytes);
        }
        return response;
    }
    return torvex_base::unexpected("asset not found: " + name);
}

}  // namespace torvex_desktop_app
