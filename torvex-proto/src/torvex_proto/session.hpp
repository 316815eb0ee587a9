#pragma once
// torvex.session.v1: the host's session signalling. Requests that reach the
// host (create, start, per-session messages, delete) are decoded with
// decode<T>(payload); what the host sends (acknowledgements, its own ICE
// candidates, session ends and the create reply) is encoded with encode().

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_proto/message.hpp"
#include "torvex_proto/remote_desktop.hpp"

namespace torvex_proto {

// One STUN or TURN server. An empty user name or credential is present and
// differs from an absent one.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    static const MessageInfo& proto_info();
    bool operator==(const IceServer&) const = default;
};

struct SessionCreateRequest {
    // Positions of the members of `credentials` (0: none given); their
    // names are the credential kinds.
    struct Credentials {
        static constexpr std::size_t AccessCode = 1;
        static constexpr std::size_t BearerToken = 2;
        static constexpr std::size_t SessionGrant = 3;
    };
    using CredentialValue = std::variant<std::monostate, std::string, std::string, std::string>;

    std::string username;
    CredentialValue credentials;
    std::vector<IceServer> ice_servers;

    static const MessageInfo& proto_info();
    bool operator==(const SessionCreateRequest&) const = default;
};

struct SessionStartRequest {
    std::string session_id;
    std::string offer;  // the viewer's session description as JSON text
    bool reconnect = false;

    static const MessageInfo& proto_info();
    bool operator==(const SessionStartRequest&) const = default;
};

// One ICE candidate, as JSON text, in either direction.
struct RemoteIce {
    std::string session_id;
    std::optional<std::string> ice;

    static const MessageInfo& proto_info();
    bool operator==(const RemoteIce&) const = default;
};

struct SetViewport {
    std::string session_id;
    std::int32_t width = 0;
    std::int32_t height = 0;

    static const MessageInfo& proto_info();
    bool operator==(const SetViewport&) const = default;
};

// A per-session message; with no member set it is valid and means nothing.
struct SessionMessage {
    using MsgValue = std::variant<std::monostate, ConfigureScreen, RemoteIce, SetViewport>;

    MsgValue msg;

    static const MessageInfo& proto_info();
    bool operator==(const SessionMessage&) const = default;
};

struct SessionDeleteRequest {
    std::string session_id;

    static const MessageInfo& proto_info();
    bool operator==(const SessionDeleteRequest&) const = default;
};

struct SessionAck {
    std::string session_id;

    static const MessageInfo& proto_info();
    bool operator==(const SessionAck&) const = default;
};

struct SessionEnded {
    std::string session_id;
    std::int32_t code = 0;  // 1 on request, 2 expired, 3 host shutdown
    std::string reason;

    static const MessageInfo& proto_info();
    bool operator==(const SessionEnded&) const = default;
};

struct Monitor {
    bool primary = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t index = 0;

    static const MessageInfo& proto_info();
    bool operator==(const Monitor&) const = default;
};

struct SessionCreateReply {
    std::string session_id;
    std::map<std::int32_t, ScreenSize> sizes;  // size key -> size
    std::optional<ScreenConf> screen_conf;
    std::vector<EncoderConf> encoders;
    std::uint32_t encoder_index = 0;
    std::vector<Monitor> monitors;
    std::uint32_t monitor_index = 0;
    std::vector<IceServer> ice_servers;
    std::string error;
    std::int32_t error_code = 0;
    std::string platform;
    bool ok = false;

    static const MessageInfo& proto_info();
    bool operator==(const SessionCreateReply&) const = default;
};

inline Bytes encode_session_ack(const SessionAck& ack) { return encode(ack); }
inline Bytes encode_session_create_reply(const SessionCreateReply& reply) { return encode(reply); }

}  // namespace torvex_proto
