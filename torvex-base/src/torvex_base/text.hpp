#pragma once
// Text rules shared by every library: strict UTF-8, the lossy decode of the
// Encoding Standard, and white space as Unicode defines it (the White_Space
// property).
//
// Well-formed UTF-8 here is what RFC 3629 allows: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvex_base {

// True when `text` is well-formed UTF-8. NUL is a character like any other.
bool is_utf8(std::string_view text);

// The Encoding Standard's UTF-8 decode: each invalid sequence (maximal
// subpart) becomes U+FFFD; well-formed text comes back unchanged.
std::string utf8_decode_lossy(std::string_view bytes);

// Cuts `text` to its longest prefix of at most `max_bytes` bytes that does
// not end inside a UTF-8 sequence.
void cut_utf8(std::string& text, std::size_t max_bytes);

// `text` without the White_Space characters at both ends; trimming stops at
// a byte that is not part of a well-formed character.
std::string_view trim_white_space(std::string_view text);

// Empty once trimmed of white space.
bool is_blank(std::string_view text);

// True when any well-formed character of `text` has the White_Space property.
bool contains_white_space(std::string_view text);

// The words of `text`: the non-empty pieces between runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace torvex_base
