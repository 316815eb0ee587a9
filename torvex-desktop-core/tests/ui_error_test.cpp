// The front end's error kinds for failed sign-in and enrollment commands.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "torvex_desktop_core/onboarding.hpp"

namespace {

namespace tdc = torvex_desktop_core;
namespace tcc = torvex_client_core;
using UC = tdc::UiErrorCode;
using SE = tcc::SignInError;
using PE = tcc::PlatformError;
using FE = tcc::SignInFlowError;
using I = tdc::IdentityError;
using M = torvex_compute_core::MachineIdentityError;
using S = torvex_compute_core::ComputeStateError;

// One body used under several statuses and wrappers, to show that the suspended code alone does
// not decide the result.
const std::string kSuspended = R"({"error":{"code":"organization_suspended","message":"m"}})";

// Covers the three kinds of content a flow error can hold: a sign-in error, a platform error, or
// one of the flow's own. The details are compared word for word, so a change of wording fails
// here. A plan limit joins its message and its link text with a space, "Limit. See plans: ...",
// and is just "Limit." when there is no link text.
TEST(UiErrorTest, SignInFlowErrors) {
    struct Case {
        FE error;
        UC code;
        std::string detail;
    } cases[] = {
        {SE(SE::Unsupported{}), UC::signInUnsupported, "this deployment does not offer device sign-in"},
        {SE(SE::Transport{"x"}), UC::offline, "sign-in transport error: x"},
        {SE(SE::Protocol{"p"}), UC::unexpectedServerResponse, "sign-in protocol error: p"},
        {SE(SE::Expired{}), UC::signInExpired, "the sign-in request expired before it was approved"},
        {SE(SE::Denied{}), UC::signInDenied, "the sign-in request was denied"},
        {SE(SE::UnusableOrigin{"o", "r"}), UC::badServerAddress, "o is not a usable API origin: r"},
        {SE(SE::OriginMismatch{"g", "c"}), UC::wrongServerAddress,
         "this API identifies itself as c - enroll against that address, not g"},
        {PE(PE::Unauthorized{}), UC::signInSessionExpired, "the sign-in expired or was rejected"},
        {PE(PE::Forbidden{"b"}), UC::notAllowed, "not allowed: b"},
        {PE(PE::TermsNotAccepted{std::nullopt, "Accept."}), UC::notAllowed, "Accept."},
        {PE(PE::Transport{"t"}), UC::offline, "platform transport error: t"},
        {PE(PE::Protocol{"q"}), UC::unexpectedServerResponse, "platform protocol error: q"},
        {PE(PE::PlanLimit{"See plans: https://c/billing/o1/plans?plan=team", "Limit."}), UC::planLimit,
         "Limit. See plans: https://c/billing/o1/plans?plan=team"},
        {PE(PE::PlanLimit{std::nullopt, "Limit."}), UC::planLimit, "Limit."},
        {FE::NotAccepted{}, UC::signInRefused, "this server did not accept the sign-in"},
        {FE::NoSignIn{}, UC::signInLost, "no sign-in is in progress"},
        {FE::EmptyName{}, UC::nameRequired, "the machine name must not be empty"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message; the loop goes on, so one run shows every case that
        // fails.
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(tdc::ui_error_from_sign_in(c.error), (tdc::UiError{c.code, c.detail}));
        // The enrollment commands map them the same way.
        EXPECT_EQ(tdc::ui_error_from_onboarding(tdc::OnboardingError(c.error)), (tdc::UiError{c.code, c.detail}));
    }
}

// A failed platform answer, by status and body, as the front end sees it.
TEST(UiErrorTest, FailedAnswersByStatusAndBody) {
    // Counts as a terms error only with status 403, where the detail is the bare message and
    // leaves out `accept_url`. With 404 the same body becomes a protocol error that quotes the
    // JSON whole.
    const std::string terms = R"({"error":{"code":"terms_not_accepted","message":"Accept the terms.","accept_url":"https://t"}})";
    // Counts as a plan limit with 409. With 401 the status wins and the body is ignored, so the
    // user is told that the sign-in expired.
    const std::string plan = R"({"error":{"code":"plan_limit","message":"Limit.","raised_by":"team"}})";
    // A 409 whose code is not a plan limit falls through to the protocol error, as does a 409
    // whose body is not JSON, such as "busy".
    const std::string other = R"({"error":{"code":"conflict","message":"c"}})";
    struct Case {
        std::uint16_t status;
        std::string body;
        UC code;
        std::string detail;
    } cases[] = {
        {401, "", UC::signInSessionExpired, "the sign-in expired or was rejected"},
        {401, plan, UC::signInSessionExpired, "the sign-in expired or was rejected"},
        {403, "members only", UC::notAllowed, "not allowed: members only"},
        {403, terms, UC::notAllowed, "Accept the terms."},
        {403, kSuspended, UC::notAllowed, "not allowed: " + kSuspended},
        {409, plan, UC::planLimit, "Limit."},
        {409, other, UC::unexpectedServerResponse, "platform protocol error: HTTP 409: " + other},
        {409, "busy", UC::unexpectedServerResponse, "platform protocol error: HTTP 409: busy"},
        {404, terms, UC::unexpectedServerResponse, "platform protocol error: HTTP 404: " + terms},
        {429, "slow down", UC::unexpectedServerResponse, "platform protocol error: HTTP 429: slow down"},
        {500, "oops\n", UC::unexpectedServerResponse, "platform protocol error: HTTP 500: oops"},
        {503, "", UC::unexpectedServerResponse, "platform protocol error: HTTP 503: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // Takes a raw answer through the client's own steps: body to snippet, snippet to response,
        // response to error. The snippet drops the trailing newline, so 500 with "oops\n" reads
        // "HTTP 500: oops", while an empty 503 body leaves "HTTP 503: " with its final space.
        auto e = tcc::classify_api_error(tcc::api_error_response(c.status, tcc::error_body_snippet(c.body)), std::nullopt);
        EXPECT_EQ(tdc::ui_error_from_sign_in(FE(e)), (tdc::UiError{c.code, c.detail}));
    }
}

// The wrapper matters as much as the cause. A 403 denial with the suspended body is
// organizationSuspended inside RefreshDenied but grantRejected inside Identity, and a transport
// error is identityRejected in the first and offline in the second. Within RefreshDenied the same
// body with 401 gives identityRejected, so both status and body must match.
TEST(UiErrorTest, IdentityErrors) {
    struct Case {
        I error;
        UC code;
    } cases[] = {
        {I::NotEnrolled{}, UC::notEnrolled},
        {I::AlreadyEnrolled{}, UC::alreadyEnrolled},
        {I::OriginMismatch{"a", "b"}, UC::enrolledElsewhere},
        {I::SeedUnusable{"s"}, UC::identityUnusable},
        {I::SeedExport{"s"}, UC::identityUnusable},
        {I::EpochOutOfRange{}, UC::identityUnusable},
        {I::RefreshDenied{M::Denied{403, kSuspended}}, UC::organizationSuspended},
        {I::RefreshDenied{M::Denied{401, kSuspended}}, UC::identityRejected},
        {I::RefreshDenied{M::Transport{"t"}}, UC::identityRejected},
        {I::Identity{M::Denied{403, kSuspended}}, UC::grantRejected},
        {I::Identity{M::Transport{"t"}}, UC::offline},
        {I::Identity{M::RateLimited{"r", 5}}, UC::offline},
        {I::Identity{M::Protocol{"p"}}, UC::unexpectedServerResponse},
        {I::Identity{M::EpochMismatch{1, 2}}, UC::unexpectedServerResponse},
        {I::Control{true, "c"}, UC::offline},
        {I::Control{false, "c"}, UC::offline},
        {I::State{S::Backend{"b", false}}, UC::stateUnreadable},
        {I::State{S::Corrupt{"c"}}, UC::stateUnreadable},
        {I::State{S::NotStorable{"n"}}, UC::secretStoreUnavailable},
        {I::State{S::MachineKeyMissing{"m", {}}}, UC::machineKeyMissing},
    };
    for (const auto& c : cases) {
        auto ui = tdc::ui_error_from_onboarding(tdc::OnboardingError(c.error));
        // The error text is printed on a mismatch to tell the cases apart, since no trace is set
        // in this loop.
        EXPECT_EQ(ui.code, c.code) << torvex_compute_core::identity_error_text(c.error);
        // The detail must equal the core library's own text, whatever its wording, so rewording it
        // there does not break this test.
        EXPECT_EQ(ui.detail, torvex_compute_core::identity_error_text(c.error));
    }
}

TEST(UiErrorTest, SerialisedForTheFrontEnd) {
    auto text = tdc::serialize_ui_error({UC::planLimit, "Limit. \"quoted\" \xC3\xA9"});
    EXPECT_EQ(text, R"({"code":"planLimit","detail":"Limit. \"quoted\" é"})");
    // A lone 0xFF is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the front
    // end still gets well-formed JSON.
    EXPECT_EQ(tdc::serialize_ui_error({UC::signInLost, "bad \xFF"}), "{\"code\":\"signInLost\",\"detail\":\"bad \xEF\xBF\xBD\"}");
    // The names sent to the front end are spelled like the enumerators, so renaming one changes
    // what the front end receives.
    EXPECT_EQ(tdc::ui_error_code_name(UC::signInUnsupported), "signInUnsupported");
    EXPECT_EQ(tdc::ui_error_code_name(UC::updateWaitsForSession), "updateWaitsForSession");
    EXPECT_EQ(tdc::ui_error_code_name(UC::unexpected), "unexpected");
    // Numbering starts at 0, so a last value of 28 means 29 codes. Adding or removing a code
    // before it fails here.
    EXPECT_EQ(static_cast<int>(UC::unexpected), 28) << "29 codes";
    // Fixes a position in the middle as well, which catches a code moved across it while the total
    // stays the same.
    EXPECT_EQ(static_cast<int>(UC::secretStoreUnavailable), 22);
}

}  // namespace
