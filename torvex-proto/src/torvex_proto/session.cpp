#include "torvex_proto/session.hpp"

#include "torvex_proto/table.hpp"

namespace torvex_proto {

namespace {

// A TURN password and the three credential kinds are kept out of logs.
constexpr Field kIceServerFields[] = {
    field<&IceServer::urls>(1, "urls"),
    field<&IceServer::username>(2, "username"),
    field<&IceServer::credential>(3, "credential", kSecret),
};

// The oneof's members are 2, 3 and 5; field 4 lies between them.
constexpr Field kSessionCreateRequestFields[] = {
    field<&SessionCreateRequest::username>(1, "username"),
    oneof<&SessionCreateRequest::credentials,
          Alt<2, "AccessCode", kind::Auto, kSecret>,
          Alt<3, "BearerToken", kind::Auto, kSecret>,
          Alt<5, "SessionGrant", kind::Auto, kSecret>>("credentials"),
    field<&SessionCreateRequest::ice_servers>(4, "ice_servers"),
};

constexpr Field kSessionStartRequestFields[] = {
    field<&SessionStartRequest::session_id>(1, "session_id"),
    field<&SessionStartRequest::offer>(2, "offer"),
    field<&SessionStartRequest::reconnect>(3, "reconnect"),
};

constexpr Field kRemoteIceFields[] = {
    field<&RemoteIce::session_id>(1, "session_id"),
    field<&RemoteIce::ice>(2, "ice"),
};

constexpr Field kSetViewportFields[] = {
    field<&SetViewport::session_id>(1, "session_id"),
    field<&SetViewport::width>(2, "width"),
    field<&SetViewport::height>(3, "height"),
};

constexpr Field kSessionMessageFields[] = {
    oneof<&SessionMessage::msg,
          Alt<1, "ConfigureScreen">,
          Alt<2, "Ice">,
          Alt<3, "SetViewport">>("msg"),
};

constexpr Field kSessionDeleteRequestFields[] = {
    field<&SessionDeleteRequest::session_id>(1, "session_id"),
};

constexpr Field kSessionAckFields[] = {
    field<&SessionAck::session_id>(1, "session_id"),
};

constexpr Field kSessionEndedFields[] = {
    field<&SessionEnded::session_id>(1, "session_id"),
    field<&SessionEnded::code>(2, "code"),
    field<&SessionEnded::reason>(3, "reason"),
};

constexpr Field kMonitorFields[] = {
    field<&Monitor::primary>(1, "primary"),
    field<&Monitor::width>(2, "width"),
    field<&Monitor::height>(3, "height"),
    field<&Monitor::x>(4, "x"),
    field<&Monitor::y>(5, "y"),
    field<&Monitor::index>(6, "index"),
};

using R = SessionCreateReply;
constexpr Field kSessionCreateReplyFields[] = {
    field<&R::session_id>(1, "session_id"),
    field<&R::sizes>(2, "sizes"),
    field<&R::screen_conf>(3, "screen_conf"),
    field<&R::encoders>(4, "encoders"),
    field<&R::encoder_index>(5, "encoder_index"),
    field<&R::monitors>(6, "monitors"),
    field<&R::monitor_index>(7, "monitor_index"),
    field<&R::ice_servers>(8, "ice_servers"),
    field<&R::error>(9, "error"),
    field<&R::error_code>(10, "error_code"),
    field<&R::platform>(11, "platform"),
    field<&R::ok>(12, "ok"),
};

constexpr MessageInfo kIceServer = message_info("IceServer", kIceServerFields);
constexpr MessageInfo kSessionCreateRequest = message_info("SessionCreateRequest", kSessionCreateRequestFields);
constexpr MessageInfo kSessionStartRequest = message_info("SessionStartRequest", kSessionStartRequestFields);
constexpr MessageInfo kRemoteIce = message_info("RemoteIce", kRemoteIceFields);
constexpr MessageInfo kSetViewport = message_info("SetViewport", kSetViewportFields);
constexpr MessageInfo kSessionMessage = message_info("SessionMessage", kSessionMessageFields);
constexpr MessageInfo kSessionDeleteRequest = message_info("SessionDeleteRequest", kSessionDeleteRequestFields);
constexpr MessageInfo kSessionAck = message_info("SessionAck", kSessionAckFields);
constexpr MessageInfo kSessionEnded = message_info("SessionEnded", kSessionEndedFields);
constexpr MessageInfo kMonitor = message_info("Monitor", kMonitorFields);
constexpr MessageInfo kSessionCreateReply = message_info("SessionCreateReply", kSessionCreateReplyFields);

}  // namespace

const MessageInfo& IceServer::proto_info() { return kIceServer; }
const MessageInfo& SessionCreateRequest::proto_info() { return kSessionCreateRequest; }
const MessageInfo& SessionStartRequest::proto_info() { return kSessionStartRequest; }
const MessageInfo& RemoteIce::proto_info() { return kRemoteIce; }
const MessageInfo& SetViewport::proto_info() { return kSetViewport; }
const MessageInfo& SessionMessage::proto_info() { return kSessionMessage; }
const MessageInfo& SessionDeleteRequest::proto_info() { return kSessionDeleteRequest; }
const MessageInfo& SessionAck::proto_info() { return kSessionAck; }
const MessageInfo& SessionEnded::proto_info() { return kSessionEnded; }
const MessageInfo& Monitor::proto_info() { return kMonitor; }
const MessageInfo& SessionCreateReply::proto_info() { return kSessionCreateReply; }

}  // namespace torvex_proto
