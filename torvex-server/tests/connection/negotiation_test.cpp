// The tracks' negotiation against a viewer made of a second webrtcbin in the
// same process (loopback only), so that many connections and renegotiations
// fit in a test's time: encoded frames are written at a high rate the whole
// time, and what counts is the RTP the viewer receives.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/connection/peer_connection.hpp"
#include "torvex_server/connection/viewer_connection.hpp"
#include "signalling/canned_offer.hpp"

namespace {

namespace rt = torvex_base::rt;
namespace conn = torvex_server::connection;
namespace dc = torvex_server::desktop_capture;
using namespace std::chrono_literals;

constexpr const char* kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

void gst_once() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Encoded units made once per process: a keyframe first, then deltas.
std::vector<dc::EncodedVideoFrame> encode(const std::string& encoder) {
    gst_once();
    const std::string desc = "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=640,height=360,framerate=30/1"
                             " ! videoconvert ! " + encoder + " ! appsink name=sink sync=false";
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(desc.c_str(), &err);
    if (!p) throw std::runtime_error(err ? err->message : "test encoder");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::vector<dc::EncodedVideoFrame> out;
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        if (auto f = dc::frame_from_buffer(gst_sample_get_buffer(s))) out.push_back(std::move(*f));
        gst_sample_unref(s);
    }
    gst_object_unref(sink);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return out;
}

GstPromiseResult wait_promise(GstPromise* p) { return gst_promise_wait(p); }

// Opus packets made once per process, 20 ms each, as the audio capture's encoder gives them.
std::vector<conn::EncodedAudioPacket> encode_opus() {
    gst_once();
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(
        "audiotestsrc num-buffers=50 samplesperbuffer=960 freq=440 ! audio/x-raw,rate=48000,channels=2 "
        "! audioconvert ! opusenc ! appsink name=sink sync=false",
        &err);
    if (!p) throw std::runtime_error(err ? err->message : "test audio encoder");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::vector<conn::EncodedAudioPacket> out;
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer* b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
            conn::EncodedAudioPacket packet;
            packet.data = std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size);
            packet.pts = GST_BUFFER_PTS(b);
            if (GST_BUFFER_DURATION_IS_VALID(b)) packet.duration = GST_BUFFER_DURATION(b);
            gst_buffer_unmap(b, &map);
            if (!packet.data->empty()) out.push_back(std::move(packet));
        }
        gst_sample_unref(s);
    }
    gst_object_unref(sink);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return out;
}

constexpr int kOpusPt = 111;

// The viewer: a receive-only webrtcbin making offers the way a browser does
// (payload types and the transport-wide-cc id of its own choosing), bound to loopback. It counts the RTP packets that reach its ICE
// transport by payload type (the RTP header travels in the clear).
class LoopbackViewer {
public:
    struct Offer {
        int video_pt = 96;
        int twcc_id = 3;
    };

    explicit LoopbackViewer(Offer o) : offer_(o) {
        gst_once();
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        NiceAddress addr;
        nice_address_init(&addr);
        nice_address_set_from_string(&addr, "127.0.0.1");
        nice_agent_add_local_address(agent, &addr);
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
        gst_object_unref(ice);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer self) {
                             static_cast<LoopbackViewer*>(self)->candidate(mline, c);
                         }),
                         this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                             static_cast<LoopbackViewer*>(self)->drain(pad);
                         }),
                         this);
        g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(+[](GstElement*, GObject* ch, gpointer self) {
                             static_cast<LoopbackViewer*>(self)->remote_channel(ch);
                         }),
                         this);
        add_transceiver("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
                        std::to_string(o.video_pt) +
                        ",packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1");
        add_transceiver("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" +
                        std::to_string(kOpusPt) + ","
                        "encoding-params=(string)2");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        // Counted where the viewer's packets arrive, before its own session:
        // payload types it has not negotiated are still seen.
        probe_transport();
    }

    ~LoopbackViewer() {
        stop_.store(true);
        if (prober_.joinable()) prober_.join();
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        for (auto* ch : channels_) gst_object_unref(ch);
        for (auto* ch : remote_channels_) gst_object_unref(ch);
        gst_object_unref(pipeline_);
    }

    std::string create_offer() {
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
        wait_promise(p);
        GstWebRTCSessionDescription* offer = nullptr;
        gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        gst_promise_unref(p);
        p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
        wait_promise(p);
        gst_promise_unref(p);
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(offer);
        return out;
    }

    void set_answer(const std::string& sdp_text) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp);
        GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", d, p);
        wait_promise(p);
        gst_promise_unref(p);
        gst_webrtc_session_description_free(d);
    }

    void add_candidate(std::uint32_t mline, const std::string& c) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), c.c_str());
    }

    std::vector<std::pair<std::uint32_t, std::string>> take_candidates() {
        std::lock_guard lock(mu_);
        std::vector<std::pair<std::uint32_t, std::string>> out(candidates_.begin(), candidates_.end());
        candidates_.clear();
        return out;
    }

    // RTP packets seen with this payload type so far.
    int packets(int pt) const { return counts_[static_cast<std::size_t>(pt & 0x7f)].load(); }
    // The RTP timestamps of the offered video payload type, each once, in
    // the order they first came.
    std::vector<std::uint32_t> video_timestamps() const {
        std::lock_guard lock(mu_);
        return video_timestamps_;
    }
    // The video bits that arrived within the last `window`, per second.
    double video_rate(std::chrono::milliseconds window) const {
        const auto from = std::chrono::steady_clock::now() - window;
        std::lock_guard lock(mu_);
        double bits = 0;
        for (const auto& [at, bytes] : video_arrivals_) {
            if (at >= from) bits += static_cast<double>(bytes) * 8;
        }
        return bits / std::chrono::duration<double>(window).count();
    }
    // The same for the audio.
    std::vector<std::uint32_t> audio_timestamps() const {
        std::lock_guard lock(mu_);
        return audio_timestamps_;
    }
    // Compound RTCP packets that began with a sender report.
    int sender_reports() const { return sender_reports_.load(); }
    // H.264 frames decoded.
    int decoded() const { return decoded_.load(); }

    // A data channel of the viewer's (ordered, reliable), made before the
    // offer for the SCTP section or later on the running association.
    GstWebRTCDataChannel* open_channel(const std::string& label) {
        GstWebRTCDataChannel* ch = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
        std::lock_guard lock(mu_);
        if (ch) channels_.push_back(ch);
        return ch;
    }
    static GstWebRTCDataChannelState state(GstWebRTCDataChannel* ch) {
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(ch, "ready-state", &s, nullptr);
        return s;
    }

private:
    void add_transceiver(const std::string& caps_text) {
        std::string text = caps_text + ",extmap-" + std::to_string(offer_.twcc_id) + "=(string)" + kTwcc;
        GstCaps* caps = gst_caps_from_string(text.c_str());
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
        gst_caps_unref(caps);
        if (t) gst_object_unref(t);
    }

    void candidate(guint mline, const gchar* c) {
        std::lock_guard lock(mu_);
        candidates_.emplace_back(mline, c ? c : "");
    }

    // H.264 is decoded (a session shown to go on is shown decoding), the rest dropped.
    void drain(GstPad* pad) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* s = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
        const bool h264 = s && g_strcmp0(gst_structure_get_string(s, "encoding-name"), "H264") == 0;
        if (caps) gst_caps_unref(caps);
        GstElement* sink = gst_parse_bin_from_description(
            h264 ? "rtph264depay ! avdec_h264 ! fakesink name=out sync=false async=false"
                 : "fakesink name=out sync=false async=false",
            TRUE, nullptr);
        if (h264) {
            GstElement* out = gst_bin_get_by_name(GST_BIN(sink), "out");
            GstPad* in = gst_element_get_static_pad(out, "sink");
            gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER,
                              +[](GstPad*, GstPadProbeInfo*, gpointer self) {
                                  static_cast<LoopbackViewer*>(self)->decoded_.fetch_add(1);
                                  return GST_PAD_PROBE_OK;
                              },
                              this, nullptr);
            gst_object_unref(in);
            gst_object_unref(out);
        }
        gst_bin_add(GST_BIN(pipeline_), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkpad);
        gst_object_unref(sinkpad);
    }

    void remote_channel(GObject* ch) {
        std::lock_guard lock(mu_);
        remote_channels_.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
    }

    static GstPadProbeReturn count(GstPad*, GstPadProbeInfo* info, gpointer self) {
        auto* v = static_cast<LoopbackViewer*>(self);
        auto one = [v](GstBuffer* b) {
            std::array<std::uint8_t, 8> head{};
            if (gst_buffer_extract(b, 0, head.data(), 8) != 8 || (head[0] >> 6) != 2) return;
            const int pt = head[1] & 0x7f;
            if (head[1] == 200) v->sender_reports_.fetch_add(1);
            if (pt >= 64 && pt <= 95) return;  // RTCP
            v->counts_[static_cast<std::size_t>(pt)].fetch_add(1);
            if (pt != v->offer_.video_pt && pt != kOpusPt) return;
            if (pt == v->offer_.video_pt) {
                std::lock_guard lock(v->mu_);
                v->video_arrivals_.emplace_back(std::chrono::steady_clock::now(), gst_buffer_get_size(b));
            }
            const std::uint32_t ts = (std::uint32_t{head[4]} << 24) | (std::uint32_t{head[5]} << 16) |
                                     (std::uint32_t{head[6]} << 8) | head[7];
            std::lock_guard lock(v->mu_);
            auto& seen = pt == kOpusPt ? v->audio_timestamps_ : v->video_timestamps_;
            if (seen.empty() || seen.back() != ts) seen.push_back(ts);
        };
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            one(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            for (guint i = 0; i < gst_buffer_list_length(l); ++i) one(gst_buffer_list_get(l, i));
        }
        return GST_PAD_PROBE_OK;
    }

    // The nicesrc elements appear with the descriptions; probed until one is.
    void probe_transport() {
        prober_ = std::thread([this] {
            while (!stop_.load()) {
                GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
                GValue item = G_VALUE_INIT;
                bool done = false;
                while (!done) {
                    switch (gst_iterator_next(it, &item)) {
                        case GST_ITERATOR_OK: {
                            auto* e = GST_ELEMENT(g_value_get_object(&item));
                            GstElementFactory* f = gst_element_get_factory(e);
                            if (f && std::strcmp(GST_OBJECT_NAME(f), "nicesrc") == 0) {
                                GstPad* src = gst_element_get_static_pad(e, "src");
                                gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                                  count, this, nullptr);
                                gst_object_unref(src);
                                stop_.store(true);
                            }
                            g_value_reset(&item);
                            break;
                        }
                        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
                        default: done = true; break;
                    }
                }
                g_value_unset(&item);
                gst_iterator_free(it);
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    Offer offer_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    mutable std::mutex mu_;
    std::deque<std::pair<std::uint32_t, std::string>> candidates_;
    std::vector<std::uint32_t> video_timestamps_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> video_arrivals_;
    std::vector<std::uint32_t> audio_timestamps_;
    std::array<std::atomic<int>, 128> counts_{};
    std::atomic<int> sender_reports_{0};
    std::atomic<int> decoded_{0};
    std::vector<GstWebRTCDataChannel*> channels_;
    std::vector<GstWebRTCDataChannel*> remote_channels_;
    std::atomic<bool> stop_{false};
    std::thread prober_;
};

template <class F>
bool eventually(std::chrono::milliseconds limit, F pred) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// The host's peer connection with both tracks, a viewer, the candidates
// pumped both ways and a writer that keeps the video track fed.
struct Link {
    rt::Runtime& runtime;
    conn::PeerEventChannel events{conn::kPeerEventCapacity};
    std::shared_ptr<conn::PeerConnection> peer;
    LoopbackViewer viewer;
    std::atomic<bool> ice_connected{false};
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    // Channels of the viewer's that the host took up.
    std::atomic<int> peer_channels{0};
    std::mutex labels_mu;
    std::vector<std::string> peer_channel_labels;
    std::thread pump;
    std::thread writer;
    std::thread audio_writer;

    // Each frame is written `interval` after the last, after `stamp` (when
    // given) has had its way with it.
    using Stamp = std::function<void(dc::EncodedVideoFrame&, std::size_t)>;
    Link(rt::Runtime& rt_, const std::vector<dc::EncodedVideoFrame>& frames, LoopbackViewer::Offer o,
         std::chrono::milliseconds interval = 1ms, Stamp stamp = {})
        : runtime(rt_), viewer(o) {
        conn::PeerConnectionOptions options;
        options.local_addresses = {"127.0.0.1"};
        auto made = conn::PeerConnection::create(options, events);
        if (!made) throw std::runtime_error(made.error().to_string());
        peer = *made;
        if (!peer->bind_track(conn::MediaKind::Video, 0x1234567u) || !peer->bind_track(conn::MediaKind::Audio, 0x7654321u)) {
            throw std::runtime_error("tracks");
        }
        writer = std::thread([this, &frames, interval, stamp = std::move(stamp)] {
            // From the first moment, as fast as the track takes them: a
            // frame is in flight whenever the negotiation changes anything.
            std::size_t i = 0;
            while (!stop.load()) {
                dc::EncodedVideoFrame f = frames[i % frames.size()];
                if (stamp) stamp(f, i);
                if (!peer->write_video(f)) refused.fetch_add(1);
                ++i;
                std::this_thread::sleep_for(interval);
            }
        });
        pump = std::thread([this] {
            while (!stop.load()) {
                while (auto ev = events.try_recv()) {
                    if (auto* c = std::get_if<conn::LocalCandidateEvent>(&*ev)) viewer.add_candidate(c->mline, c->candidate);
                    if (auto* s = std::get_if<conn::IceConnectionEvent>(&*ev)) {
                        if (s->state == conn::IceConnectionState::Connected) ice_connected.store(true);
                    }
                    if (auto* d = std::get_if<conn::PeerDataChannelEvent>(&*ev)) {
                        std::lock_guard lock(labels_mu);
                        peer_channel_labels.push_back(d->channel->label());
                        peer_channels.fetch_add(1);
                    }
                }
                if (peer->has_remote_description()) {
                    for (auto& [mline, c] : viewer.take_candidates()) {
                        conn::CandidateInit init;
                        init.candidate = c;
                        init.sdp_mline_index = static_cast<std::uint16_t>(mline);
                        (void)peer->add_ice_candidate(init);
                    }
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }

    // The audio track fed as well: each packet `interval` after the last,
    // after `stamp` has had its way with it.
    using AudioStamp = std::function<void(conn::EncodedAudioPacket&, std::size_t)>;
    void feed_audio(std::vector<conn::EncodedAudioPacket> packets, std::chrono::milliseconds interval, AudioStamp stamp) {
        audio_writer = std::thread([this, packets = std::move(packets), interval, stamp = std::move(stamp)] {
            for (std::size_t i = 0; !stop.load(); ++i) {
                conn::EncodedAudioPacket p = packets[i % packets.size()];
                stamp(p, i);
                if (!peer->write_audio(p)) refused.fetch_add(1);
                std::this_thread::sleep_for(interval);
            }
        });
    }

    ~Link() {
        stop.store(true);
        if (audio_writer.joinable()) audio_writer.join();
        writer.join();
        pump.join();
        auto closing = [p = peer]() -> rt::asio::awaitable<void> { co_await p->close(); };
        (void)runtime.block_on(closing());
    }

    // The viewer's offer (as given) applied and answered.
    std::string negotiate(const std::string& offer) {
        auto apply = [p = peer, offer]() -> rt::asio::awaitable<torvex_base::Result<conn::SessionDescription>> {
            conn::SessionDescription d{conn::SdpType::Offer, offer};
            auto set = co_await p->set_remote_description(std::move(d));
            if (!set) co_return torvex_base::unexpected(set.error());
            auto answer = co_await p->create_answer();
            if (!answer) co_return torvex_base::unexpected(answer.error());
            conn::SessionDescription mine = *answer;
            auto local = co_await p->set_local_description(std::move(mine));
            if (!local) co_return torvex_base::unexpected(local.error());
            co_return *answer;
        };
        auto r = runtime.block_on(apply());
        if (!r || !*r) throw std::runtime_error("negotiation failed" + (r ? ": " + (*r).error().to_string() : std::string()));
        return (**r).sdp;
    }
};

// The offer with its video payload type replaced, as a viewer that
// renegotiates with another number would send it.
std::string with_video_pt(std::string sdp, int from, int to) {
    const std::string a = " " + std::to_string(from);
    const std::string b = " " + std::to_string(to);
    std::string out;
    std::size_t pos = 0;
    bool in_video = false;
    while (pos < sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        if (line.rfind("m=", 0) == 0) in_video = line.rfind("m=video", 0) == 0;
        if (in_video) {
            if (line.rfind("m=video", 0) == 0) {
                const auto at = line.find(a, line.find("SAVPF"));
                if (at != std::string::npos) line.replace(at, a.size(), b);
            }
            for (const char* key : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
                const std::string k = std::string(key) + std::to_string(from) + " ";
                if (line.rfind(k, 0) == 0) line = std::string(key) + std::to_string(to) + line.substr(k.size() - 1);
            }
        }
        out += line;
        if (end < sdp.size()) out += "\n";
        pos = end + 1;
    }
    return out;
}

class TrackNegotiation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        frames_ = new std::vector<dc::EncodedVideoFrame>(
            encode("openh264enc gop-size=30 ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline"));
    }
    static void TearDownTestSuite() {
        delete frames_;
        frames_ = nullptr;
    }
    void SetUp() override { runtime.start(); }
    void TearDown() override {
        runtime.stop();
        runtime.join();
    }
    static std::vector<dc::EncodedVideoFrame>* frames_;
    rt::Runtime runtime;
};
std::vector<dc::EncodedVideoFrame>* TrackNegotiation::frames_ = nullptr;

// Connection after connection, the frames written while the offer is
// applied and ICE comes up reach the viewer under the payload type it chose.
TEST_F(TrackNegotiation, FramesInFlightDuringTheOfferStillReachTheViewer) {
    ASSERT_GE(frames_->size(), 30u);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LoopbackViewer::Offer o{.video_pt = 96 + (round % 3) * 5, .twcc_id = 3 + round % 4};
        Link link(runtime, *frames_, o);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
        const std::string answer = link.negotiate(link.viewer.create_offer());
        // The viewer learns the profile it is sent from the answer's fmtp.
        const std::string fmtp = "a=fmtp:" + std::to_string(o.video_pt) + " ";
        const auto at = answer.find(fmtp);
        ASSERT_NE(at, std::string::npos) << answer;
        EXPECT_NE(answer.substr(at, answer.find('\n', at) - at).find("profile-level-id=42e01f"), std::string::npos)
            << answer;
        link.viewer.set_answer(answer);
        ASSERT_TRUE(eventually(10s, [&] { return link.ice_connected.load(); })) << "ICE never connected";
        ASSERT_TRUE(eventually(10s, [&] { return link.viewer.packets(o.video_pt) > 50; }))
            << "video packets under pt " << o.video_pt << ": " << link.viewer.packets(o.video_pt);
        // Still flowing: the track was not stopped by a refused format.
        const int before = link.viewer.packets(o.video_pt);
        EXPECT_TRUE(eventually(5s, [&] { return link.viewer.packets(o.video_pt) > before + 50; }));
        EXPECT_EQ(link.viewer.packets(102), 0) << "packets went out under the host's own default type";
    }
}

// A second offer that moves the video to another payload type, applied
// while frames stream: the stream follows to the new type and never stops.
TEST_F(TrackNegotiation, ARenegotiatedPayloadTypeTakesOverWhileFramesStream) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LoopbackViewer::Offer o{.video_pt = 96, .twcc_id = 3};
        Link link(runtime, *frames_, o);
        const std::string offer = link.viewer.create_offer();
        link.viewer.set_answer(link.negotiate(offer));
        ASSERT_TRUE(eventually(10s, [&] { return link.viewer.packets(96) > 50; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        const int old_before = link.viewer.packets(96);
        (void)link.negotiate(with_video_pt(offer, 96, 100));
        ASSERT_TRUE(eventually(10s, [&] { return link.viewer.packets(100) > 50; }))
            << "packets under the new type: " << link.viewer.packets(100) << ", under the old: " << link.viewer.packets(96)
            << " (" << old_before << " before the offer)";
        const int before = link.viewer.packets(100);
        EXPECT_TRUE(eventually(5s, [&] { return link.viewer.packets(100) > before + 50; }));
        const int old = link.viewer.packets(96);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(link.viewer.packets(96), old) << "packets still going out under the old type";
    }
}

// The video leaves at the estimate the feedback hooks give, however fast
// the frames come: what the viewer receives over two seconds is the pacing
// rate (a tenth above the estimate, plus the SRTP and header bytes the
// pacer does not see), where an estimate above what is written lets all
// of it through.
TEST_F(TrackNegotiation, TheVideoReachesTheViewerAtTheEstimate) {
    std::size_t total = 0;
    for (const auto& f : *frames_) total += f.data->size();
    const double offered = static_cast<double>(total) / static_cast<double>(frames_->size()) * 8 * 1000;  // 1 ms apart
    ASSERT_GT(offered, 1.5e6) << "the frames are too small to be held back";
    struct Case {
        std::uint64_t estimate;
        double low, high;
    };
    // Unheld, the viewer gets what the writer manages, which a slow
    // (sanitizer) build keeps below the offered rate: the bound is clearly
    // above what the held case lets through.
    for (const Case c : {Case{400'000, 0.3e6, 0.5e6}, Case{100'000'000, 0.75e6, 2 * offered}}) {
        SCOPED_TRACE(c.estimate);
        LoopbackViewer::Offer o{.video_pt = 96, .twcc_id = 3};
        Link link(runtime, *frames_, o, 1ms);
        conn::FeedbackHooks hooks;
        hooks.send_rate = [e = c.estimate] { return e; };
        link.peer->set_feedback_hooks(std::move(hooks));
        link.viewer.set_answer(link.negotiate(link.viewer.create_offer()));
        ASSERT_TRUE(eventually(10s, [&] { return link.viewer.packets(96) > 50; }));
        std::this_thread::sleep_for(2500ms);
        const double rate = link.viewer.video_rate(2000ms);
        EXPECT_GE(rate, c.low);
        EXPECT_LE(rate, c.high);
    }
}

// The video's RTP timestamps tell when each picture was captured, not when
// its encoded frame reached the connection: frames written every 80 ms,
// every other one captured 60 ms before it was written, are 20 and 140 ms
// apart in capture time, and so at 90 kHz in RTP time.
TEST_F(TrackNegotiation, TheRtpTimestampsFollowTheCaptureTime) {
    LoopbackViewer::Offer o{.video_pt = 96, .twcc_id = 3};
    Link link(runtime, *frames_, o, 80ms, [](dc::EncodedVideoFrame& f, std::size_t i) {
        f.captured_at = dc::monotonic_now_ns() - (i % 2 == 1 ? 60'000'000u : 0u);
    });
    link.viewer.set_answer(link.negotiate(link.viewer.create_offer()));
    ASSERT_TRUE(eventually(20s, [&] { return link.viewer.video_timestamps().size() >= 30; }))
        << link.viewer.video_timestamps().size() << " frames";
    const auto ts = link.viewer.video_timestamps();
    int small = 0, large = 0, other = 0;
    for (std::size_t i = ts.size() - 24; i < ts.size(); ++i) {
        const std::uint32_t d = ts[i] - ts[i - 1];
        if (d >= 900 && d <= 2700) ++small;            // 20 ms, +-10 ms
        else if (d >= 9900 && d <= 15300) ++large;     // 140 ms, +-30 ms
        else ++other;                                  // arrival times would put every one near 7200 (80 ms)
    }
    EXPECT_GE(small, 10);
    EXPECT_GE(large, 10);
    EXPECT_LE(other, 2);
}

// The same for the audio: packets written every 40 ms, every other one
// captured 30 ms before it was written, are 10 and 70 ms apart in capture
// time, and so at 48 kHz in RTP time; stamped on arrival, every one would be
// about 40 ms from the last.
TEST_F(TrackNegotiation, TheAudioRtpTimestampsFollowTheCaptureTime) {
    const auto opus = encode_opus();
    ASSERT_GE(opus.size(), 10u);
    LoopbackViewer::Offer o{.video_pt = 96, .twcc_id = 3};
    Link link(runtime, *frames_, o, 33ms);
    link.feed_audio(opus, 40ms, [](conn::EncodedAudioPacket& p, std::size_t i) {
        p.captured_at = dc::monotonic_now_ns() - (i % 2 == 1 ? 30'000'000u : 0u);
    });
    link.viewer.set_answer(link.negotiate(link.viewer.create_offer()));
    ASSERT_TRUE(eventually(20s, [&] { return link.viewer.audio_timestamps().size() >= 30; }))
        << link.viewer.audio_timestamps().size() << " audio packets";
    const auto ts = link.viewer.audio_timestamps();
    int small = 0, large = 0, other = 0;
    for (std::size_t i = ts.size() - 24; i < ts.size(); ++i) {
        const std::uint32_t d = ts[i] - ts[i - 1];
        if (d <= 1200) ++small;                       // 10 ms, up to 25 ms
        else if (d >= 2400 && d <= 5280) ++large;     // 70 ms, 50 to 110 ms
        else ++other;
    }
    EXPECT_GE(small, 10) << small << " near 10 ms, " << large << " near 70 ms, " << other << " else";
    EXPECT_GE(large, 10) << small << " near 10 ms, " << large << " near 70 ms, " << other << " else";
    EXPECT_LE(other, 2);
}

// Offers as viewers without the host's codec make them: Firefox without
// OpenH264 offers no H.264 at all. Fixed ICE and DTLS attributes; they are
// never connected.
using torvex_test::signalling::canned_section;

std::string canned_offer(const std::vector<std::string>& sections) {
    std::string bundle = "a=group:BUNDLE";
    for (std::size_t i = 0; i < sections.size(); ++i) bundle += " " + std::to_string(i);
    std::string out = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + bundle +
                      "\r\na=msid-semantic: WMS\r\n";
    for (const auto& s : sections) out += s;
    return out;
}

const std::string kVp8Video =
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
const std::string kHighProfileVideo =
    "a=rtpmap:100 H264/90000\r\na=rtcp-fb:100 nack\r\na=rtcp-fb:100 nack pli\r\n"
    "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n";
const std::string kBaselineVideo =
    "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
const std::string kOpusAudio =
    "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";

// An offer the host cannot answer with its one video codec is refused before
// webrtcbin sees it, with an error that names what the host sends; the
// process and every other session go on (a running session keeps decoding).
TEST_F(TrackNegotiation, AnOfferWithoutTheHostsCodecIsRefusedWhileOtherSessionsGoOn) {
    struct Case {
        const char* name;
        std::string offer;
    };
    const std::vector<Case> cases = {
        {"VP8-only video with Opus",
         canned_offer({canned_section("video", "0", "96 97", kVp8Video), canned_section("audio", "1", "111", kOpusAudio)})},
        {"VP8-only video alone", canned_offer({canned_section("video", "0", "96 97", kVp8Video)})},
        {"no video section",
         canned_offer({canned_section("audio", "0", "111", kOpusAudio),
                       canned_section("application", "1", "webrtc-datachannel", "a=sctp-port:5000\r\n")})},
        {"audio without Opus",
         canned_offer({canned_section("video", "0", "96", kBaselineVideo),
                       canned_section("audio", "1", "0", "a=rtpmap:0 PCMU/8000\r\n")})},
        {"H.264 in the High profile only",
         canned_offer({canned_section("video", "0", "100", kHighProfileVideo),
                       canned_section("audio", "1", "111", kOpusAudio)})},
    };

    // The other session: a viewer decoding the host's H.264.
    Link running(runtime, *frames_, LoopbackViewer::Offer{.video_pt = 96, .twcc_id = 3}, 33ms);
    running.viewer.set_answer(running.negotiate(running.viewer.create_offer()));
    ASSERT_TRUE(eventually(10s, [&] { return running.viewer.decoded() > 20; }))
        << "decoded " << running.viewer.decoded();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn::PeerEventChannel events{conn::kPeerEventCapacity};
        conn::PeerConnectionOptions options;
        options.local_addresses = {"127.0.0.1"};
        auto made = conn::PeerConnection::create(options, events);
        ASSERT_TRUE(made) << made.error().to_string();
        auto peer = *made;
        ASSERT_TRUE(peer->bind_track(conn::MediaKind::Video, 0x2345678u));
        ASSERT_TRUE(peer->bind_track(conn::MediaKind::Audio, 0x8765432u));
        conn::InboundSignalChannel inbound(conn::kInboundSignalCapacity);
        conn::SessionControllerSender controller(16);
        rt::CancellationToken scope;
        auto task = rt::spawn(runtime.executor(),
                              conn::handle_signal_message("refused", scope, inbound, peer, controller));
        auto json = conn::write_session_description({conn::SdpType::Offer, c.offer});
        ASSERT_TRUE(json);
        ASSERT_TRUE(inbound.try_send(conn::OfferSignal{*json}));
        auto outcome = task.blocking_join();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome) << "the offer was answered";
        const std::string error = outcome->error().to_string();
        EXPECT_NE(error.find("this host sends video/H264"), std::string::npos) << error;
        EXPECT_NE(error.find("audio/opus"), std::string::npos) << error;
        EXPECT_FALSE(peer->has_remote_description()) << "webrtcbin was given the offer";
        while (auto cmd = controller.try_recv()) {
            EXPECT_FALSE(std::holds_alternative<conn::AnswerCommand>(*cmd)) << "an answer went out";
        }
        auto closing = [p = peer]() -> rt::asio::awaitable<void> { co_await p->close(); };
        (void)runtime.block_on(closing());

        const int before = running.viewer.decoded();
        EXPECT_TRUE(eventually(5s, [&] { return running.viewer.decoded() > before + 30; }))
            << "the running session stopped decoding at " << running.viewer.decoded();
    }
}

// The elements of a pipeline made by `factory`, however deep.
std::vector<GstElement*> elements_of(GstElement* pipeline, const char* factory) {
    std::vector<GstElement*> out;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* e = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* f = gst_element_get_factory(e);
                if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0) out.push_back(e);
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                out.clear();
                gst_iterator_resync(it);
                break;
            default: done = true; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return out;
}

// The lines of the answer's first section of `kind`.
std::string section_of(const std::string& sdp, const std::string& kind) {
    const auto at = sdp.find("m=" + kind + " ");
    if (at == std::string::npos) return {};
    const auto end = sdp.find("\nm=", at);
    return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What the viewer is told and sent besides the media: the tracks' stream and
// track ids, Opus in stereo, sender reports once a second; and what the
// retransmission sender keeps for its NACKs.
TEST_F(TrackNegotiation, TheAnswerNamesTheTracksAndTheSenderReportsEverySecond) {
    Link link(runtime, *frames_, LoopbackViewer::Offer{.video_pt = 96, .twcc_id = 3}, 33ms);
    const std::string answer = link.negotiate(link.viewer.create_offer());
    const std::string video = section_of(answer, "video");
    const std::string audio = section_of(answer, "audio");
    EXPECT_NE(video.find("msid:video torvex-desktop-video"), std::string::npos) << video;
    EXPECT_NE(audio.find("msid:audio torvex-desktop-audio"), std::string::npos) << audio;
    const auto fmtp = audio.find("a=fmtp:111 ");
    ASSERT_NE(fmtp, std::string::npos) << audio;
    std::string opus = audio.substr(fmtp + 11, audio.find('\n', fmtp) - fmtp - 11);
    if (!opus.empty() && opus.back() == '\r') opus.pop_back();
    std::vector<std::string> params;
    for (std::size_t at = 0; at <= opus.size();) {
        const auto end = std::min(opus.find(';', at), opus.size());
        params.push_back(opus.substr(at, end - at));
        at = end + 1;
    }
    for (const char* p : {"minptime=10", "useinbandfec=1", "stereo=1"}) {
        EXPECT_NE(std::find(params.begin(), params.end(), p), params.end()) << p << " in " << opus;
    }

    link.viewer.set_answer(answer);
    ASSERT_TRUE(eventually(10s, [&] { return link.viewer.packets(96) > 10; }));
    // rtpsession spreads its reports over 0.5 to 1.5 intervals (over 1.22):
    // at one a second, 8 s hold 6 to 19 of them.
    const int reports = link.viewer.sender_reports();
    std::this_thread::sleep_for(8s);
    const int in_8s = link.viewer.sender_reports() - reports;
    EXPECT_GE(in_8s, 6) << "sender reports in 8 s";
    EXPECT_LE(in_8s, 20) << "sender reports in 8 s";

    const auto rtx = elements_of(link.peer->pipeline(), "rtprtxsend");
    ASSERT_FALSE(rtx.empty());
    for (GstElement* e : rtx) {
        guint packets = 0;
        guint ms = 1;
        g_object_get(e, "max-size-packets", &packets, "max-size-time", &ms, nullptr);
        EXPECT_EQ(packets, 1024u);
        EXPECT_EQ(ms, 0u) << "a time bound would drop packets a NACK can still reach";
    }
}

// A viewer holds at most 16 channels open at once: each may queue megabytes
// of unread messages. Channels it closed make room again. (What counts is
// what the host takes up: the viewer's webrtcbin can take the acknowledgement
// of a channel that the host closed at once, coming after the close, as its
// opening.)
TEST_F(TrackNegotiation, AViewerHoldsAtMostSixteenChannelsAndClosedOnesMakeRoom) {
    Link link(runtime, *frames_, LoopbackViewer::Offer{.video_pt = 96, .twcc_id = 3}, 33ms);
    std::map<std::string, GstWebRTCDataChannel*> mine{{"c0", link.viewer.open_channel("c0")}};
    link.viewer.set_answer(link.negotiate(link.viewer.create_offer()));
    ASSERT_TRUE(eventually(10s, [&] { return link.peer_channels.load() == 1; })) << link.peer_channels.load();
    for (int i = 1; i < 40; ++i) {
        const std::string label = "c" + std::to_string(i);
        mine[label] = link.viewer.open_channel(label);
    }
    EXPECT_TRUE(eventually(10s, [&] { return link.peer_channels.load() >= 16; }));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(link.peer_channels.load(), 16);

    // The viewer closes 8 of the channels the host took up; 8 new ones are
    // taken up, a ninth is not.
    std::vector<std::string> taken;
    {
        std::lock_guard lock(link.labels_mu);
        taken = link.peer_channel_labels;
    }
    for (std::size_t i = 0; i < 8; ++i) gst_webrtc_data_channel_close(mine[taken[i]]);
    ASSERT_TRUE(eventually(10s, [&] {
        for (std::size_t i = 0; i < 8; ++i) {
            if (LoopbackViewer::state(mine[taken[i]]) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return false;
        }
        return true;
    }));
    for (int i = 0; i < 9; ++i) link.viewer.open_channel("d" + std::to_string(i));
    EXPECT_TRUE(eventually(10s, [&] { return link.peer_channels.load() >= 24; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(link.peer_channels.load(), 24);
}

}  // namespace
