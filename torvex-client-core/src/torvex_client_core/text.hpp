#pragma once
// Small text rules of the sign-in and enrollment code: trailing slashes and
// ASCII. UTF-8 and white space are torvex_base's (torvex_base/text.hpp).

#include <string>
#include <string_view>

#include "torvex_base/text.hpp"

namespace torvex_client_core {

// Kept under these names for code that has not moved to torvex_base's yet.
using torvex_base::is_utf8;
using torvex_base::trim_white_space;

// `text` without every trailing "/" (only "/", as many as there are).
std::string_view strip_trailing_slashes(std::string_view text);

// True when every byte is ASCII.
bool is_ascii(std::string_view text);

}  // namespace torvex_client_core
