#pragma once
// What no input may break in any decoder: it either decodes or fails with a
// proper decode error; what decodes encodes to exactly its computed size, and
// that encoding decodes again and re-encodes to the same bytes. Shared by the
// libFuzzer target and the regular robustness test.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"

namespace torvex_proto::fuzz {

struct Outcome {
    std::size_t decoded = 0;
    std::size_t rejected = 0;
};

// An empty text when every check held for T, else what broke.
template <Message T>
std::string check_decoder(std::span<const std::uint8_t> input, Outcome& outcome) {
    auto d = decode<T>(input);
    if (!d) {
        if (d.error().description().empty()) return "an error without a description";
        ++outcome.rejected;
        return {};
    }
    ++outcome.decoded;
    const Bytes once = encode(*d);
    if (once.size() != encoded_len(*d)) return "encoded size differs from the computed size";
    auto again = decode<T>(once);
    if (!again) return "its own encoding does not decode: " + again.error().to_string();
    if (encode(*again) != once) return "its encoding changes on a second round";
    (void)readable(*d);
    return {};
}

namespace detail {
template <Message... T>
std::string check_each(std::span<const std::uint8_t> input, Outcome& outcome) {
    std::string broke;
    auto one = [&]<class M>() {
        if (!broke.empty()) return;
        broke = check_decoder<M>(input, outcome);
        if (!broke.empty()) broke = std::string(M::proto_info().name) + ": " + broke;
    };
    (one.template operator()<T>(), ...);
    return broke;
}
}  // namespace detail

// Every message type, the four top-level requests first.
inline std::string check_all_decoders(std::span<const std::uint8_t> input, Outcome& outcome) {
    return detail::check_each<SessionCreateRequest, SessionStartRequest, SessionMessage, SessionDeleteRequest,
                              IceServer, RemoteIce, SetViewport, SessionAck, SessionEnded, Monitor, SessionCreateReply,
                              ScreenConf, ScreenSize, Nvh264encEncoderConf, OpenH264encEncoderConf,
                              VtencH264EncoderConf, Mfh264encEncoderConf, Av1encEncoderConf, Vah264encEncoderConf,
                              Vp9encEncoderConf, EncoderConf, ConfigureScreen, ConfigureScreenReply,
                              SetViewportReply>(input, outcome);
}

}  // namespace torvex_proto::fuzz
