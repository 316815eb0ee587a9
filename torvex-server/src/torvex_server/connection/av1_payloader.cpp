#include "torvex_server/connection/av1_payloader.hpp"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbasepayload.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtp/gstrtphdrext.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace torvex_server::connection {

using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

// OBU types (the AV1 bitstream's obu_type values).
constexpr std::uint8_t kObuSequenceHeader = 1;
constexpr std::uint8_t kObuTemporalDelimiter = 2;
constexpr std::uint8_t kObuFrameHeader = 3;
constexpr std::uint8_t kObuFrame = 6;
constexpr std::uint8_t kObuTileList = 8;
constexpr std::uint8_t kObuPadding = 15;

constexpr std::uint8_t kObuForbiddenBit = 0x80;
constexpr std::uint8_t kObuExtensionFlag = 0x04;
constexpr std::uint8_t kObuHasSizeField = 0x02;

std::size_t leb128_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// A leb128 value of at most 8 bytes and below 2^32, as the bitstream allows.
std::optional<std::uint64_t> read_leb128(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (pos >= data.size()) return std::nullopt;
        const std::uint8_t b = data[pos++];
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return v <= 0xffffffffu ? std::optional<std::uint64_t>(v) : std::nullopt;
    }
    return std::nullopt;
}

struct Obu {
    std::uint8_t header = 0;
    std::optional<std::uint8_t> extension;
    std::span<const std::uint8_t> payload;
    std::uint8_t type() const { return (header >> 3) & 0x0f; }
};

Result<std::vector<Obu>> split_obus(std::span<const std::uint8_t> unit) {
    std::vector<Obu> obus;
    std::size_t pos = 0;
    while (pos < unit.size()) {
        Obu obu;
        obu.header = unit[pos++];
        if (obu.header & kObuForbiddenBit) return unexpected(Error("AV1 OBU with the forbidden bit set"));
        if (obu.header & kObuExtensionFlag) {
            if (pos >= unit.size()) return unexpected(Error("AV1 OBU header cut short"));
            obu.extension = unit[pos++];
        }
        std::size_t size = unit.size() - pos;  // without a size field the OBU runs to the end
        if (obu.header & kObuHasSizeField) {
            auto v = read_leb128(unit, pos);
            if (!v) return unexpected(Error("AV1 OBU size field malformed"));
            if (*v > unit.size() - pos) return unexpected(Error("AV1 OBU longer than its temporal unit"));
            size = static_cast<std::size_t>(*v);
        }
        obu.payload = unit.subspan(pos, size);
        pos += size;
        obus.push_back(obu);
    }
    return obus;
}

// Whether the unit starts a coded video sequence: a sequence header and, as
// its first frame, a key frame.
bool starts_coded_video_sequence(const std::vector<Obu>& obus) {
    std::optional<bool> reduced_still_picture_header;
    for (const auto& obu : obus) {
        if (obu.type() == kObuSequenceHeader && !obu.payload.empty()) {
            // seq_profile (3 bits), still_picture (1), reduced_still_picture_header (1).
            reduced_still_picture_header = (obu.payload[0] & 0x08) != 0;
        } else if (obu.type() == kObuFrame || obu.type() == kObuFrameHeader) {
            if (!reduced_still_picture_header) return false;
            if (*reduced_still_picture_header) return true;  // every frame is a key frame
            if (obu.payload.empty()) return false;
            const std::uint8_t b = obu.payload[0];
            const bool show_existing_frame = (b & 0x80) != 0;
            const unsigned frame_type = (b >> 5) & 0x03;
            return !show_existing_frame && frame_type == 0;
        }
    }
    return false;
}

// The bytes of a packet holding elements of these lengths: the last one
// carries no length when the header counts the elements (at most 3).
std::size_t packet_size(const std::vector<std::size_t>& lens) {
    const std::size_t n = lens.size();
    std::size_t s = 1;
    for (std::size_t k = 0; k < n; ++k) {
        s += lens[k];
        if (n > 3 || k + 1 < n) s += leb128_size(lens[k]);
    }
    return s;
}

}  // namespace

Result<std::vector<Av1RtpPayload>> packetize_av1_temporal_unit(std::span<const std::uint8_t> unit,
                                                                std::size_t max_payload) {
    if (max_payload < kAv1MinPayload) return unexpected(Error("AV1 RTP payload size too small"));
    auto obus = split_obus(unit);
    if (!obus) return unexpected(obus.error());

    // Each OBU that goes out, as its element: the header without the size
    // field flag, the extension byte, the payload.
    std::vector<std::vector<std::uint8_t>> elements;
    for (const auto& obu : *obus) {
        const auto t = obu.type();
        if (t == kObuTemporalDelimiter || t == kObuTileList || t == kObuPadding) continue;
        std::vector<std::uint8_t> e;
        e.reserve(2 + obu.payload.size());
        e.push_back(static_cast<std::uint8_t>(obu.header & ~kObuHasSizeField));
        if (obu.extension) e.push_back(*obu.extension);
        e.insert(e.end(), obu.payload.begin(), obu.payload.end());
        elements.push_back(std::move(e));
    }
    const bool new_sequence = starts_coded_video_sequence(*obus);

    struct Piece {
        std::size_t element, offset, length;
    };
    std::vector<Av1RtpPayload> out;
    std::size_t next = 0, offset = 0;  // where the next packet starts
    while (next < elements.size()) {
        std::vector<Piece> pieces;
        std::vector<std::size_t> lens;
        const bool continues = offset > 0;
        bool fragmented = false;
        while (next < elements.size()) {
            const std::size_t rest = elements[next].size() - offset;
            lens.push_back(rest);
            if (packet_size(lens) <= max_payload) {
                pieces.push_back({next, offset, rest});
                ++next;
                offset = 0;
                continue;
            }
            // Only part of it fits: the largest fragment that does.
            // (A fourth element gives every earlier one its length too, so the
            // elements before it may already fill the packet.)
            lens.back() = 0;
            const std::size_t base = packet_size(lens) - (lens.size() > 3 ? leb128_size(0) : 0);
            std::size_t part = base < max_payload ? max_payload - base : 0;
            lens.back() = part;
            while (part > 0 && packet_size(lens) > max_payload) lens.back() = --part;
            if (part == 0) {
                lens.pop_back();
                break;
            }
            pieces.push_back({next, offset, part});
            offset += part;
            fragmented = true;
            break;
        }
        const std::size_t n = pieces.size();
        Av1RtpPayload p;
        p.bytes.reserve(max_payload);
        std::uint8_t header = 0;
        if (continues) header |= 0x80;                     // Z
        if (fragmented) header |= 0x40;                    // Y
        if (n <= 3) header |= static_cast<std::uint8_t>(n << 4);  // W
        if (out.empty() && new_sequence) header |= 0x08;   // N
        p.bytes.push_back(header);
        for (std::size_t k = 0; k < n; ++k) {
            const auto& piece = pieces[k];
            if (n > 3 || k + 1 < n) put_leb128(p.bytes, piece.length);
            const auto& e = elements[piece.element];
            p.bytes.insert(p.bytes.end(), e.begin() + static_cast<std::ptrdiff_t>(piece.offset),
                           e.begin() + static_cast<std::ptrdiff_t>(piece.offset + piece.length));
        }
        out.push_back(std::move(p));
    }
    if (!out.empty()) out.back().marker = true;
    return out;
}

}  // namespace torvex_server::connection

// The element.

struct TorvexAv1Pay {
    GstRTPBasePayload parent;
    GstCaps* room_caps;      // the source caps extension_room was last worked out for
    std::size_t room_bytes;  // and its result
};

struct TorvexAv1PayClass {
    GstRTPBasePayloadClass parent_class;
};

G_DEFINE_TYPE(TorvexAv1Pay, torvex_av1_pay, GST_TYPE_RTP_BASE_PAYLOAD)

namespace {

GstStaticPadTemplate av1_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-av1, stream-format=obu-stream, alignment=tu"));

GstStaticPadTemplate av1_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            // Any payload type: the one the viewer offered (Chrome's is below 96).
                            GST_STATIC_CAPS("application/x-rtp, media=video, payload=(int)[0, 127], "
                                            "clock-rate=90000, encoding-name=AV1"));

// The bytes that header extensions (the transport-wide sequence number of a
// viewer connection) add to each packet, at most: the base class writes them
// on top of the payload, and the packet must still fit the "mtu". Every
// extension in use is named in the source caps ("extmap-N"), whether it came
// from the caps or from "add-extension".
std::size_t extension_room(GstRTPBasePayload* pay, GstBuffer* input) {
    auto* self = reinterpret_cast<TorvexAv1Pay*>(pay);
    GstCaps* caps = gst_pad_get_current_caps(GST_RTP_BASE_PAYLOAD_SRCPAD(pay));
    if (!caps) return 0;
    if (caps == self->room_caps) {
        gst_caps_unref(caps);
        return self->room_bytes;
    }
    std::size_t total = 0;
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    for (int i = 0; st && i < gst_structure_n_fields(st); ++i) {
        const char* name = gst_structure_nth_field_name(st, static_cast<guint>(i));
        if (!g_str_has_prefix(name, "extmap-")) continue;
        const GValue* v = gst_structure_get_value(st, name);
        const char* uri = nullptr;
        if (G_VALUE_HOLDS_STRING(v)) {
            uri = g_value_get_string(v);
        } else if (GST_VALUE_HOLDS_ARRAY(v) && gst_value_array_get_size(v) >= 2) {
            const GValue* u = gst_value_array_get_value(v, 1);
            if (G_VALUE_HOLDS_STRING(u)) uri = g_value_get_string(u);
        }
        GstRTPHeaderExtension* ext = uri ? gst_rtp_header_extension_create_from_uri(uri) : nullptr;
        // Two bytes of element header, the most either form takes; an
        // extension GStreamer does not know is never written.
        if (ext) {
            total += 2 + gst_rtp_header_extension_get_max_size(ext, input);
            gst_object_unref(ext);
        }
    }
    gst_caps_replace(&self->room_caps, caps);
    gst_caps_unref(caps);
    // The extension block's own header, padded to whole words.
    self->room_bytes = total == 0 ? 0 : 4 + (total + 3) / 4 * 4;
    return self->room_bytes;
}

void av1_pay_finalize(GObject* object) {
    gst_caps_replace(&reinterpret_cast<TorvexAv1Pay*>(object)->room_caps, nullptr);
    G_OBJECT_CLASS(torvex_av1_pay_parent_class)->finalize(object);
}

gboolean av1_pay_set_caps(GstRTPBasePayload* pay, GstCaps*) {
    gst_rtp_base_payload_set_options(pay, "video", TRUE, "AV1", 90000);
    return gst_rtp_base_payload_set_outcaps(pay, nullptr);
}

GstFlowReturn av1_pay_handle_buffer(GstRTPBasePayload* pay, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(pay, STREAM, FAILED, ("cannot read an AV1 temporal unit"), (nullptr));
        return GST_FLOW_ERROR;
    }
    const guint mtu = GST_RTP_BASE_PAYLOAD_MTU(pay);
    const std::size_t room = gst_rtp_buffer_calc_packet_len(0, 0, 0) + extension_room(pay, buffer);
    const std::size_t max_payload = mtu > room ? mtu - room : 0;
    auto payloads = torvex_server::connection::packetize_av1_temporal_unit(
        std::span<const std::uint8_t>(map.data, map.size), max_payload);
    gst_buffer_unmap(buffer, &map);
    if (!payloads) {
        // One bad unit is dropped; the stream goes on and the viewer asks
        // for a keyframe when it cannot decode what follows.
        const std::string text = payloads.error().message();
        GST_ELEMENT_WARNING(pay, STREAM, FORMAT, ("dropped a malformed AV1 temporal unit"), ("%s", text.c_str()));
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (payloads->empty()) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(payloads->size()));
    for (const auto& p : *payloads) {
        GstBuffer* out = gst_rtp_base_payload_allocate_output_buffer(pay, static_cast<guint>(p.bytes.size()), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(out, GST_MAP_WRITE, &rtp);
        std::memcpy(gst_rtp_buffer_get_payload(&rtp), p.bytes.data(), p.bytes.size());
        gst_rtp_buffer_set_marker(&rtp, p.marker);
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
        GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
        gst_buffer_list_add(list, out);
    }
    gst_buffer_unref(buffer);
    return gst_rtp_base_payload_push_list(pay, list);
}

}  // namespace

static void torvex_av1_pay_class_init(TorvexAv1PayClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = av1_pay_finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "AV1 RTP payloader", "Codec/Payloader/Network/RTP",
                                          "Packs AV1 temporal units into RTP packets", "Torvex");
    gst_element_class_add_static_pad_template(element, &av1_sink_template);
    gst_element_class_add_static_pad_template(element, &av1_src_template);
    auto* base = GST_RTP_BASE_PAYLOAD_CLASS(klass);
    base->set_caps = av1_pay_set_caps;
    base->handle_buffer = av1_pay_handle_buffer;
}

static void torvex_av1_pay_init(TorvexAv1Pay* self) {
    self->room_caps = nullptr;
    self->room_bytes = 0;
    // Leaves room below common path MTUs for the transport's own headers.
    g_object_set(self, "mtu", static_cast<guint>(torvex_server::connection::kAv1PayloaderDefaultMtu), "pt",
                 static_cast<guint>(torvex_server::connection::kAv1PayloaderDefaultPt), nullptr);
}

namespace torvex_server::connection {

namespace {
gboolean av1_plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, kAv1PayloaderFactory, GST_RANK_NONE, torvex_av1_pay_get_type());
}
}  // namespace

void register_av1_payloader() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        torvex_av1_pay_get_type();
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "torvexrtp",
                                   "The Torvex host's own RTP elements", av1_plugin_init, "1.0", "Proprietary",
                                   "torvex", "torvex", "https://torvex.invalid/");
    });
}

}  // namespace torvex_server::connection
