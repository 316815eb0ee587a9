#pragma once
// The change-detection value of clipboard content.

#include <cstdint>
#include <span>

namespace torvex_server::clipboard_capture {

inline constexpr std::uint8_t kTextKind = 0;
inline constexpr std::uint8_t kImageKind = 1;

// SipHash with `c` compression and `d` finalisation rounds under a 128-bit key.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::span<const std::uint8_t> data);

// SipHash-1-3, keys zero, over the kind byte, the content's length (64-bit
// little-endian) and the content.
std::uint64_t clipboard_fingerprint(std::uint8_t kind, std::span<const std::uint8_t> content);

}  // namespace torvex_server::clipboard_capture
