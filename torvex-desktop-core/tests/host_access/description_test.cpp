// The machine description: read from the fake platform's identity answer
// with each access token, published after every read that succeeds, and left
// as it was on every failure.
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "torvex_desktop_core/description.hpp"

namespace host_access_test {
namespace {

namespace desc = torvex_desktop_core::description;
using torvex_fakes::Reply;

// A complete answer, on which most of the tests build. Its last character closes the outer object,
// so a test can cut that one off and append a further member.
const std::string kAnswer =
    R"({"compute":{"id":"c-1","name":"Desk 7"},"organization":{"id":"o-1","name":"Acme"},)"
    R"("workspace":{"id":"w-1","name":"Design"},"owner":{"userId":"u-1","displayName":"Ada","email":"ada@acme.test"}})";

class DescriptionTest : public StateTest {
protected:
    void fetch(std::string token) {
        // Returns only when the fetch has ended, so a test may look at the published description
        // right after it.
        run_void(desc::fetch_machine_description(state, torvex_base::Secret<std::string>(std::move(token))));
    }
    // Counts over the whole test, since clear_routes drops the routes but not the record of
    // requests. That is why the expected numbers only grow: 2 after the second fetch, 4 after the
    // fourth.
    std::size_t identity_requests() {
        std::size_t n = 0;
        for (const auto& r : platform.server().requests())
            if (r.path() == desc::kIdentityRoute) ++n;
        return n;
    }
    std::shared_ptr<ha::HostAccessState> state = make_state();
};

TEST_F(DescriptionTest, EveryReadIsPublishedWithItsTokenAsBearer) {
    platform.server().route("GET", std::string(desc::kIdentityRoute), Reply::json(200, kAnswer));
    // Subscribed before the first fetch, so that even the first description counts as a change.
    auto watch = machine->subscribe();
    fetch("token-1");
    ASSERT_TRUE(machine->current());
    const auto d = *machine->current();  // current() answers a copy
    EXPECT_EQ(d.compute, (desc::NamedRef{"c-1", "Desk 7"}));
    EXPECT_EQ(d.organization, (desc::NamedRef{"o-1", "Acme"}));
    EXPECT_EQ(d.workspace, (desc::NamedRef{"w-1", "Design"}));
    EXPECT_EQ(d.owner, (desc::MachineOwner{"u-1", "Ada", "ada@acme.test"}));
    // Each check is followed by borrow_and_update, which marks the value as seen. Otherwise the
    // next has_changed would still be reporting this publication.
    EXPECT_TRUE(watch.has_changed());
    (void)watch.borrow_and_update();
    auto requests = platform.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("authorization"), std::optional<std::string>("Bearer token-1"));

    // Renamed in the console: the next token's read replaces the held
    // description and wakes the watchers (the front end's bridge).
    std::string renamed = kAnswer;
    // Only the name changes and the id stays c-1, as with a real renaming. The 6 is the length of
    // "Desk 7".
    renamed.replace(renamed.find("Desk 7"), 6, "Studio");
    platform.server().clear_routes();
    platform.server().route("GET", std::string(desc::kIdentityRoute), Reply::json(200, renamed));
    fetch("token-2");
    EXPECT_EQ(identity_requests(), 2u);
    EXPECT_EQ(platform.server().requests().back().header("authorization"),
              std::optional<std::string>("Bearer token-2"));
    ASSERT_TRUE(machine->current());
    EXPECT_EQ(machine->current()->compute, (desc::NamedRef{"c-1", "Studio"}));
    EXPECT_TRUE(watch.has_changed());
    (void)watch.borrow_and_update();

    // The same answer again is published again; a failed read keeps it.
    fetch("token-3");
    // The answer equals the one already held, yet the watchers are woken. They cannot take a
    // change to mean that the content differs.
    EXPECT_TRUE(watch.has_changed());
    (void)watch.borrow_and_update();
    platform.server().clear_routes();
    platform.server().route("GET", std::string(desc::kIdentityRoute), Reply::text(503, "later"));
    fetch("token-4");
    EXPECT_EQ(identity_requests(), 4u);
    // The fourth request did go out, but a 503 neither wakes the watchers nor removes the
    // description from the read before.
    EXPECT_FALSE(watch.has_changed());
    ASSERT_TRUE(machine->current());
    EXPECT_EQ(machine->current()->compute.name, "Studio");
}

TEST_F(DescriptionTest, AMachineWithoutAnOwnerIsDescribed) {
    // Left without its closing brace on purpose. The two answers finish it, once with an owner of
    // null and once with no owner member at all.
    const std::string named = R"({"compute":{"id":"c-1","name":"Desk 7"},"organization":{"id":"o-1","name":"Acme"},)"
                              R"("workspace":{"id":"w-1","name":"Design"})";
    for (const std::string& answer : {named + R"(,"owner":null})", named + "}"}) {
        SCOPED_TRACE(answer);
        // Emptied each round, so a description left from the round before cannot pass for this
        // one's.
        machine->clear();
        platform.server().clear_routes();
        platform.server().route("GET", std::string(desc::kIdentityRoute), Reply::json(200, answer));
        fetch("t");
        ASSERT_TRUE(machine->current());
        EXPECT_EQ(machine->current()->organization, (desc::NamedRef{"o-1", "Acme"}));
        EXPECT_FALSE(machine->current()->owner.has_value());
    }
    // An owner that is there is whole.
    platform.server().clear_routes();
    platform.server().route("GET", std::string(desc::kIdentityRoute),
                            Reply::json(200, named + R"(,"owner":{"userId":"u","displayName":null,"email":"e"}})"));
    // Cleared before the fetch, so that an empty result proves the read was refused. A null
    // displayName costs the whole description; it is not published with the owner left out.
    machine->clear();
    fetch("t");
    EXPECT_FALSE(machine->current());
}

TEST_F(DescriptionTest, AnAnswerThatIsNotADescriptionLeavesTheBrokerEmpty) {
    LogLines lines;
    // The first four rows arrive with status 200 and fail when the body is read, all with the same
    // text. The last two fail by status and are worded apart: 404 counts as a denial, 503 as a
    // transport error. The repeated key is made by cutting the answer's last brace and adding a
    // second compute.
    struct Case {
        const char* name;
        Reply reply;
        const char* logged;  // a piece of the debug line's error text
    } cases[] = {
        {"no email", Reply::json(200, R"({"compute":{"id":"c","name":"n"},"organization":{"id":"o","name":"n"},)"
                                      R"("workspace":{"id":"w","name":"n"},"owner":{"userId":"u","displayName":"d"}})"),
         "invalid response body"},
        {"null name", Reply::json(200, R"({"compute":{"id":"c","name":"n"},"organization":{"id":"o","name":"n"},)"
                                       R"("workspace":{"id":"w","name":null},"owner":{"userId":"u","displayName":"d",)"
                                       R"("email":"e"}})"),
         "invalid response body"},
        {"repeated key", Reply::json(200, kAnswer.substr(0, kAnswer.size() - 1) + R"(,"compute":{"id":"x","name":"y"}})"),
         "invalid response body"},
        {"trailing text", Reply::json(200, kAnswer + " x"), "invalid response body"},
        {"not served", Reply::text(404, "no such route"),
         "machine identity denied (HTTP 404): this API does not serve the route: no such route"},
        {"unavailable", Reply::text(503, "later"),
         "machine identity transport error: HTTP 503 Service Unavailable: later"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.server().clear_routes();
        platform.server().route("GET", std::string(desc::kIdentityRoute), c.reply);
        // The log collector is shared by all the rows, so each one is checked for adding exactly
        // one line to the number before it.
        const auto before = lines.count("could not read this machine's name; retrying on the next token");
        fetch("t");
        // Nothing is cleared between the rows, so this also shows that none of the earlier answers
        // was published.
        EXPECT_FALSE(machine->current());
        EXPECT_EQ(lines.count("could not read this machine's name; retrying on the next token"), before + 1);
        EXPECT_GE(lines.count(c.logged), 1u) << lines.text();
    }

    // A future member is skipped; the next token succeeds.
    platform.server().clear_routes();
    platform.server().route("GET", std::string(desc::kIdentityRoute),
                            Reply::json(200, kAnswer.substr(0, kAnswer.size() - 1) + R"(,"future":[1,2]})"));
    fetch("t2");
    ASSERT_TRUE(machine->current());
    EXPECT_EQ(machine->current()->compute.name, "Desk 7");
}

TEST_F(DescriptionTest, FetchesStartedTogetherReadOneAfterTheOther) {
    auto reply = Reply::json(200, kAnswer);
    // Each answer is held back for 300 ms, which makes the order visible in time: two reads in
    // turn need at least 600 ms, two side by side only about 300.
    reply.delay = 300ms;
    platform.server().route("GET", std::string(desc::kIdentityRoute), reply);
    const auto started = std::chrono::steady_clock::now();
    // Both fetches share one state and are started before either is waited for, so they do compete
    // for it.
    auto a = rt::spawn(runtime.executor(), desc::fetch_machine_description(state, torvex_base::Secret<std::string>("a")));
    auto b = rt::spawn(runtime.executor(), desc::fetch_machine_description(state, torvex_base::Secret<std::string>("b")));
    ASSERT_TRUE(a.blocking_join());
    ASSERT_TRUE(b.blocking_join());
    EXPECT_TRUE(machine->current());
    // The second fetch still makes a request of its own. It waits for the first but does not
    // settle for the first's answer.
    EXPECT_EQ(identity_requests(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms) << "one request at a time";
}

}  // namespace
}  // namespace host_access_test
