/*
 * Follows a failed platform answer from raw body to the text a user reads. The body is first
 * reduced to a bounded, printable snippet, the snippet is paired with the status and searched for
 * a structured error, and that answer is classified into one kind of error. Each stage has its own
 * test, and the classification table runs them in sequence, so a snippet cut too short changes the
 * resulting kind. The display texts of the platform, sign-in and flow errors are pinned word for
 * word at the end.
 */
#include "torvex_client_core/platform_error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "torvex_client_core/origin.hpp"
#include "torvex_client_core/sign_in_error.hpp"

namespace tcc = torvex_client_core;
using PE = tcc::PlatformError;

namespace {

// Builds the error object by joining text, without escaping, so code and message must already be
// valid inside a JSON string. The extra text lands right after the message's closing quote and has
// to bring its own leading comma, as in ,"extra":[1,2].
std::string error_json(const std::string& code, const std::string& message, const std::string& extra = "") {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"" + extra + "}}";
}

TEST(ErrorSnippetTest, BoundedAndPrintable) {
    EXPECT_EQ(tcc::error_body_snippet(std::string(3000, 'a')), std::string(2048, 'a'));

    std::string with_newlines(2048, 'b');
    for (int i = 0; i < 10; ++i) with_newlines[static_cast<std::size_t>(i) * 100] = '\n';
    // Ten newlines, at positions 0, 100 and so on to 900, are dropped and not replaced by spaces:
    // 2048 - 10 = 2038.
    EXPECT_EQ(tcc::error_body_snippet(with_newlines).size(), 2038u);

    // Characters, not bytes: 2048 "é" are 4096 bytes and all stay.
    std::string accents;
    // 2100 characters go in, so the limit does cut here: a limit counted in bytes would leave only
    // 1024 of them.
    for (int i = 0; i < 2100; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(tcc::error_body_snippet(accents).size(), 2048u * 2);

    // One U+FFFD per invalid sequence.
    EXPECT_EQ(tcc::error_body_snippet("a\xFF" "b\xC3" "c\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
    // C0, DEL and C1 controls go; the rest stays.
    EXPECT_EQ(tcc::error_body_snippet("x\t\r\n\x1b\x7f\xC2\x80\xC2\x9F\xC2\xA0y"), "x\xC2\xA0y");
    EXPECT_EQ(tcc::error_body_snippet(""), "");
}

// A detail is found only when the whole body is one JSON document whose error object has both code
// and message as strings. Unknown keys and outer white space are tolerated; trailing text and a
// repeated key are not. Failing this is no error in itself: the detail just stays empty.
TEST(ErrorSnippetTest, ReadsThePlatformsErrorObject) {
    struct Case {
        std::string body;
        std::optional<tcc::ErrorDetail> detail;
    } cases[] = {
        {error_json("plan_limit", "too many"), tcc::ErrorDetail{"plan_limit", "too many"}},
        {"  \n" + error_json("x", "y", R"(,"extra":[1,2])") + " \t", tcc::ErrorDetail{"x", "y"}},
        {R"({"error":{"code":"x","message":"y"},"other":true})", tcc::ErrorDetail{"x", "y"}},
        {R"({"error":{"code":"x"}})", std::nullopt},
        {R"({"error":{"code":1,"message":"y"}})", std::nullopt},
        {R"({"error":{"code":"x","message":null}})", std::nullopt},
        {R"({"error":"x"})", std::nullopt},
        {R"({"error":{"code":"x","message":"y"}} trailing)", std::nullopt},
        {R"({"error":{"code":"x","message":"y","code":"z"}})", std::nullopt},  // repeated key
        {"[]", std::nullopt},
        {"oops", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("body: " + c.body);
        // The body goes through the snippet first, so the parser sees the cut text without control
        // characters. The status has no part in finding the detail and is carried through
        // unchanged.
        auto r = tcc::api_error_response(418, tcc::error_body_snippet(c.body));
        EXPECT_EQ(r.status, 418);
        EXPECT_EQ(r.detail, c.detail);
    }
}

// Accepts decimal digits with an optional single plus sign and blanks around them. The upper bound
// is the largest 64-bit value, 18446744073709551615; one more gives nothing instead of wrapping
// round to 0. The date form of the header also gives nothing, and so does a superscript one, which
// is a digit in Unicode but not in ASCII.
TEST(RetryAfterTest, WholeSecondsOnly) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {"120", 120},
        {" 120 ", 120},
        {"\t7\t", 7},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"12\x01", std::nullopt},
        {"\xC2\xB9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: '" + c.value + "'");
        EXPECT_EQ(tcc::parse_retry_after(c.value), c.secs);
    }
}

// The status is looked at before the code: plan_limit leads to PlanLimit under 409, but under 401
// it is Unauthorized and under 429 a Protocol error. Where status and code do not match a special
// case, the snippet itself becomes the text of the error.
TEST(ClassifyApiErrorTest, StatusByBodyForm) {
    const std::string console = std::string(tcc::CONSOLE_ORIGIN);
    // The extra slash shows that link building still yields a single slash after the console's
    // host.
    const tcc::PlansLinkContext ctx{console + "/", "o1"};
    // Longer than the snippet limit, so the cut removes the closing quote and braces. The rest no
    // longer parses, the terms code goes unseen, and the answer ends up as a plain Forbidden.
    const std::string long_terms = error_json("terms_not_accepted", std::string(3000, 'm'));
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        bool with_context;
        PE expected;
    } cases[] = {
        {"401 whatever the body", 401, error_json("plan_limit", "m"), true, PE::Unauthorized{}},
        {"401 plain", 401, "nope", false, PE::Unauthorized{}},
        {"403 plain", 403, "go away", false, PE::Forbidden{"go away"}},
        {"403 other code", 403, error_json("organization_suspended", "s"), false,
         PE::Forbidden{error_json("organization_suspended", "s")}},
        {"403 terms with url", 403, error_json("terms_not_accepted", "accept them", R"(,"accept_url":"https://t.example/a")"),
         false, PE::TermsNotAccepted{"https://t.example/a", "accept them"}},
        {"403 terms without url", 403, error_json("terms_not_accepted", "accept them"), false,
         PE::TermsNotAccepted{std::nullopt, "accept them"}},
        {"403 terms, url not a string", 403, error_json("terms_not_accepted", "accept", R"(,"accept_url":7)"), false,
         PE::TermsNotAccepted{std::nullopt, "accept"}},
        {"403 terms cut past 2048 characters", 403, long_terms, false,
         PE::Forbidden{tcc::error_body_snippet(long_terms)}},
        {"409 plan limit linked", 409, error_json("plan_limit", "Upgrade.", R"(,"raised_by":"team")"), true,
         PE::PlanLimit{"See plans: " + console + "/billing/o1/plans?plan=team", "Upgrade."}},
        {"409 plan limit without context", 409, error_json("plan_limit", "Upgrade.", R"(,"raised_by":"team")"), false,
         PE::PlanLimit{std::nullopt, "Upgrade."}},
        {"409 plan limit without raised_by", 409, error_json("plan_limit", "Upgrade."), true,
         PE::PlanLimit{std::nullopt, "Upgrade."}},
        {"409 plan limit, empty raised_by", 409, error_json("plan_limit", "Upgrade.", R"(,"raised_by":"")"), true,
         PE::PlanLimit{std::nullopt, "Upgrade."}},
        {"409 other code", 409, error_json("conflict", "c"), true, PE::Protocol{"HTTP 409: " + error_json("conflict", "c")}},
        {"409 plain", 409, "busy", false, PE::Protocol{"HTTP 409: busy"}},
        {"404", 404, "no route", false, PE::Protocol{"HTTP 404: no route"}},
        {"429", 429, error_json("plan_limit", "m"), true, PE::Protocol{"HTTP 429: " + error_json("plan_limit", "m")}},
        {"500", 500, "oops", false, PE::Protocol{"HTTP 500: oops"}},
        {"500 empty", 500, "", false, PE::Protocol{"HTTP 500: "}},
        {"302", 302, "moved", false, PE::Protocol{"HTTP 302: moved"}},
        {"500 control characters", 500, "line1\nline2\x07", false, PE::Protocol{"HTTP 500: line1line2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = tcc::api_error_response(c.status, tcc::error_body_snippet(c.body));
        // The context is what makes a plans link possible. A row without it, or one whose body
        // lacks a usable raised_by, still becomes PlanLimit, only with no link.
        auto e = tcc::classify_api_error(std::move(answer), c.with_context ? std::optional(ctx) : std::nullopt);
        EXPECT_EQ(e, c.expected) << tcc::platform_error_text(e);
    }
}

TEST(PlatformErrorTest, DisplayTexts) {
    EXPECT_EQ(tcc::platform_error_text(PE::Unauthorized{}), "the sign-in expired or was rejected");
    EXPECT_EQ(tcc::platform_error_text(PE::Forbidden{"b"}), "not allowed: b");
    // The server's message stands alone here; the address for accepting the terms is not part of
    // the text, so a caller has to take it from the error itself.
    EXPECT_EQ(tcc::platform_error_text(PE::TermsNotAccepted{"u", "Accept the terms."}), "Accept the terms.");
    EXPECT_EQ(tcc::platform_error_text(PE::Transport{"t"}), "platform transport error: t");
    EXPECT_EQ(tcc::platform_error_text(PE::Protocol{"p"}), "platform protocol error: p");
    EXPECT_EQ(tcc::platform_error_text(PE::PlanLimit{std::nullopt, "Limit."}), "Limit.");
    // The link follows the message after one space, and without a link no space is left over.
    EXPECT_EQ(tcc::platform_error_text(PE::PlanLimit{"See plans: x", "Limit."}), "Limit. See plans: x");
}

TEST(SignInErrorTest, DisplayTexts) {
    using SE = tcc::SignInError;
    using FE = tcc::SignInFlowError;
    EXPECT_EQ(tcc::sign_in_error_text(SE::Unsupported{}), "this deployment does not offer device sign-in");
    EXPECT_EQ(tcc::sign_in_error_text(SE::Transport{"x"}), "sign-in transport error: x");
    EXPECT_EQ(tcc::sign_in_error_text(SE::Protocol{"invalid_grant"}), "sign-in protocol error: invalid_grant");
    EXPECT_EQ(tcc::sign_in_error_text(SE::Expired{}), "the sign-in request expired before it was approved");
    EXPECT_EQ(tcc::sign_in_error_text(SE::Denied{}), "the sign-in request was denied");
    EXPECT_EQ(tcc::sign_in_error_text(SE::UnusableOrigin{"in", "why"}), "in is not a usable API origin: why");
    // The fields are given in the order entered address, claimed address, while the text names the
    // claimed one first. Both are plain strings, so a swap would compile and send the user to the
    // wrong address.
    EXPECT_EQ(tcc::sign_in_error_text(SE::OriginMismatch{"https://given", "https://claimed"}),
              "this API identifies itself as https://claimed - enroll against that address, not https://given");

    // An error that the flow merely wraps prints exactly as it would alone, with no prefix. The
    // three kinds below belong to the flow and have texts of their own.
    EXPECT_EQ(tcc::sign_in_flow_error_text(FE(SE(SE::Transport{"x"}))), "sign-in transport error: x");
    EXPECT_EQ(tcc::sign_in_flow_error_text(FE(PE(PE::Unauthorized{}))), "the sign-in expired or was rejected");
    EXPECT_EQ(tcc::sign_in_flow_error_text(FE::NotAccepted{}), "this server did not accept the sign-in");
    EXPECT_EQ(tcc::sign_in_flow_error_text(FE::NoSignIn{}), "no sign-in is in progress");
    EXPECT_EQ(tcc::sign_in_flow_error_text(FE::EmptyName{}), "the machine name must not be empty");
}

}  // namespace
