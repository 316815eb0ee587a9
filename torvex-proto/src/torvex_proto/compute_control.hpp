#pragma once
// The compute daemon's liveness messages on its CONTROL connection: presence
// and health. Both are only ever encoded here (encode()); decode<T>() serves
// whoever reads them back.

#include <cstdint>
#include <string>
#include <vector>

#include "torvex_proto/message.hpp"

namespace torvex_proto {

// One check of a health report. kind 1 is the daemon check that every report
// carries; status 1 is fine, 2 needs attention.
struct HealthCheck {
    std::int32_t kind = 0;
    std::int32_t status = 0;
    std::string code;
    std::string message;  // at most 256 bytes of UTF-8

    static const MessageInfo& proto_info();
    bool operator==(const HealthCheck&) const = default;
};

struct PresenceMessage {
    std::uint32_t version = 0;
    std::string message_id;
    std::string org_id;
    std::string compute_id;
    std::string session_id;
    std::string public_nkey;
    std::uint64_t connection_epoch = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sent_at_unix_ms = 0;
    std::int32_t status = 0;  // 1 regular, 2 disconnect

    static const MessageInfo& proto_info();
    bool operator==(const PresenceMessage&) const = default;
};

struct HealthMessage {
    std::uint32_t version = 0;
    std::string message_id;
    std::string org_id;
    std::string compute_id;
    std::string session_id;
    std::string public_nkey;
    std::uint64_t connection_epoch = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sent_at_unix_ms = 0;
    std::vector<HealthCheck> checks;

    static const MessageInfo& proto_info();
    bool operator==(const HealthMessage&) const = default;
};

}  // namespace torvex_proto
