// One host served as the daemon serves it, and the whole life of its viewers'
// sessions through it: creation with a grant, the offer answered and
// candidates both ways over the platform's NATS, the desktop's video and
// sound, the cursor, display and clipboard channels, input into an X client,
// a screen-size change, an encoder change, deletion, and a viewer who is not
// the owner admitted once the owner allows. The checks share one served host,
// in the order a viewer would meet them.
#include <gtest/gtest.h>

#include <future>

#include "host_access/e2e/e2e_fixture.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_proto/host_input.hpp"
#include "torvex_server/desktop_capture/encoder_candidates.hpp"
// Xlib's macros (Status, None, ...) last.
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include "input_capture/x_recorder.hpp"

namespace torvex_test::host_access::e2e {
namespace {

namespace dc = torvex_server::desktop_capture;

// The viewer exchanges data-channel payloads as JSON events and commands, so raw bytes are carried
// as base64 text; binary_of is the way back.
std::string b64(const std::vector<std::uint8_t>& bytes) { return torvex_base::encode_base64(bytes); }

// The messages a viewer received on one data channel, decoded from base64.
std::optional<std::vector<std::uint8_t>> binary_of(const Json& event) {
    // A message sent as text has no base64 string, so it gives nothing here instead of a type
    // error from get.
    if (!event["base64"].is_string()) return std::nullopt;
    auto bytes = torvex_base::decode_base64(event["base64"].get<std::string>());
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// A message that is not binary and one whose bytes do not decode as T both come back as nullopt.
// Callers that poll treat either as "not yet" and go on waiting.
template <class T>
std::optional<T> decode_message(const Json& event) {
    auto bytes = binary_of(event);
    if (!bytes) return std::nullopt;
    auto d = proto::decode<T>(*bytes);
    if (!d) return std::nullopt;
    return *d;
}

// The display channel carries JSON text where the cursor and clipboard channels carry encoded
// binary, so it has its own reader.
std::optional<Json> display_text(const Json& event) {
    if (!event["text"].is_string()) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into nullopt; a throw would leave the wait's predicate and end the test.
    auto j = Json::parse(event["text"].get<std::string>(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

bool on_channel(const Json& event, const char* label) { return event["label"] == label; }

// Wraps one input in the InputEvent envelope and returns it ready for the base64 field of a
// viewer's "send" command.
std::string input(proto::InputEvent::InputValue v) {
    proto::InputEvent e;
    e.input = std::move(v);
    return b64(proto::encode(e));
}

// What the X server's CLIPBOARD holds as text, read by an X client of its own.
std::string x_clipboard(const std::string& display) {
    // A failed or timed-out xclip reads as an empty string, the same as an empty clipboard. That
    // suits callers that poll for a particular non-empty text.
    auto r = torvex_testenv::run_command({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display}}, 5s);
    return r.ok() ? r.out : std::string();
}

TEST(HostAccessE2E, OneViewerMeetsEveryServiceOfItsSessionThroughTheDaemonsExecutor) {
    if (!in_own_network()) return;
    // Xorg with the dummy driver, whose screen can change size, started at a
    // size the software encoder keeps up with.
    auto x = XServer::xorg_dummy();
    // Set before the host is built, because the first video and display checks expect exactly
    // 1280x720.
    ASSERT_EQ(x->run("xrandr -s 1280x720"), 0);
    // Copied now because x is moved into the fixture on the next line; from there on the server is
    // reached through h.xserver.
    const std::string display = x->display();
    E2EHost e(std::move(x));
    ServedHost& h = e.host;
    LogCapture logs;
    torvex_test::XRecorder recorder(display);
    // Two browsers for the whole test, starting while the host does: the
    // first viewer's, and the one every later viewer joins through in turn.
    Viewer first_browser;
    // Declared after the fixture, so the recorder and both browsers are destroyed before the host
    // they talk to. This browser serves one link at a time, with reuse called between sessions.
    Viewer next_browser;

    ASSERT_OK(e.ensure());
    EXPECT_EQ(e.served(), std::vector<std::string>{kInstance});
    ASSERT_TRUE(eventually([&] { return h.endpoint_answers(); }, 10s));

    // Creation with the owner's grant; offer, answer and candidates.
    Link link(*h.side, "sess-1", first_browser);
    ASSERT_TRUE(e.join(link, "sess-1"));
    // Fatal on failure, since every later step up to the encoder change works through this one
    // link.
    ASSERT_TRUE(streams(link)) << logs.text();
    ASSERT_TRUE(link.ack());
    EXPECT_EQ(link.ack()->session_id, "sess-1");
    EXPECT_GT(link.remote_candidates_sent(), 0);
    EXPECT_GT(link.local_candidates_received(), 0);
    EXPECT_TRUE(e.has_session("sess-1"));

    {
        // The trace lasts until the closing brace, so a failure is reported under the step it
        // happened in and no other.
        SCOPED_TRACE("video at the capture size, Opus sound");
        // Size and codec must match in the same sample. Early samples may lack a decoded frame,
        // hence the polling.
        EXPECT_TRUE(eventually(
            [&] {
                auto d = decoded(link);
                return d.width == 1280 && d.height == 720 && d.codec == "video/H264";
            },
            15s))
            << link.viewer.transcript();
        EXPECT_TRUE(eventually(
            [&] {
                auto s = link.viewer.stats();
                // Statistics may be absent, or have no audio entry yet; both mean try again, not
                // failure.
                if (!s || !(*s)["audio"].is_object()) return false;
                const auto& a = (*s)["audio"];
                // More than 20 packets shows that sound keeps flowing, where a count above zero
                // would pass on a single packet. A missing count is read as 0.
                return a["codec"] == "audio/opus" && a.value("packetsReceived", 0) > 20;
            },
            20s))
            << link.viewer.transcript();
    }

    {
        SCOPED_TRACE("the display description on \"display\"");
        auto got = link.viewer.wait_for("dc-message", 15s, [](const Json& j) {
            if (!on_channel(j, "display")) return false;
            auto d = display_text(j);
            return d && (*d)["width"] == 1280 && (*d)["height"] == 720;
        });
        EXPECT_TRUE(got) << link.viewer.transcript();
    }

    {
        SCOPED_TRACE("cursor shapes on \"cursor_data\"");
        std::optional<proto::CursorData> first;
        ASSERT_TRUE(eventually(
            [&] {
                // Short waits inside the longer poll: each round takes at most 200 ms for a
                // message, and one that does not decode just leads to another round.
                auto m = link.viewer.wait_for("dc-message", 200ms, [](const Json& j) { return on_channel(j, "cursor_data"); });
                if (m) first = decode_message<proto::CursorData>(*m);
                return first.has_value();
            },
            15s))
            << link.viewer.transcript();
        EXPECT_GT(first->width, 0);
        // Four bytes for each pixel, so a 32 by 32 shape carries 32 * 32 * 4 = 4096 bytes. The
        // cast comes first so that the whole product is computed as size_t.
        EXPECT_EQ(first->colors.size(), static_cast<std::size_t>(first->width) * first->height * 4);
        // A new shape on the root window, which the recorder's window shows.
        Display* dpy = recorder.display();
        Cursor watch = XCreateFontCursor(dpy, XC_watch);
        XDefineCursor(dpy, DefaultRootWindow(dpy), watch);
        // Xlib buffers requests; without this round trip the new cursor might never reach the
        // server while the loop below waits for it.
        XSync(dpy, False);
        std::optional<proto::CursorData> changed;
        EXPECT_TRUE(eventually(
            [&] {
                auto m = link.viewer.wait_for("dc-message", 200ms, [](const Json& j) { return on_channel(j, "cursor_data"); });
                if (!m) return false;
                auto c = decode_message<proto::CursorData>(*m);
                // A message repeating the first shape is passed over by its id. The pixels are
                // compared afterwards, so a new id on the old image would still fail.
                if (c && c->id != first->id) changed = c;
                return changed.has_value();
            },
            10s));
        if (changed) {
            EXPECT_EQ(changed->colors.size(), static_cast<std::size_t>(changed->width) * changed->height * 4);
            EXPECT_NE(changed->colors, first->colors);
        }
    }

    {
        SCOPED_TRACE("clipboard text both ways");
        // The viewer sends on this channel further down, so it has to be open first.
        ASSERT_TRUE(link.viewer.wait_for("dc-open", 10s, [](const Json& j) { return on_channel(j, "clipboard"); }));
        // Host to viewer: an X client takes the clipboard. It serves it from a
        // child of its own, which must outlive the command's process group
        // and not hold its output open.
        ASSERT_EQ(h.xserver->run("printf 'copied on the host' | setsid xclip -selection clipboard -i >/dev/null 2>&1"), 0);
        std::optional<proto::ClipboardData> got;
        EXPECT_TRUE(eventually(
            [&] {
                auto m = link.viewer.wait_for("dc-message", 200ms, [](const Json& j) { return on_channel(j, "clipboard"); });
                if (!m) return false;
                auto c = decode_message<proto::ClipboardData>(*m);
                // The alternative is checked before std::get, which throws on any other kind of
                // content. Text other than the expected string is skipped too, so an earlier
                // clipboard message cannot pass for this one.
                if (c && std::holds_alternative<proto::ClipboardText>(c->content) &&
                    std::get<proto::ClipboardText>(c->content).plain == "copied on the host")
                    got = c;
                return got.has_value();
            },
            15s))
            << link.viewer.transcript() << logs.text();
        // Viewer to host: what an X client then pastes.
        proto::ClipboardData mine;
        mine.sequence = 1;
        mine.content = proto::ClipboardText{"copied in the viewer", ""};
        link.viewer.send({{"cmd", "send"}, {"label", "clipboard"}, {"base64", b64(proto::encode(mine))}});
        // Polled, because the send command returns before the host has taken the text over and
        // offered it to X clients.
        EXPECT_TRUE(eventually([&] { return x_clipboard(display) == "copied in the viewer"; }, 15s))
            << "the host's clipboard holds: " << x_clipboard(display);
    }

    {
        SCOPED_TRACE("keyboard and mouse into an X client");
        ASSERT_TRUE(link.viewer.wait_for("dc-open", 10s, [](const Json& j) { return on_channel(j, "inputs"); }));
        // Whatever the earlier steps moved is not what this step looks for.
        while (recorder.next(100ms)) {
        }
        link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(proto::MouseMoveEvent{321, 54})}});
        std::optional<RecordedEvent> moved;
        // Motion to other positions is read and dropped. The loop ends at 321,54 or after the
        // first 5 s with no motion at all.
        while (auto m = recorder.next_of({MotionNotify}, 5s)) {
            if (m->x == 321 && m->y == 54) {
                moved = m;
                break;
            }
        }
        EXPECT_TRUE(moved) << "the pointer never reached 321,54";
        // The press and release of one click: button 0 in the message is expected as X button 1,
        // with the second field 1 for down and 2 for up.
        link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(proto::MouseKeyEvent{0, 1})}});
        link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(proto::MouseKeyEvent{0, 2})}});
        auto pressed = recorder.next_of({ButtonPress}, 5s);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(pressed->button, 1u);
        // The click carries no position of its own, so it must land where the move above left the
        // pointer.
        EXPECT_EQ(pressed->x, 321);
        auto released = recorder.next_of({ButtonRelease}, 5s);
        EXPECT_TRUE(released);
        proto::KeyboardEvent down;
        down.code = "KeyA";
        down.key = "a";
        down.event_type = "keydown";
        // Copied from the press so that both name the same key and differ only in event type.
        proto::KeyboardEvent up = down;
        up.event_type = "keyup";
        link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(down)}});
        link.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(up)}});
        auto key = recorder.next_of({KeyPress}, 5s);
        ASSERT_TRUE(key);
        // The lower-case keysym: a Shift wrongly held down would give XK_A instead.
        EXPECT_EQ(key->keysym, static_cast<unsigned long>(XK_a));
        auto key_up = recorder.next_of({KeyRelease}, 5s);
        ASSERT_TRUE(key_up);
        EXPECT_EQ(key_up->keysym, static_cast<unsigned long>(XK_a));
        // A key left down would carry over into the later steps, which share this X server.
        EXPECT_FALSE(recorder.any_key_down());
    }

    {
        SCOPED_TRACE("a screen-size change");
        // The change comes from an X client, not through the host, so the host has to notice it by
        // itself. The size stays 1024x768 for the rest of the test.
        ASSERT_EQ(h.xserver->run("xrandr -s 1024x768"), 0);
        EXPECT_TRUE(eventually(
            [&] {
                auto d = decoded(link);
                return d.width == 1024 && d.height == 768;
            },
            20s))
            << link.viewer.transcript();
        // One frame is enough to report the new size; this asks that the stream goes on after it.
        EXPECT_TRUE(keeps_decoding(link));
        // The size is part of the condition because descriptions of 1280x720 were sent on the same
        // channel earlier.
        auto got = link.viewer.wait_for("dc-message", 15s, [](const Json& j) {
            if (!on_channel(j, "display")) return false;
            auto d = display_text(j);
            return d && (*d)["width"] == 1024 && (*d)["height"] == 768;
        });
        EXPECT_TRUE(got) << "the display description kept the old size\n" << link.viewer.transcript();
    }

    {
        SCOPED_TRACE("an encoder change, and the viewer's start again in the new codec");
        proto::ConfigureScreen cs;
        // Starts from the preset so that the fields not set here hold values meant for this
        // encoder.
        auto conf = dc::encoder_preset(dc::VideoEncoderKind::Vp9);
        conf.bitrate = 2000;
        conf.codec = proto::VideoCodec::Vp9;
        cs.config.emplace<proto::ConfigureScreen::Config::EncoderConf>(conf);
        auto reply = e.configure("sess-1", cs);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, "");
        // This flag is what tells a viewer to connect again; the block below acts on it.
        EXPECT_TRUE(reply->codec_changed);
    }
    // The live connection keeps its codec; the viewer told so starts again.
    {
        // No create call here: the session made for the first link still exists, and the second
        // browser connects to it by its id while that link is still in scope.
        Link again(*h.side, "sess-1", next_browser, true);
        // This browser has been starting since the top of the test; the wait covers a slow start
        // before the link is used.
        ASSERT_TRUE(eventually([&] { return next_browser.browser_pid() > 0; }, 90s)) << next_browser.transcript();
        again.start({"inputs"});
        ASSERT_TRUE(streams(again)) << logs.text();
        EXPECT_TRUE(eventually([&] { return decoded(again).codec == "video/VP9"; }, 15s)) << again.viewer.transcript();
        EXPECT_EQ(decoded(again).width, 1024);
        // The second connection must join the existing session, not add another under the same
        // name.
        EXPECT_EQ(e.sessions_named("sess-1"), 1u);

        SCOPED_TRACE("the viewer deletes its session");
        // The host acknowledges the delete and ends the connection; it
        // announces only the ends it decides itself (the fault tests).
        auto ack = e.delete_session("sess-1");
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->session_id, "sess-1");
        // Any connection state other than "connected" counts, since the browser may report the
        // loss in more than one way.
        EXPECT_TRUE(again.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }))
            << again.viewer.transcript();
        EXPECT_TRUE(eventually([&] { return !e.has_session("sess-1"); }, 10s));
        EXPECT_TRUE(again.ended().empty());
    }
    // The link that used this browser went out of scope with the block above, so the browser is
    // free for the next session.
    ASSERT_TRUE(reuse(next_browser));

    {
        SCOPED_TRACE("a grant without capabilities: no input, no clipboard");
        Link bare(*h.side, "sess-bare", next_browser);
        // The empty list grants no capabilities; the session itself must still be created and
        // stream.
        auto reply = h.create("sess-bare", kInstance, {});
        ASSERT_TRUE(reply && reply->ok);
        bare.start({"inputs"});
        ASSERT_TRUE(streams(bare));
        // The channel opens even without the capability, so the silence checked below cannot be
        // put down to a missing channel.
        ASSERT_TRUE(bare.viewer.wait_for("dc-open", 10s, [](const Json& j) { return on_channel(j, "inputs"); }));
        // Empties the recorder first: the check below fails on a single event, and one left from
        // an earlier step would look like input let through.
        while (recorder.next(100ms)) {
        }
        // The same kinds of message that reached the desktop in the owner's session, so their
        // absence here comes down to the grant.
        bare.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(proto::MouseMoveEvent{100, 200})}});
        bare.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(proto::MouseKeyEvent{0, 1})}});
        bare.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(proto::MouseKeyEvent{0, 2})}});
        proto::KeyboardEvent key;
        key.code = "KeyB";
        key.key = "b";
        key.event_type = "keydown";
        bare.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(key)}});
        key.event_type = "keyup";
        bare.viewer.send({{"cmd", "send"}, {"label", "inputs"}, {"base64", input(key)}});
        EXPECT_FALSE(recorder.next_of({MotionNotify, ButtonPress, KeyPress}, 3s))
            << "input reached the desktop without the capability";
        // The 3 s wait above has already given the channel time to open, so a short look is
        // enough.
        EXPECT_FALSE(bare.viewer.wait_for("dc-open", 100ms, [](const Json& j) { return on_channel(j, "clipboard"); }));
        ASSERT_TRUE(e.delete_session("sess-bare"));
        EXPECT_TRUE(eventually([&] { return !e.has_session("sess-bare"); }, 10s));
    }
    ASSERT_TRUE(reuse(next_browser));

    {
        SCOPED_TRACE("a viewer who is not the owner waits for consent and is admitted on allow");
        // The request stays unanswered until the owner decides, so it needs a thread of its own; a
        // deferred launch would not run before get, and nothing would ever be pending. If an
        // assertion below returns early, the future's destructor waits for the call to finish, so
        // the references it captured stay valid.
        auto asked = std::async(std::launch::async, [&] {
            return h.create("sess-guest", kInstance, {"input", "clipboard"}, std::string("guest-1"), 40s);
        });
        ASSERT_TRUE(eventually([&] { return h.consent->pending().size() == 1; }, 15s));
        // Half a second without an answer shows that the request is held, and the next check that
        // no session exists in the meantime.
        EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
            << "the guest was answered before the owner decided";
        EXPECT_FALSE(e.has_session("sess-guest"));
        Link guest(*h.side, "sess-guest", next_browser);
        // Must come before asked.get(), which would otherwise block until the request's 40 s ran
        // out. The front entry is the guest's, as exactly one request was pending above.
        h.consent->decide_consent(h.consent->pending().front().request_id, true);
        auto reply = asked.get();
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : "no reply");
        guest.start({"inputs"});
        ASSERT_TRUE(streams(guest)) << logs.text();
        EXPECT_TRUE(keeps_decoding(guest));
        EXPECT_TRUE(e.has_session("sess-guest"));
        ASSERT_TRUE(e.delete_session("sess-guest"));
        EXPECT_TRUE(guest.viewer.wait_for("state", 20s, [](const Json& j) { return j["pc"] != "connected"; }));
    }
}

}  // namespace
}  // namespace torvex_test::host_access::e2e
