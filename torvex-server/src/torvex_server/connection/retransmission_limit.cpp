#include "torvex_server/connection/retransmission_limit.hpp"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <memory>

namespace torvex_server::connection {

namespace {

constexpr double kFullPacketBits = 1500.0 * 8;

constexpr double kMaxDebtSeconds = 1.0;
constexpr double kDepthSeconds = 0.1;

struct ProbeState {
    RetransmissionLimit limit;
    SendBudget budget;
};

// False when the buffer is a retransmission over the budget.
bool keep(ProbeState& s, GstBuffer* buf) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return true;
    const std::uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    const auto now = SendBudget::Clock::now();
    const std::size_t bytes = gst_buffer_get_size(buf);
    if (s.limit.is_media(ssrc)) {
        s.budget.charge_media(now, bytes, s.limit.rate_bps());
        return true;
    }
    const bool admitted = s.budget.admit_retransmission(now, bytes, s.limit.rate_bps());
    if (admitted && s.limit.on_retransmitted) s.limit.on_retransmitted(bytes);
    return admitted;
}

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& s = *static_cast<ProbeState*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        return keep(s, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        GstBufferList* kept = gst_buffer_list_new();
        const guint n = gst_buffer_list_length(list);
        for (guint i = 0; i < n; ++i) {
            GstBuffer* b = gst_buffer_list_get(list, i);
            if (keep(s, b)) gst_buffer_list_add(kept, gst_buffer_ref(b));
        }
        const guint left = gst_buffer_list_length(kept);
        if (left == n || left == 0) {
            gst_buffer_list_unref(kept);
            return left == n ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        }
        gst_buffer_list_unref(list);
        GST_PAD_PROBE_INFO_DATA(info) = kept;
    }
    return GST_PAD_PROBE_OK;
}

void free_state(gpointer data) { delete static_cast<ProbeState*>(data); }

}  // namespace

void SendBudget::refill(Clock::time_point now, double rate) {
    const double depth = std::max(rate * kDepthSeconds, kFullPacketBits);
    const double share_depth = std::max(kRetransmissionShare * rate * kDepthSeconds, kFullPacketBits);
    if (!started_) {
        started_ = true;
        tokens_ = depth;
        retransmission_tokens_ = share_depth;
    } else if (now > last_) {
        const double dt = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(depth, tokens_ + rate * dt);
        retransmission_tokens_ = std::min(share_depth, retransmission_tokens_ + kRetransmissionShare * rate * dt);
    } else {
        // A lower rate since the last packet shrinks what is held.
        tokens_ = std::min(depth, tokens_);
        retransmission_tokens_ = std::min(share_depth, retransmission_tokens_);
    }
    last_ = std::max(last_, now);
}

void SendBudget::charge_media(Clock::time_point now, std::size_t bytes, std::uint64_t rate_bps) {
    std::lock_guard lock(mu_);
    const double rate = static_cast<double>(rate_bps);
    refill(now, rate);
    tokens_ = std::max(tokens_ - static_cast<double>(bytes) * 8, -std::max(rate * kMaxDebtSeconds, kFullPacketBits));
}

bool SendBudget::admit_retransmission(Clock::time_point now, std::size_t bytes, std::uint64_t rate_bps) {
    std::lock_guard lock(mu_);
    refill(now, static_cast<double>(rate_bps));
    const double bits = static_cast<double>(bytes) * 8;
    if (tokens_ < bits || retransmission_tokens_ < bits) return false;
    tokens_ -= bits;
    retransmission_tokens_ -= bits;
    return true;
}

void limit_retransmissions(GstElement* rtx_sender, RetransmissionLimit limit) {
    GstPad* src = gst_element_get_static_pad(rtx_sender, "src");
    if (!src) return;
    auto* state = new ProbeState{std::move(limit), {}};
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_buffer,
                      state, free_state);
    gst_object_unref(src);
}

}  // namespace torvex_server::connection
