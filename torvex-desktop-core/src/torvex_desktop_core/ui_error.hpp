#pragma once
// UiError: the one error answer of every front-end command, a code the front
// end acts on and a detail text it shows.

#include <ostream>
#include <string>
#include <string_view>

namespace torvex_desktop_core {

enum class UiErrorCode {
    signInUnsupported,
    signInExpired,
    signInDenied,
    signInLost,
    badServerAddress,
    wrongServerAddress,
    signInSessionExpired,
    signInRefused,
    notAllowed,
    offline,
    unexpectedServerResponse,
    planLimit,
    nameRequired,
    alreadyEnrolled,
    notEnrolled,
    enrolledElsewhere,
    grantRejected,
    identityRejected,
    organizationSuspended,
    identityUnusable,
    machineKeyMissing,
    stateUnreadable,
    secretStoreUnavailable,
    notSaved,
    updateUnverified,
    updateNeedsPermission,
    updateNotApplied,
    updateWaitsForSession,
    unexpected,
};

// The code's camelCase name, as the front end knows it.
std::string_view ui_error_code_name(UiErrorCode code);

struct UiError {
    UiErrorCode code = UiErrorCode::unexpected;
    std::string detail;
    bool operator==(const UiError&) const = default;
};

// {"code": <name>, "detail": <text>}, compact.
std::string serialize_ui_error(const UiError& e);

std::ostream& operator<<(std::ostream& os, const UiError& e);

}  // namespace torvex_desktop_core
