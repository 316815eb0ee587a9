#include "torvex_proto/compute_control.hpp"

#include "torvex_proto/table.hpp"

namespace torvex_proto {

namespace {

constexpr Field kHealthCheckFields[] = {
    field<&HealthCheck::kind>(1, "kind"),
    field<&HealthCheck::status>(2, "status"),
    field<&HealthCheck::code>(3, "code"),
    field<&HealthCheck::message>(4, "message"),
};

using P = PresenceMessage;
constexpr Field kPresenceFields[] = {
    field<&P::version>(1, "version"),
    field<&P::message_id>(2, "message_id"),
    field<&P::org_id>(3, "org_id"),
    field<&P::compute_id>(4, "compute_id"),
    field<&P::session_id>(5, "session_id"),
    field<&P::public_nkey>(6, "public_nkey"),
    field<&P::connection_epoch>(7, "connection_epoch"),
    field<&P::sequence>(8, "sequence"),
    field<&P::sent_at_unix_ms>(9, "sent_at_unix_ms"),
    field<&P::status>(10, "status"),
};

using H = HealthMessage;
constexpr Field kHealthFields[] = {
    field<&H::version>(1, "version"),
    field<&H::message_id>(2, "message_id"),
    field<&H::org_id>(3, "org_id"),
    field<&H::compute_id>(4, "compute_id"),
    field<&H::session_id>(5, "session_id"),
    field<&H::public_nkey>(6, "public_nkey"),
    field<&H::connection_epoch>(7, "connection_epoch"),
    field<&H::sequence>(8, "sequence"),
    field<&H::sent_at_unix_ms>(9, "sent_at_unix_ms"),
    field<&H::checks>(10, "checks"),
};

constexpr MessageInfo kHealthCheck = message_info("HealthCheck", kHealthCheckFields);
constexpr MessageInfo kPresence = message_info("PresenceMessage", kPresenceFields);
constexpr MessageInfo kHealth = message_info("HealthMessage", kHealthFields);

}  // namespace

const MessageInfo& HealthCheck::proto_info() { return kHealthCheck; }
const MessageInfo& PresenceMessage::proto_info() { return kPresence; }
const MessageInfo& HealthMessage::proto_info() { return kHealth; }

}  // namespace torvex_proto
