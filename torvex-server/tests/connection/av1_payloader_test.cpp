// AV1 over RTP: the packetising of temporal units (exact payloads for the
// forms a receiver must read, a round trip over many unit shapes and sizes,
// refusals), and the element in a real pipeline: encoded, packetised,
// depacketised and decoded back to the pictures the encoder was given.

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtp/gstrtphdrext.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "connection/av1_depacketizer.hpp"
#include "gst_test_util.hpp"
#include "torvex_server/connection/av1_payloader.hpp"

namespace {

namespace cn = torvex_server::connection;
using Bytes = std::vector<std::uint8_t>;
using torvex_test::Av1Depacketizer;
using torvex_test::Pipeline;
using torvex_test::Sample;

// OBU types, which obu() shifts left by three into the header byte.
constexpr std::uint8_t kSeq = 1, kTd = 2, kFrameHeader = 3, kTileGroup = 4, kMetadata = 5, kFrame = 6,
                       kTileList = 8, kPadding = 15;

// The payload of an OBU of `type`: `len` bytes, the first one `first`
// (for a frame: 0x00 a key frame, 0x20 an inter frame; for a sequence
// header: 0x00 a full header).
Bytes payload_of(std::size_t len, std::uint8_t first, std::uint8_t fill = 0xa5) {
    Bytes p(len, fill);
    if (len) p[0] = first;
    // Bytes count upwards and wrap at 256, so a slice taken from the wrong place or joined in the
    // wrong order does not compare equal by chance, as a constant fill would.
    for (std::size_t i = 1; i < len; ++i) p[i] = static_cast<std::uint8_t>(fill + i);
    return p;
}

// An OBU as a low-overhead stream carries it.
Bytes obu(std::uint8_t type, const Bytes& payload, bool size_field = true, std::optional<std::uint8_t> ext = {}) {
    // A frame with a size field and no extension gets (6 << 3) | 0x02 = 0x32; as an RTP element it
    // is 0x30.
    Bytes o{static_cast<std::uint8_t>((type << 3) | (ext ? 0x04 : 0) | (size_field ? 0x02 : 0))};
    if (ext) o.push_back(*ext);
    // The size covers the payload alone, not the header or extension byte.
    if (size_field) torvex_test::write_leb128(o, payload.size());
    o.insert(o.end(), payload.begin(), payload.end());
    return o;
}

// The same OBU as an RTP element carries it: no size field.
Bytes element(std::uint8_t type, const Bytes& payload, std::optional<std::uint8_t> ext = {}) {
    return obu(type, payload, false, ext);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes leb(std::uint64_t v) {
    Bytes out;
    torvex_test::write_leb128(out, v);
    return out;
}

// One unit and the exact packets it must become. `max_payload` includes the aggregation header
// byte.
struct ExactCase {
    const char* name;
    Bytes unit;
    std::size_t max_payload;
    std::vector<Bytes> payloads;  // the marker is expected on the last
};

TEST(Av1Packetize, PayloadsCarryTheElementsInTheFormatsReceiversRead) {
    const Bytes seq = payload_of(10, 0x00), key = payload_of(20, 0x00), inter = payload_of(20, 0x20);
    const Bytes meta = payload_of(3, 0x01), fh = payload_of(5, 0x00), tiles = payload_of(6, 0x11);
    const Bytes big = payload_of(199, 0x20);
    // Both elements are 21 bytes long: a header byte and 20 of payload. The fragment cases slice
    // them by these offsets.
    const Bytes inter_element = element(kFrame, inter), key_element = element(kFrame, key);
    auto slice = [](const Bytes& b, std::size_t from, std::size_t to) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // The first byte of each expected payload is the aggregation header. 0x28 is N with W = 2,
    // 0x10 is W = 1, and 0x08 is N with W = 0, where the last element needs a length too. In the
    // fragmented case 12 bytes leave room for 11 of the 21, so 0x50 (Y, W = 1) is followed by 0x90
    // (Z, W = 1) with the other 10. In the case that fills a packet, the 200-byte element needs a
    // two-byte length, giving 1 + 2 + 200 + 4 = 207.
    const std::vector<ExactCase> cases = {
        {"key frame with sequence header: two counted elements, N set, delimiter dropped",
         cat({obu(kTd, {}), obu(kSeq, seq), obu(kFrame, key)}), 1200,
         {cat({{0x28}, leb(11), element(kSeq, seq), element(kFrame, key)})}},
        {"inter frame: one counted element without its length",
         cat({obu(kTd, {}), obu(kFrame, inter)}), 1200, {cat({{0x10}, element(kFrame, inter)})}},
        {"key frame without a sequence header starts no sequence",
         cat({obu(kFrame, key)}), 1200, {cat({{0x10}, element(kFrame, key)})}},
        {"four elements: uncounted, every one with its length",
         cat({obu(kSeq, seq), obu(kMetadata, meta), obu(kFrameHeader, fh), obu(kTileGroup, tiles)}), 1200,
         {cat({{0x08}, leb(11), element(kSeq, seq), leb(4), element(kMetadata, meta), leb(6),
               element(kFrameHeader, fh), leb(7), element(kTileGroup, tiles)})}},
        {"tile lists and padding are left out",
         cat({obu(kTd, {}), obu(kPadding, payload_of(4, 0)), obu(kFrame, inter), obu(kTileList, payload_of(4, 0))}),
         1200, {cat({{0x10}, element(kFrame, inter)})}},
        {"the extension byte stays; the last OBU may run to the end without a size field",
         cat({obu(kFrame, inter, true, 0x28), obu(kMetadata, meta, false)}), 1200,
         {cat({{0x20}, leb(22), element(kFrame, inter, 0x28), element(kMetadata, meta)})}},
        {"fragmented: Y on the first, Z on the second, the marker on the last",
         cat({obu(kFrame, inter)}), 12,
         {cat({{0x50}, slice(inter_element, 0, 11)}), cat({{0x90}, slice(inter_element, 11, 21)})}},
        {"a two-byte length, and a packet filled to the byte",
         cat({obu(kFrame, big), obu(kMetadata, meta)}), 1 + 2 + 200 + 4,
         {cat({{0x20}, leb(200), element(kFrame, big), element(kMetadata, meta)})}},
        {"what does not fit whole starts a fragment after the whole ones",
         cat({obu(kSeq, seq), obu(kFrame, key)}), 1 + 1 + 11 + 5,
         {cat({{0x68}, leb(11), element(kSeq, seq), slice(key_element, 0, 5)}),
          cat({{0x90}, slice(key_element, 5, 21)})}},
        {"a unit of delimiters and padding sends nothing", cat({obu(kTd, {}), obu(kPadding, payload_of(3, 0))}), 1200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = cn::packetize_av1_temporal_unit(c.unit, c.max_payload);
        ASSERT_TRUE(r) << r.error().message();
        // Must stop the test here, since the count and the packets can only be read from a
        // successful result.
        ASSERT_EQ(r->size(), c.payloads.size());
        for (std::size_t i = 0; i < r->size(); ++i) {
            EXPECT_EQ((*r)[i].bytes, c.payloads[i]) << "packet " << i;
            // Checks both directions: the last packet has the marker and no earlier one does.
            EXPECT_EQ((*r)[i].marker, i + 1 == r->size()) << "packet " << i;
        }
    }
}

TEST(Av1Packetize, MalformedUnitsAndTinyPayloadsAreRefused) {
    const Bytes inter = payload_of(20, 0x20);
    Bytes oversized = obu(kFrame, inter);
    // Byte 1 is the whole size field, as 20 fits in one leb128 byte; 30 asks for ten bytes more
    // than follow.
    oversized[1] = 30;  // claims more bytes than the unit holds
    Bytes forbidden = obu(kFrame, inter);
    forbidden[0] |= 0x80;
    // The last three are built by hand because obu() cannot produce them: 0x80 promises another
    // size byte that never comes, 0x04 announces an extension byte that is absent, and ff ff ff ff
    // 7f encodes 35 one bits.
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"size beyond the unit", oversized},
        {"forbidden bit", forbidden},
        {"size field cut short", Bytes{static_cast<std::uint8_t>((kFrame << 3) | 0x02), 0x80}},
        {"extension byte missing", Bytes{static_cast<std::uint8_t>((kFrame << 3) | 0x04)}},
        {"size above 32 bits", Bytes{static_cast<std::uint8_t>((kFrame << 3) | 0x02), 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    for (const auto& [name, unit] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(cn::packetize_av1_temporal_unit(unit, 1200));
    }
    // The same valid unit on both sides of the limit, so only the payload size can be the reason
    // for the refusal.
    EXPECT_FALSE(cn::packetize_av1_temporal_unit(obu(kFrame, inter), cn::kAv1MinPayload - 1));
    EXPECT_TRUE(cn::packetize_av1_temporal_unit(obu(kFrame, inter), cn::kAv1MinPayload));
}

// Many unit shapes, each at many payload sizes: every payload within its
// size, and the depacketised unit equal to the input less what is left out.
TEST(Av1Packetize, EveryUnitComesBackWholeAtEveryPayloadSize) {
    // A fixed seed, so that a failing round comes back on the next run of the same build.
    std::mt19937 rng(11);
    const std::uint8_t kept_types[] = {kSeq, kFrameHeader, kTileGroup, kMetadata, kFrame};
    int fragmented = 0;
    for (int round = 0; round < 300; ++round) {
        // Both start with the delimiter: the packetiser drops it and the depacketiser puts it
        // back, so it belongs in the expected bytes too.
        Bytes unit = obu(kTd, {});
        Bytes expected = unit;
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
            const bool drop = rng() % 5 == 0;
            // About one OBU in five is of a type that is left out of the packets; it goes into
            // `unit` but not into `expected`.
            const std::uint8_t type = drop ? (rng() % 2 ? kPadding : kTileList) : kept_types[rng() % 5];
            // A quarter of the lengths range up to 19999 and the others stay below 300. Zero can
            // come up, which gives an element of nothing but its header.
            const std::size_t len = rng() % 4 == 0 ? rng() % 20000 : rng() % 300;
            std::optional<std::uint8_t> ext;
            // The low three bits of the extension byte are reserved in AV1, so they are kept zero.
            if (rng() % 4 == 0) ext = static_cast<std::uint8_t>(rng() & 0xf8);
            // The first byte is random here, so N may be set or clear on a sequence header; this
            // test compares bytes only and leaves N to the others.
            const Bytes payload = payload_of(len, static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()));
            const Bytes o = obu(type, payload, true, ext);
            unit.insert(unit.end(), o.begin(), o.end());
            if (!drop) expected.insert(expected.end(), o.begin(), o.end());
        }
        // Small sizes cut nearly everything into fragments. 130 and 16390 lie just above 128 and
        // 16384, the values from which a leb128 length takes one more byte.
        for (std::size_t max : {std::size_t{4}, std::size_t{5}, std::size_t{37}, std::size_t{130}, std::size_t{1188},
                                std::size_t{16390}}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", payloads of " + std::to_string(max));
            auto r = cn::packetize_av1_temporal_unit(unit, max);
            ASSERT_TRUE(r) << r.error().message();
            // A new depacketiser for each size, so that no open fragment or unit is carried over
            // from the size before.
            Av1Depacketizer depay;
            std::optional<Bytes> got;
            for (std::size_t i = 0; i < r->size(); ++i) {
                const auto& p = (*r)[i];
                ASSERT_LE(p.bytes.size(), max);
                ASSERT_EQ(p.marker, i + 1 == r->size());
                // Bit 0x40 is Y: this payload ends in the middle of an OBU.
                if (p.bytes[0] & 0x40) ++fragmented;
                // Overwritten by each push, so after the loop it holds what the last packet
                // returned, which is a unit only if that packet had the marker.
                ASSERT_NO_THROW(got = depay.push(p.bytes, p.marker));
            }
            // The delimiter takes two bytes, so a length of 2 means that every other OBU was
            // dropped. No packet may be sent then, and `got` stays empty.
            if (expected.size() == 2) {  // nothing but the delimiter
                EXPECT_TRUE(r->empty());
                continue;
            }
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, expected);
        }
    }
    // Guards the test itself: if the shapes drawn rarely needed fragments, the comparisons above
    // would pass without covering them.
    EXPECT_GT(fragmented, 100);
}

// The element between a real encoder and decoder.

struct RtpPacket {
    unsigned pt = 0;
    bool marker = false;
    std::uint32_t timestamp = 0;
    std::uint16_t seq = 0;
    // Size of the whole packet with RTP header and extension, which is what the mtu limits;
    // `payload` holds only what follows them.
    std::size_t size = 0;
    bool extension = false;
    Bytes payload;
};

// Used twice: to create the extension that is added to the element, and as the extmap value in the
// caps.
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// What went into the payloader and what came out of it, from the same run. `units` and `keyframes`
// have one entry per temporal unit, at the same index.
struct PayRun {
    std::vector<std::pair<std::uint64_t, Bytes>> units;  // the parser's temporal units (pts, bytes)
    std::vector<bool> keyframes;
    std::vector<RtpPacket> packets;
    std::string src_caps;
};

// With a key frame at least every 10 frames, 24 frames contain more than one, which the sequence
// start check relies on.
constexpr int kFrames = 24;

// `add_twcc`: the transport-wide sequence number added through
// "add-extension", as a viewer connection does.
PayRun packetise_encoded_pattern(const std::string& pay_settings, bool add_twcc) {
    torvex_test::gst_setup();
    // Must come before the pipeline is built, since its description names the torvexav1pay
    // element.
    cn::register_av1_payloader();
    // The tee gives the test the very units the payloader receives, so the round trip is compared
    // with its real input. Each branch has its own queue and so its own thread; without them one
    // branch could hold up the other. sync=false lets the sinks run as fast as the encoder.
    Pipeline p("videotestsrc num-buffers=" + std::to_string(kFrames) +
               " pattern=smpte horizontal-speed=5 ! video/x-raw,format=I420,width=192,height=128,framerate=30/1 ! "
               "av1enc cpu-used=8 usage-profile=realtime keyframe-max-dist=10 ! av1parse ! tee name=t "
               "t. ! queue ! appsink name=units sync=false "
               "t. ! queue ! torvexav1pay name=pay " + pay_settings + " ! appsink name=sink sync=false");
    // The extension is added before the pipeline plays, so that the first packet already carries
    // it.
    if (add_twcc) {
        GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTwccUri);
        if (!ext) throw std::runtime_error("no transport-wide extension");
        gst_rtp_header_extension_set_id(ext, 3);
        g_signal_emit_by_name(p.element("pay"), "add-extension", ext);
        gst_object_unref(ext);
    }
    if (p.play() == GST_STATE_CHANGE_FAILURE) throw std::runtime_error("pipeline does not start");
    PayRun run;
    auto* units = GST_APP_SINK(p.element("units"));
    // Ends on a null sample, which means end of stream or a timeout. The packets wait in the other
    // appsink meanwhile, as an appsink by default does not limit how many buffers it holds.
    while (Sample s{gst_app_sink_try_pull_sample(units, 30 * GST_SECOND)}) {
        GstBuffer* b = gst_sample_get_buffer(s.get());
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_READ);
        // Copied because the mapped bytes may not be used after the unmap.
        run.units.emplace_back(GST_BUFFER_PTS(b), Bytes(map.data, map.data + map.size));
        gst_buffer_unmap(b, &map);
        // GStreamer marks the frames that depend on others as delta units; a buffer without the
        // flag is a key frame.
        run.keyframes.push_back(!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT));
    }
    while (Sample s{p.pull(std::chrono::seconds(10))}) {
        if (run.src_caps.empty()) {
            gchar* c = gst_caps_to_string(gst_sample_get_caps(s.get()));
            run.src_caps = c;
            g_free(c);
        }
        // Shared by both forms a sample can take below, so that a packet is read the same way
        // whether it came alone or in a list.
        auto take = [&run](GstBuffer* b) {
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) throw std::runtime_error("not an RTP packet");
            RtpPacket pk;
            pk.pt = gst_rtp_buffer_get_payload_type(&rtp);
            pk.marker = gst_rtp_buffer_get_marker(&rtp);
            pk.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
            pk.seq = gst_rtp_buffer_get_seq(&rtp);
            pk.size = gst_buffer_get_size(b);
            pk.extension = gst_rtp_buffer_get_extension(&rtp);
            auto* data = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
            // The payload pointer belongs to the mapping, so the bytes are copied before the
            // unmap.
            pk.payload.assign(data, data + gst_rtp_buffer_get_payload_len(&rtp));
            gst_rtp_buffer_unmap(&rtp);
            run.packets.push_back(std::move(pk));
        };
        // A payloader may push the packets of a unit as one list; reading only the sample's single
        // buffer would miss them.
        if (GstBufferList* list = gst_sample_get_buffer_list(s.get())) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) take(gst_buffer_list_get(list, i));
        } else {
            take(gst_sample_get_buffer(s.get()));
        }
    }
    // Checked after draining, because an error also ends the loops above and would otherwise look
    // like a short stream.
    if (auto err = torvex_test::take_error(p.bus(), std::chrono::milliseconds(0)))
        throw std::runtime_error("pipeline error: " + err->message + " " + err->debug);
    return run;
}

// Decoded I420 pictures of temporal units, by pts.
std::map<std::uint64_t, Bytes> decode_units(const std::vector<std::pair<std::uint64_t, Bytes>>& units) {
    Pipeline p("appsrc name=src format=time caps=video/x-av1,stream-format=obu-stream,alignment=tu ! av1parse ! "
               "av1dec ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false");
    if (p.play() == GST_STATE_CHANGE_FAILURE) throw std::runtime_error("decoder does not start");
    auto* src = GST_APP_SRC(p.element("src"));
    for (const auto& [pts, bytes] : units) {
        // A copy, so the buffer does not depend on `units` staying alive while the decoder works.
        GstBuffer* b = gst_buffer_new_memdup(bytes.data(), bytes.size());
        GST_BUFFER_PTS(b) = pts;
        // The appsrc takes ownership of the buffer, so there is no unref here.
        gst_app_src_push_buffer(src, b);
    }
    // Lets the decoder put out what it still holds and ends the pull loop without waiting for the
    // timeout.
    gst_app_src_end_of_stream(src);
    std::map<std::uint64_t, Bytes> out;
    while (Sample s{p.pull(std::chrono::seconds(20))}) {
        GstBuffer* b = gst_sample_get_buffer(s.get());
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_READ);
        // Two pictures with the same pts would leave one entry, which the caller notices by
        // comparing the map's size with the number of units.
        out[GST_BUFFER_PTS(b)] = Bytes(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
    }
    if (auto err = torvex_test::take_error(p.bus(), std::chrono::milliseconds(0)))
        throw std::runtime_error("decoder error: " + err->message + " " + err->debug);
    return out;
}

double mean_difference(const Bytes& a, const Bytes& b) {
    // 255 is the largest difference two bytes can have, so pictures of unequal size, or empty
    // ones, are never taken for a match.
    if (a.size() != b.size() || a.empty()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// Runs the pattern through the element under several settings and checks it at three levels: the
// packets (type, size, sequence number, timestamp), the units put together from them, and the
// decoded pictures.
TEST(Av1Payloader, EncodedVideoSurvivesTheRoundTripThroughRtp) {
    struct Setting {
        std::string props;
        bool add_twcc;
        unsigned pt;
        std::size_t mtu;
    };
    // A header extension, from the caps or added, still fits the packet in the mtu.
    const std::string twcc_caps = std::string("application/x-rtp,extmap-4=(string)\"") + kTwccUri + "\"";
    // The defaults, then a small mtu that forces fragments, then the same mtu with the extension
    // asked for by downstream caps, and last with it added by signal. In the third, `props` closes
    // the payloader's settings with "!" and appends a caps filter.
    for (const Setting& s : {Setting{"", false, cn::kAv1PayloaderDefaultPt, cn::kAv1PayloaderDefaultMtu},
                             Setting{"pt=45 mtu=300", false, 45, 300},
                             Setting{"pt=45 mtu=300 ! " + twcc_caps, false, 45, 300},
                             Setting{"pt=45 mtu=300", true, 45, 300}}) {
        SCOPED_TRACE("settings \"" + s.props + "\"" + (s.add_twcc ? " with an added extension" : ""));
        const PayRun run = packetise_encoded_pattern(s.props, s.add_twcc);
        // The extension is expected in both ways of asking for it, and must be absent otherwise.
        const bool extended = s.add_twcc || s.props.find("extmap") != std::string::npos;
        ASSERT_EQ(run.units.size(), static_cast<std::size_t>(kFrames));
        ASSERT_FALSE(run.packets.empty());
        EXPECT_NE(run.src_caps.find("encoding-name=(string)AV1"), std::string::npos) << run.src_caps;
        EXPECT_NE(run.src_caps.find("clock-rate=(int)90000"), std::string::npos) << run.src_caps;
        EXPECT_NE(run.src_caps.find("media=(string)video"), std::string::npos) << run.src_caps;

        Av1Depacketizer depay;
        std::vector<std::pair<std::uint64_t, Bytes>> received;
        // Empty between units: the first packet of a unit sets it, the later ones must match it,
        // and a finished unit clears it.
        std::optional<std::uint32_t> unit_ts;
        bool fragmented = false;
        for (std::size_t i = 0; i < run.packets.size(); ++i) {
            const auto& pk = run.packets[i];
            EXPECT_EQ(pk.pt, s.pt);
            ASSERT_LE(pk.size, s.mtu);
            EXPECT_EQ(pk.extension, extended);
            if (i > 0) {
                // The cast brings 65535 + 1 back to 0, as RTP sequence numbers wrap at 16 bits and
                // may start anywhere.
                EXPECT_EQ(pk.seq, static_cast<std::uint16_t>(run.packets[i - 1].seq + 1));
            }
            if (unit_ts) {
                EXPECT_EQ(pk.timestamp, *unit_ts) << "packets of one unit share its timestamp";
            }
            unit_ts = pk.timestamp;
            fragmented = fragmented || (pk.payload[0] & 0x40);
            std::optional<Bytes> unit;
            ASSERT_NO_THROW(unit = depay.push(pk.payload, pk.marker)) << "packet " << i;
            if (unit) {
                // Stops before a surplus marker would index past the end of `run.units`.
                ASSERT_LT(received.size(), run.units.size());
                // Packets do not carry the pts, so it is taken from the encoder's unit at the same
                // position. This holds because units stay in order and each ends with one marker.
                received.emplace_back(run.units[received.size()].first, std::move(*unit));
                unit_ts.reset();
            }
        }
        ASSERT_EQ(received.size(), run.units.size()) << "one marker per temporal unit";
        // Only the small mtu is sure to need fragments; at the default one each unit may fit in a
        // single packet.
        if (s.mtu < 1000) {
            EXPECT_TRUE(fragmented);
        }

        // The RTP clock follows the pts at 90 kHz.
        std::vector<std::uint32_t> unit_timestamps;
        // Takes one timestamp per unit, from its marker packet, so index i matches run.units[i].
        for (std::size_t i = 0; i < run.packets.size(); ++i)
            if (run.packets[i].marker) unit_timestamps.push_back(run.packets[i].timestamp);
        for (std::size_t i = 1; i < unit_timestamps.size(); ++i) {
            // At 30 frames per second each unit adds 90000 / 30 = 3000 ticks; one tick of
            // tolerance allows for rounding. Only differences are compared, as the RTP clock may
            // start at any value, and the unsigned subtraction stays right across a wrap.
            const double want = double(run.units[i].first - run.units[0].first) * 90000.0 / 1e9;
            EXPECT_NEAR(double(unit_timestamps[i] - unit_timestamps[0]), want, 1.0) << "unit " << i;
        }

        // A new coded video sequence at each key frame, and only there.
        std::vector<std::size_t> keys;
        for (std::size_t i = 0; i < run.keyframes.size(); ++i)
            if (run.keyframes[i]) keys.push_back(i);
        // With only the first key frame, a payloader that sets N just once at the start would
        // pass.
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(depay.sequence_starts(), keys);

        // The pictures decoded from what the RTP carried are those decoded
        // from the encoder's own output.
        const auto reference = decode_units(run.units);
        // Both go through the same decoder pipeline, so what the encoder lost does not count and
        // the pictures must match exactly.
        const auto got = decode_units(received);
        ASSERT_EQ(reference.size(), run.units.size());
        ASSERT_EQ(got.size(), reference.size());
        for (const auto& [pts, picture] : reference) {
            auto it = got.find(pts);
            ASSERT_NE(it, got.end()) << "pts " << pts;
            // Zero, not a tolerance: the transport may not change a single byte of the picture.
            EXPECT_EQ(mean_difference(it->second, picture), 0.0) << "pts " << pts;
        }
    }
}

// A malformed unit is dropped with a warning; the stream goes on.
TEST(Av1Payloader, AMalformedUnitIsDroppedAndTheNextOneSent) {
    torvex_test::gst_setup();
    cn::register_av1_payloader();
    Pipeline p("appsrc name=src format=time caps=video/x-av1,stream-format=obu-stream,alignment=tu ! "
               "torvexav1pay ! appsink name=sink sync=false");
    ASSERT_NE(p.play(), GST_STATE_CHANGE_FAILURE);
    auto* src = GST_APP_SRC(p.element("src"));
    const Bytes inter = payload_of(20, 0x20);
    Bytes bad = obu(kFrame, inter);
    // The size field says 40 while 20 bytes follow it.
    bad[1] = 40;  // longer than the unit
    const Bytes good = cat({obu(kTd, {}), obu(kFrame, inter)});
    std::uint64_t pts = 0;
    // The bad unit goes first, so the good one shows that the element still works after the
    // refusal.
    for (const Bytes* unit : std::vector<const Bytes*>{&bad, &good}) {
        GstBuffer* b = gst_buffer_new_memdup(unit->data(), unit->size());
        GST_BUFFER_PTS(b) = pts;
        pts += GST_SECOND / 30;
        // Takes ownership of the buffer, so it is not released here.
        gst_app_src_push_buffer(src, b);
    }
    gst_app_src_end_of_stream(src);
    std::vector<Bytes> payloads;
    while (Sample s{p.pull(std::chrono::seconds(10))}) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(s.get()), GST_MAP_READ, &rtp));
        auto* data = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        payloads.emplace_back(data, data + gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
    }
    // One packet in all: nothing of the bad unit may be sent, not even a part.
    ASSERT_EQ(payloads.size(), 1u);
    // 0x10 is W = 1 with no Z or Y, so the good unit is whole and continues nothing left over from
    // the bad one.
    EXPECT_EQ(payloads[0], cat({{0x10}, element(kFrame, inter)}));
    // The drop must be reported as a warning, since an error on the bus would stand for a failed
    // pipeline. The popped message belongs to the caller, hence the unref.
    GstMessage* warning = gst_bus_pop_filtered(p.bus(), GST_MESSAGE_WARNING);
    EXPECT_NE(warning, nullptr);
    if (warning) gst_message_unref(warning);
    EXPECT_FALSE(torvex_test::take_error(p.bus(), std::chrono::milliseconds(0)));
}

TEST(Av1Payloader, RegistersOnceWithItsDefaults) {
    torvex_test::gst_setup();
    cn::register_av1_payloader();
    // A second call must do no harm, as each test that needs the element registers it for itself
    // within one process.
    cn::register_av1_payloader();
    GstElement* e = gst_element_factory_make(cn::kAv1PayloaderFactory, nullptr);
    ASSERT_NE(e, nullptr);
    // g_object_get writes through untyped pointers, so these must be guint to match the
    // properties.
    guint pt = 0, mtu = 0;
    g_object_get(e, "pt", &pt, "mtu", &mtu, nullptr);
    EXPECT_EQ(pt, cn::kAv1PayloaderDefaultPt);
    EXPECT_EQ(mtu, cn::kAv1PayloaderDefaultMtu);
    gst_object_unref(e);
}

}  // namespace
