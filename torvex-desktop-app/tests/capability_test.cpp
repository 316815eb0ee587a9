/*
 * Checks which window may call which command. The first two tests use the table from
 * access_control(): one pins its contents, the other passes a command name and a Caller to
 * decide_call and expects a route or a refusal text. The last test fills an AccessControl by hand
 * to reach cases the real table lacks, such as denials and patterns. A grant added to the real
 * table changes both the total and the count of its plugin here.
 */
#include "torvex_desktop_app/capability.hpp"

#include <gtest/gtest.h>

#include <map>

namespace torvex_desktop_app {
namespace {

TEST(Capability, AllowsTheCoreDefaultsFromBothWindowsOnly) {
    const auto& acl = access_control();
    EXPECT_EQ(acl.allowed.size(), 92u);
    EXPECT_TRUE(acl.denied.empty());
    std::map<std::string, int> per_plugin;
    for (const auto& [name, grants] : acl.allowed) {
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_EQ(grants[0].context, ExecutionContext::Local);
        EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"indicator", "main"}));
        EXPECT_TRUE(grants[0].webviews.empty());
        auto bar = name.find('|');
        // The prefix "plugin:" has 7 characters. In "plugin:event|emit" the bar is at 12, so
        // substr(7, 5) gives "event".
        ++per_plugin[name.substr(7, bar - 7)];
    }
    // These counts add up to the 92 checked above.
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                      {"path", 8}, {"resources", 1}, {"tray", 12},
                                                      {"webview", 4}, {"window", 28}}));
}

TEST(Capability, DecidesEachCall) {
    enum Outcome { Plugin, Command, Refused };
    struct Case {
        std::string_view name;
        std::string_view window;
        ExecutionContext origin;
        Outcome outcome;
    };
    // A plugin command needs a grant that fits its exact name, the window and the origin, so
    // "Listen", "mainx" and a remote origin are each refused. The application's own commands have
    // no entry in the table and pass here even from a window it does not name.
    const Case cases[] = {
        {"plugin:event|listen", "indicator", ExecutionContext::Local, Plugin},
        {"plugin:window|inner_size", "main", ExecutionContext::Local, Plugin},
        {"plugin:window|set_size", "main", ExecutionContext::Local, Refused},
        {"plugin:window|show", "indicator", ExecutionContext::Local, Refused},
        {"plugin:webview|create_webview_window", "main", ExecutionContext::Local, Refused},
        {"plugin:opener|open_url", "main", ExecutionContext::Local, Refused},
        {"plugin:updater|check", "main", ExecutionContext::Local, Refused},
        {"plugin:autostart|enable", "main", ExecutionContext::Local, Refused},
        {"plugin:event|Listen", "main", ExecutionContext::Local, Refused},
        {"plugin:event|listen", "mainx", ExecutionContext::Local, Refused},
        {"plugin:event|listen", "other", ExecutionContext::Local, Refused},
        {"plugin:event|listen", "main", ExecutionContext::Remote, Refused},
        {"app_version", "main", ExecutionContext::Local, Command},
        {"app_version", "indicator", ExecutionContext::Local, Command},
        {"decide_consent", "elsewhere", ExecutionContext::Local, Command},
    };
    for (const auto& c : cases) {
        auto r = decide_call(access_control(), c.name, Caller{c.window, c.window, c.origin});
        if (c.outcome == Refused) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Command " + std::string(c.name) + " not allowed by ACL");
        } else {
            ASSERT_TRUE(r) << c.name << " from " << c.window;
            EXPECT_EQ(*r, c.outcome == Plugin ? CallRoute::Plugin : CallRoute::Command) << c.name;
        }
    }
}

TEST(Capability, DeniedEntriesWinAndPatternsAreGlobs) {
    AccessControl acl;
    // One grant names only windows and the next only webviews. A match in the list that is filled
    // is enough, which is why "x" with the webview "view1" passes below.
    acl.allowed["plugin:event|emit"] = {Grant{ExecutionContext::Local, {"win-*"}, {}}};
    acl.allowed["plugin:event|listen"] = {Grant{ExecutionContext::Local, {}, {"view?"}}};
    acl.denied["plugin:event|emit"] = {Grant{ExecutionContext::Local, {"win-secret"}, {}}};
    acl.denied["app_version"] = {Grant{ExecutionContext::Local, {"*"}, {}}};
    EXPECT_TRUE(decide_call(acl, "plugin:event|emit", Caller{"win-1", "", ExecutionContext::Local}));
    // This label fits both the allowed win-* and the denied entry, and the denial decides.
    EXPECT_FALSE(decide_call(acl, "plugin:event|emit", Caller{"win-secret", "", ExecutionContext::Local}));
    EXPECT_TRUE(decide_call(acl, "plugin:event|listen", Caller{"x", "view1", ExecutionContext::Local}));
    EXPECT_FALSE(decide_call(acl, "plugin:event|listen", Caller{"x", "view12", ExecutionContext::Local}));
    // A command that passes without any entry can still be closed by a denied one.
    EXPECT_FALSE(decide_call(acl, "app_version", Caller{"main", "main", ExecutionContext::Local}));

    // A pattern must cover the whole text: a*b fails on axxbc because the c is left over. A star
    // may take nothing, as with the empty text, while a question mark takes exactly one character.
    const std::tuple<std::string_view, std::string_view, bool> globs[] = {
        {"*", "", true}, {"a*b", "axxb", true}, {"a*b", "axxbc", false}, {"?", "", false},
        {"m*n", "main", true}, {"**x", "abx", true}, {"main", "Main", false},
    };
    for (auto [p, t, want] : globs) EXPECT_EQ(glob_match(p, t), want) << p << " ~ " << t;
}

}  // namespace
}  // namespace torvex_desktop_app
