#pragma once
// Small text rules shared by the sign-in and enrollment code: white space as
// Unicode defines it (the White_Space property) and trailing slashes.

#include <string>
#include <string_view>

namespace torvex_client_core {

// `text` without the White_Space characters at both ends. Text that is not
// UTF-8 is trimmed only of ASCII white space where it stops being readable.
std::string_view trim_white_space(std::string_view text);

// Empty once trimmed of white space.
bool is_blank(std::string_view text);

// True when any character of `text` has the White_Space property.
bool contains_white_space(std::string_view text);

// `text` without every trailing "/" (only "/", as many as there are).
std::string_view strip_trailing_slashes(std::string_view text);

// True when every byte is ASCII.
bool is_ascii(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace torvex_client_core
