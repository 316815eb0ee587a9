#pragma once
// NKey public key texts as the NATS ecosystem writes them (base32 of a type
// byte, the raw Ed25519 key and a CRC-16/XMODEM), written here apart from
// the agent's code.

#include <cstdint>
#include <optional>
#include <string>

namespace torvex_fakes {

enum class NKeyKind : std::uint8_t { Operator = 14 << 3, Account = 0, User = 20 << 3 };

std::uint16_t crc16_xmodem(const std::string& data);
std::optional<std::string> unbase32(const std::string& text);
std::string base32(const std::string& bytes);

// The text of a raw 32-byte public key.
std::string nkey_public_text(NKeyKind kind, const std::string& raw);
// The raw Ed25519 key of a user NKey text.
std::optional<std::string> user_public_key(const std::string& text);

}  // namespace torvex_fakes
