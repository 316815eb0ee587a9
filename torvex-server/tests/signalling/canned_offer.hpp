#pragma once
// Offers written out as a browser would make them, for starts without a
// browser: H.264 Constrained Baseline video and Opus audio (what the test
// host sends), and as many further audio sections as asked for; or single
// sections of any codec, for offers the host cannot answer. Fixed ICE
// and DTLS attributes and no candidates: nothing ever connects to them.

#include <nlohmann/json.hpp>
#include <string>

namespace torvex_test::signalling {

// A section of `kind` ("application": a data channel's) with `formats` on
// its m-line and `attributes` after the attributes every section has.
inline std::string canned_section(const std::string& kind, const std::string& mid, const std::string& formats,
                                  const std::string& attributes) {
    const bool data = kind == "application";
    std::string out = "m=" + kind + " 9 " + (data ? "UDP/DTLS/SCTP " : "UDP/TLS/RTP/SAVPF ") + formats + "\r\n";
    out +=
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Hn4q\r\n"
        "a=ice-pwd:2vZk0zXw2mN4J5bq8fRt9aLp\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "5B:3E:11:42:9A:0C:7D:61:E8:F2:33:90:AB:CD:01:22:73:44:56:98:10:EF:CA:B1:2C:4D:6E:7F:80:91:A2:B3\r\n"
        "a=setup:actpass\r\n"
        "a=mid:" + mid + "\r\n";
    if (!data) {
        out += "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
               "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
    }
    return out + attributes;
}

inline std::string canned_media_section(const std::string& kind, int mid) {
    if (kind == "video") {
        return canned_section(kind, std::to_string(mid), "96",
                              "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
                              "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n");
    }
    return canned_section(kind, std::to_string(mid), "111",
                          "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;"
                          "useinbandfec=1\r\n");
}

// The session description JSON of an offer of `sections` media sections
// (at least two: video, then audio, then further audio), bundled or each on
// a transport of its own.
inline std::string canned_offer_json(int sections = 2, bool bundle = true) {
    std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    if (bundle) {
        sdp += "a=group:BUNDLE";
        for (int i = 0; i < sections; ++i) sdp += " " + std::to_string(i);
        sdp += "\r\n";
    }
    sdp += "a=msid-semantic: WMS\r\n";
    for (int i = 0; i < sections; ++i) sdp += canned_media_section(i == 0 ? "video" : "audio", i);
    return nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump();
}

}  // namespace torvex_test::signalling
