/*
 * Trims or scans bytes without copying: "a//" gives a view of "a", and empty text counts as ASCII.
 */
#include "torvex_client_core/text.hpp"

namespace torvex_client_core {

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace torvex_client_core
