#include "torvex_server/clipboard_capture/clipboard_capture.hpp"

#include <limits>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_server/clipboard_capture/fingerprint.hpp"

namespace torvex_server::clipboard_capture {

namespace log = torvex_base::log;
namespace rt = torvex_base::rt;
using torvex_proto::ClipboardData;
using torvex_proto::ClipboardImage;
using torvex_proto::ClipboardText;

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

class ClipboardCapture {
public:
    ClipboardCapture(ClipboardChannels channels, input_capture::InputCommandChannel::Sender input,
                     ClipboardIoCommands::Sender to_thread, ClipboardIoEvents::Receiver from_thread)
        : channels_(std::move(channels)),
          input_(std::move(input)),
          to_thread_(std::move(to_thread)),
          from_thread_(std::move(from_thread)) {}

    // False when the thread has ended and the task must stop.
    bool handle_command(ClipboardCommand command) {
        if (auto* c = std::get_if<ClipboardCommand::ClientClipboard>(&command.value)) {
            client_clipboard(*c);
        } else if (auto* s = std::get_if<ClipboardCommand::StageClipboardText>(&command.value)) {
            if (to_thread_.is_closed()) {
                log::error(kLogTarget, "clipboard thread died, cannot stage text");
                s->reply.set_value(StageOutcome::NoClipboard);
                return true;
            }
            ClipboardIoCommand::StageText stage{std::move(s->text), std::move(s->reply)};
            (void)to_thread_.try_send(ClipboardIoCommand{std::move(stage)});
        } else if (auto* r = std::get_if<ClipboardCommand::ReadClipboardText>(&command.value)) {
            if (to_thread_.is_closed()) {
                log::error(kLogTarget, "clipboard thread died, cannot read");
                (void)std::move(r->reply).send(ClipboardTextAnswer{ClipboardTextAnswer::Kind::NoClipboard, {}});
                return true;
            }
            ClipboardIoCommand::ReadText read{std::move(r->reply)};
            (void)to_thread_.try_send(ClipboardIoCommand{std::move(read)});
        }
        return true;
    }

    // False when the thread has ended. A tick while the last poll is still
    // being read sends none: behind a clipboard owner that is slow to answer,
    // polls would otherwise pile up in the thread's queue ahead of the
    // viewers' writes and the host's requests.
    bool poll() {
        if (channels_.broadcast.receiver_count() == 0) return true;
        if (poll_outstanding_) return true;
        if (!to_thread_.try_send(ClipboardIoCommand{ClipboardIoCommand::Poll{}})) {
            log::error(kLogTarget, "clipboard thread died, stopping capture");
            return false;
        }
        poll_outstanding_ = true;
        return true;
    }

    // The event's paste chord, if one is due; sent by the caller.
    std::optional<bool> handle_event(ClipboardIoEvent event) {
        // Each poll is answered with exactly one content event.
        if (!std::holds_alternative<ClipboardIoEvent::Written>(event.value)) poll_outstanding_ = false;
        if (auto* t = std::get_if<ClipboardIoEvent::HostText>(&event.value)) {
            auto h = clipboard_fingerprint(kTextKind, std::span(reinterpret_cast<const std::uint8_t*>(t->text.data()), t->text.size()));
            if (h == last_hash_) return std::nullopt;
            last_hash_ = h;
            ClipboardText text;
            text.plain = std::move(t->text);
            publish(ClipboardData::ContentValue{std::move(text)});
        } else if (auto* i = std::get_if<ClipboardIoEvent::HostImage>(&event.value)) {
            auto h = clipboard_fingerprint(kImageKind, i->image.pixels);
            if (h == last_hash_) return std::nullopt;
            last_hash_ = h;
            auto png = encode_png_rgba(i->image.pixels, i->image.width, i->image.height);
            if (!png) {
                log::error(kLogTarget, "failed to encode clipboard image, not publishing");
                return std::nullopt;
            }
            if (png->size() > kMaxClipboardBytes) {
                log::warn(kLogTarget, fmt::format("clipboard image encodes to {} bytes (limit {}), not publishing",
                                                  png->size(), kMaxClipboardBytes));
                return std::nullopt;
            }
            ClipboardImage image;
            image.data = std::move(*png);
            image.width = i->image.width;
            image.height = i->image.height;
            publish(ClipboardData::ContentValue{std::move(image)});
        } else if (auto* w = std::get_if<ClipboardIoEvent::Written>(&event.value)) {
            if (w->written && w->paste) return w->paste->shift;
        }
        return std::nullopt;
    }

    rt::asio::awaitable<void> send_paste_chord(bool shift) {
        for (auto& command : paste_keystroke_events(shift)) {
            auto sent = co_await input_.send(std::move(command));
            if (!sent) {
                log::error(kLogTarget, fmt::format("failed to inject paste keystroke: {}", rt::error_text(sent.error())));
                co_return;
            }
        }
        log::debug(kLogTarget, fmt::format("injected paste chord (shift: {})", shift));
    }

    // Released in reverse order when the task ends: the event receiver, the
    // thread's command sender (the thread sees its channel close and ends),
    // the input sender, then the bundle with the command channel's receiving
    // side (queued commands go with their reply slots).
    ClipboardChannels channels_;
    input_capture::InputCommandChannel::Sender input_;
    ClipboardIoCommands::Sender to_thread_;
    ClipboardIoEvents::Receiver from_thread_;

private:
    void client_clipboard(ClipboardCommand::ClientClipboard& c) {
        auto& data = c.data;
        ClipboardContent content;
        if (auto* text = std::get_if<ClipboardText>(&data.content)) {
            if (text->plain.size() > kMaxClipboardBytes || text->html.size() > kMaxClipboardBytes) {
                log::warn(kLogTarget, "clipboard text from client too large, ignoring");
                return;
            }
            content = std::move(*text);
        } else if (auto* image = std::get_if<ClipboardImage>(&data.content)) {
            if (image->data.size() > kMaxClipboardBytes) {
                log::warn(kLogTarget, fmt::format("clipboard image from client too large ({} bytes), ignoring", image->data.size()));
                return;
            }
            content = std::move(*image);
        } else {
            return;
        }
        std::optional<PasteRequest> paste;
        if (data.paste) {
            // Typing on the host is input: only a viewer allowed to send input may ask for it.
            if (c.may_paste) paste = PasteRequest{data.paste_shift};
            else log::warn(kLogTarget, "paste requested by a viewer without the input capability, writing without paste");
        }
        ClipboardIoCommand::Write write{std::move(content), paste};
        if (!to_thread_.try_send(ClipboardIoCommand{std::move(write)})) log::error(kLogTarget, "clipboard thread died, cannot write");
    }

    void publish(ClipboardData::ContentValue content) {
        ++sequence_;
        ClipboardData data;
        data.sequence = sequence_;
        data.content = std::move(content);
        connection::ClipboardMessage message{std::make_shared<const std::vector<std::uint8_t>>(torvex_proto::encode(data))};
        auto sent = channels_.broadcast.send(std::move(message));
        if (!sent) log::debug(kLogTarget, fmt::format("no clipboard subscribers: {}", rt::error_text(sent.error())));
    }

    std::uint64_t sequence_ = 0;
    std::uint64_t last_hash_ = 0;
    bool poll_outstanding_ = false;
};

}  // namespace

rt::asio::awaitable<void> run_clipboard_capture(ClipboardChannels channels, input_capture::InputCommandChannel::Sender input,
                                                rt::CancellationToken token, ClipboardOpener open) {
    auto [to_thread, thread_commands] = rt::channel<ClipboardIoCommand>(kUnbounded);
    auto [thread_events, from_thread] = rt::channel<ClipboardIoEvent>(kUnbounded);
    ClipboardCapture capture(std::move(channels), std::move(input), std::move(to_thread), std::move(from_thread));
    rt::Interval timer(kClipboardPollPeriod);
    try {
        std::thread thread([commands = std::move(thread_commands), events = std::move(thread_events), open = std::move(open)]() mutable {
            pthread_setname_np(pthread_self(), "clipboard-io");
            run_clipboard_thread(std::move(commands), std::move(events), std::move(open));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        log::error(kLogTarget, fmt::format("failed to spawn clipboard thread: {}", e.what()));
        co_return;
    }
    log::info(kLogTarget, "clipboard capture started");

    bool cancelled = false;
    for (;;) {
        auto next = co_await rt::select(token.cancelled(), capture.channels_.commands.recv(), timer.tick(),
                                        capture.from_thread_.recv());
        std::optional<bool> paste;
        if (next.index() == 0) {
            cancelled = true;
            break;
        }
        if (next.index() == 1) {
            auto command = std::move(std::get<1>(next));
            if (!command) break;  // not while the task holds its own handle
            capture.handle_command(std::move(*command));
            continue;
        }
        if (next.index() == 2) {
            if (!capture.poll()) break;
            continue;
        }
        auto event = std::move(std::get<3>(next));
        if (!event) {
            log::error(kLogTarget, "clipboard thread result channel closed");
            break;
        }
        paste = capture.handle_event(std::move(*event));
        if (paste) co_await capture.send_paste_chord(*paste);
    }
    if (cancelled) (void)capture.to_thread_.try_send(ClipboardIoCommand{ClipboardIoCommand::Shutdown{}});
    log::info(kLogTarget, "clipboard capture stopped");
}

}  // namespace torvex_server::clipboard_capture
