#include "torvex_server/rtcp_forward/rtcp_packets.hpp"

#include <algorithm>

namespace torvex_server::rtcp_forward {

namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;
constexpr std::uint8_t kPayloadFeedback = 206;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One packet's body (after the 4-byte header). Returns false when it is too
// short for its type.
bool parse_one(std::uint8_t pt, std::uint8_t count, std::span<const std::uint8_t> body, RtcpBatch& out) {
    if (pt == kReceiverReport) {
        if (body.size() < 4 + std::size_t{count} * 24) return false;
        ReceiverReport rr{be32(body.data()), {}};
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* b = body.data() + 4 + i * 24;
            std::int32_t lost = static_cast<std::int32_t>((std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7]);
            if (lost & 0x800000) lost -= 0x1000000;  // 24-bit signed
            rr.reports.push_back({be32(b), b[4], lost, be32(b + 8), be32(b + 16), be32(b + 20)});
        }
        out.push_back(std::move(rr));
        return true;
    }
    if (pt == kTransportFeedback || pt == kPayloadFeedback) {
        if (body.size() < 8) return false;
        const std::uint32_t sender = be32(body.data());
        const std::uint32_t media = be32(body.data() + 4);
        const auto fci = body.subspan(8);
        if (pt == kTransportFeedback && count == 15) {
            out.push_back(TransportFeedback{sender, media});
            return true;
        }
        if (pt == kPayloadFeedback && count == 1) {
            out.push_back(PictureLoss{sender, media});
            return true;
        }
        if (pt == kPayloadFeedback && count == 4) {
            FullIntraRequest fir{sender, {}};
            for (std::size_t off = 0; off + 8 <= fci.size(); off += 8) fir.ssrcs.push_back(be32(fci.data() + off));
            out.push_back(std::move(fir));
            return true;
        }
        if (pt == kPayloadFeedback && count == 15 && fci.size() >= 8 && fci[0] == 'R' && fci[1] == 'E' &&
            fci[2] == 'M' && fci[3] == 'B') {
            const std::size_t n = fci[4];
            if (fci.size() < 8 + n * 4) return false;
            const unsigned exp = fci[5] >> 2;
            const std::uint64_t mantissa =
                (std::uint64_t{fci[5] & 0x3u} << 16) | (std::uint64_t{fci[6]} << 8) | fci[7];
            Remb remb{sender, exp >= 46 ? ~std::uint64_t{0} : mantissa << exp, {}};
            for (std::size_t i = 0; i < n; ++i) remb.ssrcs.push_back(be32(fci.data() + 8 + i * 4));
            out.push_back(std::move(remb));
            return true;
        }
        out.push_back(OtherRtcp{pt, count, {media}});
        return true;
    }
    (void)kSenderReport;
    out.push_back(OtherRtcp{pt, count, {}});
    return true;
}

}  // namespace

RtcpBatch parse_compound(std::span<const std::uint8_t> data) {
    RtcpBatch out;
    while (data.size() >= 4) {
        if ((data[0] >> 6) != 2) break;
        const bool padding = (data[0] & 0x20) != 0;
        const std::uint8_t count = data[0] & 0x1f;
        const std::uint8_t pt = data[1];
        const std::size_t length = (std::size_t{data[2]} << 8 | data[3]) * 4 + 4;
        if (length > data.size()) break;
        auto body = data.subspan(4, length - 4);
        if (padding) {
            const std::size_t pad = body.empty() ? 0 : body.back();
            if (pad == 0 || pad > body.size()) break;
            body = body.first(body.size() - pad);
        }
        if (!parse_one(pt, count, body, out)) break;
        data = data.subspan(length);
    }
    return out;
}

std::optional<RtcpPacket> for_stream(const RtcpPacket& packet, std::uint32_t ssrc) {
    auto has = [ssrc](const std::vector<std::uint32_t>& v) { return std::find(v.begin(), v.end(), ssrc) != v.end(); };
    bool keep = false;
    if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
        ReceiverReport own{rr->sender_ssrc, {}};
        for (const auto& r : rr->reports) {
            if (r.ssrc == ssrc) own.reports.push_back(r);
        }
        if (own.reports.empty()) return std::nullopt;
        return RtcpPacket{std::move(own)};
    }
    if (std::holds_alternative<TransportFeedback>(packet)) keep = true;
    if (auto* p = std::get_if<PictureLoss>(&packet)) keep = p->media_ssrc == ssrc;
    if (auto* f = std::get_if<FullIntraRequest>(&packet)) keep = has(f->ssrcs);
    if (auto* r = std::get_if<Remb>(&packet)) keep = has(r->ssrcs);
    if (auto* o = std::get_if<OtherRtcp>(&packet)) keep = has(o->ssrcs);
    if (!keep) return std::nullopt;
    return packet;
}

}  // namespace torvex_server::rtcp_forward
