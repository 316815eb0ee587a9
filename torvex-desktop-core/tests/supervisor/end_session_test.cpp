// Ending a live session from the front end: the supervisor's host-access
// link, the host access state's serving entries and each entry's controller
// queue, with controllers scripted at their queue (they own some sessions,
// never answer, or have ended).

#include <set>

#include "supervisor_fixture.hpp"
#include "torvex_desktop_core/consent.hpp"
#include "torvex_desktop_core/description.hpp"
#include "torvex_desktop_core/host_access/state.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_server/session/session_controller.hpp"

namespace supervisor_test {
namespace {

namespace ha = tdc::host_access;
namespace sess = torvex_server::session;

enum class Behaviour { owns, stuck, closed };

// A controller that takes its queue's requests itself.
struct ScriptedController {
    std::shared_ptr<sess::SessionController> controller;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::pair<std::string, std::string>>> asked =
        std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    std::shared_ptr<std::vector<rt::OneshotSender<bool>>> unanswered = std::make_shared<std::vector<rt::OneshotSender<bool>>>();
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::lock_guard lock(*mutex);
        return *asked;
    }
};

// The scripted controller's answer to one request (outside the coroutine).
void answer(ScriptedController& c, Behaviour behaviour, std::set<std::string>& owned, sess::ControllerRequest req) {
    auto* end = std::get_if<sess::EndSession>(&req);
    if (!end) return;
    std::lock_guard lock(*c.mutex);
    c.asked->emplace_back(end->session_id, end->reason);
    if (behaviour == Behaviour::stuck) {
        c.unanswered->push_back(std::move(end->reply));
        return;
    }
    const bool ended = owned.erase(end->session_id) > 0;
    (void)std::move(end->reply).send(ended);
}

class EndSessionTest : public SupervisorTest {
protected:
    std::shared_ptr<ha::HostAccessState> host_state(const std::shared_ptr<tdc::ComputeSupervisor>& sup) {
        ha::HostAccessOptions o;
        o.api_origin = platform.origin();
        o.machine_seed = torvex_base::Secret<std::string>(fresh_seed());
        o.consent = sup->consent();
        o.sessions = sup->sessions();
        o.policy = sup->policy()->watch;
        o.machine = sup->machine();
        o.http.ca_file = platform.ca().ca_file();
        auto s = ha::HostAccessState::create(std::move(o), runtime.executor());
        if (!s) throw std::runtime_error(s.error().to_string());
        return *s;
    }

    ScriptedController serve(const std::shared_ptr<ha::HostAccessState>& state, const std::string& instance,
                             Behaviour behaviour, std::set<std::string> owned = {}) {
        ScriptedController c;
        c.controller = std::make_shared<sess::SessionController>(nullptr, runtime.executor());
        auto loop = [](ScriptedController c, Behaviour behaviour,
                       std::shared_ptr<std::set<std::string>> owned) -> asio::awaitable<void> {
            for (;;) {
                auto req = co_await c.controller->requests.recv();
                if (!req) co_return;
                answer(c, behaviour, *owned, std::move(*req));
            }
        };
        if (behaviour == Behaviour::closed)
            c.controller->requests.receiver().close();
        auto task = rt::spawn(runtime.executor(),
                              loop(c, behaviour, std::make_shared<std::set<std::string>>(std::move(owned))));
        auto add = [](std::shared_ptr<ha::HostAccessState> s, std::string id, ha::ServingEntry e) -> asio::awaitable<int> {
            auto guard = co_await s->serving.lock();
            s->serving_state.entries.emplace(std::move(id), std::move(e));
            co_return 0;
        };
        run(add(state, instance, ha::ServingEntry{c.controller, std::move(task)}));
        return c;
    }

    void link(const std::shared_ptr<tdc::ComputeSupervisor>& sup, std::shared_ptr<ha::HostAccessState> state) {
        run_void(sup->daemon_inputs(enrolled_state()).leave_host_access(tdc::HostAccessPair{std::move(state), nullptr}));
    }

    bool end(const std::string& id) {
        auto a = call("end_session", tdc::CommandPayload(json{{"sessionId", id}}.dump()), 60s);
        EXPECT_TRUE(a.answered && a.ok) << a.json;
        return a.json == "true";
    }

    torvex_fakes::FakePlatform platform{false};
};

TEST_F(EndSessionTest, NoDaemonOrNothingServedIsFalseAtOnce) {
    auto sup = make();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(end("s-1"));
    auto state = host_state(sup);
    link(sup, state);
    EXPECT_FALSE(end("s-1"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    run_void(ha::stop_host_access(state, "test over", ha::StopKind::ordinary));
}

TEST_F(EndSessionTest, TheOwningControllerEndsItWithTheHostsReason) {
    auto sup = make();
    auto state = host_state(sup);
    auto a = serve(state, "inst-a", Behaviour::owns, {});
    auto b = serve(state, "inst-b", Behaviour::owns, {"s-1"});
    link(sup, state);
    LogLines logs;
    EXPECT_TRUE(end("s-1"));
    const std::pair<std::string, std::string> request{"s-1", "ended by the person at the host"};
    EXPECT_EQ(b.requests(), (std::vector<std::pair<std::string, std::string>>{request}));
    EXPECT_LE(a.requests().size(), 1u);
    // Ended once: the second time nobody owns it. Unknown and empty ids pass unchanged.
    EXPECT_FALSE(end("s-1"));
    EXPECT_FALSE(end(""));
    EXPECT_EQ(a.requests().back().first, "");
    EXPECT_EQ(logs.count("no answer for the termination"), 0u);

    // Two owners: the first that ends it is the last one asked.
    auto c = serve(state, "inst-c", Behaviour::owns, {"s-2"});
    auto d = serve(state, "inst-d", Behaviour::owns, {"s-2"});
    const auto asked_before = a.requests().size() + b.requests().size();
    EXPECT_TRUE(end("s-2"));
    EXPECT_EQ(c.requests().size() + d.requests().size(), 1u);
    EXPECT_LE(a.requests().size() + b.requests().size(), asked_before + 2);
}

TEST_F(EndSessionTest, SilentOrEndedControllersCountAsNotEndingIt) {
    auto o = options();
    o.end_session_wait = 1s;
    auto sup = make(std::move(o));
    auto state = host_state(sup);
    auto stuck = serve(state, "inst-stuck", Behaviour::stuck);
    auto closed = serve(state, "inst-closed", Behaviour::closed);
    link(sup, state);
    LogLines logs;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(end("s-9"));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(stuck.requests().size(), 1u);
    EXPECT_TRUE(closed.requests().empty());
    EXPECT_EQ(logs.count("no answer for the termination of session s-9 within 1s; the controller loop is not "
                         "consuming commands"),
              1u)
        << logs.text();

    // A controller that owns it, behind the silent one, still ends it.
    auto owner = serve(state, "inst-owner", Behaviour::owns, {"s-9"});
    EXPECT_TRUE(end("s-9"));
    EXPECT_EQ(owner.requests().size(), 1u);
    // An answer after the limit changes nothing.
    {
        std::lock_guard lock(*stuck.mutex);
        for (auto& r : *stuck.unanswered) (void)std::move(r).send(true);
        stuck.unanswered->clear();
    }
}

}  // namespace
}  // namespace supervisor_test
