#include "torvex_server/desktop_capture/h264_colour.hpp"

#include <atomic>
#include <cstring>

namespace torvex_server::desktop_capture {

namespace {

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> out;
    out.reserve(in.size());
    int zeros = 0;
    for (std::uint8_t b : in) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<std::uint8_t> escape(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out;
    out.reserve(in.size() + in.size() / 64 + 4);
    int zeros = 0;
    for (std::uint8_t b : in) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& data) : data_(data) {}
    std::size_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    std::uint32_t bit() {
        if (pos_ >= data_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    std::uint32_t ue() {
        int leading = 0;
        while (ok_ && bit() == 0) {
            if (++leading > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (leading == 0) return 0;
        return ((1u << leading) - 1) + bits(leading);
    }
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }

private:
    const std::vector<std::uint8_t>& data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class BitWriter {
public:
    void bit(std::uint32_t b) {
        if (n_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<std::uint8_t>(0x80u >> (n_ % 8));
        ++n_;
    }
    void bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
    }
    // Bits [from, to) of `data`.
    void copy(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to) {
        for (std::size_t p = from; p < to; ++p) bit((data[p / 8] >> (7 - p % 8)) & 1u);
    }
    // The RBSP trailing bits: a one, then zeros to the byte's end.
    std::vector<std::uint8_t> finish() {
        bit(1);
        while (n_ % 8 != 0) bit(0);
        return std::move(out_);
    }

private:
    std::vector<std::uint8_t> out_;
    std::size_t n_ = 0;
};

void skip_scaling_list(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool high_profile(std::uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
        case 134: case 135: return true;
        default: return false;
    }
}

// Where things are in an SPS's RBSP: the bit of vui_parameters_present_flag
// and, with a VUI, the bit of its video_signal_type_present_flag.
struct SpsLayout {
    std::size_t vui_flag = 0;
    bool vui = false;
    std::size_t signal_flag = 0;
    bool signal = false;
};

std::optional<SpsLayout> layout_of(const std::vector<std::uint8_t>& rbsp) {
    BitReader r(rbsp);
    r.bits(8);  // the NAL header
    const std::uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    if (high_profile(profile)) {
        const std::uint32_t chroma = r.ue();
        if (chroma == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {
            for (int i = 0; i < (chroma == 3 ? 12 : 8) && r.ok(); ++i)
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t poc = r.ue();
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    r.ue();
    r.ue();
    if (!r.bit()) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.bit();                // direct_8x8_inference_flag
    if (r.bit()) {
        for (int i = 0; i < 4; ++i) r.ue();
    }
    SpsLayout l;
    l.vui_flag = r.pos();
    l.vui = r.bit() != 0;
    if (l.vui) {
        if (r.bit()) {
            if (r.bits(8) == 255) r.bits(32);
        }
        if (r.bit()) r.bit();
        l.signal_flag = r.pos();
        l.signal = r.bit() != 0;
    }
    if (!r.ok()) return std::nullopt;
    return l;
}

void write_signal(BitWriter& w, const VideoSignal& s) {
    w.bit(1);         // video_signal_type_present_flag
    w.bits(5, 3);     // video_format: unspecified
    w.bit(s.full_range ? 1 : 0);
    w.bit(1);         // colour_description_present_flag
    w.bits(s.primaries, 8);
    w.bits(s.transfer, 8);
    w.bits(s.matrix, 8);
}

// The bit position of the RBSP stop bit (the last one set), or nothing.
std::optional<std::size_t> stop_bit(const std::vector<std::uint8_t>& rbsp) {
    for (std::size_t i = rbsp.size(); i-- > 0;) {
        if (rbsp[i] == 0) continue;
        for (int b = 0; b < 8; ++b)
            if (rbsp[i] & (1u << b)) return i * 8 + static_cast<std::size_t>(7 - b);
    }
    return std::nullopt;
}

bool is_sps(std::span<const std::uint8_t> nal) { return !nal.empty() && (nal[0] & 0x1f) == 7; }

}  // namespace

VideoSignal video_signal_of(const GstVideoColorimetry& c) {
    VideoSignal s;
    s.full_range = c.range == GST_VIDEO_COLOR_RANGE_0_255;
    s.primaries = static_cast<std::uint8_t>(gst_video_color_primaries_to_iso(c.primaries));
    s.transfer = static_cast<std::uint8_t>(gst_video_transfer_function_to_iso(c.transfer));
    s.matrix = static_cast<std::uint8_t>(gst_video_color_matrix_to_iso(c.matrix));
    return s;
}

std::optional<VideoSignal> sps_signal(std::span<const std::uint8_t> nal) {
    if (!is_sps(nal)) return std::nullopt;
    const auto rbsp = unescape(nal);
    const auto l = layout_of(rbsp);
    if (!l || !l->signal) return std::nullopt;
    BitReader at(rbsp);
    for (std::size_t i = 0; i <= l->signal_flag; ++i) at.bit();
    VideoSignal s;
    at.bits(3);
    s.full_range = at.bit() != 0;
    if (at.bit()) {
        s.primaries = static_cast<std::uint8_t>(at.bits(8));
        s.transfer = static_cast<std::uint8_t>(at.bits(8));
        s.matrix = static_cast<std::uint8_t>(at.bits(8));
    }
    if (!at.ok()) return std::nullopt;
    return s;
}

std::optional<std::vector<std::uint8_t>> sps_with_signal(std::span<const std::uint8_t> nal, const VideoSignal& signal) {
    if (!is_sps(nal)) return std::nullopt;
    const auto rbsp = unescape(nal);
    const auto l = layout_of(rbsp);
    if (!l || l->signal) return std::nullopt;
    BitWriter w;
    if (!l->vui) {
        w.copy(rbsp, 0, l->vui_flag);
        w.bit(1);  // vui_parameters_present_flag
        w.bit(0);  // aspect_ratio_info_present_flag
        w.bit(0);  // overscan_info_present_flag
        write_signal(w, signal);
        // chroma location, timing, NAL and VCL HRD, pic_struct, bitstream restriction
        for (int i = 0; i < 6; ++i) w.bit(0);
    } else {
        const auto stop = stop_bit(rbsp);
        if (!stop || *stop <= l->signal_flag) return std::nullopt;
        w.copy(rbsp, 0, l->signal_flag);
        write_signal(w, signal);
        w.copy(rbsp, l->signal_flag + 1, *stop);
    }
    return escape(w.finish());
}

std::optional<std::vector<std::uint8_t>> access_unit_with_signal(std::span<const std::uint8_t> au,
                                                                const VideoSignal& signal) {
    // The NAL units up to the first slice: [start code begin, payload begin).
    struct Unit {
        std::size_t code = 0, begin = 0, end = 0;
    };
    std::vector<Unit> units;
    auto next_code = [&](std::size_t from) -> std::optional<std::pair<std::size_t, std::size_t>> {
        for (std::size_t i = from; i + 3 <= au.size(); ++i) {
            if (au[i] == 0 && au[i + 1] == 0) {
                if (au[i + 2] == 1) return std::make_pair(i, i + 3);
                if (i + 4 <= au.size() && au[i + 2] == 0 && au[i + 3] == 1) return std::make_pair(i, i + 4);
            }
        }
        return std::nullopt;
    };
    auto code = next_code(0);
    bool changed = false;
    std::vector<std::optional<std::vector<std::uint8_t>>> rewritten;
    while (code) {
        const std::size_t begin = code->second;
        if (begin >= au.size()) break;
        const std::uint8_t type = au[begin] & 0x1f;
        if (type == 1 || type == 5) break;  // slices: no parameter set follows within the unit
        auto following = next_code(begin);
        std::size_t end = following ? following->first : au.size();
        units.push_back({code->first, begin, end});
        auto nal = au.subspan(begin, end - begin);
        rewritten.push_back(is_sps(nal) ? sps_with_signal(nal, signal) : std::nullopt);
        changed = changed || rewritten.back().has_value();
        code = following;
    }
    if (!changed) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(au.size() + 8 * units.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!rewritten[i]) continue;
        out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(done),
                   au.begin() + static_cast<std::ptrdiff_t>(units[i].begin));
        out.insert(out.end(), rewritten[i]->begin(), rewritten[i]->end());
        done = units[i].end;
    }
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(done), au.end());
    return out;
}

namespace {

struct SignalProbe {
    VideoSignal signal;
    std::atomic<bool> h264{false};
};

void drop_probe(gpointer p) { delete static_cast<SignalProbe*>(p); }

GstPadProbeReturn signal_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& probe = *static_cast<SignalProbe*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            const bool h264 = caps && gst_caps_get_size(caps) > 0 &&
                              gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264");
            probe.h264.store(h264);
        }
        return GST_PAD_PROBE_OK;
    }
    if (!probe.h264.load()) return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Only an access unit that opens with parameter sets can change.
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    auto rewritten = access_unit_with_signal(std::span<const std::uint8_t>(map.data, map.size), probe.signal);
    gst_buffer_unmap(buffer, &map);
    if (!rewritten) return GST_PAD_PROBE_OK;
    GstBuffer* out = gst_buffer_new_memdup(rewritten->data(), rewritten->size());
    gst_buffer_copy_into(out, buffer,
                         static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                         GST_BUFFER_COPY_META),
                         0, static_cast<gsize>(-1));
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    return GST_PAD_PROBE_OK;
}

}  // namespace

void install_h264_signal(GstPad* pad, const VideoSignal& signal) {
    auto* probe = new SignalProbe;
    probe->signal = signal;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      signal_probe, probe, drop_probe);
}

}  // namespace torvex_server::desktop_capture
