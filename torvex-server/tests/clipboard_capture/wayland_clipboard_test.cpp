// The clipboard bridge on a Wayland session: a headless sway of the test's
// own (wlroots' data-control manager) with wl-copy and wl-paste as the other
// program, and a bare compositor of the test's own that offers no
// data-control manager.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <wayland-server.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "torvex_base/log.hpp"
#include "torvex_server/clipboard_capture/clipboard_thread.hpp"
#include "torvex_server/clipboard_capture/png_codec.hpp"
#include "torvex_test_support/joined_thread.hpp"
#include "torvex_testenv/process.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include "torvex_testenv/wait.hpp"

namespace wayland_clipboard_test {

using namespace std::chrono_literals;
using namespace torvex_server::clipboard_capture;
namespace rt = torvex_base::rt;
namespace fs = std::filesystem;
using torvex_proto::ClipboardImage;
using torvex_proto::ClipboardText;

// Passed to both channels as their limit, so a test can queue a command without first making room
// for it.
constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

// Sets and unsets variables of this process for the test's span.
class EnvChange {
public:
    // An entry of nullopt unsets its variable. The old state of each is saved first, with nullopt
    // meaning it was not set at all, which the destructor keeps apart from set but empty. Objects
    // that touch the same variable must end in reverse order of creation, or the older value is
    // not what remains.
    explicit EnvChange(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [k, v] : vars) {
            // The pointer leads into the environment itself, which setenv may change, so the value
            // is copied into saved_ before anything is set.
            const char* old = std::getenv(k.c_str());
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            if (v) {
                ::setenv(k.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
    }
    ~EnvChange() {
        for (const auto& [k, v] : saved_) {
            if (v) {
                ::setenv(k.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A runtime directory a compositor run as nobody can use (sway refuses to run
// as root), and the socket name it made there.
struct Runtime {
    // Must stay ahead of path, whose initializer reads it.
    torvex_testenv::TempDir dir{"wayland"};
    fs::path path = dir.path() / "run";
    std::string socket;

    // The outer directory is 0711, so another user can pass through it without listing it, while
    // run is 0700 and belongs to whoever runs the compositor. As root that is uid 65534, the same
    // id Sway hands to setpriv; otherwise it stays with the test's user.
    Runtime() {
        fs::create_directory(path);
        ::chmod(dir.path().c_str(), 0711);
        if (::geteuid() == 0) (void)!::chown(path.c_str(), 65534, 65534);
        ::chmod(path.c_str(), 0700);
    }
    // Reads socket at the time of the call, so WAYLAND_DISPLAY is empty until the compositor's
    // name has been stored.
    torvex_testenv::Environment env() const { return {{"XDG_RUNTIME_DIR", path.string()}, {"WAYLAND_DISPLAY", socket}}; }
};

class Sway {
public:
    // Returns only once the compositor's socket exists, so an env() taken afterwards names a
    // session that can be connected to. After 30 seconds without one it throws with the end of
    // sway's log.
    Sway() {
        auto config = runtime_.dir.path() / "config";
        // A config given with -c keeps sway from reading one of the machine's own. It is made
        // readable to all because sway may run as another user than the one that wrote it.
        std::ofstream(config) << "\n";
        ::chmod(config.c_str(), 0644);
        torvex_testenv::ProcessOptions o;
        // setpriv changes the ids and then executes the rest of argv in its own place, so the
        // child process is sway itself.
        if (::geteuid() == 0) o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const char* a : {"sway", "-c", config.c_str()}) o.argv.emplace_back(a);
        // No screen, input device or GPU is needed: the backend is headless, libinput may find
        // nothing, and pixman renders in software.
        o.env = {{"XDG_RUNTIME_DIR", runtime_.path.string()},
                 {"HOME", runtime_.dir.path().string()},
                 {"WLR_BACKENDS", "headless"},
                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                 {"WLR_RENDERER", "pixman"},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"DISPLAY", std::nullopt}};
        o.log = runtime_.dir.path() / "sway.log";
        process_.emplace(o);
        bool up = torvex_testenv::wait_until(
            [&] {
                std::error_code ec;
                // With ec, a directory that cannot be opened gives an empty loop and another try
                // instead of an exception.
                for (const auto& e : fs::directory_iterator(runtime_.path, ec)) {
                    auto name = e.path().filename().string();
                    // libwayland puts a lock file beside each socket, so wayland-1 is taken and
                    // wayland-1.lock passed over.
                    if (name.rfind("wayland-", 0) == 0 && e.path().extension() != ".lock") {
                        runtime_.socket = name;
                        return true;
                    }
                }
                return false;
            },
            30s);
        if (!up) throw std::runtime_error("sway did not start: " + process_->log_tail());
    }

    torvex_testenv::Environment env() const { return runtime_.env(); }

    // wl-paste's output as `type`, or nothing when it fails.
    std::optional<std::string> paste(const std::string& type = "text/plain") const {
        // The data comes from whichever program owns the selection, so when that is the bridge,
        // its thread must be running to answer. Without --no-newline the output could not be
        // compared exactly.
        auto r = torvex_testenv::run_command({"wl-paste", "--no-newline", "--type", type}, env(), 20s);
        if (!r.ok()) return std::nullopt;
        return r.out;
    }

    // wl-copy takes the clipboard with `file` as `type` and serves it until
    // another program takes it or the test ends.
    void copy(const fs::path& file, const std::string& type) {
        torvex_testenv::ProcessOptions o;
        // Type and path go in as $1 and $2, so the shell never parses them; the extra "sh" fills
        // $0. exec and --foreground together keep the started process the one that serves the
        // clipboard, so the ChildProcess holds wl-copy and not a shell that has already ended.
        o.argv = {"sh", "-c", "exec wl-copy --foreground --type \"$1\" < \"$2\"", "sh", type, file.string()};
        for (const auto& [k, v] : env()) o.env[k] = v;
        copiers_.emplace_back(std::make_unique<torvex_testenv::ChildProcess>(o));
    }

private:
    // Members are destroyed from the last to the first: the copiers, then sway, then the directory
    // that holds its socket and log.
    Runtime runtime_;
    std::optional<torvex_testenv::ChildProcess> process_;
    std::vector<std::unique_ptr<torvex_testenv::ChildProcess>> copiers_;
};

// Fills every byte, alpha included, so a lost or altered channel shows up. i * 13 alone repeats
// every 256 bytes; the shifted term adds one per 512, so byte 0 is 0 while byte 512 is 1, and
// displaced rows do not match by chance. The size is computed in size_t to avoid 32-bit overflow.
RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
    RgbaImage img{Bytes(std::size_t{w} * h * 4), w, h};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    return img;
}

ClipboardText text(std::string plain, std::string html = {}) {
    ClipboardText t;
    t.plain = std::move(plain);
    t.html = std::move(html);
    return t;
}

// The clipboard thread as the capture task runs it, on the sway's session.
class WaylandBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the thread starts, because it finds its session through these variables.
        // DISPLAY is removed so that no X server can stand in for the compositor.
        env_.emplace(std::map<std::string, std::optional<std::string>>{
            {"XDG_RUNTIME_DIR", sway_.env().at("XDG_RUNTIME_DIR")},
            {"WAYLAND_DISPLAY", sway_.env().at("WAYLAND_DISPLAY")},
            {"DISPLAY", std::nullopt}});
        lines_ = std::make_shared<std::string>();
        torvex_base::log::capture_for_tests(lines_);
        // The captured copies of the channel handles lead to the same queues as the fixture's own.
        thread_ = std::thread([c = commands_, e = events_] { run_clipboard_thread(c, e); });
    }
    void TearDown() override {
        // A test that has joined the thread itself leaves nothing to do here. Otherwise it must be
        // joined, since destroying a joinable std::thread terminates the process.
        if (thread_.joinable()) {
            (void)commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}});
            thread_.join();
        }
        torvex_base::log::reset_sinks();
    }

    // Sends one command and takes one event, as write() does. The helpers rely on that pairing: an
    // event left unread would be taken as the answer to the next command.
    ClipboardIoEvent poll() {
        EXPECT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Poll{}}));
        auto e = events_.blocking_recv();
        EXPECT_TRUE(e);
        return e ? std::move(*e) : ClipboardIoEvent{ClipboardIoEvent::HostEmpty{}};
    }
    // Polls until `want` holds: another program's copy reaches this one's
    // connection a moment after wl-copy has started.
    ClipboardIoEvent poll_until(const std::function<bool(const ClipboardIoEvent&)>& want) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto e = poll();
            // On timeout the last event is returned as it is, so callers check the result again.
            if (want(e) || std::chrono::steady_clock::now() > deadline) return e;
            std::this_thread::sleep_for(50ms);
        }
    }
    static bool is_text(const ClipboardIoEvent& e, const std::string& t) {
        auto* h = std::get_if<ClipboardIoEvent::HostText>(&e.value);
        return h && h->text == t;
    }
    bool write(ClipboardContent content) {
        EXPECT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Write{std::move(content), std::nullopt}}));
        auto e = events_.blocking_recv();
        EXPECT_TRUE(e);
        // std::get throws if the next event is not Written, which fails the test instead of
        // misreading the event.
        return e && std::get<ClipboardIoEvent::Written>(e->value).written;
    }
    // The answer comes through its own oneshot, not events_, so it does not disturb the pairing of
    // commands and events.
    ClipboardTextAnswer read_text() {
        auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
        EXPECT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::ReadText{std::move(tx)}}));
        auto r = rx.blocking_recv();
        EXPECT_TRUE(r);
        return r ? *r : ClipboardTextAnswer{};
    }
    fs::path file_with(const std::string& data) {
        // A new name each time leaves the file of an earlier wl-copy untouched. The temporary
        // stream closes at the end of its statement, so the data is on file before the path is
        // returned.
        auto path = files_.path() / ("f" + std::to_string(++count_));
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    std::string logged() {
        torvex_base::log::flush_all();
        return *lines_;
    }

    // Declared first, so the compositor is up before SetUp asks for its address and is still there
    // when the other members go.
    Sway sway_;
    torvex_testenv::TempDir files_{"wayland-files"};
    int count_ = 0;
    std::optional<EnvChange> env_;
    std::shared_ptr<std::string> lines_;
    ClipboardIoCommands commands_{kNoBound};
    ClipboardIoEvents events_{kNoBound};
    std::thread thread_;
};

TEST_F(WaylandBridge, TextAndHtmlGoBothWaysAndAnotherProgramsChangeIsNoticed) {
    EXPECT_TRUE(std::holds_alternative<ClipboardIoEvent::HostEmpty>(poll().value));

    // A viewer's text, read by another program on the desktop.
    ASSERT_TRUE(write(text("h\u00e9llo from a viewer")));
    EXPECT_EQ(sway_.paste("text/plain;charset=utf-8"), "h\u00e9llo from a viewer");
    EXPECT_EQ(sway_.paste("UTF8_STRING"), "h\u00e9llo from a viewer");
    // Its own content reads back through the compositor too.
    EXPECT_TRUE(is_text(poll(), "h\u00e9llo from a viewer"));

    ASSERT_TRUE(write(text("plain words", "<b>bold</b>")));
    EXPECT_EQ(sway_.paste("text/html"), "<b>bold</b>");
    EXPECT_EQ(sway_.paste("text/plain"), "plain words");

    // Another program's copy replaces it, and the next poll sees that.
    sway_.copy(file_with("copied elsewhere"), "text/plain;charset=utf-8");
    EXPECT_TRUE(is_text(poll_until([](const auto& e) { return is_text(e, "copied elsewhere"); }), "copied elsewhere"));
    auto answer = read_text();
    EXPECT_EQ(answer.kind, ClipboardTextAnswer::Kind::Text);
    EXPECT_EQ(answer.text, "copied elsewhere");
    EXPECT_EQ(logged().find("failed to open clipboard"), std::string::npos) << logged();
}

TEST_F(WaylandBridge, ImagesGoBothWays) {
    auto viewer_image = pattern(300, 200);
    auto png = encode_png_rgba(viewer_image.pixels, viewer_image.width, viewer_image.height);
    ASSERT_TRUE(png);
    ClipboardImage image;
    image.data = *png;
    ASSERT_TRUE(write(image));
    auto pasted = sway_.paste("image/png");
    ASSERT_TRUE(pasted);
    // Pixels are compared rather than PNG bytes, so the test does not depend on how the image was
    // compressed.
    auto decoded = decode_png_rgba(Bytes(pasted->begin(), pasted->end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 300u);
    EXPECT_EQ(decoded->height, 200u);
    EXPECT_EQ(decoded->pixels, viewer_image.pixels);

    // An image another program copied: no text, so the poll reports the
    // image, and a text read says it is not text.
    auto host_image = pattern(640, 480);
    auto host_png = encode_png_rgba(host_image.pixels, host_image.width, host_image.height);
    ASSERT_TRUE(host_png);
    sway_.copy(file_with(std::string(host_png->begin(), host_png->end())), "image/png");
    auto e = poll_until([](const auto& e) {
        auto* i = std::get_if<ClipboardIoEvent::HostImage>(&e.value);
        // The 300 pixel wide image may still be on the clipboard at first; the width tells the two
        // apart.
        return i && i->image.width == 640;
    });
    auto* got = std::get_if<ClipboardIoEvent::HostImage>(&e.value);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->image.height, 480u);
    EXPECT_EQ(got->image.pixels, host_image.pixels);
    EXPECT_EQ(read_text().kind, ClipboardTextAnswer::Kind::NotText);
}

TEST_F(WaylandBridge, HostTextIsSharedUpToItsBoundAndReadWholeBeyondIt) {
    // Larger than any pipe's buffer, so both sides take turns.
    std::string at_bound(kMaxClipboardBytes, 'x');
    // A letter every 4099 bytes, such as 'a' at 0, 'r' at 4099 and 'i' at 8198, makes a dropped,
    // repeated or swapped chunk visible in what would otherwise be a run of x.
    for (std::size_t i = 0; i < at_bound.size(); i += 4099) at_bound[i] = static_cast<char>('a' + i % 26);
    sway_.copy(file_with(at_bound), "text/plain;charset=utf-8");
    EXPECT_TRUE(is_text(poll_until([&](const auto& e) { return is_text(e, at_bound); }), at_bound));

    // One byte more than the bound; a read cut at the bound would equal at_bound and fail the
    // comparison.
    std::string over = at_bound + "y";
    sway_.copy(file_with(over), "text/plain;charset=utf-8");
    // Waiting for this text first also ensures that the single poll below sees the new selection
    // and not the previous one.
    EXPECT_TRUE(torvex_testenv::wait_until([&] { return read_text().text == over; }, 10s));
    // Over the bound and with no image beside it: nothing to share.
    EXPECT_TRUE(std::holds_alternative<ClipboardIoEvent::HostEmpty>(poll().value));

    // And a viewer's text of that size reaches another program whole.
    ASSERT_TRUE(write(text(over)));
    EXPECT_EQ(sway_.paste("text/plain"), over);
}

TEST_F(WaylandBridge, ShutdownEndsTheThreadAndGivesUpTheClipboard) {
    ASSERT_TRUE(write(text("only while serving")));
    ASSERT_EQ(sway_.paste(), "only while serving");
    ASSERT_TRUE(commands_.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}}));
    // Joined before the log is read, so the thread's last line is in it.
    thread_.join();
    EXPECT_NE(logged().find("info torvex_server::clipboard_capture: clipboard thread exiting"), std::string::npos)
        << logged();
    // Its connection went with it, and with that the compositor's selection.
    EXPECT_EQ(sway_.paste(), std::nullopt);
}

// A compositor that has a seat but no data-control manager (as GNOME's).
class BareCompositor {
public:
    // The socket is made in XDG_RUNTIME_DIR, which must be set beforehand. Socket and seat are
    // both in place before the thread starts, because libwayland's display is not meant to be
    // changed from two threads.
    BareCompositor() {
        display_ = wl_display_create();
        socket_ = wl_display_add_socket_auto(display_);
        wl_global_create(display_, &wl_seat_interface, 1, nullptr, [](wl_client* c, void*, std::uint32_t v, std::uint32_t id) {
            wl_resource_create(c, &wl_seat_interface, static_cast<int>(v), id);
        });
        thread_ = std::thread([d = display_] { wl_display_run(d); });
    }
    ~BareCompositor() {
        wl_display_terminate(display_);
        // The loop uses the display until it returns, so the join has to come before the destroy.
        thread_.join();
        wl_display_destroy(display_);
    }
    // Empty when no socket could be added. The name belongs to the display, so it is copied out.
    std::string socket() const { return socket_ ? socket_ : ""; }

private:
    wl_display* display_ = nullptr;
    const char* socket_ = nullptr;
    std::thread thread_;
};

TEST(WaylandClipboard, ACompositorWithoutDataControlLeavesTheClipboardOff) {
    Runtime runtime;
    EnvChange env({{"XDG_RUNTIME_DIR", runtime.path.string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    BareCompositor compositor;
    ASSERT_FALSE(compositor.socket().empty());
    // A second change, because the name is known only once the compositor exists. It saves
    // WAYLAND_DISPLAY as unset, and being destroyed first it leaves the original value for env to
    // restore.
    EnvChange wayland({{"WAYLAND_DISPLAY", compositor.socket()}});
    auto lines = std::make_shared<std::string>();
    torvex_base::log::capture_for_tests(lines);

    ClipboardIoCommands commands{kNoBound};
    ClipboardIoEvents events{kNoBound};
    torvex_test::JoinedThread t([c = commands, e = events] { run_clipboard_thread(c, e); },
                                [&] { (void)commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}}); });
    std::promise<StageOutcome> staged;
    // Taken before the promise is moved into the command.
    auto outcome = staged.get_future();
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::StageText{"x", std::move(staged)}}));
    // Blocks until the thread answers, which shows that it keeps handling commands even though it
    // could not open the clipboard.
    EXPECT_EQ(outcome.get(), StageOutcome::NoClipboard);
    ASSERT_TRUE(commands.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}}));
    t.join();
    torvex_base::log::flush_all();
    torvex_base::log::reset_sinks();
    auto warning = "warning torvex_server::clipboard_capture: failed to open clipboard, clipboard sharing disabled: ";
    auto at = lines->find(warning);
    ASSERT_NE(at, std::string::npos) << *lines;
    // Searched from the warning onwards, so the reason cannot be matched in an earlier line.
    EXPECT_NE(lines->find("offers no data-control manager", at), std::string::npos) << *lines;
}

}  // namespace wayland_clipboard_test
