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
    ClipboardCapture(ClipboardChannels channels, input_capture::InputCommandChannel input)
        : channels_(std::move(channels)), input_(std::move(input)) {}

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

    // False when the thread has ended.
    bool poll() {
        if (channels_.broadcast.receiver_count() == 0) return true;
        if (!to_thread_.try_send(ClipboardIoCommand{ClipboardIoCommand::Poll{}})) {
            log::error(kLogTarget, "clipboard thread died, stopping capture");
            return false;
        }
        return true;
    }

    // The event's paste chord, if one is due; sent by the caller.
    std::optional<bool> handle_event(ClipboardIoEvent event) {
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

    ClipboardChannels channels_;
    input_capture::InputCommandChannel input_;
    ClipboardIoCommands to_thread_{kUnbounded};
    ClipboardIoEvents from_thread_{kUnbounded};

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
};

}  // namespace

rt::asio::awaitable<void> run_clipboard_capture(ClipboardChannels channels, input_capture::InputCommandChannel input,
                                                rt::CancellationToken token, ClipboardOpener open) {
    ClipboardCapture capture(std::move(channels), std::move(input));
    rt::Interval timer(kClipboardPollPeriod);
    try {
        std::thread thread([commands = capture.to_thread_, events = capture.from_thread_, open = std::move(open)]() mutable {
            pthread_setname_np(pthread_self(), "clipboard-io");
            run_clipboard_thread(std::move(commands), std::move(events), std::move(open));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        log::error(kLogTarget, fmt::format("failed to spawn clipboard thread: {}", e.what()));
        capture.channels_.commands.close();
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
    // The thread sees its channels close; queued commands go with their reply slots.
    capture.from_thread_.close();
    capture.to_thread_.close();
    capture.channels_.commands.close();
    while (capture.channels_.commands.try_recv()) {
    }
}

}  // namespace torvex_server::clipboard_capture
