#pragma once
// Checks run on arbitrary engine answers, shared by the libFuzzer target and
// the robustness test: every decoder of engine answers must give a value or an
// `unreadable` error (never throw or crash), and the stream splitters must cut
// a body into the same items however its bytes are split into chunks.

#include <string>
#include <string_view>

namespace torvex_engine::fuzz {

// "" when every check holds, else what broke.
std::string check_all(std::string_view input);

}  // namespace torvex_engine::fuzz
