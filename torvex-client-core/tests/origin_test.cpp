/*
 * Pins how an API address is picked, checked and turned into console links, mostly by running
 * tables of inputs through free functions and comparing exact results, refusal texts included. An
 * address is first resolved from the argument, the environment or the default, then either checked
 * as it stands or stripped of trailing slashes and checked. The last origin tests cover links to
 * the console: building a plans link, and deciding which candidate URLs count as billing pages.
 * The environment is the one state shared between rows, so a scope object sets it and restores it
 * for each of them.
 */
#include "torvex_client_core/origin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "torvex_client_core/text.hpp"

namespace tcc = torvex_client_core;

namespace {

// Sets or clears TORVEX_API_ORIGIN for one test and puts it back afterwards.
class ApiOriginVariable {
public:
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv need not stay valid after setenv or unsetenv. A null argument clears the variable,
    // while "" sets it to an empty value; the resolver's table uses both.
    explicit ApiOriginVariable(const char* value) {
        if (const char* old = std::getenv(tcc::kApiOriginVariable)) saved_ = old;
        if (value) {
            ::setenv(tcc::kApiOriginVariable, value, 1);
        } else {
            ::unsetenv(tcc::kApiOriginVariable);
        }
    }
    // Restores absence as absence: a variable that was not set before is removed again, not left
    // behind as an empty string.
    ~ApiOriginVariable() {
        if (saved_) {
            ::setenv(tcc::kApiOriginVariable, saved_->c_str(), 1);
        } else {
            ::unsetenv(tcc::kApiOriginVariable);
        }
    }

private:
    // Empty when the variable was not set at construction, which differs from holding "".
    std::optional<std::string> saved_;
};

// Owned strings, so that the tables below can build longer addresses from them with +.
const std::string kDefault(tcc::DEFAULT_API_ORIGIN);
const std::string kConsole(tcc::CONSOLE_ORIGIN);

// A blank value at one level falls through to the next: an explicit " \t" yields to the variable,
// and a variable of three spaces yields to the default. A value that is not blank comes back
// untouched, outer spaces included, so trimming serves only the blank test and the result may
// still fail the origin check.
TEST(ApiOriginTest, ResolvesExplicitThenVariableThenDefault) {
    struct Case {
        const char* env;                       // nullptr: unset
        std::optional<std::string> explicit_;  // the argument
        std::string expected;
    } cases[] = {
        {nullptr, std::nullopt, kDefault},
        {"", std::nullopt, kDefault},
        {"   ", std::nullopt, kDefault},
        {"\t\xE2\x80\x83\n", std::nullopt, kDefault},  // em space is white space too
        {"  https://env.example  ", std::nullopt, "  https://env.example  "},
        {"https://env.example", std::string(""), "https://env.example"},
        {"https://env.example", std::string(" \t"), "https://env.example"},
        {"https://env.example", std::string(" https://arg.example/ "), " https://arg.example/ "},
        {nullptr, std::string("https://arg.example"), "https://arg.example"},
        {"\xFF\xFE", std::nullopt, kDefault},  // not UTF-8: counts as unset
        {"\xFF\xFE", std::string("https://arg.example"), "https://arg.example"},
    };
    for (const auto& c : cases) {
        // The null test matters because adding a null char pointer to a std::string is undefined
        // behaviour.
        SCOPED_TRACE(std::string("env: ") + (c.env ? c.env : "<unset>") + " explicit: " + c.explicit_.value_or("<none>"));
        // Lives for one pass of the loop, so its destructor undoes this row's value before the
        // next row saves and sets its own.
        ApiOriginVariable env(c.env);
        std::optional<std::string_view> arg;
        // The view points into the table row, which outlives the call; no temporary string is
        // involved.
        if (c.explicit_) arg = *c.explicit_;
        EXPECT_EQ(tcc::resolve_api_origin(arg), c.expected);
    }
}

TEST(ApiOriginTest, ChecksOriginsInOrder) {
    // The em dash, U+2014, as its UTF-8 bytes, spliced into the expected texts.
    const std::string dash = "\xE2\x80\x94";
    struct Case {
        std::string origin;
        std::optional<std::string> reason;  // nullopt: accepted
    } cases[] = {
        {"https://api.example.com", std::nullopt},
        {"http://127.0.0.1:8443", std::nullopt},
        {"https://api.example.com:8443", std::nullopt},
        {"HTTPS://API.EXAMPLE.COM", std::nullopt},
        {"https://[::1]:9", std::nullopt},
        {"http://0x7f.1:80", std::nullopt},
        {"https://@api.example.com", std::nullopt},   // an empty user name is no credential
        {"https://:@api.example.com", std::nullopt},  // nor an empty password
        {"https://api.example.com:0", std::nullopt},
        // 1: ASCII before anything else, even after the host.
        {"https://b\xC3\xBC" "cher.example", "expected ASCII " + dash + " give an internationalized host in its punycode form"},
        {"https://api.example.com/\xC3\xA9", "expected ASCII " + dash + " give an internationalized host in its punycode form"},
        // 2: no absolute URL.
        {"", "expected an address like https://api.example.com"},
        {"127.0.0.1:8080", "expected an address like https://api.example.com"},
        {"https://exa mple.com", "expected an address like https://api.example.com"},
        {"https://api.example.com:99999", "expected an address like https://api.example.com"},
        {"https://", "expected an address like https://api.example.com"},
        {"/api", "expected an address like https://api.example.com"},
        // 3: scheme.
        {"ftp://files.example.com", "ftp is not a scheme this speaks " + dash + " use http or https"},
        {"WSS://h.example", "wss is not a scheme this speaks " + dash + " use http or https"},
        {"localhost:8080", "expected it to start with https:// or http://"},
        {"mailto:a@b.example", "expected it to start with https:// or http://"},
        // 5: credentials.
        {"https://user@api.example.com", "an API origin carries no credentials " + dash + " drop the part before the @"},
        {"https://:secret@api.example.com", "an API origin carries no credentials " + dash + " drop the part before the @"},
        {"https://u:p@api.example.com", "an API origin carries no credentials " + dash + " drop the part before the @"},
        // 6: path, query, fragment.
        {"https://api.example.com/api", "an origin ends at the host and port, but this reads as host api.example.com with path /api"},
        {"https://api.example.com/?a=1", "an origin ends at the host and port, but this reads as host api.example.com with path /"},
        {"https://api.example.com?", "an origin ends at the host and port, but this reads as host api.example.com with path /"},
        {"https://api.example.com#top", "an origin ends at the host and port, but this reads as host api.example.com with path /"},
        {"https://API.example.com:8443/a/../b", "an origin ends at the host and port, but this reads as host api.example.com with path /b"},
        {"https://api.example.com//", "an origin ends at the host and port, but this reads as host api.example.com with path //"},
        // 7: trailing slash.
        {"https://api.example.com/", "an origin ends at the host and port " + dash + " drop the trailing slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("origin: " + c.origin);
        auto r = tcc::check_api_origin(c.origin);
        if (!c.reason) {
            // The streamed error is evaluated only when the expectation fails, so an accepted row
            // does not read an error that is not there.
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            // Must be an ASSERT: it leaves the test before the next line reads the error of a
            // result that holds none.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.reason);
        }
    }
}

TEST(ApiOriginTest, NormalisingStripsTrailingSlashesOnly) {
    auto ok = tcc::normalize_api_origin("https://api.example.com///");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->text(), "https://api.example.com");
    EXPECT_EQ(tcc::normalize_api_origin("HTTP://Api.Example.com:8443")->text(), "HTTP://Api.Example.com:8443");

    auto bad = tcc::normalize_api_origin("https://api.example.com/x/");
    ASSERT_FALSE(bad.has_value());
    // The error names the text as the caller gave it, with its last slash, while the reason
    // describes the stripped text: the path reads /x, not /x/.
    EXPECT_EQ(bad.error(), tcc::SignInError(tcc::SignInError::UnusableOrigin{
                               "https://api.example.com/x/",
                               "an origin ends at the host and port, but this reads as host api.example.com with path /x"}));
    EXPECT_EQ(tcc::sign_in_error_text(bad.error()),
              "https://api.example.com/x/ is not a usable API origin: an origin ends at the host and port, but this "
              "reads as host api.example.com with path /x");

    // Only slashes: nothing is left.
    auto empty = tcc::normalize_api_origin("///");
    // Stripping "///" leaves "", which gets the same reason as the empty row in the table of
    // checks.
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().get<tcc::SignInError::UnusableOrigin>()->reason,
              "expected an address like https://api.example.com");
}

// The checked value is taken as it is: nothing is stripped, so a trailing
// slash is refused, naming the text.
TEST(ApiOriginTest, CheckingTakesTheTextAsItIs) {
    auto ok = tcc::ApiOrigin::check("https://api.example.com");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->text(), "https://api.example.com");
    // Both ways of making an origin give equal values when the remaining text is the same.
    EXPECT_EQ(*ok, *tcc::normalize_api_origin("https://api.example.com//"));

    auto slash = tcc::ApiOrigin::check("https://api.example.com/");
    ASSERT_FALSE(slash.has_value());
    EXPECT_EQ(slash.error(), tcc::SignInError(tcc::SignInError::UnusableOrigin{
                                 "https://api.example.com/",
                                 "an origin ends at the host and port \xE2\x80\x94 drop the trailing slash"}));
}

TEST(ApiOriginTest, BuiltInOriginsAreOrigins) {
    EXPECT_TRUE(tcc::check_api_origin(tcc::DEFAULT_API_ORIGIN).has_value());
    EXPECT_TRUE(tcc::check_api_origin(tcc::CONSOLE_ORIGIN).has_value());
    // The check also accepts http, so passing it does not prove that the built-in addresses use
    // https; the first eight characters are compared for that.
    EXPECT_EQ(tcc::DEFAULT_API_ORIGIN.substr(0, 8), "https://");
    EXPECT_EQ(tcc::CONSOLE_ORIGIN.substr(0, 8), "https://");
}

TEST(ApiOriginTest, PlansLink) {
    // An empty plan name gives no link at all, not a link with an empty query value.
    EXPECT_EQ(tcc::plans_link(kConsole, "o1", ""), std::nullopt);
    EXPECT_EQ(tcc::plans_link(kConsole + "/", "o1", "team"), "See plans: " + kConsole + "/billing/o1/plans?plan=team");
    // Slashes at the end of the console origin are dropped so that the path joins with a single
    // one. The organization and the plan go in without percent-encoding: "o 1" keeps its space and
    // "a&b" its ampersand.
    EXPECT_EQ(tcc::plans_link("https://c.example//", "o 1", "a&b"), "See plans: https://c.example/billing/o 1/plans?plan=a&b");

    // Only the built-in API address leads to a console context. A trailing slash is ignored in
    // that comparison, but another address, such as the loopback one below, gets none.
    auto ctx = tcc::plans_link_context(kDefault + "/", "o1");
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->console_origin, kConsole);
    EXPECT_EQ(ctx->organization_id, "o1");
    EXPECT_FALSE(tcc::plans_link_context("http://127.0.0.1:1", "o1").has_value());
    // Byte for byte: another spelling of the same origin is another API.
    std::string upper = kDefault;
    // The scheme now starts with a capital. The origin check accepts capitals in a scheme, but
    // this comparison does not fold case.
    upper[0] = 'H';
    EXPECT_FALSE(tcc::plans_link_context(upper, "o1").has_value());
}

// A candidate passes only with the console's scheme, host and port, no credentials, no white
// space, and a path that is /billing or goes on below it without empty segments. Dot segments
// count after resolution: /billing/a/%2e%2E/b becomes /billing/b and passes, while
// /billing/%2e%2e/admin becomes /admin and is refused.
TEST(ApiOriginTest, ConsoleBillingPagesOnly) {
    auto host = kConsole.substr(std::string("https://").size());
    struct Case {
        std::string candidate;
        bool passes;
    } cases[] = {
        {kConsole + "/billing/o1/plans?plan=team", true},
        {kConsole + "/billing", true},
        {kConsole + ":443/billing/o1", true},
        {"HTTPS://" + host + "/billing/o1#x", true},
        {kConsole + "/billing/o1?next=/../../x", true},  // the query is not examined
        {kConsole + "/billing/", false},
        {kConsole + "/billing//o1", false},
        {kConsole + "/billing/o1/", false},
        {kConsole + "/billing/%2E%2e", false},
        // Dot segments are resolved first: what remains is what a browser opens.
        {kConsole + "/billing/a/%2e%2E/b", true},
        {kConsole + "/billing/%2e%2e/admin", false},
        {kConsole + "/billing/../admin", false},
        {kConsole + "/billingx", false},
        {kConsole + "/Billing", false},
        {kConsole + "/", false},
        {kConsole, false},
        {"http://" + host + "/billing/o1", false},
        {kConsole + ":8443/billing/o1", false},
        {"https://user@" + host + "/billing/o1", false},
        {"https://:pw@" + host + "/billing/o1", false},
        {kConsole + "/billing/o1 ", false},
        {" " + kConsole + "/billing/o1", false},
        {kConsole + "/billing/o\xC2\xA0" "1", false},  // no-break space
        {"https://evil.example/billing/o1", false},
        {"https://" + host + ".evil.example/billing/o1", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("candidate: " + c.candidate);
        auto r = tcc::console_billing_url(c.candidate);
        if (c.passes) {
            // An accepted candidate is returned as written: an explicit :443 or a capital HTTPS is
            // not normalised away.
            EXPECT_EQ(r, c.candidate);
        } else {
            EXPECT_EQ(r, std::nullopt);
        }
    }
}

TEST(TextTest, TrailingSlashes) {
    // Only the run at the very end goes; the double slash inside stays. Two lines down, a space
    // after the slash means the text does not end in one, so nothing is removed.
    EXPECT_EQ(tcc::strip_trailing_slashes("a//b///"), "a//b");
    EXPECT_EQ(tcc::strip_trailing_slashes("///"), "");
    EXPECT_EQ(tcc::strip_trailing_slashes("a/ "), "a/ ");
}

}  // namespace
