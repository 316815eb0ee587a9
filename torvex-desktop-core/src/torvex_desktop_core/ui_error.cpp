/*
 * Turns a UiError into text in two forms, a JSON object with the members "code" and "detail" and a
 * single "code: detail" stream output. Both take the code's spelling from the same switch, so an
 * error reads alike in either form.
 */
#include "torvex_desktop_core/ui_error.hpp"

#include "torvex_base/json.hpp"
#include "torvex_base/text.hpp"

namespace torvex_desktop_core {

std::string_view ui_error_code_name(UiErrorCode code) {
    // There is no default label, which lets a compiler that checks enum switches point out a code
    // without a case. The returned views refer to string literals, so they never dangle.
    switch (code) {
        case UiErrorCode::signInUnsupported: return "signInUnsupported";
        case UiErrorCode::signInExpired: return "signInExpired";
        case UiErrorCode::signInDenied: return "signInDenied";
        case UiErrorCode::signInLost: return "signInLost";
        case UiErrorCode::badServerAddress: return "badServerAddress";
        case UiErrorCode::wrongServerAddress: return "wrongServerAddress";
        case UiErrorCode::signInSessionExpired: return "signInSessionExpired";
        case UiErrorCode::signInRefused: return "signInRefused";
        case UiErrorCode::notAllowed: return "notAllowed";
        case UiErrorCode::offline: return "offline";
        case UiErrorCode::unexpectedServerResponse: return "unexpectedServerResponse";
        case UiErrorCode::planLimit: return "planLimit";
        case UiErrorCode::nameRequired: return "nameRequired";
        case UiErrorCode::alreadyEnrolled: return "alreadyEnrolled";
        case UiErrorCode::notEnrolled: return "notEnrolled";
        case UiErrorCode::enrolledElsewhere: return "enrolledElsewhere";
        case UiErrorCode::grantRejected: return "grantRejected";
        case UiErrorCode::identityRejected: return "identityRejected";
        case UiErrorCode::organizationSuspended: return "organizationSuspended";
        case UiErrorCode::identityUnusable: return "identityUnusable";
        case UiErrorCode::machineKeyMissing: return "machineKeyMissing";
        case UiErrorCode::stateUnreadable: return "stateUnreadable";
        case UiErrorCode::secretStoreUnavailable: return "secretStoreUnavailable";
        case UiErrorCode::notSaved: return "notSaved";
        case UiErrorCode::updateUnverified: return "updateUnverified";
        case UiErrorCode::updateNeedsPermission: return "updateNeedsPermission";
        case UiErrorCode::updateNotApplied: return "updateNotApplied";
        case UiErrorCode::updateWaitsForSession: return "updateWaitsForSession";
        case UiErrorCode::unexpected: return "unexpected";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum; it also
    // gives the function a return on every path.
    return "unexpected";
}

// The code is written by name rather than by number, so reordering the enumerators leaves the JSON
// unchanged, while editing a string in the switch changes it.
std::string serialize_ui_error(const UiError& e) {
    torvex_base::json::ObjectWriter w;
    w.set("code", ui_error_code_name(e.code));
    // Details are UTF-8; should one ever carry stray bytes, they show as U+FFFD.
    w.set("detail", torvex_base::utf8_decode_lossy(e.detail));
    // If the writer cannot produce its text, the result is an empty string, which is not valid
    // JSON.
    return w.dump().value_or(std::string());
}

// Writes the detail bytes as they are, without the lossy decoding used for JSON. A planLimit error
// with the detail "2 of 2 used" gives "planLimit: 2 of 2 used", and an empty detail still leaves
// the colon and space.
std::ostream& operator<<(std::ostream& os, const UiError& e) {
    return os << ui_error_code_name(e.code) << ": " << e.detail;
}

}  // namespace torvex_desktop_core
