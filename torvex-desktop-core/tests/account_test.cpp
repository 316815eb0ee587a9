// The account, organisations and workspaces listed after sign-in.

#include "onboarding_fixture.hpp"

namespace onboarding_test {
namespace {

using PE = tcc::PlatformError;
const torvex_base::Secret<std::string> kToken{sf::kAccessToken};

TEST_F(OnboardingTest, ListsChoicesInOrganisationOrder) {
    // C's page comes back first; the choices still follow the organisations.
    tf::Reply slow_a = tf::Reply::json(200, page({{"w1", "One"}, {"w2", "Two"}}).dump());
    slow_a.delay = 400ms;
    serve_account(tf::Reply::json(200, json{{"display_name", "Ada"}, {"email", "ada@example.com"}}.dump()),
                  tf::Reply::json(200, page({{"A", "Org A"}, {"B", "Org B"}, {"C", "Org C"}}).dump()),
                  {{"A", slow_a},
                   {"B", tf::Reply::json(200, page({}).dump())},
                   {"C", tf::Reply::json(200, page({{"w3", "Three"}}).dump())}});

    auto r = run(tdc::load_account_choices(platform_client(), kToken));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->user, (tdc::SignedInUser{"Ada", "ada@example.com"}));
    std::vector<tdc::WorkspaceChoice> expected = {
        {"A", "Org A", "w1", "One"}, {"A", "Org A", "w2", "Two"}, {"C", "Org C", "w3", "Three"}};
    EXPECT_EQ(r->workspaces, expected);
    EXPECT_FALSE(r->more_workspaces_exist);

    auto sent = platform.server().requests();
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& req : sent) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + sf::kAccessToken) << req.target;
    }
    std::vector<std::string> targets;
    for (const auto& req : sent) targets.push_back(req.target);
    for (const char* t : {"/api/users/me", "/api/organizations?limit=100", "/api/organizations/A/workspaces?limit=100",
                          "/api/organizations/B/workspaces?limit=100", "/api/organizations/C/workspaces?limit=100"})
        EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
}

TEST_F(OnboardingTest, MoreWorkspacesFlag) {
    std::vector<std::pair<std::string, std::string>> hundred_orgs, hundred_ws;
    for (int i = 0; i < 100; ++i) {
        hundred_orgs.emplace_back("o" + std::to_string(i), "Org " + std::to_string(i));
        hundred_ws.emplace_back("w" + std::to_string(i), "Ws " + std::to_string(i));
    }
    std::map<std::string, json> empty_pages;
    for (const auto& [id, name] : hundred_orgs) empty_pages[id] = page({});

    struct Case {
        const char* name;
        json organizations;
        std::map<std::string, json> workspaces;
        bool more;
        std::size_t choices;
    } cases[] = {
        {"no organisations", page({}, 0), {}, false, 0},
        {"no organisations listed but one exists", page({}, 1), {}, true, 0},
        {"organisations cut at the limit", page(hundred_orgs, 150), empty_pages, true, 0},
        {"a full page of workspaces, all there", page({{"o", "O"}}), {{"o", page(hundred_ws, 100)}}, false, 100},
        {"workspaces cut at the limit", page({{"o", "O"}}), {{"o", page(hundred_ws, 101)}}, true, 100},
        {"negative totals", page({{"o", "O"}}, -1), {{"o", page({{"w", "W"}}, -1)}}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = platform.server().request_count();
        serve_account(json{{"display_name", "Ada"}}, c.organizations, c.workspaces);
        auto r = run(tdc::load_account_choices(platform_client(), kToken));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->more_workspaces_exist, c.more);
        EXPECT_EQ(r->workspaces.size(), c.choices);
        EXPECT_EQ(platform.server().request_count() - before, 2 + c.organizations["items"].size())
            << "one page per listed organisation and no more";
    }
}

TEST_F(OnboardingTest, UserRecord) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<tdc::SignedInUser> user;
    } cases[] = {
        {"with e-mail", R"({"display_name":"Ada","email":"a@x"})", tdc::SignedInUser{"Ada", "a@x"}},
        {"without e-mail", R"({"display_name":"Ada","id":"u1"})", tdc::SignedInUser{"Ada", std::nullopt}},
        {"null e-mail", R"({"email":null,"display_name":"Ada"})", tdc::SignedInUser{"Ada", std::nullopt}},
        {"no display name", R"({"email":"a@x"})", std::nullopt},
        {"display name twice", R"({"display_name":"A","display_name":"B"})", std::nullopt},
        {"numeric e-mail", R"({"display_name":"Ada","email":5})", std::nullopt},
        {"not an object", R"(["Ada"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_account(tf::Reply::json(200, c.body), tf::Reply::json(200, page({}).dump()), {});
        auto r = run(tdc::fetch_signed_in_user(platform_client(), kToken));
        if (c.user) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.user);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), PE(PE::Protocol{"error decoding response body"}));
        }
    }
}

TEST_F(OnboardingTest, ListingFailures) {
    const json user{{"display_name", "Ada"}};
    const auto ok_orgs = tf::Reply::json(200, page({{"A", "Org A"}, {"B", "Org B"}}).dump());
    const auto ok_page = tf::Reply::json(200, page({{"w", "W"}}).dump());
    const std::string decode = "error decoding response body";
    struct Case {
        const char* name;
        tf::Reply user;
        tf::Reply organizations;
        std::map<std::string, tf::Reply> pages;
        PE expected;
    } cases[] = {
        {"401 on one workspace page", tf::Reply::json(200, user.dump()), ok_orgs,
         {{"A", ok_page}, {"B", tf::Reply::text(401, "expired")}}, PE::Unauthorized{}},
        {"403 on the organisations", tf::Reply::json(200, user.dump()), tf::Reply::text(403, "nope"), {},
         PE::Forbidden{"nope"}},
        {"500 on the user", tf::Reply::text(500, "oops"), ok_orgs, {{"A", ok_page}, {"B", ok_page}},
         PE::Protocol{"HTTP 500: oops"}},
        {"409 plan limit carries no link here", tf::Reply::json(200, user.dump()),
         tf::Reply::json(409, R"({"error":{"code":"plan_limit","message":"Upgrade.","raised_by":"team"}})"), {},
         PE::PlanLimit{std::nullopt, "Upgrade."}},
        {"total with a fraction", tf::Reply::json(200, user.dump()),
         tf::Reply::json(200, R"({"items":[],"total":1.0})"), {}, PE::Protocol{decode}},
        {"total beyond 64 bits", tf::Reply::json(200, user.dump()),
         tf::Reply::json(200, R"({"items":[],"total":9223372036854775808})"), {}, PE::Protocol{decode}},
        {"items not a list", tf::Reply::json(200, user.dump()), tf::Reply::json(200, R"({"items":{},"total":0})"), {},
         PE::Protocol{decode}},
        {"item without a name", tf::Reply::json(200, user.dump()),
         tf::Reply::json(200, R"({"items":[{"id":"A"}],"total":1})"), {}, PE::Protocol{decode}},
        {"workspace page not JSON", tf::Reply::json(200, user.dump()), ok_orgs,
         {{"A", ok_page}, {"B", tf::Reply::text(200, "<html>")}}, PE::Protocol{decode}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_account(c.user, c.organizations, c.pages);
        auto r = run(tdc::load_account_choices(platform_client(), kToken));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected) << r.error();
    }

    auto unreachable = run(tdc::load_account_choices(
        platform_client("http://127.0.0.1:" + std::to_string(closed_port())), kToken));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().is<PE::Transport>()) << unreachable.error();
}

TEST_F(OnboardingTest, FirstFailureAbandonsTheOtherRequests) {
    // The user's answer would take a minute; the organisations fail at once.
    tf::Reply never = tf::Reply::json(200, json{{"display_name", "Ada"}}.dump());
    never.delay = 60s;
    tf::Reply slow_page = tf::Reply::json(200, page({}).dump());
    slow_page.delay = 60s;
    serve_account(never, tf::Reply::json(200, page({{"A", "Org A"}, {"B", "Org B"}}).dump()),
                  {{"A", slow_page}, {"B", tf::Reply::text(401, "no")}});
    auto start = std::chrono::steady_clock::now();
    auto r = run(tdc::load_account_choices(platform_client(), kToken));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PE(PE::Unauthorized{}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The abandoned requests were in flight together with the one that failed.
    EXPECT_EQ(requests("/api/users/me").size(), 1u);
    EXPECT_EQ(requests("/api/organizations/A/").size(), 1u);
}

TEST_F(OnboardingTest, IdentifiersAreOnePathSegment) {
    const std::string odd = "a/b c?d#e%";
    serve_account(json{{"display_name", "Ada"}}, page({{odd, "Odd"}, {"..", "Dots"}}), {});
    platform.server().route("GET", "/api/organizations/", tf::Reply::json(200, page({}).dump()), tf::Match::prefix);
    auto r = run(tdc::load_account_choices(platform_client(), kToken));
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> targets;
    for (const auto& req : requests("/api/organizations/")) targets.push_back(req.target);
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/organizations/a%2Fb%20c%3Fd%23e%25/workspaces?limit=100"),
              targets.end());
    // The client sends a dot segment as written: nothing climbs out of the organisation.
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/organizations/%2E%2E/workspaces?limit=100"), targets.end());
}

}  // namespace
}  // namespace onboarding_test
