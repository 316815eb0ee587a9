#pragma once
// Hand-built RTCP packets for the tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace torvex_test::rtcp {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Header with the length filled in from the body (a multiple of 4 bytes).
inline Bytes packet(std::uint8_t count, std::uint8_t pt, const Bytes& body) {
    Bytes b{static_cast<std::uint8_t>(0x80 | count), pt};
    const auto words = body.size() / 4;
    b.push_back(static_cast<std::uint8_t>(words >> 8));
    b.push_back(static_cast<std::uint8_t>(words));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

struct Block {
    std::uint32_t ssrc;
    std::uint8_t fraction_lost;
    std::int32_t cumulative_lost = 0;
    std::uint32_t highest_sequence = 0;
    std::uint32_t last_sender_report = 0;
    std::uint32_t delay_since_sender_report = 0;
};

inline Bytes receiver_report(std::uint32_t sender, std::initializer_list<Block> blocks) {
    Bytes body;
    put32(body, sender);
    for (const auto& blk : blocks) {
        put32(body, blk.ssrc);
        body.push_back(blk.fraction_lost);
        const auto lost = static_cast<std::uint32_t>(blk.cumulative_lost) & 0xffffff;
        body.push_back(static_cast<std::uint8_t>(lost >> 16));
        body.push_back(static_cast<std::uint8_t>(lost >> 8));
        body.push_back(static_cast<std::uint8_t>(lost));
        put32(body, blk.highest_sequence);
        put32(body, 0);  // jitter
        put32(body, blk.last_sender_report);
        put32(body, blk.delay_since_sender_report);
    }
    return packet(static_cast<std::uint8_t>(blocks.size()), 201, body);
}

inline Bytes feedback(std::uint8_t pt, std::uint8_t fmt, std::uint32_t sender, std::uint32_t media, const Bytes& fci = {}) {
    Bytes body;
    put32(body, sender);
    put32(body, media);
    body.insert(body.end(), fci.begin(), fci.end());
    return packet(fmt, pt, body);
}

inline Bytes pli(std::uint32_t media) { return feedback(206, 1, 1, media); }

inline Bytes fir(std::initializer_list<std::uint32_t> ssrcs) {
    Bytes fci;
    std::uint8_t seq = 1;
    for (auto s : ssrcs) {
        put32(fci, s);
        fci.push_back(seq++);
        fci.insert(fci.end(), {0, 0, 0});
    }
    return feedback(206, 4, 1, 0, fci);
}

// A transport-wide feedback body whose contents the host does not read itself.
inline Bytes transport_feedback(std::uint32_t media) {
    return feedback(205, 15, 1, media, Bytes{0, 1, 0, 1, 0, 0, 0, 0, 0x20, 0x01, 0, 0});
}

inline Bytes remb(std::uint8_t exp, std::uint32_t mantissa, std::initializer_list<std::uint32_t> ssrcs) {
    Bytes fci{'R', 'E', 'M', 'B', static_cast<std::uint8_t>(ssrcs.size()),
              static_cast<std::uint8_t>((exp << 2) | ((mantissa >> 16) & 3)), static_cast<std::uint8_t>(mantissa >> 8),
              static_cast<std::uint8_t>(mantissa)};
    for (auto s : ssrcs) put32(fci, s);
    return feedback(206, 15, 1, 0, fci);
}

inline Bytes compound(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace torvex_test::rtcp
