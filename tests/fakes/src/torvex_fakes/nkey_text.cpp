#include "torvex_fakes/nkey_text.hpp"

namespace torvex_fakes {

std::optional<std::string> unbase32(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = (c >= 'A' && c <= 'Z') ? c - 'A' : (c >= '2' && c <= '7') ? c - '2' + 26 : -1;
        if (v < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::string base32(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += alphabet[(buffer >> bits) & 31];
        }
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::uint16_t crc16_xmodem(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char b : data) {
        crc ^= static_cast<std::uint16_t>(b) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

std::string nkey_public_text(NKeyKind kind, const std::string& raw) {
    std::string body(1, static_cast<char>(kind));
    body += raw;
    const auto crc = crc16_xmodem(body);
    body += static_cast<char>(crc & 0xFF);
    body += static_cast<char>(crc >> 8);
    return base32(body);
}

std::optional<std::string> user_public_key(const std::string& text) {
    if (text.size() != 56 || text[0] != 'U') return std::nullopt;
    auto raw = unbase32(text);
    if (!raw || raw->size() != 35 || static_cast<unsigned char>((*raw)[0]) != static_cast<unsigned char>(NKeyKind::User))
        return std::nullopt;
    auto body = raw->substr(0, 33);
    std::uint16_t crc = static_cast<unsigned char>((*raw)[33]) | (static_cast<unsigned char>((*raw)[34]) << 8);
    if (crc16_xmodem(body) != crc) return std::nullopt;
    return body.substr(1);
}

}  // namespace torvex_fakes
