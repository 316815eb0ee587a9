#include "torvex_server/clipboard_capture/fingerprint.hpp"

#include <vector>

namespace torvex_server::clipboard_capture {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::span<const std::uint8_t> data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    std::size_t n = data.size();
    std::size_t whole = n - n % 8;
    auto compress = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < c; ++i) s.round();
        s.v0 ^= m;
    };
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= std::uint64_t{data[i + b]} << (8 * b);
        compress(m);
    }
    std::uint64_t last = std::uint64_t{n & 0xff} << 56;
    for (std::size_t b = 0; b < n % 8; ++b) last |= std::uint64_t{data[whole + b]} << (8 * b);
    compress(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t clipboard_fingerprint(std::uint8_t kind, std::span<const std::uint8_t> content) {
    std::vector<std::uint8_t> input;
    input.reserve(9 + content.size());
    input.push_back(kind);
    std::uint64_t len = content.size();
    for (int b = 0; b < 8; ++b) input.push_back(static_cast<std::uint8_t>(len >> (8 * b)));
    input.insert(input.end(), content.begin(), content.end());
    return siphash(0, 0, 1, 3, input);
}

}  // namespace torvex_server::clipboard_capture
