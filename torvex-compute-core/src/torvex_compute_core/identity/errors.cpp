/*
 * Turns the three error families of the machine identity into display text. Each family has one
 * function that visits the kind held by the error and formats its fields, and the stream operators
 * go through the same functions. The families nest: an IdentityError that wraps a protocol or
 * state failure delegates to that family's function, so a wrapped error reads the same as a bare
 * one, except for a refused refresh, which gets its own wording. A few small makers build protocol
 * errors with set texts.
 */
#include "torvex_compute_core/identity/errors.hpp"

#include <fmt/format.h>

#include "torvex_compute_core/daemon.hpp"

namespace torvex_compute_core {

using torvex_base::overloaded;

// Has one handler per kind and no catch-all, so adding a kind to the variant fails to compile
// until it gets a text here. The retry delay and the unusable_grant flag are not part of the text;
// callers that need them must read the kind itself.
std::string machine_identity_error_text(const MachineIdentityError& e) {
    using M = MachineIdentityError;
    return std::visit(
        overloaded{
            [](const M::Denied& k) { return fmt::format("machine identity denied (HTTP {}): {}", k.status, k.body); },
            [](const M::Transport& k) { return fmt::format("machine identity transport error: {}", k.text); },
            [](const M::RateLimited& k) { return fmt::format("machine identity rate limited (HTTP 429): {}", k.text); },
            [](const M::Protocol& k) { return fmt::format("machine identity protocol error: {}", k.text); },
            [](const M::EpochMismatch& k) {
                // With machine 4 and API 7 this reads "this machine is at connection epoch 4 and
                // the API at 7".
                return fmt::format("this machine is at connection epoch {} and the API at {}", k.machine, k.api);
            },
        },
        e.kind);
}

// Leaves unusable_grant at its default of false; code that reports a bad grant has to set that
// flag itself.
MachineIdentityError protocol_error(std::string text) { return MachineIdentityError::Protocol{std::move(text)}; }
MachineIdentityError epoch_not_positive_error() { return protocol_error("observed connection epoch must be positive"); }
MachineIdentityError invalid_challenge_epoch_error() {
    return protocol_error("challenge proof payload has an invalid connection epoch");
}

// The transient flag and the state carried by MachineKeyMissing are left out of the text, so
// neither can be recovered from the message.
std::string compute_state_error_text(const ComputeStateError& e) {
    using S = ComputeStateError;
    return std::visit(
        overloaded{
            [](const S::Backend& k) { return fmt::format("compute state backend error: {}", k.text); },
            [](const S::Corrupt& k) { return fmt::format("compute state is corrupt: {}", k.text); },
            [](const S::NotStorable& k) { return fmt::format("compute state cannot be stored here: {}", k.text); },
            [](const S::MachineKeyMissing& k) { return fmt::format("compute state is missing its machine key: {}", k.text); },
        },
        e.kind);
}

std::string refresh_denied_text(const MachineIdentityError& e) {
    // Tested first because a suspension must not be answered with the advice to run recovery.
    if (is_organization_suspended(e))
        return "Organization suspended. Wait for it to resume, or contact support. Torvex retries automatically.";
    // The full protocol text is embedded: a Denied with status 403 and body "no" starts "machine
    // session refresh denied: machine identity denied (HTTP 403): no."
    return fmt::format(
        "machine session refresh denied: {}. Issue a recovery grant and run recovery to repair this identity",
        machine_identity_error_text(e));
}

std::string identity_error_text(const IdentityError& e) {
    using I = IdentityError;
    // std::visit needs the same return type from every handler, hence the explicit std::string on
    // those that return a plain literal. RefreshDenied and Identity carry the same error type and
    // differ only in the wording chosen here.
    return std::visit(
        overloaded{
            [](const I::NotEnrolled&) -> std::string { return "not enrolled: no persisted compute state"; },
            [](const I::AlreadyEnrolled&) -> std::string {
                return "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken identity";
            },
            [](const I::OriginMismatch& k) {
                return fmt::format("api origin {} does not match the enrolled origin {}", k.given, k.enrolled);
            },
            [](const I::SeedUnusable& k) { return fmt::format("persisted NKey seed is unusable: {}", k.text); },
            [](const I::SeedExport& k) { return fmt::format("cannot export NKey seed: {}", k.text); },
            [](const I::EpochOutOfRange&) -> std::string { return "persisted connection epoch is out of range"; },
            [](const I::RefreshDenied& k) { return refresh_denied_text(k.error); },
            [](const I::Identity& k) { return machine_identity_error_text(k.error); },
            [](const I::Control& k) {
                // The flag picks one word: true with text "x" gives "CONTROL protocol error: x",
                // false gives "CONTROL transport error: x".
                return fmt::format("CONTROL {} error: {}", k.protocol ? "protocol" : "transport", k.text);
            },
            [](const I::State& k) { return compute_state_error_text(k.error); },
        },
        e.kind);
}

std::ostream& operator<<(std::ostream& os, const MachineIdentityError& e) { return os << machine_identity_error_text(e); }
std::ostream& operator<<(std::ostream& os, const ComputeStateError& e) { return os << compute_state_error_text(e); }
std::ostream& operator<<(std::ostream& os, const IdentityError& e) { return os << identity_error_text(e); }

}  // namespace torvex_compute_core
