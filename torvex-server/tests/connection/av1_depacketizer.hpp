/*
 * Splits each RTP payload into its elements by the aggregation header and the leb128 lengths,
 * joins fragments across payloads, and writes each finished OBU back with a size field. Payloads
 * must be pushed in sending order, because whether one may begin with a continuation depends on
 * how the one before it ended. The bytes gathered are handed out when the marker arrives, and a
 * count of finished units ties each sequence start to its unit. Violations are thrown as
 * std::runtime_error without undoing what was already taken in, so a test should treat the first
 * throw as the end of that stream.
 */
#pragma once
// A receiver's side of AV1 over RTP, for the tests: puts the OBUs of RTP
// payloads back together into temporal units of a low-overhead OBU stream
// (a temporal delimiter first, every OBU with its size field), the form a
// decoder reads. Strict: anything the sender should not have produced is an
// error, not something to work around.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace torvex_test {

struct Av1AggregationHeader {
    bool z = false, y = false, n = false;
    unsigned w = 0;
};

// 0x68 is 0110 1000 in binary: z clear, y set, w = 2, n set. The low three bits must be zero.
inline Av1AggregationHeader av1_aggregation_header(std::uint8_t b) {
    if (b & 0x07) throw std::runtime_error("reserved aggregation header bits set");
    return {(b & 0x80) != 0, (b & 0x40) != 0, (b & 0x08) != 0, (b >> 4) & 0x03u};
}

// Seven bits per byte, lowest group first, so 0xc8 0x01 reads as 72 + (1 << 7) = 200. `pos` is
// left just past the last byte read.
inline std::uint64_t read_leb128(std::span<const std::uint8_t> d, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        if (pos >= d.size()) throw std::runtime_error("leb128 cut short");
        const std::uint8_t b = d[pos++];
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    throw std::runtime_error("leb128 too long");
}

inline void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // The body runs once even for zero, which must still be written as one 0x00 byte.
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

// The OBU elements of one payload, in order.
inline std::vector<std::vector<std::uint8_t>> av1_elements(std::span<const std::uint8_t> payload) {
    if (payload.empty()) throw std::runtime_error("empty payload");
    const auto h = av1_aggregation_header(payload[0]);
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t pos = 1;
    while (pos < payload.size()) {
        // With W set, the last element has no length and takes the rest of the payload: for W = 2
        // that is the one read while `out` holds one. With W = 0 each element has its length.
        const bool last_counted = h.w != 0 && out.size() + 1 == h.w;
        std::size_t len = payload.size() - pos;
        if (!last_counted) {
            len = static_cast<std::size_t>(read_leb128(payload, pos));
            // Compared with the bytes left rather than as pos + len, which a huge length could
            // make wrap round.
            if (len > payload.size() - pos) throw std::runtime_error("element longer than the payload");
        }
        out.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                         payload.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        if (last_counted) break;
    }
    if (pos != payload.size()) throw std::runtime_error("bytes after the last counted element");
    // Catches a W that promises too much, such as W = 3 over a payload used up by two elements
    // with lengths.
    if (h.w != 0 && out.size() != h.w) throw std::runtime_error("element count differs from W");
    if (out.empty()) throw std::runtime_error("payload without elements");
    return out;
}

class Av1Depacketizer {
public:
    // One packet's payload; the temporal unit when `marker` ends one.
    std::optional<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> payload, bool marker) {
        const auto h = av1_aggregation_header(payload.empty() ? throw std::runtime_error("empty payload") : payload[0]);
        auto elements = av1_elements(payload);
        // Z must repeat the Y of the payload before; a mismatch either way means a lost, misplaced
        // or wrongly flagged fragment.
        if (h.z != continuing_) throw std::runtime_error(h.z ? "continuation without a fragment before it"
                                                             : "fragment not continued");
        // units_ grows only at a marker, so here it is the index of the unit in progress. Each
        // payload with N adds an entry, so N on two packets of one unit shows up as a duplicate.
        if (h.n) sequence_starts_.push_back(units_);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i == 0 && h.z) {
                fragment_.insert(fragment_.end(), elements[i].begin(), elements[i].end());
            } else {
                fragment_ = std::move(elements[i]);
            }
            // Elements before the last are complete; the last is complete only without Y. A lone
            // element with both Z and Y is a middle fragment: it is appended and left open.
            if (i + 1 < elements.size() || !h.y) finish_obu();
        }
        continuing_ = h.y;
        if (!marker) return std::nullopt;
        if (continuing_) throw std::runtime_error("temporal unit ends inside a fragment");
        // 0x12 is type 2 shifted left by three, plus the size flag 0x02; 0x00 is its empty length.
        std::vector<std::uint8_t> unit = {0x12, 0x00};  // temporal delimiter
        unit.insert(unit.end(), unit_.begin(), unit_.end());
        unit_.clear();
        ++units_;
        return unit;
    }

    // Indexes of the temporal units whose first packet carried N.
    const std::vector<std::size_t>& sequence_starts() const { return sequence_starts_; }

private:
    void finish_obu() {
        if (fragment_.empty()) throw std::runtime_error("empty OBU element");
        const std::uint8_t header = fragment_[0];
        if (header & 0x02) throw std::runtime_error("OBU element keeps its size field");
        const std::size_t head = (header & 0x04) ? 2 : 1;
        if (fragment_.size() < head) throw std::runtime_error("OBU header cut short");
        unit_.push_back(static_cast<std::uint8_t>(header | 0x02));
        if (head == 2) unit_.push_back(fragment_[1]);
        // The size counts neither the header nor the extension byte: a 21-byte element with a
        // one-byte header gets size 20.
        write_leb128(unit_, fragment_.size() - head);
        unit_.insert(unit_.end(), fragment_.begin() + static_cast<std::ptrdiff_t>(head), fragment_.end());
        fragment_.clear();
    }

    // Y of the last payload: fragment_ holds an OBU still to be continued.
    bool continuing_ = false;
    std::vector<std::uint8_t> fragment_;
    std::vector<std::uint8_t> unit_;
    std::size_t units_ = 0;
    std::vector<std::size_t> sequence_starts_;
};

}  // namespace torvex_test
