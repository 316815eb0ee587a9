/*
 * Checks, repairs, cuts and splits UTF-8 text. A single scanner judges the sequence at a given
 * position, and validation, lossy decoding and the code point decoder are built on it, so they
 * agree on what is well formed. The white space functions work on decoded characters and pass over
 * ill-formed bytes as non-space. Functions that return views point into the caller's text, which
 * must outlive them.
 */
#include "torvex_base/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace torvex_base {

namespace {

// One sequence at the start of `s` (not empty): its length and whether it is
// a well-formed character. An ill-formed sequence's length is that of its
// maximal subpart (at least one byte), the unit that lossy decoding replaces.
struct Sequence {
    std::size_t length;
    bool valid;
};

// Needs avail to be at least 1, as p[0] is read at once. The lead byte fixes the length and, for
// some leads, a narrower range for the second byte; that range alone rules out overlong forms,
// surrogates and values that are too large.
Sequence scan(const unsigned char* p, std::size_t avail) {
    const unsigned char c = p[0];
    if (c < 0x80) return {1, true};
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // A continuation byte with no lead, or a lead that no well-formed sequence uses (0xC0,
        // 0xC1, 0xF5 and up).
        return {1, false};
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (i >= avail) return {i, false};
        const unsigned char b = p[i];
        // The offending byte is left out of the length, so the caller scans it again as a possible
        // start. For E2 82 41 the result is length 2, and the 'A' survives lossy decoding.
        if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {i, false};
    }
    return {n, true};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Decoded {
    std::uint32_t code_point;
    std::size_t length;
};

// The well-formed character at the start of `s`, if there is one.
std::optional<Decoded> decode(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto* p = bytes_of(s);
    auto seq = scan(p, s.size());
    if (!seq.valid) return std::nullopt;
    // Indexed by sequence length; keeps the payload bits of the lead byte. E2 82 AC gives 0x2,
    // then 0x82, then 0x20AC as six bits are added for each further byte.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = p[0] & kLeadMask[seq.length];
    for (std::size_t i = 1; i < seq.length; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    return Decoded{cp, seq.length};
}

// The well-formed character that ends `s`, if there is one.
std::optional<Decoded> decode_last(std::string_view s) {
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        auto d = decode(s.substr(s.size() - len));
        // The length must match, or a character that ends earlier would be accepted: in 'a'
        // followed by a stray 0x80, the two-byte suffix decodes as 'a' with length 1 and is
        // rejected.
        if (d && d->length == len) return d;
    }
    return std::nullopt;
}

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

void cut_utf8(std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return;
    // text[cut] is the first byte to be dropped. While it is a continuation byte, its character
    // began earlier, so the cut moves back to that lead. Cutting 61 C3 A9 to two bytes therefore
    // leaves only 61.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

bool is_utf8(std::string_view text) {
    const auto* p = bytes_of(text);
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        auto seq = scan(p, static_cast<std::size_t>(end - p));
        if (!seq.valid) return false;
        p += seq.length;
    }
    return true;
}

std::string utf8_decode_lossy(std::string_view bytes) {
    std::string out;
    // Exact for well-formed input; the string may grow past it, since a replacement takes three
    // bytes even for a one-byte error.
    out.reserve(bytes.size());
    const auto* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto seq = scan(p + i, bytes.size() - i);
        if (seq.valid) {
            out.append(bytes.substr(i, seq.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += seq.length;
    }
    return out;
}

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
        // Steps one byte at a time over ill-formed input, so white space after a bad byte is still
        // found.
        if (!d) {
            text.remove_prefix(1);
            continue;
        }
        if (is_white_space(d->code_point)) return true;
        text.remove_prefix(d->length);
    }
    return false;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open; otherwise start is the offset of the current word. An
    // ill-formed byte counts as one byte of a word.
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = decode(text.substr(i));
        std::size_t length = d ? d->length : 1;
        bool space = d && is_white_space(d->code_point);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // Closes a word that runs to the end of the text, where no white space follows to do it.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

}  // namespace torvex_base
