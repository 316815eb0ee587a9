#include "torvex_client_core/text.hpp"

#include <cstdint>
#include <optional>

namespace torvex_client_core {

namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

struct Decoded {
    std::uint32_t code_point;
    std::size_t length;
};

// The well-formed UTF-8 character at the start of `s`, if there is one.
std::optional<Decoded> decode(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return Decoded{cp, len};
}

// The well-formed character that ends `s`, if there is one.
std::optional<Decoded> decode_last(std::string_view s) {
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        auto d = decode(s.substr(s.size() - len));
        if (d && d->length == len) return d;
    }
    return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (auto d = decode(text)) {
        if (!is_white_space(d->code_point)) break;
        text.remove_prefix(d->length);
    }
    while (auto d = decode_last(text)) {
        if (!is_white_space(d->code_point)) break;
        text.remove_suffix(d->length);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool contains_white_space(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        if (!d) {
            text.remove_prefix(1);
            continue;
        }
        if (is_white_space(d->code_point)) return true;
        text.remove_prefix(d->length);
    }
    return false;
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        if (!d) return false;
        text.remove_prefix(d->length);
    }
    return true;
}

}  // namespace torvex_client_core
