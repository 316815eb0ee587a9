// The X11 CLIPBOARD selection. One worker thread owns the X connection: it
// answers other programs' requests for what this process has put on the
// clipboard (INCR for large content) and runs the reads and writes that the
// clipboard thread hands it, which wait for their outcome.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "torvex_display/linux/x_errors.hpp"
#include "torvex_base/text.hpp"
#include "torvex_server/clipboard_capture/desktop_clipboard.hpp"
#include "torvex_server/clipboard_capture/worker_jobs.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's Status would shadow the layer's own.
#undef Status

namespace torvex_server::clipboard_capture {

namespace {

using torvex_base::unexpected;
using torvex_display::linux::XDisplay;
using Clock = std::chrono::steady_clock;

// How long another program has to answer one step of a transfer.
constexpr std::chrono::milliseconds kOwnerTimeout{1000};
// An owner that let a request time out is not asked again for this long
// while it holds the clipboard: every read would otherwise hold the
// clipboard thread (and the writes and requests queued behind it) for the
// whole timeout.
constexpr std::chrono::seconds kSilentOwnerPause{10};
// Content above this goes out in INCR chunks of this size.
constexpr std::size_t kIncrChunk = 256 * 1024;

using Shared = std::shared_ptr<const Bytes>;

// One INCR transfer: the requestor deletes the property to ask for each chunk, and
// continue_outgoing answers with the next.
struct Outgoing {
    Window requestor;
    Atom property;
    // The type of the real data, put on each chunk; the property that announces the transfer has
    // the type INCR instead.
    Atom type;
    // Keeps the content alive when the clipboard changes hands during the transfer.
    Shared data;
    std::size_t offset = 0;
    Clock::time_point last;
};

// The caller's thread prepares content and decodes results; calls to the X server run as jobs on
// the worker. Only the constructor, before that thread starts, and the destructor, after it has
// ended, use the connection from elsewhere.
class X11Clipboard final : public DesktopClipboard {
public:
    explicit X11Clipboard(XDisplay display) : display_(std::move(display)) {
        dpy_ = display_.get();
        Window root = DefaultRootWindow(dpy_);
        // Never mapped, so never seen. It serves as the owner of the clipboard when writing, and
        // its property is where other programs put their answers when reading.
        window_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
        // Without this mask no PropertyNotify would arrive for the window, and INCR reads could
        // not tell when a chunk is there.
        XSelectInput(dpy_, window_, PropertyChangeMask);
        // The atoms are all looked up before the worker starts and do not change later, so the
        // reading methods may use them on the caller's thread.
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        utf8_ = atom("UTF8_STRING");
        text_plain_utf8_ = atom("text/plain;charset=utf-8");
        text_plain_ = atom("text/plain");
        text_ = atom("TEXT");
        html_ = atom("text/html");
        png_ = atom("image/png");
        incr_ = atom("INCR");
        property_ = atom("TORVEX_CLIPBOARD");
        XFlush(dpy_);
        jobs_.open();
        worker_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        // Set on the worker, so the flag needs no lock. After the join this thread is the
        // connection's only user and may destroy the window.
        jobs_.post([this] { stopping_ = true; });
        worker_.join();
        XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
    }

    // Asks what is offered first, then converts only forms on that list. An owner that does not
    // answer gives an empty list, so the caller hears that there is no text.
    torvex_base::Result<std::string, std::string> read_text() override {
        auto offered = jobs_.call<std::vector<Atom>>([this] { return offered_targets(); });
        // The two UTF-8 forms come first; STRING is Latin-1 and cannot hold most scripts, so it is
        // the last resort.
        for (Atom target : {utf8_, text_plain_utf8_, Atom{XA_STRING}}) {
            if (std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
            auto r = jobs_.call<torvex_base::Result<Bytes, std::string>>([this, target] { return convert(target); });
            // A form that was listed but fails to convert is no reason to stop: the next one is
            // tried.
            if (!r) continue;
            std::string text(r->begin(), r->end());
            if (target == XA_STRING) text = latin1_to_utf8(text);
            if (!torvex_base::is_utf8(text)) continue;
            return text;
        }
        return unexpected(std::string("the clipboard holds no text"));
    }

    // Only PNG is read. The list is checked first, so a clipboard without an image is reported as
    // such and not as a failed conversion.
    torvex_base::Result<RgbaImage, std::string> read_image() override {
        auto offered = jobs_.call<std::vector<Atom>>([this] { return offered_targets(); });
        if (std::find(offered.begin(), offered.end(), png_) == offered.end())
            return unexpected(std::string("the clipboard holds no image"));
        auto r = jobs_.call<torvex_base::Result<Bytes, std::string>>([this] { return convert(png_); });
        if (!r) return unexpected(r.error());
        auto image = decode_png_rgba(*r);
        if (!image) return unexpected(std::string("the clipboard image does not decode"));
        return std::move(*image);
    }

    Status write_text(const std::string& text) override {
        auto data = std::make_shared<const Bytes>(text.begin(), text.end());
        // One buffer under four targets. A request for TEXT is answered with the type UTF8_STRING,
        // see serve.
        std::map<Atom, Shared> offers{{utf8_, data}, {text_plain_utf8_, data}, {text_plain_, data}, {text_, data}};
        return jobs_.call<Status>([this, offers = std::move(offers)]() mutable { return own(std::move(offers)); });
    }

    // The markup goes out only as text/html; the text targets all get `alt_text`.
    Status write_html(const std::string& html, const std::string& alt_text) override {
        auto text = std::make_shared<const Bytes>(alt_text.begin(), alt_text.end());
        auto markup = std::make_shared<const Bytes>(html.begin(), html.end());
        std::map<Atom, Shared> offers{{html_, markup}, {utf8_, text}, {text_plain_utf8_, text}, {text_plain_, text}, {text_, text}};
        return jobs_.call<Status>([this, offers = std::move(offers)]() mutable { return own(std::move(offers)); });
    }

    Status write_image(const RgbaImage& image) override {
        // Done on the calling thread, so the worker can answer other programs during the encoding.
        auto png = encode_png_rgba(image.pixels, image.width, image.height);
        if (!png) return unexpected(png.error());
        std::map<Atom, Shared> offers{{png_, std::make_shared<const Bytes>(std::move(*png))}};
        return jobs_.call<Status>([this, offers = std::move(offers)]() mutable { return own(std::move(offers)); });
    }

private:
    // False asks the server to create a name it does not know yet, so a missing atom is not an
    // error.
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    // A Latin-1 byte is its own code point, and from 0x80 up that takes two bytes in UTF-8. 0xE9
    // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static std::string latin1_to_utf8(const std::string& s) {
        std::string out;
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass the
        // test for ASCII.
        for (unsigned char c : s) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }

    void run() {
        while (!stopping_) {
            // Events before jobs, so a job sees offers_ as it is after any loss of the clipboard
            // that has already been reported.
            pump();
            jobs_.run();
            if (stopping_) break;
            // The limit also sets how often expire_outgoing gets its turn when nothing else
            // happens.
            wait_for_work(std::chrono::milliseconds(250));
            expire_outgoing();
        }
    }

    void wait_for_work(std::chrono::milliseconds limit) {
        // Xlib may already have read events into its own queue; the socket would then look quiet
        // and the poll would sleep on them. XPending also flushes waiting requests.
        if (XPending(dpy_)) return;
        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {jobs_.wake_fd(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(limit.count()));
        if (fds[1].revents & POLLIN) {
            jobs_.clear_wake();
        }
    }

    // Handles every queued X event; a SelectionNotify for this window is kept
    // for the conversion that waits for it.
    void pump() {
        // Runs from the main loop and, through wait_until, in the middle of a job. It handles
        // events only and starts no jobs, so a conversion that is waiting is not entered a second
        // time.
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            handle(e);
        }
    }

    void handle(const XEvent& e) {
        switch (e.type) {
            case SelectionRequest: serve(e.xselectionrequest); break;
            case SelectionClear: 
                // Another program has taken the clipboard, so reads must go to it from now on.
                // INCR transfers under way finish from their own reference.
                if (e.xselectionclear.selection == clipboard_) offers_.clear();
                break;
            case PropertyNotify:
                // Changes on the own window belong to a read in INCR chunks; deletions on any
                // other window come from a requestor that wants its next chunk.
                if (e.xproperty.window == window_) {
                    if (e.xproperty.state == PropertyNewValue && e.xproperty.atom == property_) property_new_ = true;
                } else if (e.xproperty.state == PropertyDelete) {
                    continue_outgoing(e.xproperty.window, e.xproperty.atom);
                }
                break;
            case SelectionNotify:
                if (e.xselection.requestor == window_) {
                    // Only recorded here; convert waits for the flag. A property of 0 means that
                    // the owner refused the form.
                    notified_ = true;
                    notified_property_ = e.xselection.property;
                }
                break;
            default: break;
        }
    }

    // Takes the clipboard with `offers`, which replace the earlier content as a whole.
    Status own(std::map<Atom, Shared> offers) {
        offers_ = std::move(offers);
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        // The request to become owner has no reply of its own, so the server is asked who the
        // owner is now.
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
            offers_.clear();
            return unexpected(std::string("another program holds on to the clipboard"));
        }
        if (display_.lost()) return unexpected(std::string("the X connection is lost"));
        return {};
    }

    // Answers each request, also those it cannot meet: the reply's property stays 0, which tells
    // the requestor no, instead of leaving it to time out.
    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy_;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = 0;
        // Requestors from before the current conventions name no property; the target's own name
        // is used for them.
        Atom prop = req.property != 0 ? req.property : req.target;
        if (req.selection == clipboard_ && !offers_.empty()) {
            if (req.target == targets_) {
                std::vector<Atom> list{targets_};
                for (const auto& [a, _] : offers_) list.push_back(a);
                // Xlib takes items of format 32 as an array of long, and an Atom is an unsigned
                // long, so the vector can be passed as it is.
                XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = prop;
            } else if (auto it = offers_.find(req.target); it != offers_.end()) {
                // TEXT asks for whatever encoding the owner prefers, so the reply must name the
                // one it really is.
                Atom type = req.target == text_ ? utf8_ : req.target;
                const Bytes& data = *it->second;
                if (data.size() > kIncrChunk) {
                    // Announce the size, then send chunks as the requestor deletes each one.
                    long size = static_cast<long>(data.size());
                    // Selected before the property is written, or the requestor could delete it
                    // before this client is told of deletions.
                    XSelectInput(dpy_, req.requestor, PropertyChangeMask);
                    XChangeProperty(dpy_, req.requestor, prop, incr_, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    // Offset 0, as the announcement carries no content; the first chunk goes out
                    // once the requestor has deleted it.
                    outgoing_.push_back(Outgoing{req.requestor, prop, type, it->second, 0, Clock::now()});
                } else {
                    XChangeProperty(dpy_, req.requestor, prop, type, 8, PropModeReplace, data.data(),
                                    static_cast<int>(data.size()));
                }
                reply.property = prop;
            }
        }
        // With an event mask of 0 the event goes to the client that created the window, which is
        // the one that asked.
        XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
    }

    // Sends the next chunk. Content of 600,000 bytes goes out as 262,144, 262,144 and 75,712 bytes
    // and then one of 0, which tells the requestor that the transfer is complete.
    void continue_outgoing(Window w, Atom prop) {
        for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            // Both must match: one window can take several transfers through different properties,
            // and deletions of unrelated properties find no entry.
            if (it->requestor != w || it->property != prop) continue;
            std::size_t n = std::min(kIncrChunk, it->data->size() - it->offset);
            XChangeProperty(dpy_, w, prop, it->type, 8, PropModeReplace, it->data->data() + it->offset, static_cast<int>(n));
            it->last = Clock::now();
            if (n == 0) {
                XSelectInput(dpy_, w, NoEventMask);
                outgoing_.erase(it);
            } else {
                it->offset += n;
            }
            XFlush(dpy_);
            return;
        }
    }

    // A requestor that stopped taking chunks is given up.
    void expire_outgoing() {
        // 5 x 1000 ms, so five seconds, counted from the last chunk and not from the start.
        auto now = Clock::now();
        outgoing_.remove_if([&](const Outgoing& o) { return now - o.last > 5 * kOwnerTimeout; });
    }

    // Waits, serving requests meanwhile, until `done` holds or the time is up.
    bool wait_until(const std::function<bool()>& done) {
        // Each call has a full timeout of its own, so a transfer in many chunks may take longer
        // than that in all.
        auto deadline = Clock::now() + kOwnerTimeout;
        for (;;) {
            pump();
            // Tested before the deadline, so an answer that pump has just handled counts even when
            // time has run out.
            if (done()) return true;
            if (display_.lost()) return false;
            auto now = Clock::now();
            if (now >= deadline) return false;
            // Only the X connection is watched: jobs that arrive meanwhile wait behind the current
            // one. The cast rounds down, so a millisecond is added to the limit; with 0.4 ms left
            // the poll sleeps 1 ms and does not spin at 0.
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
        }
    }

    // Reads the property whole, refusing more than the transfer limit before
    // taking it.
    torvex_base::Result<std::pair<Atom, Bytes>, std::string> take_property(std::size_t room) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // A length of 0 fetches no content, just the type and, in `after`, the size in bytes.
        if (XGetWindowProperty(dpy_, window_, property_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) != Success)
            return unexpected(std::string("the clipboard content cannot be read"));
        // Xlib can return a buffer even when it holds no items, so it is freed here as well.
        if (data) XFree(data);
        if (after > room) {
            XDeleteProperty(dpy_, window_, property_);
            return unexpected(std::string("the clipboard content is too large"));
        }
        data = nullptr;
        // Lengths count in units of four bytes, rounded up: 10 bytes ask for (10 + 3) / 4 = 3
        // units. True deletes the property once it is read to the end, which in an INCR transfer
        // asks the owner for the next chunk.
        if (XGetWindowProperty(dpy_, window_, property_, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType,
                               &type, &format, &items, &after, &data) != Success)
            return unexpected(std::string("the clipboard content cannot be read"));
        Bytes out;
        if (data) {
            // Xlib hands out format 32 as long, whatever its size. Where a long has 8 bytes, three
            // atoms fill 24 bytes here though they are 12 in the property.
            std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
            out.assign(data, data + items * unit);
            XFree(data);
        }
        // A property that does not exist comes back as type 0 with no bytes, which is not an error
        // here.
        return std::pair{type, std::move(out)};
    }

    // The forms the clipboard's owner offers (its TARGETS).
    std::vector<Atom> offered_targets() {
        std::vector<Atom> out;
        // While this process owns the clipboard, the list comes straight from its own content.
        if (!offers_.empty()) {
            for (const auto& [a, _] : offers_) out.push_back(a);
            return out;
        }
        auto r = convert(targets_);
        // An empty clipboard, a refusal and a timeout all give an empty list.
        if (!r) return out;
        // Steps in units of long, as take_property leaves them; memcpy spares the byte buffer any
        // alignment need.
        for (std::size_t i = 0; i + sizeof(long) <= r->size(); i += sizeof(long)) {
            long a;
            std::memcpy(&a, r->data() + i, sizeof a);
            out.push_back(static_cast<Atom>(a));
        }
        return out;
    }

    // Runs on the worker and keeps it for as long as the owner takes, though other programs'
    // requests are still served during the wait.
    torvex_base::Result<Bytes, std::string> convert(Atom target) {
        if (!offers_.empty()) {
            // Our own content: no round trip through the server.
            auto it = offers_.find(target);
            if (it == offers_.end()) return unexpected(std::string("the clipboard has no such form"));
            return Bytes(*it->second);
        }
        const Window owner = XGetSelectionOwner(dpy_, clipboard_);
        if (owner == 0) return unexpected(std::string("the clipboard is empty"));
        // The pause belongs to one owner window: after a timeout its reads fail at once for ten
        // seconds, while a program that takes the clipboard with another window is asked right
        // away.
        if (owner == silent_owner_ && Clock::now() < silent_until_)
            return unexpected(std::string("the clipboard owner did not answer"));
        // Removes what a late answer to an earlier, abandoned request may have left, so it is not
        // taken for this one.
        XDeleteProperty(dpy_, window_, property_);
        // Reset before the request goes out, or the notice for an earlier conversion would end the
        // wait.
        notified_ = false;
        XConvertSelection(dpy_, clipboard_, target, property_, window_, CurrentTime);
        XFlush(dpy_);
        if (!wait_until([this] { return notified_; })) {
            silent_owner_ = owner;
            silent_until_ = Clock::now() + kSilentOwnerPause;
            return unexpected(std::string("the clipboard owner did not answer"));
        }
        // Any answer ends the pause, even a refusal: it shows that the owner responds.
        silent_owner_ = 0;
        if (notified_property_ == 0) return unexpected(std::string("the clipboard has no such form"));
        // If the answer is an INCR announcement, the deletion in take_property also tells the
        // owner to begin.
        auto first = take_property(kMaxClipboardTransferBytes);
        if (!first) return unexpected(first.error());
        if (first->first != incr_) {
            if (!type_fits(target, first->first)) return unexpected(std::string("the clipboard owner answered another form"));
            return std::move(first->second);
        }

        // INCR: each new value of the property is one chunk; an empty one ends it.
        Bytes out;
        for (;;) {
            // A chunk that arrives right after the last deletion is not lost by this: its event
            // stays queued until wait_until pumps it.
            property_new_ = false;
            if (!wait_until([this] { return property_new_; }))
                return unexpected(std::string("the clipboard owner stopped sending"));
            // The room left shrinks with each chunk, so the limit holds for the whole transfer and
            // not for each part.
            auto chunk = take_property(kMaxClipboardTransferBytes - out.size());
            if (!chunk) return unexpected(chunk.error());
            // No property at all is a stale notice, not the end of the transfer.
            if (chunk->first == 0) continue;
            if (!type_fits(target, chunk->first)) return unexpected(std::string("the clipboard owner answered another form"));
            if (chunk->second.empty()) return out;
            out.insert(out.end(), chunk->second.begin(), chunk->second.end());
        }
    }

    // Whether an answer of `type` is the form `target` that was asked for.
    bool type_fits(Atom target, Atom type) const {
        // TARGETS is by convention answered with the type ATOM, but an answer typed TARGETS is
        // taken as well.
        if (target == targets_) return type == XA_ATOM || type == targets_;
        // UTF8_STRING names the same encoding, so that answer is as good.
        if (target == text_plain_utf8_) return type == target || type == utf8_;
        return type == target;
    }

    XDisplay display_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atom clipboard_, targets_, utf8_, text_plain_utf8_, text_plain_, text_, html_, png_, incr_, property_;
    // Not empty means that this process owns the clipboard; reads use that to skip the server.
    std::map<Atom, Shared> offers_;
    std::list<Outgoing> outgoing_;
    bool notified_ = false;
    Atom notified_property_ = 0;
    bool property_new_ = false;
    bool stopping_ = false;
    // The window that last let a request time out, or 0 for none; silent_until_ counts only
    // together with it.
    Window silent_owner_ = 0;
    Clock::time_point silent_until_{};

    WorkerJobs jobs_;
    std::thread worker_;
};

}  // namespace

torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open_x11_clipboard() {
    auto display = XDisplay::open(nullptr);
    if (!display) return unexpected(display.error().to_string());
    return std::unique_ptr<DesktopClipboard>(new X11Clipboard(std::move(*display)));
}

}  // namespace torvex_server::clipboard_capture
