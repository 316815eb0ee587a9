/*
 * Pins the JSON text of the feed values, the reading of the preferences file, and the state in
 * which SupervisorFeeds begins. The JSON tests pass a value and its serializer to json_of and
 * compare the whole string, so the order of the keys, the missing spaces and an explicit null are
 * all part of what is checked. Renaming or reordering a key in a serializer therefore needs a
 * change here too.
 */
#include "torvex_desktop_app_lib/feeds.hpp"

#include <gtest/gtest.h>

namespace torvex_desktop_app_lib {
namespace {

// The serializers write into a string they are handed, so an empty one is passed to get their
// output alone. The writer's type is a separate parameter, which lets one helper serve all of
// them.
template <class T, class W>
std::string json_of(const T& v, W write) {
    std::string out;
    write(v, out);
    return out;
}

TEST(FeedJson, ComputeStatusForms) {
    EXPECT_EQ(json_of(ComputeStatus{NotEnrolled{}}, serialize_compute_status), R"({"state":"not_enrolled"})");
    EXPECT_EQ(json_of(ComputeStatus{Running{{"c1", "o1", "w1", "UAB", "https://api.example"}}}, serialize_compute_status),
              R"({"state":"running","identity":{"compute_id":"c1","org_id":"o1","workspace_id":"w1",)"
              R"("public_nkey":"UAB","api_origin":"https://api.example"}})");
    // A failed status adds two keys beside the state, and both are written even at their plainest:
    // false here, and an empty detail in the next case.
    EXPECT_EQ(json_of(ComputeStatus{Failed{{UiErrorCode::stateUnreadable, "bad"}, false}}, serialize_compute_status),
              R"({"state":"failed","failure":{"code":"stateUnreadable","detail":"bad"},"needs_recovery":false})");
    EXPECT_EQ(json_of(ComputeStatus{Failed{{UiErrorCode::machineKeyMissing, ""}, true}}, serialize_compute_status),
              R"({"state":"failed","failure":{"code":"machineKeyMissing","detail":""},"needs_recovery":true})");
}

TEST(FeedJson, ConsentRequests) {
    std::vector<ConsentRequest> list;
    EXPECT_EQ(json_of(list, serialize_consent_requests), "[]");
    // A missing email becomes null and an empty capability list becomes [], so both keys are
    // present in each request. The quotes in the name have to come out escaped.
    list.push_back({1, "s-1", "Ann \"A\"", std::nullopt, {}, 1700000030000});
    // The negative time shows that the field is signed and is written as it is, without being
    // raised to zero.
    list.push_back({2, "s-2", "Bo", "bo@example.com", {"view", "input"}, -5});
    EXPECT_EQ(json_of(list, serialize_consent_requests),
              R"([{"request_id":1,"session_id":"s-1","viewer_name":"Ann \"A\"","viewer_email":null,"capabilities":[],)"
              R"("expires_at_unix_ms":1700000030000},{"request_id":2,"session_id":"s-2","viewer_name":"Bo",)"
              R"("viewer_email":"bo@example.com","capabilities":["view","input"],"expires_at_unix_ms":-5}])");
}

TEST(FeedJson, PolicyPreferencesReachability) {
    // A default policy blocks host access and allows containers. The next check swaps both values,
    // which also shows that host access comes first in the initialiser.
    EXPECT_EQ(json_of(LocalPolicy{}, serialize_local_policy), R"({"host_access":"blocked","container_execution":"allowed"})");
    EXPECT_EQ(json_of(LocalPolicy{PolicyValue::allowed, PolicyValue::blocked}, serialize_local_policy),
              R"({"host_access":"allowed","container_execution":"blocked"})");
    EXPECT_EQ(json_of(AppPreferences{true}, serialize_app_preferences), R"({"launch_at_login":true})");
    EXPECT_EQ(json_of(AppPreferences{false}, serialize_app_preferences), R"({"launch_at_login":false})");
    // The payload is a JSON string by itself, so the quotes belong to the expected text.
    EXPECT_EQ(json_of(Reachability::Unknown, serialize_reachability), R"("unknown")");
    EXPECT_EQ(json_of(Reachability::Reachable, serialize_reachability), R"("reachable")");
    EXPECT_EQ(json_of(Reachability::Unreachable, serialize_reachability), R"("unreachable")");
}

TEST(FeedJson, MachineDescription) {
    EXPECT_EQ(json_of(std::optional<MachineDescription>(), serialize_machine_description), "null");
    MachineDescription d{
        {"c", "Desk\\top"}, {"o", "Org\n"}, {"w", "W"}, torvex_desktop_core::description::MachineOwner{"u1", "Ann", "a@x"}};
    EXPECT_EQ(json_of(std::optional<MachineDescription>(d), serialize_machine_description),
              R"({"compute":{"id":"c","name":"Desk\\top"},"organization":{"id":"o","name":"Org\n"},)"
              R"("workspace":{"id":"w","name":"W"},"owner":{"userId":"u1","displayName":"Ann","email":"a@x"}})");
    // Without an owner the key stays and its value is null. The owner's own keys are in camel
    // case, unlike the snake case of the other feeds.
    d.owner.reset();
    EXPECT_EQ(json_of(std::optional<MachineDescription>(d), serialize_machine_description),
              R"({"compute":{"id":"c","name":"Desk\\top"},"organization":{"id":"o","name":"Org\n"},)"
              R"("workspace":{"id":"w","name":"W"},"owner":null})");
}

TEST(FeedJson, LiveSessions) {
    EXPECT_EQ(json_of(std::vector<LiveSession>{}, serialize_live_sessions), "[]");
    // A session without a viewer name writes null, and a start time before 1970 keeps its minus
    // sign.
    EXPECT_EQ(json_of(std::vector<LiveSession>{{"s1", std::nullopt, -1}, {"s2", "Bo", 1700000000000}}, serialize_live_sessions),
              R"([{"session_id":"s1","viewer":null,"since_unix_ms":-1},{"session_id":"s2","viewer":"Bo","since_unix_ms":1700000000000}])");
}

TEST(AppPreferencesFile, ReadsTheObjectFormOnly) {
    struct Case {
        const char* text;
        std::optional<bool> launch_at_login;  // nullopt: unreadable
    };
    // A missing key means true and unknown keys are ignored, but a repeated key, null, a value of
    // another type or text after the object makes the whole file unreadable. Arrays are refused
    // even when they hold a fitting boolean.
    const Case cases[] = {
        {"{}", true},
        {R"({"launch_at_login":false})", false},
        {R"({"launch_at_login":true,"other":1})", true},
        {"[]", std::nullopt},
        {"[false]", std::nullopt},
        {"[true,false]", std::nullopt},
        {"false", std::nullopt},
        {R"({"launch_at_login":false,"launch_at_login":true})", std::nullopt},
        {R"({"launch_at_login":"no"})", std::nullopt},
        {R"({"launch_at_login":null})", std::nullopt},
        {R"({"launch_at_login":false} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = torvex_desktop_core::parse_app_preferences(c.text);
        // This asks whether a value is expected at all, not whether it is false. The case with
        // false holds a value, so it goes to the other branch and is compared there.
        if (!c.launch_at_login) {
            EXPECT_FALSE(r) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(r->launch_at_login, *c.launch_at_login) << c.text;
        }
    }
}

TEST(SupervisorFeeds, StartWithTheLoadedValuesAndNoReceiver) {
    // Both values differ from the defaults, where host access is blocked and launch at login is
    // on, so a feed that ignored its argument would be noticed.
    auto feeds = SupervisorFeeds::create(LocalPolicy{PolicyValue::allowed, PolicyValue::allowed}, "/p",
                                         AppPreferences{false}, "/q");
    EXPECT_EQ(feeds->policy->current(), (LocalPolicy{PolicyValue::allowed, PolicyValue::allowed}));
    EXPECT_FALSE(feeds->preferences->current().launch_at_login);
    EXPECT_TRUE(std::holds_alternative<NotEnrolled>(feeds->status->borrow()->value));
    EXPECT_EQ(*feeds->reachability->borrow(), Reachability::Unknown);
    EXPECT_FALSE(feeds->machine->current().has_value());
    // Creating the feeds subscribes nobody; a receiver appears only when someone subscribes, as
    // the status bridge's caller does.
    EXPECT_EQ(feeds->status->receiver_count(), 0u);
    EXPECT_TRUE(feeds->sessions->list().empty());
}

}  // namespace
}  // namespace torvex_desktop_app_lib
