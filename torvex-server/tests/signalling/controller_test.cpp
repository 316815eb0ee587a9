// The session controller and the hub's end-of-session steps: expiry rules,
// closed connections (also when their notice was lost), host access's
// requests, publications of answers and candidates, and host shutdown.
#include <gtest/gtest.h>

#include <set>

#include "signalling/host_fixture.hpp"
#include "torvex_base/log.hpp"

namespace torvex_test::signalling {
namespace {

struct FakeConnection {
    hubns::SessionConnection connection;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// A connection task that ends when its token is cancelled, `linger` later.
FakeConnection fake_connection(Host& host, const rt::CancellationToken& session,
                               std::chrono::milliseconds linger = 0ms) {
    FakeConnection f;
    f.connection.cancel = session.child();
    auto body = [](rt::CancellationToken token, std::chrono::milliseconds linger,
                   std::shared_ptr<std::atomic<bool>> ended) -> rt::asio::awaitable<void> {
        co_await token.cancelled();
        if (linger > 0ms) co_await rt::sleep(linger);
        ended->store(true);
    };
    f.connection.task = rt::spawn(host.runtime.executor(), body(f.connection.cancel, linger, f.ended));
    return f;
}

void add_session(Host& host, const std::string& id, std::function<void(hubns::SessionEntry&)> adjust = {}) {
    auto e = hubns::new_session_entry(*host.hub, id);
    e.viewer_name = "viewer of " + id;
    if (adjust) adjust(e);
    host.with_sessions([&](auto& m) { return m.emplace(id, std::move(e)).second; });
}

struct Ended {
    std::string id;
    std::int32_t code;
    std::string reason;
    bool operator<(const Ended& o) const { return id < o.id; }
    bool operator==(const Ended& o) const { return id == o.id && code == o.code && reason == o.reason; }
};

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::vector<Ended> collect_ended(Listener<>& l, std::chrono::milliseconds quiet = 500ms) {
    std::vector<Ended> out;
    while (auto m = l.next(quiet)) {
        auto d = proto::decode<proto::SessionEnded>(m->data);
        EXPECT_TRUE(d);
        EXPECT_EQ(m->subject, "session." + d->session_id + ".ended." + kToken);
        out.push_back({d->session_id, d->code, d->reason});
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SignallingController, TheSweepEndsIdleAndOverageSessionsOnceEach) {
    Host host(std::nullopt, false);
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    Listener ended(host, "session.*.ended.>");
    const auto now = rt::Clock::now();
    std::vector<std::shared_ptr<std::atomic<bool>>> tasks;
    add_session(host, "idle-14", [&](auto& e) { e.transport_since = now - 14s; });
    add_session(host, "idle-15", [&](auto& e) { e.transport_since = now - 15s; });
    add_session(host, "age-86399", [&](auto& e) {
        e.created_at = now - 86399s;
        auto f = fake_connection(host, e.cancel);
        tasks.push_back(f.ended);
        e.connection = std::move(f.connection);
    });
    add_session(host, "age-86400", [&](auto& e) {
        e.created_at = now - 86400s;
        auto f = fake_connection(host, e.cancel);
        tasks.push_back(f.ended);
        e.connection = std::move(f.connection);
    });
    host.run([&]() -> rt::asio::awaitable<void> { co_await sess::sweep_sessions(*host.hub, now); });
    const std::vector<Ended> expected = {{"age-86400", 2, "max age"}, {"idle-15", 2, "no transport"}};
    EXPECT_EQ(collect_ended(ended), expected);
    EXPECT_TRUE(host.has_session("idle-14"));
    EXPECT_TRUE(host.has_session("age-86399"));
    EXPECT_EQ(host.session_count(), 2u);
    EXPECT_FALSE(tasks[0]->load());
    EXPECT_TRUE(tasks[1]->load()) << "the expired session's connection was not stopped";
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& ev : events) EXPECT_EQ(ev.kind, hubns::LifecycleKind::Ended);
    // A second sweep at the same instant ends nothing more.
    host.run([&]() -> rt::asio::awaitable<void> { co_await sess::sweep_sessions(*host.hub, now); });
    EXPECT_TRUE(collect_ended(ended, 300ms).empty());
    // Each end is logged once, naming the viewer as a person reads a name.
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    for (const char* id : {"idle-15", "age-86400"}) {
        const std::string line = std::string("collecting expired session ") + id + " (user viewer of " + id + ")\n";
        EXPECT_EQ(count_of(*log, line), 1u) << *log;
    }
    EXPECT_EQ(log->find("Some("), std::string::npos) << *log;
}

TEST(SignallingController, AConnectionThatEndedWithoutItsNoticeStillExpires) {
    Host host(std::nullopt, false);
    Listener ended(host, "session.*.ended.>");
    std::shared_ptr<std::atomic<bool>> task_ended;
    add_session(host, "dead", [&](auto& e) {
        auto f = fake_connection(host, e.cancel);
        task_ended = f.ended;
        f.connection.cancel.cancel();  // the connection ended itself
        e.connection = std::move(f.connection);
    });
    for (int i = 0; i < 100 && !task_ended->load(); ++i) std::this_thread::sleep_for(10ms);
    const auto now = rt::Clock::now();
    auto sweep_at = [&](rt::Clock::time_point t) {
        host.run([&]() -> rt::asio::awaitable<void> { co_await sess::sweep_sessions(*host.hub, t); });
    };
    sweep_at(now);
    EXPECT_FALSE(host.with_sessions([](auto& m) { return m.at("dead").connection.has_value(); }));
    sweep_at(now + 14s);
    EXPECT_TRUE(host.has_session("dead"));
    sweep_at(now + 15s);
    EXPECT_FALSE(host.has_session("dead"));
    const std::vector<Ended> expected = {{"dead", 2, "no transport"}};
    EXPECT_EQ(collect_ended(ended), expected);
    // The owner's list heard of the connection's end at the first sweep.
    std::vector<std::pair<std::string, hubns::LifecycleKind>> kinds;
    for (const auto& ev : host.events()) kinds.emplace_back(ev.session_id, ev.kind);
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, hubns::LifecycleKind>>{
                         {"dead", hubns::LifecycleKind::Disconnected}, {"dead", hubns::LifecycleKind::Ended}}));
}

TEST(SignallingController, ClosedNoticesTakeOnlyConnectionsThatHaveEnded) {
    Host host(std::nullopt, false);
    add_session(host, "live", [&](auto& e) { e.connection = fake_connection(host, e.cancel).connection; });
    add_session(host, "gone", [&](auto& e) {
        auto f = fake_connection(host, e.cancel);
        f.connection.cancel.cancel();
        e.connection = std::move(f.connection);
        e.pending_ice.push_back("stale");
    });
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    host.controller_task = sess::start_session_controller(host.controller);
    // "gone" is told of twice, as its signal task and its supervision both do.
    for (const char* id : {"live", "gone", "unknown", "gone"}) {
        ASSERT_TRUE(host.controller->sender.blocking_send(conn::ConnectionClosedCommand{id}));
    }
    bool taken = false;
    for (int i = 0; i < 200 && !taken; ++i) {
        std::this_thread::sleep_for(10ms);
        taken = host.with_sessions([](auto& m) { return !m.at("gone").connection.has_value(); });
    }
    EXPECT_TRUE(taken);
    auto state = host.with_sessions([](auto& m) {
        return std::make_tuple(m.at("live").connection.has_value(), m.at("gone").pending_ice.size(), m.size());
    });
    EXPECT_TRUE(std::get<0>(state)) << "a live replacement was taken out";
    EXPECT_EQ(std::get<1>(state), 0u);
    EXPECT_EQ(std::get<2>(state), 2u);
    // Only the connection that ended is announced, to the owner's list alone.
    auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].session_id, "gone");
    EXPECT_EQ(events[0].kind, hubns::LifecycleKind::Disconnected);
    EXPECT_FALSE(events[0].reason);
    // At most one line, for the connection taken out: none for the notices
    // that took nothing, the second of "gone" among them. (The controller's
    // first sweep may take the ended connection before its notice does; it
    // writes no such line.)
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    EXPECT_LE(count_of(*log, "info torvex_server::session: ConnectionClosed: gone\n"), 1u) << *log;
    EXPECT_EQ(count_of(*log, "info torvex_server::session: ConnectionClosed: gone\n"),
              count_of(*log, "info torvex_server::session: ConnectionClosed"))
        << *log;
}

TEST(SignallingController, AnswersAndCandidatesGoOutOnTheSessionsSubjects) {
    Host host(std::nullopt, false);
    host.controller_task = sess::start_session_controller(host.controller);
    Listener out(host, "session.s-1.>");
    ASSERT_TRUE(host.controller->sender.blocking_send(conn::AnswerCommand{"s-1", R"({"type":"answer","sdp":"v=0"})", rt::CancellationToken{}}));
    ASSERT_TRUE(host.controller->sender.blocking_send(conn::LocalIceCommand{"s-1", std::string("{\"candidate\":\"c\"}")}));
    ASSERT_TRUE(host.controller->sender.blocking_send(conn::LocalIceCommand{"s-1", std::nullopt}));
    auto answer = out.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->subject, std::string("session.s-1.answer.") + kToken);
    EXPECT_EQ(answer->text(), R"({"type":"answer","sdp":"v=0"})");
    auto ice = out.next();
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->subject, std::string("session.s-1.ice.") + kToken);
    auto c = proto::decode<proto::RemoteIce>(ice->data);
    EXPECT_EQ(c->ice, std::optional<std::string>("{\"candidate\":\"c\"}"));
    auto last = out.next();
    ASSERT_TRUE(last);
    // Only the session id: the end-of-candidates marker has no field 2.
    proto::RemoteIce only_id;
    only_id.session_id = "s-1";
    EXPECT_EQ(last->data, proto::encode(only_id));
    // An id that cannot be one subject token is never published ("out"
    // would see session.s-1.x.answer…).
    ASSERT_TRUE(host.controller->sender.blocking_send(conn::AnswerCommand{"s-1.x", "{}", rt::CancellationToken{}}));
    EXPECT_FALSE(out.next(500ms));
}

// The never-connected clock belongs to the connection that answered: a late
// answer of a replaced (or never registered) connection starts nothing for
// the session's current one, whose own answer then starts its clock.
TEST(SignallingController, OnlyTheCurrentConnectionsAnswerStartsItsNeverConnectedClock) {
    Host host(std::nullopt, false);
    Listener ended(host, "session.*.ended.>");
    Listener out(host, "session.s-1.>");
    rt::CancellationToken replaced;
    rt::CancellationToken current;
    add_session(host, "s-1", [&](auto& e) {
        // The start that replaced the first connection cancelled it first.
        replaced = e.cancel.child();
        replaced.cancel();
        auto f = fake_connection(host, e.cancel);
        current = f.connection.cancel;
        e.connection = std::move(f.connection);
    });
    host.controller_task = sess::start_session_controller(host.controller);
    auto answered_at = [&] {
        return host.with_sessions([](auto& m) { return m.at("s-1").connection->answered_at; });
    };
    auto sweep_at = [&](rt::Clock::time_point t) {
        host.run([&]() -> rt::asio::awaitable<void> { co_await sess::sweep_sessions(*host.hub, t); });
    };
    // The controller handles its commands in order: once the end-of-candidates
    // sent after an answer is out, that answer has been handled whole.
    auto answer_from = [&](const rt::CancellationToken& from) {
        if (!host.controller->sender.blocking_send(conn::AnswerCommand{"s-1", "{}", from})) return false;
        if (!host.controller->sender.blocking_send(conn::LocalIceCommand{"s-1", std::nullopt})) return false;
        bool answer = false;
        while (auto m = out.next()) {
            if (m->subject.rfind("session.s-1.answer.", 0) == 0) answer = true;
            if (m->subject.rfind("session.s-1.ice.", 0) == 0) return answer;
        }
        return false;
    };
    struct Late {
        const char* name;
        rt::CancellationToken from;
    };
    for (const auto& late : {Late{"the replaced connection", replaced}, Late{"a connection never registered", {}}}) {
        // The answer itself still goes out.
        ASSERT_TRUE(answer_from(late.from)) << late.name;
        EXPECT_FALSE(answered_at()) << late.name << " started the current connection's clock";
    }
    const auto before = rt::Clock::now();
    sweep_at(before + sess::kNoTransportLimit + 1s);
    EXPECT_TRUE(host.has_session("s-1")) << "the session ended on a clock a late answer started";
    EXPECT_TRUE(collect_ended(ended, 300ms).empty());

    ASSERT_TRUE(answer_from(current));
    const auto at = answered_at();
    ASSERT_TRUE(at) << "the current connection's own answer started no clock";
    EXPECT_GE(*at, before);
    sweep_at(*at + sess::kNoTransportLimit - 1s);
    EXPECT_TRUE(host.has_session("s-1"));
    sweep_at(*at + sess::kNoTransportLimit);
    EXPECT_FALSE(host.has_session("s-1"));
    const std::vector<Ended> expected = {{"s-1", 2, "no transport"}};
    EXPECT_EQ(collect_ended(ended), expected);
}

TEST(SignallingController, HostAccessListsViewersAndEndsSessions) {
    Host host(std::nullopt, false);
    Listener ended(host, "session.*.ended.>");
    hubns::ViewerIdentity viewer;
    viewer.id = "user-7";
    std::shared_ptr<std::atomic<bool>> slow_ended;
    add_session(host, "connected", [&](auto& e) {
        e.viewer = viewer;
        auto f = fake_connection(host, e.cancel, 500ms);
        slow_ended = f.ended;
        e.connection = std::move(f.connection);
    });
    add_session(host, "anonymous", [&](auto& e) { e.connection = fake_connection(host, e.cancel).connection; });
    add_session(host, "waiting", [&](auto& e) { e.viewer = viewer; });
    host.controller_task = sess::start_session_controller(host.controller);

    auto [list_tx, list_rx] = rt::oneshot<std::vector<std::string>>();
    ASSERT_TRUE(host.controller->requests.blocking_send(sess::ListConnected{std::move(list_tx)}));
    auto listed = list_rx.blocking_recv();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"user-7"});

    auto end = [&](const std::string& id) {
        auto [tx, rx] = rt::oneshot<bool>();
        EXPECT_TRUE(host.controller->requests.blocking_send(sess::EndSession{id, "owner stopped sharing", std::move(tx)}));
        auto r = rx.blocking_recv();
        return r && *r;
    };
    EXPECT_FALSE(end("nobody"));
    EXPECT_TRUE(collect_ended(ended, 300ms).empty());
    EXPECT_TRUE(end("connected"));
    EXPECT_TRUE(slow_ended->load()) << "answered before the connection had stopped";
    EXPECT_FALSE(host.has_session("connected"));
    const std::vector<Ended> expected = {{"connected", 1, "owner stopped sharing"}};
    EXPECT_EQ(collect_ended(ended), expected);
}

TEST(SignallingController, ShutdownAnnouncesEverySessionAndStopsEverything) {
    Host host;
    host.create_admitted("created");
    std::shared_ptr<std::atomic<bool>> task_ended;
    add_session(host, "streaming", [&](auto& e) {
        auto f = fake_connection(host, e.cancel);
        task_ended = f.ended;
        e.connection = std::move(f.connection);
    });
    Listener ended(host, "session.*.ended.>");
    host.hub->shutdown.cancel();
    ASSERT_TRUE(host.controller_task.blocking_join());
    const std::vector<Ended> expected = {{"created", 3, "target shutdown"}, {"streaming", 3, "target shutdown"}};
    EXPECT_EQ(collect_ended(ended), expected);
    EXPECT_TRUE(task_ended->load());
    auto state = host.with_sessions([](auto& m) {
        bool all_cancelled = true;
        bool any_connection = false;
        for (auto& [id, e] : m) {
            all_cancelled = all_cancelled && e.cancel.is_cancelled();
            any_connection = any_connection || e.connection.has_value();
        }
        return std::make_tuple(m.size(), all_cancelled, any_connection);
    });
    EXPECT_EQ(std::get<0>(state), 2u) << "the map is left as it was";
    EXPECT_TRUE(std::get<1>(state));
    EXPECT_FALSE(std::get<2>(state));
    {
        std::lock_guard lock(host.controller->handlers.mu);
        EXPECT_FALSE(host.controller->handlers.running.has_value());
    }
    EXPECT_FALSE(host.request(std::string("session.create.") + kToken,
                              proto::encode(Host::grant_request(host.grant("late"))), 700ms));
}

TEST(SignallingController, ClosingTheChannelEndsTheControllerQuietly) {
    Host host(std::nullopt, false);
    add_session(host, "s-1");
    Listener ended(host, "session.*.ended.>");
    host.controller_task = sess::start_session_controller(host.controller);
    host.controller->sender.close();
    ASSERT_TRUE(host.controller_task.blocking_join());
    EXPECT_TRUE(collect_ended(ended, 300ms).empty());
    EXPECT_TRUE(host.has_session("s-1"));
}

TEST(SignallingHub, StoppingAConnectionTaskAbortsOneThatIgnoresCancellation) {
    Host host(std::nullopt, false);
    rt::CancellationToken never;
    std::atomic<bool> finished{false};
    auto stubborn = [](rt::CancellationToken, std::atomic<bool>* done) -> rt::asio::awaitable<void> {
        co_await rt::sleep(std::chrono::hours(1));
        done->store(true);
    };
    auto task = rt::spawn(host.runtime.executor(), stubborn(never, &finished));
    const auto start = std::chrono::steady_clock::now();
    host.run([&]() -> rt::asio::awaitable<void> { co_await hubns::stop_connection_task(std::move(task), 300ms); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(finished.load());
}

TEST(SignallingHub, LifecycleEventsNeedASinkAndCarryTheWallClock) {
    Host host(std::nullopt, false);
    host.hub->set_lifecycle_sink(std::nullopt);
    host.hub->emit_session_event("lost", hubns::LifecycleKind::Started, std::nullopt, "v");
    hubns::LifecycleSink sink{4};
    host.hub->set_lifecycle_sink(sink);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    host.hub->emit_session_event("kept", hubns::LifecycleKind::Started, std::nullopt, "v");
    auto ev = sink.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->session_id, "kept");
    EXPECT_EQ(ev->viewer, std::optional<std::string>("v"));
    EXPECT_GE(static_cast<std::int64_t>(ev->at_unix_ms), before);
    EXPECT_LT(static_cast<std::int64_t>(ev->at_unix_ms), before + 5000);
    EXPECT_FALSE(sink.try_recv());
}

// A reporter that is slow to read loses no start or end report.
TEST(SignallingHub, NoLifecycleEventIsLostWhileTheReporterLags) {
    Host host(std::nullopt, false);
    auto sink = hubns::make_lifecycle_sink();
    host.hub->set_lifecycle_sink(sink);
    constexpr int kEvents = 10000;
    for (int i = 0; i < kEvents; ++i)
        host.hub->emit_session_event(std::to_string(i), i % 2 ? hubns::LifecycleKind::Ended : hubns::LifecycleKind::Started,
                                     std::nullopt, std::nullopt);
    for (int i = 0; i < kEvents; ++i) {
        auto ev = sink.try_recv();
        ASSERT_TRUE(ev) << i;
        EXPECT_EQ(ev->session_id, std::to_string(i));
    }
    EXPECT_FALSE(sink.try_recv());
}

}  // namespace
}  // namespace torvex_test::signalling
