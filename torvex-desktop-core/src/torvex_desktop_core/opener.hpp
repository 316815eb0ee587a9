#pragma once
// The desktop shell's URL opener, as the commands see it: open an address
// with the system's default handler (or a named application).

#include <optional>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_desktop_core {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Fails, never throws, with a text that says why no handler started.
    virtual torvex_base::Status open_url(std::string_view url, std::optional<std::string_view> application) = 0;
};

}  // namespace torvex_desktop_core
