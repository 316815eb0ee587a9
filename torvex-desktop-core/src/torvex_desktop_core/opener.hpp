#pragma once
// The desktop shell's URL opener, as the commands see it: open an address
// with the system's default handler (or a named application).

#include <functional>
#include <optional>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_desktop_core {

class UrlOpener {
public:
    // Called exactly once, on any thread: success once a handler has been
    // started, else a text that says why none was.
    using Opened = std::function<void(torvex_base::Status)>;

    virtual ~UrlOpener() = default;
    // Never throws. The launch may end after the call returns; `opened`
    // tells its outcome.
    virtual void open_url(std::string_view url, std::optional<std::string_view> application, Opened opened) = 0;
};

}  // namespace torvex_desktop_core
