// The Wayland clipboard through the compositor's data-control protocol,
// which lets a client without a focused surface read and set a seat's
// selection. One worker thread owns the Wayland connection: it follows the
// selection the compositor announces, serves what this process has put on
// the clipboard to whoever asks for it, and runs the reads and writes that
// the clipboard thread hands it. Transfers go through pipes the worker polls
// beside the connection, so a read of content this process itself serves
// cannot wait on itself.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <wayland-client.h>

#include "torvex_base/text.hpp"
#include "torvex_server/clipboard_capture/desktop_clipboard.hpp"
#include "torvex_server/clipboard_capture/worker_jobs.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace torvex_server::clipboard_capture {

namespace {

using torvex_base::unexpected;
using Clock = std::chrono::steady_clock;
using Shared = std::shared_ptr<const Bytes>;

// How long another program may leave a transfer without progress.
constexpr std::chrono::milliseconds kOwnerTimeout{1000};
// Both the read buffer on the worker's stack and the most that one write to a pipe is asked to
// take.
constexpr std::size_t kChunk = 64 * 1024;

// Read in this order; the first one offered that decodes as UTF-8 wins.
constexpr const char* kTextReadTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
// Offered for text this process writes, as the X11 side offers its targets.
constexpr const char* kTextWriteTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"};
constexpr const char* kHtmlType = "text/html";
constexpr const char* kPngType = "image/png";

std::string errno_text(int e) { return std::strerror(e); }

// Declared early because a Source points back to the clipboard that made it.
class WaylandClipboard;

// Content another program offers: its MIME types as the compositor listed them.
struct Offer {
    // Nothing here frees the proxy: whoever takes an Offer out of the list must destroy it first,
    // as on_selection and drop_offers do.
    zwlr_data_control_offer_v1* proxy = nullptr;
    // Filled by on_offer_type, one event per type, before the selection event names the offer.
    std::vector<std::string> types;

    // An exact comparison: a type that differs only in letter case or in its parameters does not
    // match.
    bool has(const std::string& type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
};

// Content this process offers, by MIME type.
struct Source {
    // The listener gets the Source as its data, so this is the callbacks' only way back to the
    // clipboard's lists.
    WaylandClipboard* owner = nullptr;
    zwlr_data_control_source_v1* proxy = nullptr;
    // Types that carry the same bytes share one buffer, so four names for a text cost one copy of
    // it.
    std::map<std::string, Shared> content;
};

// One read under way. The worker appends what the pipe yields until end of file, while the thread
// that asked waits on the future of `done`.
struct Incoming {
    int fd = -1;
    Bytes data;
    // The time of the last progress, not of the start: a slow transfer that keeps moving does not
    // expire.
    Clock::time_point last;
    // Must be given a value before the entry is erased, or the waiting thread gets a
    // broken-promise exception instead of an answer. The destructor, fail and finish each do so.
    std::promise<torvex_base::Result<Bytes, std::string>> done;
};

// One program being served. The entry needs neither the Source nor the connection once it exists,
// only its pipe and its reference to the content.
struct Outgoing {
    int fd = -1;
    Shared data;
    std::size_t offset = 0;
    Clock::time_point last;
};

// The public methods block their caller and do their work as jobs on the worker. After open has
// started that thread, the selection, the owned source and the transfer lists are touched only
// there until the destructor has joined it, which is why no member here has a lock.
class WaylandClipboard final : public DesktopClipboard {
public:
    // Connects on the calling thread, before the worker exists, so setup needs no hand-over. When
    // a step fails, the destructor of `self` releases whatever was already made.
    static torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open() {
        std::unique_ptr<WaylandClipboard> self(new WaylandClipboard());
        if (auto r = self->connect(); !r) return unexpected(r.error());
        if (!self->jobs_.open()) return unexpected("eventfd: " + errno_text(errno));
        // The raw pointer stays good: the object lives on the heap, so moving the unique_ptr does
        // not move it, and the destructor joins the thread before the members go.
        self->worker_ = std::thread([p = self.get()] { p->run(); });
        return std::unique_ptr<DesktopClipboard>(std::move(self));
    }

    // Also runs on an object whose connect stopped half way, hence the check before each handle.
    // The worker has to end first; only then may this thread touch its lists and the connection.
    ~WaylandClipboard() override {
        if (worker_.joinable()) {
            // The flag is set by a job so that the worker itself writes it, which needs no atomic,
            // and the post also wakes it from its poll.
            jobs_.post([this] { stopping_ = true; });
            worker_.join();
        }
        for (auto& in : incoming_) {
            ::close(in.fd);
            in.done.set_value(unexpected(std::string("the clipboard was closed")));
        }
        for (auto& out : outgoing_) ::close(out.fd);
        // Proxies belong to the connection, so they are destroyed before the disconnect.
        drop_offers();
        if (owned_) drop_source(owned_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) {
            // Requests only collect in a buffer until a flush, so this sends the destroy requests
            // made above before the socket closes.
            wl_display_flush(display_);
            wl_display_disconnect(display_);
        }
    }

    // Each type is a transfer of its own. With an owner that offers only "text/plain", the first
    // two calls come back with the empty error at once and the third reads the content.
    torvex_base::Result<std::string, std::string> read_text() override {
        for (const char* type : kTextReadTypes) {
            auto r = receive(type);
            if (!r) {
                if (r.error().empty()) continue;  // not offered as this type
                // A real failure ends the whole read, so an owner that never answers costs one
                // timeout and not one for each type.
                return unexpected(r.error());
            }
            std::string text(r->begin(), r->end());
            // Bytes that are not UTF-8 count as a miss, and the next type gets its turn; if none
            // is left the caller hears that there is no text.
            if (!torvex_base::is_utf8(text)) continue;
            return text;
        }
        return unexpected(std::string("the clipboard holds no text"));
    }

    // The transfer limit bounds the PNG file and the decoder's default limit bounds its pixels. A
    // malformed image and one that is too large give the same error text.
    torvex_base::Result<RgbaImage, std::string> read_image() override {
        auto r = receive(kPngType);
        if (!r) return unexpected(r.error().empty() ? std::string("the clipboard holds no image") : r.error());
        auto image = decode_png_rgba(*r);
        if (!image) return unexpected(std::string("the clipboard image does not decode"));
        return std::move(*image);
    }

    // The text is copied into a shared buffer here, so neither the job nor later readers depend on
    // the caller's string.
    Status write_text(const std::string& text) override {
        auto data = std::make_shared<const Bytes>(text.begin(), text.end());
        std::map<std::string, Shared> content;
        for (const char* type : kTextWriteTypes) content[type] = data;
        return own(std::move(content));
    }

    // Programs that ask for HTML get the markup and those that ask for any of the text types get
    // `alt_text`; both belong to one source and are replaced together.
    Status write_html(const std::string& html, const std::string& alt_text) override {
        auto text = std::make_shared<const Bytes>(alt_text.begin(), alt_text.end());
        std::map<std::string, Shared> content{{kHtmlType, std::make_shared<const Bytes>(html.begin(), html.end())}};
        for (const char* type : kTextWriteTypes) content[type] = text;
        return own(std::move(content));
    }

    Status write_image(const RgbaImage& image) override {
        // Encoding happens on the calling thread, so the worker goes on serving transfers during
        // it.
        auto png = encode_png_rgba(image.pixels, image.width, image.height);
        if (!png) return unexpected(png.error());
        return own({{kPngType, std::make_shared<const Bytes>(std::move(*png))}});
    }

private:
    WaylandClipboard() = default;

    // --- Connection -------------------------------------------------------

    Status connect() {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        // Only the error texts use this name; libwayland looks up the display itself when it is
        // passed null.
        std::string shown = name && *name ? name : "wayland-0";
        display_ = wl_display_connect(nullptr);
        if (!display_) return unexpected(fmt::format("cannot connect to the Wayland compositor {}: {}", shown, errno_text(errno)));
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        // Globals arrive as events. The roundtrip returns after the compositor has answered the
        // registry request and on_global has run for each global it listed, so a null manager or
        // seat below means that none was announced.
        if (wl_display_roundtrip(display_) < 0) return unexpected(connection_error());
        if (!manager_) return unexpected(fmt::format("the compositor {} offers no data-control manager", shown));
        if (!seat_) return unexpected(fmt::format("the compositor {} has no seat", shown));
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
        // The compositor announces the current selection right after the bind.
        if (wl_display_roundtrip(display_) < 0) return unexpected(connection_error());
        return {};
    }

    // libwayland reports 0 when it has recorded no fatal error; EPIPE then stands in, so the text
    // does not end in "Success".
    std::string connection_error() const {
        int e = wl_display_get_error(display_);
        return fmt::format("the Wayland connection failed: {}", errno_text(e ? e : EPIPE));
    }

    // Runs inside the first roundtrip of connect, and again should a global appear later; the null
    // checks keep the first seat and the first manager in place.
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<WaylandClipboard*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
            // The first seat: a desktop with several seats shares the one
            // its compositor lists first.
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager_) {
            // Version 1 is bound whatever the compositor supports, so it sends only the events of
            // that version, which are the ones the listeners below handle.
            self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    // Removals are not acted on, but the listener table needs a function for an event that can
    // arrive.
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

    // --- The selection ----------------------------------------------------

    static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
        auto* self = static_cast<WaylandClipboard*>(data);
        // On the heap, because its address becomes the listener's data and must survive the vector
        // growing.
        auto offer = std::make_unique<Offer>();
        offer->proxy = proxy;
        // Attached within this callback because the offer's type events come right behind it and
        // would otherwise find no listener.
        zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, offer.get());
        self->offers_.push_back(std::move(offer));
    }

    // With an old offer A and a new offer B in the list, a selection event for B destroys A and
    // leaves only B. A null `proxy` means that the clipboard is empty, so no offer is kept. A read
    // already under way goes on, since it holds just its pipe.
    static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
        auto* self = static_cast<WaylandClipboard*>(data);
        // Every offer but the new selection is spent: destroy them.
        std::unique_ptr<Offer> keep;
        for (auto& o : self->offers_) {
            if (proxy && o->proxy == proxy) {
                keep = std::move(o);
            } else {
                zwlr_data_control_offer_v1_destroy(o->proxy);
            }
        }
        self->offers_.clear();
        self->selection_ = keep.get();
        if (keep) self->offers_.push_back(std::move(keep));
    }

    // The compositor will send nothing more through this device. With device_ null, later writes
    // are refused and the destructor does not destroy it twice; with no selection, reads find
    // nothing offered.
    static void on_finished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<WaylandClipboard*>(data);
        self->drop_offers();
        zwlr_data_control_device_v1_destroy(device);
        self->device_ = nullptr;
    }
    static constexpr zwlr_data_control_device_v1_listener kDeviceListener{on_data_offer, on_selection, on_finished};

    static void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
        // The data is the Offer, not the clipboard. The type is copied because the string belongs
        // to libwayland and lasts only for the callback.
        static_cast<Offer*>(data)->types.emplace_back(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener kOfferListener{on_offer_type};

    void drop_offers() {
        for (auto& o : offers_) zwlr_data_control_offer_v1_destroy(o->proxy);
        offers_.clear();
        selection_ = nullptr;
    }

    // --- What this process serves -------------------------------------------

    static void on_send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) {
        // The descriptor belongs to this process from here on, so each path must close it or hand
        // it to an Outgoing entry.
        auto* source = static_cast<Source*>(data);
        auto it = source->content.find(type);
        // The program at the other end may have made a blocking pipe. Without O_NONBLOCK, a reader
        // that stops reading would hold up the whole worker in a write.
        if (it == source->content.end() || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
            ::close(fd);
            return;
        }
        // Nothing is written yet: the next turn of the loop polls the pipe, and push writes once
        // there is room.
        source->owner->outgoing_.push_back(Outgoing{fd, it->second, 0, Clock::now()});
    }

    // The compositor no longer uses this source, usually because another program has set the
    // clipboard. owned_ is cleared before the source is freed, or the next write or the destructor
    // would drop it a second time.
    static void on_cancelled(void* data, zwlr_data_control_source_v1*) {
        auto* source = static_cast<Source*>(data);
        auto* self = source->owner;
        if (self->owned_ == source) self->owned_ = nullptr;
        self->drop_source(source);
    }
    static constexpr zwlr_data_control_source_v1_listener kSourceListener{on_send, on_cancelled};

    // Transfers already under way keep their own reference to the content.
    void drop_source(Source* source) {
        // A destroyed proxy gets no more callbacks, so the Source that they would use can be
        // deleted right after.
        zwlr_data_control_source_v1_destroy(source->proxy);
        delete source;
    }

    // Makes `content` the clipboard. The job runs on the worker and the caller waits for its
    // status, which tells that the request was queued, not that the compositor has confirmed it.
    Status own(std::map<std::string, Shared> content) {
        return jobs_.call<Status>([this, content = std::move(content)]() mutable -> Status {
            if (!broken_.empty()) return unexpected(broken_);
            if (!device_) return unexpected(std::string("the compositor ended the clipboard's data device"));
            auto* source = new Source{this, zwlr_data_control_manager_v1_create_data_source(manager_), std::move(content)};
            zwlr_data_control_source_v1_add_listener(source->proxy, &kSourceListener, source);
            // The types must all be named before set_selection; the protocol makes a later offer
            // an error.
            for (const auto& [type, _] : source->content) zwlr_data_control_source_v1_offer(source->proxy, type.c_str());
            zwlr_data_control_device_v1_set_selection(device_, source->proxy);
            // The old source goes only after the new one has been set, so the clipboard is not
            // empty in between.
            if (owned_) drop_source(owned_);
            owned_ = source;
            // EAGAIN means that the socket is full for now; the rest stays buffered, and run
            // flushes it when the socket can take more.
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                fail(connection_error());
                return unexpected(broken_);
            }
            return {};
        });
    }

    // --- Reading another program's content -------------------------------

    // The selection's content as `type`; an empty error text when the
    // selection is not offered as that type.
    torvex_base::Result<Bytes, std::string> receive(const std::string& type) {
        using Answer = torvex_base::Result<Bytes, std::string>;
        // Two waits in turn: the job only starts the transfer and returns a future, then the
        // caller waits on that future. If the job itself waited for the content, the worker could
        // not poll the pipe that brings it.
        auto pending = jobs_.call<std::future<Answer>>([this, type]() -> std::future<Answer> {
            // For answers known at once: the future keeps the value after this local promise is
            // gone, so the caller handles both cases alike.
            std::promise<Answer> now;
            auto answer = [&](Answer a) {
                now.set_value(std::move(a));
                return now.get_future();
            };
            if (!broken_.empty()) return answer(unexpected(broken_));
            // An empty clipboard gives the same empty error as a missing type, and read_text and
            // read_image report both as nothing to read.
            if (!selection_ || !selection_->has(type)) return answer(unexpected(std::string()));
            int fds[2];
            // The read end must not block, since pull reads until EAGAIN. O_CLOEXEC keeps child
            // processes from inheriting the write end, which would hold back the end of file.
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) return answer(unexpected("pipe: " + errno_text(errno)));
            // The request carries a duplicate of the write end; ours goes now,
            // so the owner's close is the end of the content.
            zwlr_data_control_offer_v1_receive(selection_->proxy, type.c_str(), fds[1]);
            ::close(fds[1]);
            // The request is still in libwayland's buffer at this point; run flushes it after the
            // jobs and before it polls.
            incoming_.push_back(Incoming{fds[0], {}, Clock::now(), {}});
            return incoming_.back().done.get_future();
        });
        return pending.get();
    }

    // --- The worker -------------------------------------------------------

    void fail(std::string why) {
        // The first cause is kept, as later errors on a dead connection only follow from it. The
        // loop goes on with broken_ set, so later jobs are still answered; outgoing transfers
        // continue because they use pipes, not the connection.
        if (!broken_.empty()) return;
        broken_ = std::move(why);
        for (auto& in : incoming_) {
            ::close(in.fd);
            in.done.set_value(unexpected(broken_));
        }
        incoming_.clear();
    }

    void run() {
        // A reader that closes its end early must not end the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // The mask applies to this thread alone. A write to a pipe without a reader then fails
        // with EPIPE, which push handles.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        // One turn runs the jobs, flushes what they requested, polls, moves the transfers,
        // dispatches Wayland events and drops what has timed out.
        while (!stopping_) {
            jobs_.run();
            // The stop job runs inside jobs_.run(), so the flag is checked again before the thread
            // goes to sleep.
            if (stopping_) break;
            bool reading = false;
            bool flush_pending = false;
            if (broken_.empty()) {
                // prepare_read refuses while events are queued. They have to be dispatched first:
                // the poll watches the socket and would sleep on events that have already been
                // read from it.
                while (wl_display_prepare_read(display_) != 0) {
                    if (wl_display_dispatch_pending(display_) < 0) {
                        fail(connection_error());
                        break;
                    }
                }
                if (broken_.empty()) {
                    // From here each path must end the prepared read, with either
                    // wl_display_read_events or wl_display_cancel_read.
                    reading = true;
                    if (wl_display_flush(display_) < 0) {
                        if (errno == EAGAIN) {
                            // The socket is full, so the poll also waits for room to write and the
                            // next turn flushes again.
                            flush_pending = true;
                        } else {
                            wl_display_cancel_read(display_);
                            reading = false;
                            fail(connection_error());
                        }
                    }
                }
            }

            std::vector<pollfd> fds;
            // Positions matter: 0 is the wake-up, 1 the connection, then the incoming and the
            // outgoing transfers in list order. No job or callback runs before those entries are
            // read back.
            fds.push_back({jobs_.wake_fd(), POLLIN, 0});
            // poll ignores a negative descriptor and reports no events for it, so the positions
            // stay the same without a connection.
            fds.push_back({reading ? wl_display_get_fd(display_) : -1,
                           static_cast<short>(POLLIN | (flush_pending ? POLLOUT : 0)), 0});
            for (const auto& in : incoming_) fds.push_back({in.fd, POLLIN, 0});
            for (const auto& out : outgoing_) fds.push_back({out.fd, POLLOUT, 0});
            ::poll(fds.data(), fds.size(), static_cast<int>(poll_timeout().count()));

            if (fds[0].revents & POLLIN) {
                // Cleared before the jobs run at the top of the next turn, so a job posted in
                // between makes the descriptor readable again and is not missed.
                jobs_.clear_wake();
            }
            // The transfers first, while the lists still match what was
            // polled: dispatching below may add a transfer (another
            // program asks for what this one serves) or end them all.
            std::size_t i = 2;
            for (auto it = incoming_.begin(); it != incoming_.end(); ++i) {
                // Any event counts, not just POLLIN: an owner that closes its end with nothing
                // left to read shows up as POLLHUP alone. `i` moves on with each entry, erased or
                // not, because pull returns the entry after the one it was given.
                it = (fds[i].revents != 0) ? pull(it) : std::next(it);
            }
            for (auto it = outgoing_.begin(); it != outgoing_.end(); ++i) {
                it = (fds[i].revents != 0) ? push(it) : std::next(it);
            }
            if (reading) {
                if (fds[1].revents & POLLIN) {
                    if (wl_display_read_events(display_) < 0) fail(connection_error());
                } else {
                    wl_display_cancel_read(display_);
                }
                // wl_display_read_events only queues the events; the callbacks run here.
                if (broken_.empty() && wl_display_dispatch_pending(display_) < 0) fail(connection_error());
            }
            expire();
        }
    }

    // Sleeps until the first transfer is due to expire, but at most 250 ms. One that last moved
    // 900 ms ago has 1000 - 900 = 100 ms left, so the wait is 100; one from 300 ms ago has 700
    // left and stays at 250; an overdue one gives 0.
    std::chrono::milliseconds poll_timeout() const {
        auto wait = std::chrono::milliseconds(250);
        auto now = Clock::now();
        auto until = [&](Clock::time_point last) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + kOwnerTimeout - now);
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        };
        for (const auto& in : incoming_) until(in.last);
        for (const auto& out : outgoing_) until(out.last);
        return wait;
    }

    // Reads what the pipe holds now and returns the next entry, so run can continue its loop
    // whether or not this one was finished and erased.
    std::list<Incoming>::iterator pull(std::list<Incoming>::iterator it) {
        std::uint8_t buf[kChunk];
        for (;;) {
            ssize_t n = ::read(it->fd, buf, sizeof buf);
            if (n > 0) {
                // Checked before the append, so the buffer never grows past the limit; content of
                // exactly that size is accepted.
                if (it->data.size() + static_cast<std::size_t>(n) > kMaxClipboardTransferBytes)
                    return finish(it, unexpected(fmt::format("the clipboard content is larger than {} bytes",
                                                             kMaxClipboardTransferBytes)));
                it->data.insert(it->data.end(), buf, buf + n);
                it->last = Clock::now();
                continue;
            }
            // End of file: no write end is open any more. Content of no bytes at all is a success
            // too.
            if (n == 0) {
                Bytes data = std::move(it->data);
                return finish(it, std::move(data));
            }
            if (errno == EINTR) continue;
            // Drained for now: the entry stays in the list with what it has so far.
            if (errno == EAGAIN) return std::next(it);
            return finish(it, unexpected("reading the clipboard: " + errno_text(errno)));
        }
    }

    // The one way a polled read ends, whether with content, an error or a timeout. It answers the
    // waiting thread before erasing the entry that holds the promise.
    std::list<Incoming>::iterator finish(std::list<Incoming>::iterator it, torvex_base::Result<Bytes, std::string> r) {
        ::close(it->fd);
        it->done.set_value(std::move(r));
        return incoming_.erase(it);
    }

    // Writes until the pipe is full. With 100,000 bytes and room for 65,536, the first write takes
    // 65,536, the next asks for 34,464 and gets EAGAIN, and a later turn resumes from that offset.
    // Empty content skips the loop, so the reader sees end of file at once.
    std::list<Outgoing>::iterator push(std::list<Outgoing>::iterator it) {
        bool reader_gone = false;
        while (it->offset < it->data->size()) {
            std::size_t len = std::min(kChunk, it->data->size() - it->offset);
            ssize_t n = ::write(it->fd, it->data->data() + it->offset, len);
            if (n > 0) {
                it->offset += static_cast<std::size_t>(n);
                it->last = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return std::next(it);
            reader_gone = n < 0 && errno == EPIPE;
            // An error other than EINTR and EAGAIN gives up the transfer; it is closed below just
            // like one that is complete.
            break;
        }
        if (reader_gone) {
            // Take the blocked signal back, so it is not left pending.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            // A zero timeout takes the signal if it is pending and returns at once if it is not.
            timespec none{0, 0};
            (void)sigtimedwait(&pipe_signal, nullptr, &none);
        }
        ::close(it->fd);
        return outgoing_.erase(it);
    }

    // Runs after the transfers of the same turn, so bytes that just arrived count as progress.
    void expire() {
        auto now = Clock::now();
        for (auto it = incoming_.begin(); it != incoming_.end();) {
            it = now - it->last > kOwnerTimeout
                     ? finish(it, unexpected(std::string("the clipboard owner did not send its content in time")))
                     : std::next(it);
        }
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            // No thread here waits for an outgoing transfer, so closing the pipe is enough.
            if (now - it->last > kOwnerTimeout) {
                ::close(it->fd);
                it = outgoing_.erase(it);
            } else {
                ++it;
            }
        }
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;

    // Worker-owned once the worker runs.
    std::vector<std::unique_ptr<Offer>> offers_;
    // Points into offers_ and is null when the clipboard is empty. It can also stand for content
    // that this process serves itself.
    Offer* selection_ = nullptr;
    // Owned by hand and released through drop_source; null when this process has no source on the
    // clipboard.
    Source* owned_ = nullptr;
    std::list<Incoming> incoming_;
    std::list<Outgoing> outgoing_;
    // Empty while the connection works. Once set it is not cleared, and each later read or write
    // gets this text as its error.
    std::string broken_;
    bool stopping_ = false;

    WorkerJobs jobs_;
    std::thread worker_;
};

}  // namespace

torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open_wayland_clipboard() {
    return WaylandClipboard::open();
}

}  // namespace torvex_server::clipboard_capture
