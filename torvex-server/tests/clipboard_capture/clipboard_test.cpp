// The clipboard bridge under Xvfb, with xclip as the other program on the
// desktop: text and PNG images both ways, large enough for INCR transfers.

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"

#include <fstream>
#include <thread>

#include "torvex_server/clipboard_capture/clipboard_capture.hpp"
#include "torvex_server/clipboard_capture/clipboard_thread.hpp"
#include "torvex_server/clipboard_capture/fingerprint.hpp"
#include "torvex_server/clipboard_capture/png_codec.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_test_support/run_within.hpp"
#include "torvex_test_support/x_server.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace torvex_server::clipboard_capture;
namespace rt = torvex_base::rt;
namespace input_capture = torvex_server::input_capture;
using torvex_proto::ClipboardData;
using torvex_proto::ClipboardImage;
using torvex_proto::ClipboardText;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

RgbaImage gradient(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 0) {
    RgbaImage img{Bytes(std::size_t{w} * h * 4), w, h};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 10));
    return img;
}

std::string big_text(std::size_t n, char seed = 'a') {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// An Xvfb with the bridge's thread running on it, and xclip as a second program.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = torvex_test::XServer::xvfb("640x480x24");
        env_.emplace(server_->display());
        thread_ = std::thread([c = commands_, e = events_] { run_clipboard_thread(c, e); });
    }
    void TearDown() override {
        (void)commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}});
        thread_.join();
    }

    // xclip takes the clipboard with the file's content as `type`.
    // `nobody_else`: no other program has held the clipboard on this server,
    // so xclip's TARGETS prove it took the clipboard (no full transfer to check).
    void xclip_in(const std::string& data, const std::string& type = "UTF8_STRING", bool nobody_else = false) {
        auto path = dir_.path() / ("in" + std::to_string(++files_));
        std::ofstream(path, std::ios::binary) << data;
        // In the foreground (-quiet), owned by the test: it serves until
        // another program takes the clipboard or the test ends.
        torvex_testenv::ProcessOptions o;
        o.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", path.string()};
        o.env["DISPLAY"] = server_->display();
        owners_.emplace_back(std::make_unique<torvex_testenv::ChildProcess>(o));
        if (nobody_else) {
            ASSERT_TRUE(torvex_testenv::wait_until([&] { return try_xclip_out("TARGETS").has_value(); }, 30s));
        } else {
            ASSERT_TRUE(torvex_testenv::wait_until([&] { return try_xclip_out(type) == data; }, 30s));
        }
    }
    std::optional<std::string> try_xclip_out(const std::string& type) {
        auto r = torvex_testenv::run_command({"xclip", "-selection", "clipboard", "-t", type, "-o"},
                                             {{"DISPLAY", server_->display()}}, 20s);
        if (!r.ok()) return std::nullopt;
        return r.out;
    }
    std::string xclip_out(const std::string& type) {
        auto r = try_xclip_out(type);
        EXPECT_TRUE(r) << type;
        return r.value_or("");
    }

    // Polls until the report satisfies `want` (another program's content
    // replaces this one's as soon as the X server has passed the ownership on).
    ClipboardIoEvent poll_until(const std::function<bool(const ClipboardIoEvent&)>& want) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto e = poll();
            if (want(e) || std::chrono::steady_clock::now() > deadline) return e;
            std::this_thread::sleep_for(50ms);
        }
    }
    ClipboardIoEvent poll() {
        EXPECT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Poll{}}));
        auto e = events_.blocking_recv();
        EXPECT_TRUE(e);
        return e ? std::move(*e) : ClipboardIoEvent{ClipboardIoEvent::HostEmpty{}};
    }
    ClipboardIoEvent::Written write(ClipboardContent content, std::optional<PasteRequest> paste = std::nullopt) {
        EXPECT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Write{std::move(content), paste}}));
        auto e = events_.blocking_recv();
        EXPECT_TRUE(e);
        return std::get<ClipboardIoEvent::Written>(e->value);
    }
    ClipboardTextAnswer read_text() {
        auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
        EXPECT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::ReadText{std::move(tx)}}));
        auto r = rx.blocking_recv();
        EXPECT_TRUE(r);
        return r ? *r : ClipboardTextAnswer{};
    }

    std::unique_ptr<torvex_test::XServer> server_;
    std::optional<torvex_test::ScopedDisplayEnv> env_;
    torvex_testenv::TempDir dir_;
    int files_ = 0;
    std::vector<std::unique_ptr<torvex_testenv::ChildProcess>> owners_;
    ClipboardIoCommands commands_{kUnbounded};
    ClipboardIoEvents events_{kUnbounded};
    std::thread thread_;
};

ClipboardText text_of(std::string plain, std::string html = {}) {
    ClipboardText t;
    t.plain = std::move(plain);
    t.html = std::move(html);
    return t;
}

TEST_F(Bridge, HostTextComesThroughIncludingAnIncrTransfer) {
    EXPECT_TRUE(std::holds_alternative<ClipboardIoEvent::HostEmpty>(poll().value));
    xclip_in("h\u00e9llo");
    auto e = poll();
    ASSERT_TRUE(std::holds_alternative<ClipboardIoEvent::HostText>(e.value));
    EXPECT_EQ(std::get<ClipboardIoEvent::HostText>(e.value).text, "h\u00e9llo");

    // 3 MB: xclip sends it in INCR chunks.
    auto big = big_text(3'000'000);
    xclip_in(big);
    e = poll();
    ASSERT_TRUE(std::holds_alternative<ClipboardIoEvent::HostText>(e.value));
    EXPECT_EQ(std::get<ClipboardIoEvent::HostText>(e.value).text, big);
}

TEST_F(Bridge, TextAtTheLimitIsSharedAndOneByteMoreIsNot) {
    auto at_limit = big_text(kMaxClipboardBytes);
    xclip_in(at_limit);
    auto e = poll();
    ASSERT_TRUE(std::holds_alternative<ClipboardIoEvent::HostText>(e.value));
    EXPECT_EQ(std::get<ClipboardIoEvent::HostText>(e.value).text.size(), kMaxClipboardBytes);

    xclip_in(big_text(kMaxClipboardBytes + 1));
    EXPECT_TRUE(std::holds_alternative<ClipboardIoEvent::HostEmpty>(poll().value));
    // A read of the text is not limited.
    auto answer = read_text();
    EXPECT_EQ(answer.kind, ClipboardTextAnswer::Kind::Text);
    EXPECT_EQ(answer.text.size(), kMaxClipboardBytes + 1);
}

// Another program's offer above the transfer limit is refused before it is
// buffered: no text to share, and a read answers an empty text.
TEST_F(Bridge, OffersAboveTheTransferLimitAreRefused) {
    xclip_in(big_text(kMaxClipboardTransferBytes + 1), "UTF8_STRING", true);
    EXPECT_TRUE(std::holds_alternative<ClipboardIoEvent::HostEmpty>(poll().value));
    auto answer = read_text();
    EXPECT_EQ(answer.kind, ClipboardTextAnswer::Kind::Text);
    EXPECT_EQ(answer.text, "");
}

TEST_F(Bridge, ViewerTextReachesOtherProgramsWithHtmlAndIncr) {
    auto w = write(text_of("plain words", "<b>bold</b>"), PasteRequest{true});
    EXPECT_TRUE(w.written);
    EXPECT_EQ(w.paste, PasteRequest{true});
    EXPECT_EQ(xclip_out("UTF8_STRING"), "plain words");
    EXPECT_EQ(xclip_out("text/html"), "<b>bold</b>");
    auto targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find("text/html"), std::string::npos);

    auto big = big_text(2'000'000, 'A');  // above the INCR chunk
    EXPECT_TRUE(write(text_of(big)).written);
    EXPECT_EQ(xclip_out("UTF8_STRING"), big);
    EXPECT_FALSE(try_xclip_out("text/html"));  // plain only now
}

TEST_F(Bridge, ImagesCrossBothWays) {
    // A viewer's PNG reaches xclip as image/png with the same pixels.
    auto img = gradient(300, 200);
    auto png = encode_png_rgba(img.pixels, img.width, img.height);
    ASSERT_TRUE(png);
    ClipboardImage ci;
    ci.data = *png;
    ci.width = 1;  // the PNG's own size is used
    ci.height = 1;
    EXPECT_TRUE(write(ci).written);
    auto out = xclip_out("image/png");
    auto decoded = decode_png_rgba(Bytes(out.begin(), out.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 300u);
    EXPECT_EQ(decoded->height, 200u);
    EXPECT_EQ(decoded->pixels, img.pixels);

    // An image xclip holds (large enough for INCR) comes back as RGBA; a read
    // of the text says it is not text.
    // Noise compresses badly: its PNG is larger than one request.
    RgbaImage host{Bytes(std::size_t{1200} * 900 * 4), 1200, 900};
    std::uint64_t x = 88172645463325252ULL;
    for (auto& b : host.pixels) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    auto host_png = encode_png_rgba(host.pixels, host.width, host.height);
    ASSERT_TRUE(host_png);
    ASSERT_GT(host_png->size(), 1'100'000u);
    xclip_in(std::string(host_png->begin(), host_png->end()), "image/png");
    auto e = poll_until([](const ClipboardIoEvent& e) {
        auto* i = std::get_if<ClipboardIoEvent::HostImage>(&e.value);
        return i && i->image.width == 1200;
    });
    ASSERT_TRUE(std::holds_alternative<ClipboardIoEvent::HostImage>(e.value));
    const auto& got = std::get<ClipboardIoEvent::HostImage>(e.value).image;
    EXPECT_EQ(got.width, 1200u);
    EXPECT_EQ(got.height, 900u);
    EXPECT_EQ(got.pixels, host.pixels);
    EXPECT_EQ(read_text().kind, ClipboardTextAnswer::Kind::NotText);
}

// A PNG header that claims more pixels than the limit is refused before any
// pixel buffer exists; 4096 x 2048 RGBA is exactly the limit and passes.
TEST_F(Bridge, DecodedSizeIsCheckedFromTheHeader) {
    auto at_limit = gradient(4096, 2048);
    auto ok = encode_png_rgba(at_limit.pixels, 4096, 2048);
    ASSERT_TRUE(ok);
    ClipboardImage fits;
    fits.data = *ok;
    EXPECT_TRUE(write(fits).written);

    // A header of 4096 x 2049 RGBA: its decoded size is over, whatever follows.
    auto small = encode_png_rgba(Bytes(4, 0), 1, 1);
    ASSERT_TRUE(small);
    Bytes forged = *small;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) forged[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put32(16, 4096);
    put32(20, 2049);
    auto header = read_png_header(forged);
    // (The CRC no longer matches; the header read does not need it to.)
    if (header) {
        EXPECT_EQ(header->stored_bytes, std::uint64_t{4096} * 2049 * 4);
    }
    auto d = decode_png_rgba(forged);
    ASSERT_FALSE(d);
    // Each refusal is one error line: the oversized image's own, not also
    // the unreadable-PNG one.
    auto lines = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(lines);
    auto count = [&](std::string_view text) {
        torvex_base::log::flush_all();
        std::size_t n = 0;
        for (auto p = lines->find(text); p != std::string::npos; p = lines->find(text, p + 1)) ++n;
        return n;
    };
    // The same header with its CRC mended: a well-formed PNG that is only too large.
    Bytes mended = forged;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= mended[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) mended[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    ClipboardImage over;
    over.data = mended;
    EXPECT_FALSE(write(over).written);
    EXPECT_EQ(count("error torvex_server::clipboard_capture: clipboard image would decode to 33570816 bytes (limit "
                    "33554432), rejecting"),
              1u)
        << *lines;
    EXPECT_EQ(count("failed to decode PNG from client clipboard"), 0u) << *lines;
    ClipboardImage junk;
    junk.data = Bytes{1, 2, 3};
    EXPECT_FALSE(write(junk).written);
    EXPECT_EQ(count("error torvex_server::clipboard_capture: failed to decode PNG from client clipboard"), 1u);
    torvex_base::log::reset_sinks();
}

TEST(ClipboardThread, WithoutAClipboardAnswersUnavailableAndReportsNothing) {
    torvex_testenv::ScopedEnv env(torvex_testenv::Environment{{"DISPLAY", ":65001"}});
    auto [commands, thread_commands] = rt::channel<ClipboardIoCommand>(kUnbounded);
    auto [thread_events, events] = rt::channel<ClipboardIoEvent>(kUnbounded);
    torvex_test::JoinedThread t(
        [c = std::move(thread_commands), e = std::move(thread_events)]() mutable {
            run_clipboard_thread(std::move(c), std::move(e));
        },
        [&] { (void)commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}}); });
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Poll{}}));
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Write{text_of("x"), PasteRequest{false}}}));
    std::promise<StageOutcome> p;
    auto f = p.get_future();
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::StageText{"y", std::move(p)}}));
    auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::ReadText{std::move(tx)}}));
    EXPECT_EQ(f.get(), StageOutcome::NoClipboard);
    auto r = rx.blocking_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, ClipboardTextAnswer::Kind::NoClipboard);
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}}));
    t.join();
    EXPECT_EQ(events.try_recv().error(), rt::ChannelError::Closed);  // no event, then closed
    EXPECT_FALSE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Poll{}}));
}

TEST(ClipboardHelpers, PasteChordAndFingerprint) {
    using torvex_proto::InputEvent;
    auto describe = [](const std::vector<input_capture::InputCommand>& cmds) {
        std::vector<std::string> out;
        for (const auto& c : cmds) {
            const auto& k = std::get<InputEvent::Input::Keyboard>(std::get<InputEvent>(c.value).input);
            EXPECT_EQ(k.location, 1u);
            EXPECT_FALSE(k.alt_key || k.meta_key || k.repeat);
            out.push_back(k.code + "/" + k.key + "/" + k.event_type + (k.shift_key ? "/S" : "") + (k.ctrl_key ? "/C" : ""));
        }
        return out;
    };
    EXPECT_EQ(describe(paste_keystroke_events(false)),
              (std::vector<std::string>{"ControlLeft/Control/keydown", "KeyV/v/keydown/C", "KeyV/v/keyup/C",
                                        "ControlLeft/Control/keyup"}));
    EXPECT_EQ(describe(paste_keystroke_events(true)),
              (std::vector<std::string>{"ControlLeft/Control/keydown", "ShiftLeft/Shift/keydown", "KeyV/v/keydown/S/C",
                                        "KeyV/v/keyup/S/C", "ShiftLeft/Shift/keyup", "ControlLeft/Control/keyup"}));

    // SipHash-2-4's published vector (key 00..0f, message 00..0e) checks the
    // rounds; the fingerprint is the 1-3 variant with zero keys.
    std::vector<std::uint8_t> msg(15);
    for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4, msg), 0xa129ca6149be45e5ULL);
    std::vector<std::uint8_t> bytes{'a', 'b'};
    EXPECT_NE(clipboard_fingerprint(kTextKind, bytes), clipboard_fingerprint(kImageKind, bytes));
    std::vector<std::uint8_t> empty_input(9, 0);
    EXPECT_EQ(clipboard_fingerprint(kTextKind, {}), siphash(0, 0, 1, 3, empty_input));
}

}  // namespace
