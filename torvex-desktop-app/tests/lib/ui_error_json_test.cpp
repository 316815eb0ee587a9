#include "torvex_desktop_app_lib/ui_error_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace torvex_desktop_app_lib {
namespace {

TEST(UiErrorJson, EveryCodeWritesItsOwnName) {
    const char* names[kUiErrorCodeCount] = {
        "signInUnsupported", "signInExpired", "signInDenied", "signInLost", "badServerAddress",
        "wrongServerAddress", "signInSessionExpired", "signInRefused", "notAllowed", "offline",
        "unexpectedServerResponse", "planLimit", "nameRequired", "alreadyEnrolled", "notEnrolled",
        "enrolledElsewhere", "grantRejected", "identityRejected", "organizationSuspended", "identityUnusable",
        "machineKeyMissing", "stateUnreadable", "secretStoreUnavailable", "notSaved", "updateUnverified",
        "updateNeedsPermission", "updateNotApplied", "updateWaitsForSession", "unexpected"};
    std::set<std::string> seen;
    for (int v = 0; v < kUiErrorCodeCount; ++v) {
        std::string out;
        write_ui_error_json(UiError{ui_error_code_from_value(v), "d"}, out);
        EXPECT_EQ(out, std::string(R"({"code":")") + names[v] + R"(","detail":"d"})") << "value " << v;
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 29u);
    EXPECT_EQ(ui_error_code_from_value(29), UiErrorCode::unexpected);
}

TEST(UiErrorJson, AppendsAndEscapes) {
    struct Case {
        std::string detail;
        std::string written;
    };
    const Case cases[] = {
        {"", R"({"code":"offline","detail":""})"},
        {"a \"quoted\" \\ path", R"({"code":"offline","detail":"a \"quoted\" \\ path"})"},
        {"line\nbreak\ttab\x01", R"({"code":"offline","detail":"line\nbreak\ttab\u0001"})"},
        {"Grüße", R"({"code":"offline","detail":"Grüße"})"},
    };
    for (const auto& c : cases) {
        std::string out = "prefix:";
        write_ui_error_json(UiError{UiErrorCode::offline, c.detail}, out);
        EXPECT_EQ(out, "prefix:" + c.written);
        // The front end's reader gets the detail back unchanged.
        EXPECT_EQ(nlohmann::json::parse(out.substr(7))["detail"], c.detail);
    }
}

}  // namespace
}  // namespace torvex_desktop_app_lib
