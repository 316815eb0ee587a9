/*
 * Builds a fixed list of valid messages for the tests, from single small messages to replies that
 * nest several levels deep. Small functions fill in the encoder settings and screen sizes, and
 * build() combines them and hands each message to make_sample with a label and its full type name.
 * The first call of all_samples() runs build(), and later calls return the same list. The values
 * lean towards edges such as zero, negative numbers, integer limits and unset optionals, and
 * neighbouring fields often differ so that a mix-up changes the message.
 */
#include "samples.hpp"

#include <limits>

#include "kinds_message.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"

namespace torvex_proto::test {
namespace {

constexpr const char* kSession = "torvex.session.v1.";
constexpr const char* kDesktop = "torvex.remote_desktop.v1.";

// session_type("RemoteIce") gives "torvex.session.v1.RemoteIce". The prefix must fit the package
// that declares the message, which is not always the obvious one: SetViewport is listed under
// session, SetViewportReply under remote_desktop.
std::string session_type(const char* name) { return std::string(kSession) + name; }
std::string desktop_type(const char* name) { return std::string(kDesktop) + name; }

Nvh264encEncoderConf nvh264() {
    Nvh264encEncoderConf c;
    c.aq_strength = 8;
    c.aud = true;
    c.bframes = 0;
    c.cabac = true;
    c.gop_size = -1;
    c.multi_pass = "disabled";
    c.nonref_p = true;
    c.preset = "p1";
    c.qp_max_i = 51;
    // Same magnitude as qp_max_i with the opposite sign, so swapping the two fields or losing the
    // sign gives a different message.
    c.qp_max_p = -51;
    c.qp_min_i = 10;
    c.qp_min_p = 12;
    c.rc_lookahead = 4;
    c.rc_mode = "cbr";
    c.repeat_sequence_header = true;
    c.spatial_aq = true;
    c.strict_gop = true;
    c.temporal_aq = true;
    c.tune = "ultra-low-latency";
    c.vbv_buffer_size = 4000;
    c.weighted_pred = true;
    c.zerolatency = true;
    return c;
}

OpenH264encEncoderConf openh264() {
    OpenH264encEncoderConf c;
    c.adaptive_quantization = true;
    c.background_detection = true;
    c.complexity = "low";
    c.deblocking = "on";
    c.enable_denoise = true;
    c.enable_frame_skip = true;
    // The largest 32-bit unsigned value, where nvh264() has -1 in the field of the same name. As a
    // varint it takes five bytes.
    c.gop_size = 4294967295u;
    c.max_bitrate = 20000;
    c.max_slice_size = 1500;
    c.multi_thread = 4;
    c.num_slices = 2;
    c.qp_min = 0;
    c.qp_max = 51;
    c.rate_control = "bitrate";
    c.scene_change_detection = true;
    c.slice_mode = "auto";
    c.usage_type = "screen";
    c.min_force_key_unit_interval = 500000000;
    c.qos = true;
    return c;
}

VtencH264EncoderConf vtenc() {
    VtencH264EncoderConf c;
    c.allow_frame_reordering = true;
    c.data_rate_limits = "0,0";
    c.max_keyframe_interval = 120;
    // All 64 bits are set, which takes the full ten bytes as a varint; the interval on the next
    // line needs one.
    c.max_keyframe_interval_duration = std::numeric_limits<std::uint64_t>::max();
    c.min_force_key_unit_interval = 1;
    c.qos = true;
    // 0.5 is exact in binary floating point, so it survives a round trip and compares equal
    // without a tolerance.
    c.quality = 0.5;
    c.rate_control = "abr";
    c.realtime = true;
    return c;
}

Mfh264encEncoderConf mfh264() {
    Mfh264encEncoderConf c;
    c.cabac = true;
    c.gop_size = 60;
    c.low_latency = true;
    c.max_bitrate = 9000;
    c.max_qp = 51;
    c.min_force_key_unit_interval = 2;
    c.min_qp = 1;
    // The three values differ by one each, so an exchange of qp_b, qp_i and qp_p shows up.
    c.qp_b = 20;
    c.qp_i = 21;
    c.qp_p = 22;
    c.quality_vs_speed = 50;
    c.rc_mode = "cbr";
    c.ref = 2;
    c.vbv_buffer_size = 3;
    return c;
}

Av1encEncoderConf av1enc() {
    Av1encEncoderConf c;
    c.usage_profile = "realtime";
    c.end_usage = "cbr";
    c.cpu_used = 10;
    c.lag_in_frames = 0;
    // The three buffer values differ, so they cannot be exchanged unnoticed; vp9() does the same
    // with 1000, 500 and 600.
    c.buf_sz = 1000;
    c.buf_initial_sz = 600;
    c.buf_optimal_sz = 800;
    c.min_quantizer = 2;
    c.max_quantizer = 52;
    c.keyframe_max_dist = -1;
    c.row_mt = true;
    c.threads = 8;
    c.min_force_key_unit_interval = 3;
    return c;
}

// The settings serve two encoder members, Vah264 and Vah264lp. The parameter keeps the uses apart:
// 60 for the settings alone, 30 for Vah264 and 90 for Vah264lp.
Vah264encEncoderConf vah264(std::uint32_t key_int_max) {
    Vah264encEncoderConf c;
    c.aud = true;
    c.b_frames = 0;
    c.b_pyramid = true;
    c.cabac = true;
    c.cpb_size = 8000;
    c.dct8x8 = true;
    c.i_frames = 1;
    c.key_int_max = key_int_max;
    c.max_qp = 51;
    c.mbbrc = "disabled";
    c.min_qp = 1;
    c.num_slices = 1;
    c.qpi = 26;
    c.rate_control = "cbr";
    c.ref_frames = 1;
    c.target_usage = 7;
    c.trellis = true;
    return c;
}

Vp9encEncoderConf vp9() {
    Vp9encEncoderConf c;
    c.deadline = -1;
    c.end_usage = "cbr";
    c.cpu_used = -8;
    c.lag_in_frames = 0;
    c.buffer_size = 1000;
    c.buffer_initial_size = 500;
    c.buffer_optimal_size = 600;
    c.min_quantizer = 4;
    c.max_quantizer = 56;
    // The largest signed 32-bit value, while av1enc() uses -1 in its field of this name. Between
    // them the two cover both signs.
    c.keyframe_max_dist = 2147483647;
    c.row_mt = true;
    c.threads = 4;
    c.tile_columns = 2;
    c.static_threshold = 100;
    c.min_force_key_unit_interval = std::numeric_limits<std::uint64_t>::max();
    return c;
}

// The codec is not derived from the settings or checked against them, so the caller has to pass a
// pair that belongs together. settings is taken by value and moved into the result.
EncoderConf encoder(std::uint32_t bitrate, EncoderConf::EncoderSettings settings, VideoCodec codec) {
    EncoderConf e;
    e.bitrate = bitrate;
    e.encoder = std::move(settings);
    e.codec = codec;
    return e;
}

// Covers a zero key, a negative key, an inner entry whose value is 0, a size without inner entries
// and a default-constructed size. std::map iterates by key, here -3, 0, 1, 7, whatever order the
// entries are written in.
std::map<std::int32_t, ScreenSize> sizes() {
    return {
        {0, ScreenSize{1920, 1080, {{0, 60}, {1, 30}, {2, 0}}}},
        {1, ScreenSize{1280, 720, {{0, 30}, {1, 60}}}},
        {-3, ScreenSize{-1, 0, {}}},
        {7, ScreenSize{}},
    };
}

// The order and number of samples matter to the seeded mutation test, which picks them by index:
// inserting, moving or removing one changes the inputs that test generates.
std::vector<Sample> build() {
    using C = SessionCreateRequest::Credentials;
    using E = EncoderConf::Encoder;
    using Cfg = ConfigureScreen::Config;
    std::vector<Sample> s;

    s.push_back(make_sample("ice server with credentials", session_type("IceServer"),
                            IceServer{{"turn:turn.example:3478?transport=udp", "turns:turn.example:443"}, "1700000000:u", "pw"}));
    s.push_back(make_sample("ice server, empty present user name", session_type("IceServer"),
                            IceServer{{"stun:stun.example:19302"}, "", std::nullopt}));

    {
        SessionCreateRequest r;
        // In UTF-8 the last letter takes two bytes, so the length on the wire is 4 for three
        // letters.
        r.username = "Zoë";
        // The member is chosen by index, not by type, because string values go into more than one
        // member of credentials. emplace also drops the member held before.
        r.credentials.emplace<C::SessionGrant>("eyJhbGciOiJFZERTQSJ9.e30.sig");
        r.ice_servers = {IceServer{{"stun:a"}, std::nullopt, std::nullopt}, IceServer{{"turn:b"}, "u", ""}};
        s.push_back(make_sample("create request with a session grant", session_type("SessionCreateRequest"), r));
        r.credentials.emplace<C::AccessCode>("123-456");
        // r is reused, so the next two samples keep the user name but have no ICE servers.
        r.ice_servers.clear();
        s.push_back(make_sample("create request with an access code", session_type("SessionCreateRequest"), r));
        r.credentials.emplace<C::BearerToken>("");
        s.push_back(make_sample("create request with an empty bearer token", session_type("SessionCreateRequest"), r));
    }

    // In a raw string literal \r\n stays as four characters, which is the escaped form JSON needs;
    // real line breaks inside a JSON string would be invalid.
    s.push_back(make_sample("start request", session_type("SessionStartRequest"),
                            SessionStartRequest{"sess-1", R"({"type":"offer","sdp":"v=0\r\n"})", true}));
    s.push_back(make_sample("remote ice", session_type("RemoteIce"),
                            RemoteIce{"sess-1", R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})"}));
    s.push_back(make_sample("remote ice, empty candidate", session_type("RemoteIce"), RemoteIce{"sess-1", ""}));
    s.push_back(make_sample("set viewport", session_type("SetViewport"), SetViewport{"sess-1", 2560, -1}));

    {
        SessionMessage m;
        // Plain assignment picks the member by type, which works here because each member assigned
        // to msg has a message type of its own.
        m.msg = RemoteIce{"sess-2", "{}"};
        s.push_back(make_sample("session message with ice", session_type("SessionMessage"), m));
        m.msg = SetViewport{"sess-2", 1024, 768};
        s.push_back(make_sample("session message with viewport", session_type("SessionMessage"), m));
        ConfigureScreen cs;
        cs.session_id = "sess-2";
        // The deepest of the session messages: VP9 settings in an EncoderConf in a ConfigureScreen
        // in a SessionMessage. Each outer length depends on the encoded size of what it encloses.
        cs.config.emplace<Cfg::EncoderConf>(encoder(6000, EncoderConf::EncoderSettings(std::in_place_index<E::Vp9>, vp9()),
                                                    VideoCodec::Vp9));
        m.msg = cs;
        s.push_back(make_sample("session message with an encoder change", session_type("SessionMessage"), m));
        s.push_back(make_sample("session message with nothing", session_type("SessionMessage"), SessionMessage{}));
    }

    {
        // One object serves all five samples. Each emplace replaces the chosen member, so only
        // session_id carries over.
        ConfigureScreen cs;
        cs.session_id = "sess-3";
        cs.config.emplace<Cfg::ScreenConf>(ScreenConf{2, 144});
        s.push_back(make_sample("configure screen size", desktop_type("ConfigureScreen"), cs));
        cs.config.emplace<Cfg::ChangeMonitor>(-1);
        s.push_back(make_sample("configure monitor -1", desktop_type("ConfigureScreen"), cs));
        // 0 is the default for a number, but a chosen oneof member still has to be written, or a
        // decoder could not tell this from a message with no choice made.
        cs.config.emplace<Cfg::ChangeMonitor>(0);
        s.push_back(make_sample("configure monitor 0", desktop_type("ConfigureScreen"), cs));
        cs.config.emplace<Cfg::SetFramerate>(60);
        s.push_back(make_sample("configure frame rate", desktop_type("ConfigureScreen"), cs));
        cs.config.emplace<Cfg::ScreenConf>(ScreenConf{});
        s.push_back(make_sample("configure screen size, all zero", desktop_type("ConfigureScreen"), cs));
    }

    s.push_back(make_sample("delete request", session_type("SessionDeleteRequest"), SessionDeleteRequest{"sess-4"}));
    s.push_back(make_sample("ack", session_type("SessionAck"), SessionAck{"sess-4"}));
    s.push_back(make_sample("ended", session_type("SessionEnded"), SessionEnded{"sess-4", 2, "max age"}));
    s.push_back(make_sample("ended with a negative code", session_type("SessionEnded"),
                            SessionEnded{"sess-4", -1, "target shutdown"}));
    // These aggregates are filled by position. Reordering members of the same type in the struct
    // would still compile and silently give the numbers other meanings.
    s.push_back(make_sample("monitor", session_type("Monitor"), Monitor{true, 1920, 1080, -1920, 0, 1}));

    // Braces reject a constant that does not fit, so this stops compiling if the first member can
    // no longer hold 4294967295.
    s.push_back(make_sample("screen conf", desktop_type("ScreenConf"), ScreenConf{4294967295u, 60}));
    // The inner map has a zero and a negative key, a negative and a zero value, and the largest
    // signed 32-bit key. It iterates as -1, 0, 2, 2147483647.
    s.push_back(make_sample("screen size", desktop_type("ScreenSize"),
                            ScreenSize{3840, 2160, {{0, 60}, {-1, -30}, {2, 0}, {0x7fffffff, 1}}}));

    s.push_back(make_sample("nvh264 settings", desktop_type("Nvh264encEncoderConf"), nvh264()));
    s.push_back(make_sample("openh264 settings", desktop_type("OpenH264encEncoderConf"), openh264()));
    s.push_back(make_sample("vtenc settings", desktop_type("VtencH264EncoderConf"), vtenc()));
    s.push_back(make_sample("mfh264 settings", desktop_type("Mfh264encEncoderConf"), mfh264()));
    s.push_back(make_sample("av1enc settings", desktop_type("Av1encEncoderConf"), av1enc()));
    s.push_back(make_sample("vah264 settings", desktop_type("Vah264encEncoderConf"), vah264(60)));
    s.push_back(make_sample("vp9 settings", desktop_type("Vp9encEncoderConf"), vp9()));

    // Used twice: each entry becomes a sample of its own below, and all ten go into the successful
    // create reply. A new entry therefore changes that reply too, and one placed before the third
    // changes what encoder_index 2 points to.
    const std::pair<const char*, EncoderConf> encoders[] = {
        {"encoder nvh264", encoder(8000, EncoderConf::EncoderSettings(std::in_place_index<E::Nvh264>, nvh264()), VideoCodec::H264)},
        {"encoder openh264", encoder(4000, EncoderConf::EncoderSettings(std::in_place_index<E::Openh264>, openh264()), VideoCodec::H264)},
        {"encoder vtenc", encoder(5000, EncoderConf::EncoderSettings(std::in_place_index<E::VtencH264>, vtenc()), VideoCodec::H264)},
        {"encoder mfh264", encoder(5000, EncoderConf::EncoderSettings(std::in_place_index<E::Mfh264>, mfh264()), VideoCodec::H264)},
        {"encoder av1enc", encoder(3000, EncoderConf::EncoderSettings(std::in_place_index<E::Av1enc>, av1enc()), VideoCodec::Av1)},
        {"encoder vah264", encoder(6000, EncoderConf::EncoderSettings(std::in_place_index<E::Vah264>, vah264(30)), VideoCodec::H264)},
        {"encoder vah264lp", encoder(6000, EncoderConf::EncoderSettings(std::in_place_index<E::Vah264lp>, vah264(90)), VideoCodec::H264)},
        {"encoder vp9", encoder(2500, EncoderConf::EncoderSettings(std::in_place_index<E::Vp9>, vp9()), VideoCodec::Vp9)},
        {"encoder vp9 with default settings",
         encoder(0, EncoderConf::EncoderSettings(std::in_place_index<E::Vp9>), VideoCodec::Unspecified)},
        {"encoder without member, unnamed codec", encoder(1, {}, static_cast<VideoCodec>(7))},
    };
    for (const auto& [name, conf] : encoders) s.push_back(make_sample(name, desktop_type("EncoderConf"), conf));

    // The adjacent literals join into one string of 105 bytes, so the space that ends the first
    // one is needed. Below 128 bytes, the length fits in a single varint byte.
    s.push_back(make_sample("configure reply, refusal", desktop_type("ConfigureScreenReply"),
                            ConfigureScreenReply{false,
                                                 "1 other viewer(s) are watching in the current codec; the codec "
                                                 "changes only while one viewer is connected",
                                                 0, true}));
    s.push_back(make_sample("configure reply, codec changed", desktop_type("ConfigureScreenReply"),
                            ConfigureScreenReply{true, "", 60, false}));
    // Puts a map inside a map: each entry of sizes holds a ScreenSize, which has an inner map of
    // its own.
    s.push_back(make_sample("set viewport reply", desktop_type("SetViewportReply"), SetViewportReply{ScreenConf{1, 60}, sizes()}));
    s.push_back(make_sample("set viewport reply, zero conf", desktop_type("SetViewportReply"), SetViewportReply{ScreenConf{}, {}}));

    {
        SessionCreateReply r;
        r.session_id = "sess-5";
        r.sizes = sizes();
        r.screen_conf = ScreenConf{1, 60};
        for (const auto& [name, conf] : encoders) r.encoders.push_back(conf);
        // Counted from zero, this is the vtenc entry of encoders.
        r.encoder_index = 2;
        // The last monitor is default-constructed. An element of a repeated field has to be
        // written even when it is empty, or three monitors would come back as two.
        r.monitors = {Monitor{true, 1920, 1080, 0, 0, 0}, Monitor{false, 1280, 1024, -1280, -24, 1}, Monitor{}};
        r.monitor_index = 1;
        r.ice_servers = {IceServer{{"stun:stun.l.example:19302"}, std::nullopt, std::nullopt},
                         IceServer{{"turn:t1", "turn:t2"}, "user", "secret"}};
        r.platform = "linux";
        r.ok = true;
        s.push_back(make_sample("create reply, success", session_type("SessionCreateReply"), r));

        // A fresh object, so nothing from the successful reply carries over and only the two error
        // fields are set.
        SessionCreateReply refusal;
        refusal.error = "no credentials provided";
        refusal.error_code = 1;
        s.push_back(make_sample("create reply, refusal", session_type("SessionCreateReply"), refusal));
    }

    // The range-based for keeps a returned temporary alive until the loop ends, so its elements
    // can be moved out. These samples come last and leave the indexes of the earlier ones
    // unchanged.
    for (auto& k : kinds_samples()) s.push_back(std::move(k));
    return s;
}

}  // namespace

// The list is built once, on the first call, and initialisation of a local static is thread-safe.
// It lives until the program ends, so callers may keep references to its elements.
const std::vector<Sample>& all_samples() {
    static const std::vector<Sample> samples = build();
    return samples;
}

}  // namespace torvex_proto::test
