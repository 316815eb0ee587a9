// The signalling handlers against a real nats-server and the real grant
// check: session creation with its refusals, deletion, start without a
// browser, the session message loop, and the endpoint's start and restart.
#include <thread>

#include <gtest/gtest.h>

#include "signalling/canned_offer.hpp"
#include "signalling/host_fixture.hpp"
#include "torvex_base/log.hpp"
#include "torvex_proto/wire.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
#include "torvex_server/display/capture_settings.hpp"
#include "torvex_test_support/x_server.hpp"

namespace torvex_test::signalling {
namespace {

std::vector<std::uint8_t> session_message(proto::SessionMessage::MsgValue v) {
    proto::SessionMessage m;
    m.msg = std::move(v);
    return proto::encode(m);
}

std::string msg_subject(const std::string& id) { return "session." + id + ".msg." + kToken; }

// ---------------------------------------------------------------- subjects

TEST(SignallingSubject, SessionIdOfSubjectMustMatchPayload) {
    struct Case {
        const char* subject;
        const char* id;
        const char* kind;
        bool ok;
    };
    const Case cases[] = {
        {"session.s1.msg.compute-1.inst-1", "s1", "msg", true},
        {"session.s1.start.c", "s1", "start", true},
        {"session.s2.msg.compute-1.inst-1", "s1", "msg", false},  // another session
        {"session.s1.msg", "s1", "msg", false},                   // three tokens
        {"sessions.s1.msg.c.i", "s1", "msg", false},              // first token
        {"session.s1.delete.c.i", "s1", "msg", false},            // kind
        {"session.s1.msg.c.i", "", "msg", false},                 // empty payload id
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sig::check_subject_session_id(c.subject, c.id, c.kind), c.ok) << c.subject << " / " << c.id;
    }
}

TEST(SignallingSubject, SubjectTokenPartsAreSingleTokens) {
    EXPECT_EQ(*hubns::make_subject_token("compute-1", "inst-1"), "compute-1.inst-1");
    for (const char* bad : {"", "a.b", "*", ">", "a b", "a\tb", "x>"}) {
        EXPECT_FALSE(hubns::make_subject_token(bad, "inst-1")) << bad;
        EXPECT_FALSE(hubns::make_subject_token("compute-1", bad)) << bad;
    }
}

// ---------------------------------------------------------------- creation

TEST(SignallingCreate, AGrantIsAdmittedRegisteredAndAnswered) {
    Host host;
    auto reply = host.create_admitted("sess-1");
    EXPECT_EQ(reply.session_id, "sess-1");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.error_code, 0);
    EXPECT_EQ(reply.platform, "linux");
    ASSERT_TRUE(reply.screen_conf);
    EXPECT_EQ(reply.screen_conf->index, 1u);
    EXPECT_EQ(reply.screen_conf->rate, 30u);
    ASSERT_EQ(reply.sizes.count(1), 1u);
    EXPECT_EQ(reply.sizes.at(1).width, 1280);
    ASSERT_EQ(reply.monitors.size(), 1u);
    ASSERT_EQ(reply.ice_servers.size(), 1u);
    EXPECT_EQ(reply.ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:9"});
    EXPECT_EQ(host.consent->asked.load(), 1);
    auto stored = host.with_sessions([](auto& m) {
        auto& e = m.at("sess-1");
        return std::make_pair(e.viewer_name.value_or(""), e.ice_servers.size());
    });
    EXPECT_EQ(stored.first, "Test Viewer");
    EXPECT_EQ(stored.second, 1u);
}

// The reply carries the display side's offer and selection as they are, and
// the grant's ICE servers, not the ones the request names itself.
TEST(SignallingCreate, TheReplyCarriesTheDisplaysOfferAndSelectionAndTheGrantsIceServers) {
    namespace dc = torvex_server::desktop_capture;
    Host host;
    sess::DisplayOffer offer;
    offer.sizes[0] = proto::ScreenSize{1920, 1080, {{0, 60}, {1, 30}}};
    offer.sizes[1] = proto::ScreenSize{1280, 720, {{0, 60}}};
    offer.monitors = {proto::Monitor{true, 1920, 1080, 0, 0, 0}, proto::Monitor{false, 1280, 720, -1920, 0, 1}};
    offer.encoders = {dc::encoder_preset(dc::VideoEncoderKind::Openh264), dc::encoder_preset(dc::VideoEncoderKind::Vp9)};
    host.display->set_display(offer, sess::DisplaySelection{1, 24, 1, 1});
    auto request = Host::grant_request(host.grant("sess-1"));
    request.ice_servers = {{{"turn:127.0.0.1:3478"}, "u", "p"}};
    auto r = host.create(request);
    ASSERT_TRUE(r && r->ok) << (r ? r->error : "no reply");
    EXPECT_EQ(r->session_id, "sess-1");
    EXPECT_EQ(r->platform, "linux");
    EXPECT_EQ(r->sizes, offer.sizes);
    EXPECT_EQ(r->monitors, offer.monitors);
    EXPECT_EQ(r->encoders, offer.encoders);
    ASSERT_TRUE(r->screen_conf);
    EXPECT_EQ(r->screen_conf->index, 1u);
    EXPECT_EQ(r->screen_conf->rate, 24u);
    EXPECT_EQ(r->encoder_index, 1u);
    EXPECT_EQ(r->monitor_index, 1u);
    ASSERT_EQ(r->ice_servers.size(), 1u);
    EXPECT_EQ(r->ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:9"});

    // Nothing on offer (a failed monitor query, no encoder): empty lists, and
    // field 3 is written even when its index is 0.
    host.display->set_display(sess::DisplayOffer{}, sess::DisplaySelection{0, 30, 0, 0});
    auto raw = host.request(std::string("session.create.") + kToken, proto::encode(Host::grant_request(host.grant("sess-2"))));
    ASSERT_TRUE(raw);
    auto bare = proto::decode<proto::SessionCreateReply>(raw->data);
    ASSERT_TRUE(bare && bare->ok);
    EXPECT_TRUE(bare->sizes.empty());
    EXPECT_TRUE(bare->monitors.empty());
    EXPECT_TRUE(bare->encoders.empty());
    EXPECT_EQ(bare->screen_conf, (proto::ScreenConf{0, 30}));
    const std::vector<std::uint8_t> field3 = {0x1a, 0x02, 0x10, 30};
    EXPECT_NE(std::search(raw->data.begin(), raw->data.end(), field3.begin(), field3.end()), raw->data.end());
}

TEST(SignallingCreate, AGrantWithoutIceServersGetsTheDefaultPair) {
    Host host;
    auto r = host.create(Host::grant_request(host.grant("sess-1", {"input"}, nlohmann::json::array())));
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->ice_servers, hubns::default_ice_servers());
    ASSERT_EQ(r->ice_servers.size(), 2u);
    for (const auto& s : r->ice_servers) {
        ASSERT_EQ(s.urls.size(), 1u);
        EXPECT_EQ(s.urls[0].rfind("stun:", 0), 0u);
        EXPECT_FALSE(s.username || s.credential);
    }
}

TEST(SignallingCreate, RefusalsCarryOnlyTextAndCodeAndRegisterNothing) {
    struct Case {
        const char* name;
        std::function<proto::SessionCreateRequest(Host&)> request;
        std::function<void(Host&)> setup;
        std::int32_t code;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no credentials", [](Host&) { return proto::SessionCreateRequest{}; }, [](Host&) {}, 1,
         "no credentials provided"},
        {"bearer token",
         [](Host&) {
             proto::SessionCreateRequest r;
             r.credentials.emplace<proto::SessionCreateRequest::Credentials::BearerToken>("tok");
             return r;
         },
         [](Host&) {}, 1, "bad request: expected session grant credentials"},
        {"grant for another instance",
         [](Host& h) {
             auto claims = h.platform.grant_claims("inst-2", "sess-x");
             return Host::grant_request(h.platform.sign_grant(claims));
         },
         [](Host&) {}, 1, "invalid credentials"},
        {"owner declines", [](Host& h) { return Host::grant_request(h.grant("sess-x")); },
         [](Host& h) { h.consent->mode = ScriptedConsent::Mode::Decline; }, 3, "the host declined the session"},
        {"owner silent", [](Host& h) { return Host::grant_request(h.grant("sess-x")); },
         [](Host& h) { h.consent->mode = ScriptedConsent::Mode::NoAnswer; }, 4, "the host did not respond"},
        {"encoder change running", [](Host& h) { return Host::grant_request(h.grant("sess-x")); },
         [](Host& h) { h.display->encoder_change_running = true; }, 2,
         "an encoder change has not finished; try again"},
    };
    Host host;
    for (const auto& c : cases) {
        host.consent->mode = ScriptedConsent::Mode::Admit;
        host.display->encoder_change_running = false;
        c.setup(host);
        auto raw = host.request(std::string("session.create.") + kToken, proto::encode(c.request(host)));
        ASSERT_TRUE(raw) << c.name;
        auto reply = proto::decode<proto::SessionCreateReply>(raw->data);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->error_code, c.code) << c.name;
        EXPECT_EQ(reply->error, c.error) << c.name;
        proto::SessionCreateReply only;
        only.error = c.error;
        only.error_code = c.code;
        EXPECT_EQ(raw->data, proto::encode(only)) << c.name << ": fields beyond text and code";
        EXPECT_EQ(host.session_count(), 0u) << c.name;
    }
}

TEST(SignallingCreate, AnUnreachableKeySetIsAnUnavailableService) {
    Host host;
    torvex_server::auth::AuthenticatorOptions ao;
    ao.http.client.ca_file = host.platform.ca().ca_file();
    ao.http.timeout = 2s;
    // A loopback port nobody listens on.
    auto a = torvex_server::auth::SessionGrantAuthenticator::create(
        host.runtime.executor(), kInstance, "https://127.0.0.1:9/api/signaling/platform-jwks", std::move(ao));
    ASSERT_TRUE(a);
    host.hub->set_authenticator(*a);
    auto r = host.create(Host::grant_request(host.grant("sess-1")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_code, 2);
    EXPECT_EQ(r->error, "authentication service unavailable");
    EXPECT_EQ(host.session_count(), 0u);
}

TEST(SignallingCreate, SessionIdsThatCannotBeOneSubjectTokenAreRefused) {
    Host host;
    Listener ended(host, "session.>");
    for (const char* id : {"a.b", "*", ">", "two words", "tab\there"}) {
        auto r = host.create(Host::grant_request(host.grant(id)));
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->error_code, 1) << id;
        EXPECT_EQ(r->error, "bad request: the session id is not a valid subject token") << id;
    }
    EXPECT_EQ(host.session_count(), 0u);
    EXPECT_EQ(host.consent->asked.load(), 0);
    // Nothing was published under any of those ids (the requests themselves
    // went to session.create.*, which this listener also sees).
    while (auto m = ended.next(300ms)) EXPECT_EQ(m->subject.rfind("session.create.", 0), 0u) << m->subject;
}

TEST(SignallingCreate, UndecodablePayloadsGetNoReplyOversizedOnesARefusal) {
    Host host;
    EXPECT_FALSE(host.request(std::string("session.create.") + kToken, {0x0a, 0x05, 'a'}, 700ms));
    std::vector<std::uint8_t> big(sig::kMaxRequestPayloadBytes + 1, 0);
    auto raw = host.request(std::string("session.create.") + kToken, big, 2s);
    ASSERT_TRUE(raw) << "an oversized creation went unanswered";
    proto::SessionCreateReply only;
    only.error_code = 1;
    only.error = "bad request: the session create request of 65537 bytes exceeds the limit of 65536 bytes";
    EXPECT_EQ(raw->data, proto::encode(only)) << proto::decode<proto::SessionCreateReply>(raw->data)->error;
    EXPECT_EQ(host.session_count(), 0u);
    EXPECT_EQ(host.consent->asked.load(), 0);
    // The handler is still serving.
    EXPECT_TRUE(host.create_admitted("sess-1").ok);
}

TEST(SignallingCreate, OneViewerHoldsAFewSessionsAndMayStillTakeEachOver) {
    Host host;
    const auto most = static_cast<int>(sig::kMaxSessionsPerViewer);
    for (int i = 0; i < most; ++i) host.create_admitted("sess-" + std::to_string(i));
    auto r = host.create(Host::grant_request(host.grant("sess-extra")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_code, 2);
    EXPECT_EQ(r->error, "too many sessions: a viewer may hold 4 at once; end one and try again");
    EXPECT_FALSE(host.has_session("sess-extra"));
    EXPECT_EQ(host.consent->asked.load(), most) << "the owner was asked about a refused session";

    // Taking one of its own sessions over (a reconnect) is not one more.
    const auto old_token = host.with_sessions([](auto& m) { return m.at("sess-0").cancel; });
    EXPECT_TRUE(host.create_admitted("sess-0").ok);
    EXPECT_TRUE(old_token.is_cancelled());
    EXPECT_EQ(host.session_count(), static_cast<std::size_t>(most));

    // Another viewer's sessions are its own.
    auto claims = host.platform.grant_claims(kInstance, "other-0");
    claims["sub"] = "viewer-2";
    claims["name"] = "Other Viewer";
    r = host.create(Host::grant_request(host.platform.sign_grant(claims)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->error;

    // Once the first viewer has ended one, it may create another.
    proto::SessionDeleteRequest del;
    del.session_id = "sess-1";
    ASSERT_TRUE(host.request(std::string("session.sess-1.delete.") + kToken, proto::encode(del)));
    EXPECT_TRUE(host.create_admitted("sess-extra").ok);
}

TEST(SignallingCreate, ASecondCreationReplacesTheSessionWithoutAskingAgain) {
    Host host;
    host.create_admitted("sess-1");
    auto first_token = host.with_sessions([](auto& m) { return m.at("sess-1").cancel; });
    host.create_admitted("sess-1");
    EXPECT_EQ(host.consent->asked.load(), 1);
    EXPECT_EQ(host.session_count(), 1u);
    EXPECT_TRUE(first_token.is_cancelled());
}

TEST(SignallingCreate, WithoutReplySubjectTheSessionIsRegisteredSilently) {
    Host host;
    host.publish(std::string("session.create.") + kToken, proto::encode(Host::grant_request(host.grant("sess-1"))));
    for (int i = 0; i < 100 && !host.has_session("sess-1"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(host.has_session("sess-1"));
    EXPECT_EQ(host.with_sessions([](auto& m) { return m.at("sess-1").ice_servers.size(); }), 0u);
}

TEST(SignallingCreate, StoppingTheHandlersDuringConsentSendsNothing) {
    Host host;
    host.consent->mode = ScriptedConsent::Mode::Hang;
    EXPECT_FALSE(host.request(std::string("session.create.") + kToken,
                              proto::encode(Host::grant_request(host.grant("sess-1"))), 500ms));
    const auto start = std::chrono::steady_clock::now();
    host.run([&]() -> rt::asio::awaitable<void> { co_await sig::stop_signaling_handlers(host.controller->handlers); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(host.session_count(), 0u);
}

// ---------------------------------------------------------------- deletion

TEST(SignallingDelete, DeleteRemovesReportsAndAnswersEvenForUnknownIds) {
    Host host;
    host.create_admitted("sess-1");
    (void)host.events();
    proto::SessionDeleteRequest del;
    del.session_id = "sess-1";
    const std::string subject = std::string("session.sess-1.delete.") + kToken;
    for (int round = 0; round < 2; ++round) {
        auto raw = host.request(subject, proto::encode(del));
        ASSERT_TRUE(raw) << round;
        auto ack = proto::decode<proto::SessionAck>(raw->data);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->session_id, "sess-1");
        EXPECT_FALSE(host.has_session("sess-1"));
        auto events = host.events();
        if (round == 0) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, hubns::LifecycleKind::Ended);
            EXPECT_EQ(events[0].reason, std::optional<std::string>("viewer delete"));
            EXPECT_FALSE(events[0].viewer);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
    // Deleting does not announce: a new creation goes through consent again.
    host.create_admitted("sess-1");
    EXPECT_EQ(host.consent->asked.load(), 2);
}

TEST(SignallingDelete, ADeleteForAnotherSessionsSubjectChangesNothing) {
    Host host;
    host.create_admitted("sess-1");
    host.create_admitted("sess-2");
    proto::SessionDeleteRequest del;
    del.session_id = "sess-1";
    EXPECT_FALSE(host.request(std::string("session.sess-2.delete.") + kToken, proto::encode(del), 700ms));
    EXPECT_TRUE(host.has_session("sess-1"));
    EXPECT_TRUE(host.has_session("sess-2"));
}

// ---------------------------------------------------------------- start

TEST(SignallingStart, UnknownSessionsAreAcknowledgedAndMismatchesDropped) {
    Host host;
    proto::SessionStartRequest start;
    start.session_id = "nobody";
    start.offer = "{}";
    auto raw = host.request(std::string("session.nobody.start.") + kToken, proto::encode(start));
    ASSERT_TRUE(raw);
    EXPECT_EQ(proto::decode<proto::SessionAck>(raw->data)->session_id, "nobody");
    EXPECT_EQ(host.session_count(), 0u);

    host.create_admitted("sess-1");
    start.session_id = "sess-1";
    EXPECT_FALSE(host.request(std::string("session.sess-2.start.") + kToken, proto::encode(start), 700ms));
    EXPECT_FALSE(host.with_sessions([](auto& m) { return m.at("sess-1").connection.has_value(); }));
}

TEST(SignallingStart, ARunningEncoderChangeKeepsTheSessionWithoutConnection) {
    Host host;
    host.create_admitted("sess-1");
    host.display->encoder_change_running = true;
    proto::SessionStartRequest start;
    start.session_id = "sess-1";
    start.offer = R"({"type":"offer","sdp":"v=0"})";
    EXPECT_FALSE(host.request(std::string("session.sess-1.start.") + kToken, proto::encode(start), 700ms));
    EXPECT_FALSE(host.with_sessions([](auto& m) { return m.at("sess-1").connection.has_value(); }));
}

TEST(SignallingStart, AnOfferTheConnectionRejectsEndsItsConnectionButNotTheSession) {
    Host host;
    host.create_admitted("sess-1");
    (void)host.events();
    // Candidates sent before the start are flushed to the new connection.
    for (int i = 0; i < 3; ++i) {
        proto::RemoteIce ice;
        ice.session_id = "sess-1";
        ice.ice = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0})";
        host.publish(msg_subject("sess-1"), session_message(ice));
    }
    proto::SessionStartRequest start;
    start.session_id = "sess-1";
    start.offer = R"({"type":"offer","sdp":"v=0"})";
    auto raw = host.request(std::string("session.sess-1.start.") + kToken, proto::encode(start), 10s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(proto::decode<proto::SessionAck>(raw->data)->session_id, "sess-1");
    auto events = host.events();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].kind, hubns::LifecycleKind::Started);
    EXPECT_EQ(events[0].viewer, std::optional<std::string>("Test Viewer"));
    EXPECT_EQ(host.with_sessions([](auto& m) { return m.at("sess-1").pending_ice.size(); }), 0u);
    // The connection fails the offer, ends, reports itself closed, and the
    // controller takes it out of the session.
    bool detached = false;
    for (int i = 0; i < 250 && !detached; ++i) {
        std::this_thread::sleep_for(20ms);
        detached = host.with_sessions([](auto& m) { return !m.at("sess-1").connection.has_value(); });
    }
    EXPECT_TRUE(detached);
    EXPECT_TRUE(host.has_session("sess-1"));
    // The connection's end reaches the owner's list; the session has not ended.
    for (int i = 0; i < 100 && events.size() < 2; ++i) {
        for (auto& ev : host.events()) events.push_back(std::move(ev));
        if (events.size() < 2) std::this_thread::sleep_for(20ms);
    }
    std::vector<hubns::LifecycleKind> kinds;
    for (const auto& ev : events) kinds.push_back(ev.kind);
    EXPECT_EQ(kinds, (std::vector<hubns::LifecycleKind>{hubns::LifecycleKind::Started,
                                                        hubns::LifecycleKind::Disconnected}));
}

// A start for a session whose offer the connection refuses gets its
// acknowledgement, but no answer ever goes out and the connection ends.
TEST(SignallingStart, OffersOfMoreMediaSectionsThanABrowserMakesAreRefusedUnanswered) {
    Host host;
    struct Case {
        int sections;
        bool bundle;
        bool answered;
    };
    const int most = static_cast<int>(conn::kMaxOfferedMediaSections);
    const Case cases[] = {{2, true, true}, {most, false, true}, {most + 1, false, false}, {most + 1, true, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "sess-" + std::to_string(n++);
        SCOPED_TRACE(id + ": " + std::to_string(c.sections) + " sections");
        host.create_admitted(id);
        Listener answers(host, "session." + id + ".answer.>");
        proto::SessionStartRequest start;
        start.session_id = id;
        start.offer = canned_offer_json(c.sections, c.bundle);
        auto raw = host.request("session." + id + ".start." + kToken, proto::encode(start), 10s);
        ASSERT_TRUE(raw);
        EXPECT_EQ(proto::decode<proto::SessionAck>(raw->data)->session_id, id);
        if (c.answered) {
            auto answer = answers.next(10s);
            ASSERT_TRUE(answer);
            EXPECT_NE(answer->text().find("\"type\":\"answer\""), std::string::npos) << answer->text();
        } else {
            bool detached = false;
            for (int i = 0; i < 250 && !detached; ++i) {
                std::this_thread::sleep_for(20ms);
                detached = host.with_sessions([&](auto& m) { return !m.at(id).connection.has_value(); });
            }
            EXPECT_TRUE(detached) << "the connection of a refused offer is still there";
            EXPECT_FALSE(answers.next(300ms)) << "the offer was answered";
        }
        proto::SessionDeleteRequest del;
        del.session_id = id;
        ASSERT_TRUE(host.request("session." + id + ".delete." + kToken, proto::encode(del), 10s));
    }
}

// Starts and session messages over their bounds are answered at once, each
// in its subject's reply form, and change nothing; without a reply subject
// they are dropped. Either way the handlers go on serving.
TEST(SignallingStart, OversizedStartsAndSessionMessagesAreAnsweredUnread) {
    Host host;
    host.create_admitted("sess-1");
    proto::SessionStartRequest start;
    start.session_id = "sess-1";
    start.offer = std::string(sig::kMaxStartPayloadBytes, 'a');
    const auto big_start = proto::encode(start);
    auto raw = host.request(std::string("session.sess-1.start.") + kToken, big_start, 2s);
    ASSERT_TRUE(raw) << "an oversized start went unanswered";
    EXPECT_TRUE(raw->data.empty()) << "the acknowledgement names a session";

    proto::RemoteIce ice;
    ice.session_id = "sess-1";
    ice.ice = std::string(sig::kMaxRequestPayloadBytes, 'c');
    const auto big_message = session_message(ice);
    raw = host.request(msg_subject("sess-1"), big_message, 2s);
    ASSERT_TRUE(raw) << "an oversized session message went unanswered";
    proto::ConfigureScreenReply refusal;
    refusal.error = "the session message of " + std::to_string(big_message.size()) +
                    " bytes exceeds the limit of 65536 bytes";
    EXPECT_EQ(raw->data, proto::encode(refusal)) << proto::decode<proto::ConfigureScreenReply>(raw->data)->error;

    host.publish(std::string("session.sess-1.start.") + kToken, big_start);
    host.publish(msg_subject("sess-1"), big_message);
    EXPECT_TRUE(host.with_sessions([](auto& m) {
        const auto& e = m.at("sess-1");
        return !e.connection && e.pending_ice.empty();
    }));
    EXPECT_TRUE(host.display->calls().empty());
    ice.ice = "c";
    auto echo = host.request(msg_subject("sess-1"), session_message(ice));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, session_message(ice));
    start.session_id = "nobody";
    start.offer = "{}";
    raw = host.request(std::string("session.nobody.start.") + kToken, proto::encode(start), 2s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(proto::decode<proto::SessionAck>(raw->data)->session_id, "nobody");
}

// ---------------------------------------------------------------- messages

TEST(SignallingMessages, CandidatesWaitingForAConnectionKeepTheNewest64) {
    Host host;
    host.create_admitted("sess-1");
    for (int i = 0; i < 66; ++i) {
        proto::RemoteIce ice;
        ice.session_id = "sess-1";
        if (i != 40) ice.ice = "c" + std::to_string(i);  // one end-of-candidates marker
        auto payload = session_message(ice);
        auto echo = host.request(msg_subject("sess-1"), payload);
        ASSERT_TRUE(echo) << i;
        EXPECT_EQ(echo->data, payload);
    }
    auto pending = host.with_sessions([](auto& m) { return m.at("sess-1").pending_ice; });
    ASSERT_EQ(pending.size(), hubns::kMaxPendingIce);
    EXPECT_EQ(pending.front(), std::optional<std::string>("c2"));
    EXPECT_EQ(pending.back(), std::optional<std::string>("c65"));
    EXPECT_FALSE(pending[40 - 2]);
}

TEST(SignallingMessages, UnknownSessionsAreEchoedAndMismatchesDropped) {
    Host host;
    host.create_admitted("sess-1");
    proto::RemoteIce ice;
    ice.session_id = "ghost";
    auto payload = session_message(ice);
    auto echo = host.request(msg_subject("ghost"), payload);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, payload);

    proto::ConfigureScreen cs;
    cs.session_id = "ghost";
    cs.config.emplace<proto::ConfigureScreen::Config::SetFramerate>(60);
    payload = session_message(cs);
    echo = host.request(msg_subject("ghost"), payload);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, payload);

    ice.session_id = "sess-1";
    ice.ice = "c";
    EXPECT_FALSE(host.request(msg_subject("sess-2"), session_message(ice), 700ms));
    EXPECT_TRUE(host.with_sessions([](auto& m) { return m.at("sess-1").pending_ice.empty(); }));
    EXPECT_FALSE(host.request(msg_subject("sess-1"), {0x0a, 0x09}, 700ms));  // undecodable
    EXPECT_TRUE(host.display->calls().empty());
}

TEST(SignallingMessages, DisplayChangesNeedTheInputCapabilityEncoderChangesDoNot) {
    Host host;
    host.create_admitted("viewer-only", {"clipboard"});
    host.create_admitted("full", {"input"});
    auto ask = [&](const std::string& id, proto::ConfigureScreen::ConfigValue config) {
        proto::ConfigureScreen cs;
        cs.session_id = id;
        cs.config = std::move(config);
        auto raw = host.request(msg_subject(id), session_message(cs), 1s);
        if (!raw) return std::string("<none>");
        return proto::decode<proto::ConfigureScreenReply>(raw->data)->error;
    };
    using C = proto::ConfigureScreen::Config;
    proto::ConfigureScreen::ConfigValue screen, monitor, rate, encoder;
    screen.emplace<C::ScreenConf>(proto::ScreenConf{2, 60});
    monitor.emplace<C::ChangeMonitor>(1);
    rate.emplace<C::SetFramerate>(60);
    proto::EncoderConf conf;
    conf.bitrate = 4000;
    encoder.emplace<C::EncoderConf>(conf);
    for (const auto& v : {screen, monitor, rate}) {
        EXPECT_EQ(ask("viewer-only", v), "the session has no input capability");
        EXPECT_EQ(ask("full", v), "answered by configure");
    }
    EXPECT_EQ(ask("viewer-only", encoder), "answered by encoder");
    EXPECT_EQ(ask("full", encoder), "answered by encoder");
    EXPECT_EQ(ask("full", proto::ConfigureScreen::ConfigValue{}), "<none>");
    const std::vector<std::string> expected = {"configure:full:1", "configure:full:2", "configure:full:4",
                                               "encoder:viewer-only:4000", "encoder:full:4000"};
    EXPECT_EQ(host.display->calls(), expected);
}

TEST(SignallingMessages, ViewportsNeedPositiveSizesAndAKnownSession) {
    Host host;
    host.create_admitted("sess-1");
    auto viewport = [&](const std::string& id, int w, int h) {
        proto::SetViewport vp;
        vp.session_id = id;
        vp.width = w;
        vp.height = h;
        return host.request(msg_subject(id), session_message(vp), 700ms);
    };
    EXPECT_FALSE(viewport("sess-1", 0, 768));
    EXPECT_FALSE(viewport("sess-1", 1366, -1));
    EXPECT_FALSE(viewport("ghost", 1366, 768));
    auto r = viewport("sess-1", 1366, 768);
    ASSERT_TRUE(r);
    EXPECT_EQ(proto::decode<proto::ConfigureScreenReply>(r->data)->error, "answered by viewport");
    EXPECT_EQ(host.display->calls(), std::vector<std::string>{"viewport:sess-1:1366x768"});
}

// Each message is logged in words a person reads: what it asks and for
// which session, not its structure, and never a candidate's text.
TEST(SignallingMessages, EachMessageIsLoggedInWords) {
    Host host;
    host.create_admitted("sess-1", {"input"});
    auto log = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(log);
    using C = proto::ConfigureScreen::Config;
    auto screen = [](proto::ConfigureScreen::ConfigValue v) {
        proto::ConfigureScreen cs;
        cs.session_id = "sess-1";
        cs.config = std::move(v);
        return proto::SessionMessage::MsgValue(cs);
    };
    proto::ConfigureScreen::ConfigValue size, monitor, rate, encoder;
    size.emplace<C::ScreenConf>(proto::ScreenConf{2, 60});
    monitor.emplace<C::ChangeMonitor>(1);
    rate.emplace<C::SetFramerate>(30);
    encoder.emplace<C::EncoderConf>(proto::EncoderConf{});
    proto::RemoteIce candidate{"sess-1", std::string(R"({"candidate":"candidate:1 1 udp 1 10.1.2.3 5000 typ host"})")};
    const struct {
        proto::SessionMessage::MsgValue message;
        std::string line;
    } cases[] = {
        {candidate, "SessionMessage: ICE candidate for session sess-1"},
        {proto::RemoteIce{"sess-1", std::nullopt}, "SessionMessage: end of ICE candidates for session sess-1"},
        {proto::SetViewport{"sess-1", 1366, 768}, "SessionMessage: viewport 1366x768 for session sess-1"},
        {screen(size), "SessionMessage: screen configuration (screen size 2 at rate 60) for session sess-1"},
        {screen(monitor), "SessionMessage: screen configuration (monitor 1) for session sess-1"},
        {screen(rate), "SessionMessage: screen configuration (frame rate 30) for session sess-1"},
        {screen(encoder), "SessionMessage: screen configuration (encoder settings) for session sess-1"},
    };
    for (const auto& c : cases) {
        log->clear();
        auto answered = host.request(msg_subject("sess-1"), session_message(c.message), 2s);
        EXPECT_TRUE(answered) << c.line;
        torvex_base::log::flush_all();
        EXPECT_NE(log->find("info torvex_server::nats_signaling: " + c.line + "\n"), std::string::npos) << *log;
        EXPECT_EQ(log->find("Some("), std::string::npos) << *log;
        EXPECT_EQ(log->find("10.1.2.3"), std::string::npos) << *log;
    }
    torvex_base::log::reset_sinks();
}

// ---------------------------------------------------------------- endpoint

TEST(SignallingEndpoint, StartingTwiceRunsOneSetOfHandlers) {
    Host host;
    sig::run_signaling_endpoint(*host.controller);
    std::size_t handles = 0;
    {
        std::lock_guard lock(host.controller->handlers.mu);
        handles = host.controller->handlers.running->handles.size();
    }
    EXPECT_EQ(handles, 5u);  // four handlers and the display-state reporter
    EXPECT_EQ(host.display->reporters.load(), 1);
    // One reply, not two: a second set would answer the same request again.
    Listener replies(host, "_INBOX.>");
    proto::SessionDeleteRequest del;
    del.session_id = "x";
    host.run([&]() -> rt::asio::awaitable<void> {
        (void)co_await host.viewer->publish(std::string("session.x.delete.") + kToken, proto::encode(del), "_INBOX.once");
    });
    EXPECT_TRUE(replies.next());
    EXPECT_FALSE(replies.next(500ms));
}

TEST(SignallingEndpoint, ARestartMovesSubscriptionsAndPublicationsToTheNewClient) {
    Host host;
    host.create_admitted("sess-1");
    auto fresh = connect_client(host.runtime, host.nats.url());
    const std::string new_token = "compute-2.inst-1";
    host.run([&]() -> rt::asio::awaitable<void> {
        co_await sig::run_signaling_handler(*host.controller, fresh, new_token);
        (void)co_await fresh.flush(2s);
    });
    std::this_thread::sleep_for(100ms);
    // The live session survives the restart.
    EXPECT_TRUE(host.has_session("sess-1"));
    const auto req = proto::encode(Host::grant_request(host.grant("sess-2")));
    EXPECT_FALSE(host.request(std::string("session.create.") + kToken, req, 700ms));
    auto r = host.request("session.create." + new_token, req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(proto::decode<proto::SessionCreateReply>(r->data)->ok);
    // Announcements carry the new token.
    Listener ended(host, "session.*.ended.>");
    host.hub->shutdown.cancel();
    std::set<std::string> subjects;
    while (auto m = ended.next(2s)) subjects.insert(m->subject);
    EXPECT_EQ(subjects, (std::set<std::string>{"session.sess-1.ended." + new_token, "session.sess-2.ended." + new_token}));
}

TEST(SignallingEndpoint, TheRequestPlaneIsServedOnTheHostsTokenAndMovesWithARestart) {
    namespace rp = torvex_server::request_plane;
    auto handles = std::make_shared<const rp::RequestPlaneHandles>(rp::RequestPlaneHandles{
        torvex_server::still_capture::StillLatch::create(), torvex_server::input_capture::InputCommandChannel(4),
        torvex_server::clipboard_capture::ClipboardCommandChannel(4)});
    Host host(std::nullopt, true, {}, handles);
    {
        std::lock_guard lock(host.controller->handlers.mu);
        EXPECT_EQ(host.controller->handlers.running->handles.size(), 6u);
    }
    int asked = 0;
    // A display-info request as the platform sends it; what comes back, if anything.
    auto ask = [&](const std::string& token) -> std::optional<rp::RequestReply> {
        const std::string reply_to = "request-reply.t" + std::to_string(++asked);
        Listener replies(host, reply_to);
        rp::RequestEnvelope e;
        e.protocol_version = 2;
        e.request_id = reply_to;
        e.verb = rp::DisplayInfoRequest{};
        host.run([&]() -> rt::asio::awaitable<void> {
            (void)co_await host.viewer->publish("request." + token, proto::encode(e), reply_to);
            (void)co_await host.viewer->flush(2s);
        });
        auto m = replies.next(4s);
        // An empty message is the server's "no responders" status, not a reply.
        if (!m || m->data.empty()) return std::nullopt;
        auto d = proto::decode<rp::RequestReply>(m->data);
        if (!d) throw std::runtime_error("undecodable request reply");
        return std::move(*d);
    };
    auto r = ask(kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request_id, "request-reply.t1");
    auto* info = std::get_if<rp::DisplayInfoReply>(&r->outcome);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->frame_available);  // no capture runs here

    auto fresh = connect_client(host.runtime, host.nats.url());
    const std::string new_token = "compute-2.inst-1";
    host.run([&]() -> rt::asio::awaitable<void> {
        co_await sig::run_signaling_handler(*host.controller, fresh, new_token);
        (void)co_await fresh.flush(2s);
    });
    EXPECT_FALSE(ask(kToken));
    // The plane on the new token subscribes in a task of its own after the
    // restart returns; on a loaded machine a request can come before it.
    std::optional<rp::RequestReply> moved;
    for (int i = 0; i < 40 && !moved; ++i) {
        moved = ask(new_token);
        if (!moved) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(moved) << "no answer on the new token within 2 s";
}

// The display-state reporter is one of the hub's handlers: it stops when they
// are stopped, as a dead controller's hub is reaped (its shutdown never
// cancelled), and runs again when they are started again.
TEST(SignallingEndpoint, TheDisplayStateReporterRunsAndStopsWithTheHandlers) {
    namespace display = torvex_server::display;
    auto server = torvex_test::XServer::xvfb("640x480x24");
    torvex_test::ScopedDisplayEnv env(server->display());
    auto size = rt::watch<std::optional<display::FrameSize>>(std::nullopt);
    display::DisplayContextOptions o;
    o.mode = display::DisplayMode::ScaledMonitor;
    o.geometry.output_width = o.geometry.native_width = 640;
    o.geometry.output_height = o.geometry.native_height = 480;
    o.negotiated_size = size.second;
    auto context = std::make_shared<display::DisplayContext>(std::move(o));
    auto viewer = context->subscribe_display_state();
    auto capture = context->geometry_channel().subscribe();  // what the capture follows
    Host host(std::nullopt, true, {}, nullptr, context);
    auto reports = [&](int w, int h) {
        const auto g = *capture.borrow();
        const auto state = *viewer.borrow();
        return g.output_width == w && g.output_height == h && state && state->width == w && state->height == h;
    };
    auto eventually = [](auto f) {
        for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(10ms);
        return f();
    };
    size.first.send(display::FrameSize{320, 240});
    EXPECT_TRUE(eventually([&] { return reports(320, 240); })) << "no reporter runs with the handlers";

    host.run([&]() -> rt::asio::awaitable<void> { co_await sig::stop_signaling_handlers(host.controller->handlers); });
    EXPECT_FALSE(host.hub->shutdown.is_cancelled());
    size.first.send(display::FrameSize{400, 300});
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(reports(320, 240)) << "the stopped hub's reporter still reports";

    sig::run_signaling_endpoint(*host.controller);
    EXPECT_TRUE(eventually([&] { return reports(400, 300); })) << "the restarted handlers have no reporter";
}

TEST(SignallingEndpoint, ARestartWithAMalformedSubjectTokenChangesNothing) {
    Host host;
    auto fresh = connect_client(host.runtime, host.nats.url());
    for (const char* bad : {"compute-1", "compute-1.inst-1.x", "compute-1.>", "*.inst-1", "compute 1.inst-1", ".inst-1"}) {
        host.run([&]() -> rt::asio::awaitable<void> { co_await sig::run_signaling_handler(*host.controller, fresh, bad); });
        EXPECT_EQ(host.hub->publisher().subject_token, kToken) << bad;
    }
    EXPECT_TRUE(host.create_admitted("still-served").ok);
}

TEST(SignallingEndpoint, AHandlerThatIgnoresCancellationIsAbortedAfterItsGrace) {
    Host host;
    std::atomic<bool> finished{false};
    auto stubborn = [](std::atomic<bool>* done) -> rt::asio::awaitable<torvex_base::Status> {
        co_await rt::sleep(std::chrono::hours(1));
        done->store(true);
        co_return torvex_base::Status{};
    };
    {
        std::lock_guard lock(host.controller->handlers.mu);
        host.controller->handlers.running->handles.push_back(rt::spawn(host.runtime.executor(), stubborn(&finished)));
    }
    auto fresh = connect_client(host.runtime, host.nats.url());
    const auto start = std::chrono::steady_clock::now();
    host.run([&]() -> rt::asio::awaitable<void> {
        co_await sig::run_signaling_handler(*host.controller, fresh, kToken);
        (void)co_await fresh.flush(2s);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, sig::kHandlerStopGrace);
    EXPECT_LT(took, sig::kHandlerStopGrace + 2s);
    EXPECT_FALSE(finished.load());
    // The new generation serves.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(host.create_admitted("after-restart").ok);
}

}  // namespace
}  // namespace torvex_test::signalling
