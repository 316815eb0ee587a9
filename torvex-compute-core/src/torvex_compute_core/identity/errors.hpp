#pragma once
// The failures of the machine identity: of its protocol calls
// (MachineIdentityError), of the persisted compute state (ComputeStateError)
// and of the enrolled identity as a whole (IdentityError). Each is a closed
// set of kinds with fixed texts; the display text is also what the front end
// shows as the detail of the error.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "torvex_base/error_kind.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"

namespace torvex_compute_core {

// The failure of an identity protocol call (enrollment, recovery, session refresh).
struct MachineIdentityErrorKinds {
    struct Denied {
        std::uint16_t status = 0;
        std::string body;
        bool operator==(const Denied&) const = default;
    };
    struct Transport {
        std::string text;
        bool operator==(const Transport&) const = default;
    };
    struct RateLimited {
        std::string text;
        std::optional<std::uint64_t> retry_after_secs;
        bool operator==(const RateLimited&) const = default;
    };
    struct Protocol {
        std::string text;
        // The grant itself is not one (not 32 bytes of base64url): found
        // here, before anything was sent, so no answer is to blame.
        bool unusable_grant = false;
        bool operator==(const Protocol&) const = default;
    };
    struct EpochMismatch {
        std::int64_t machine = 0;
        std::int64_t api = 0;
        bool operator==(const EpochMismatch&) const = default;
    };
    using Kind = std::variant<Denied, Transport, RateLimited, Protocol, EpochMismatch>;
};
using MachineIdentityError = torvex_base::KindedError<MachineIdentityErrorKinds>;

std::string machine_identity_error_text(const MachineIdentityError& e);

// A protocol error with the given text.
MachineIdentityError protocol_error(std::string text);
// The session refresh's two epoch failures.
MachineIdentityError epoch_not_positive_error();
MachineIdentityError invalid_challenge_epoch_error();

// The failure of the persisted compute state and its keyring.
struct ComputeStateErrorKinds {
    struct Backend {
        std::string text;
        // The keyring is locked or not running yet: worth trying again later.
        bool transient;
        bool operator==(const Backend&) const = default;
    };
    struct Corrupt {
        std::string text;
        bool operator==(const Corrupt&) const = default;
    };
    struct NotStorable {
        std::string text;
        bool operator==(const NotStorable&) const = default;
    };
    // The state file loaded but the keyring holds no seed for it; `state`
    // is what was loaded, without its key.
    struct MachineKeyMissing {
        std::string text;
        PersistedComputeState state;
        bool operator==(const MachineKeyMissing&) const = default;
    };
    using Kind = std::variant<Backend, Corrupt, NotStorable, MachineKeyMissing>;
};
using ComputeStateError = torvex_base::KindedError<ComputeStateErrorKinds>;

std::string compute_state_error_text(const ComputeStateError& e);

// The failure of enrollment and of the enrolled identity.
struct IdentityErrorKinds {
    struct NotEnrolled {
        bool operator==(const NotEnrolled&) const = default;
    };
    struct AlreadyEnrolled {
        bool operator==(const AlreadyEnrolled&) const = default;
    };
    struct OriginMismatch {
        std::string given;
        std::string enrolled;
        bool operator==(const OriginMismatch&) const = default;
    };
    struct SeedUnusable {
        std::string text;
        bool operator==(const SeedUnusable&) const = default;
    };
    struct SeedExport {
        std::string text;
        bool operator==(const SeedExport&) const = default;
    };
    struct EpochOutOfRange {
        bool operator==(const EpochOutOfRange&) const = default;
    };
    // The platform refused the machine-session refresh.
    struct RefreshDenied {
        MachineIdentityError error;
        bool operator==(const RefreshDenied&) const = default;
    };
    struct Identity {
        MachineIdentityError error;
        bool operator==(const Identity&) const = default;
    };
    // A failure of the CONTROL connection: its protocol, or its transport.
    struct Control {
        bool protocol = false;
        std::string text;
        bool operator==(const Control&) const = default;
    };
    struct State {
        ComputeStateError error;
        bool operator==(const State&) const = default;
    };
    using Kind = std::variant<NotEnrolled, AlreadyEnrolled, OriginMismatch, SeedUnusable, SeedExport, EpochOutOfRange,
                              RefreshDenied, Identity, Control, State>;
};
using IdentityError = torvex_base::KindedError<IdentityErrorKinds>;

std::string identity_error_text(const IdentityError& e);

// The text of a refused machine-session refresh: the organisation-suspended
// notice when the refusal says so, else the refusal wrapped in the advice to
// recover the identity.
std::string refresh_denied_text(const MachineIdentityError& e);

std::ostream& operator<<(std::ostream& os, const MachineIdentityError& e);
std::ostream& operator<<(std::ostream& os, const ComputeStateError& e);
std::ostream& operator<<(std::ostream& os, const IdentityError& e);

}  // namespace torvex_compute_core
