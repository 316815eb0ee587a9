#pragma once
// Port numbers in the settings the daemon and host access read from the
// environment.

#include <cstdint>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_compute_core {

// The text trimmed of white space, with at most one leading "+", then decimal
// digits up to 65535. Fails with "`{text}` is not a valid {label} port".
torvex_base::Result<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view label);

}  // namespace torvex_compute_core
