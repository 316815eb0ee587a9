#include "torvex_server/clipboard_capture/clipboard_thread.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "torvex_base/log.hpp"

namespace torvex_server::clipboard_capture {

namespace log = torvex_base::log;
using torvex_proto::ClipboardImage;
using torvex_proto::ClipboardText;

bool apply_client_clipboard(DesktopClipboard& clipboard, const ClipboardContent& content) {
    if (auto* text = std::get_if<ClipboardText>(&content)) {
        if (!text->html.empty()) {
            auto html = clipboard.write_html(text->html, text->plain);
            if (html) return true;
            log::error(kLogTarget, fmt::format("failed to set HTML clipboard: {}", html.error()));
        }
        auto r = clipboard.write_text(text->plain);
        if (!r) {
            log::error(kLogTarget, fmt::format("failed to set text clipboard: {}", r.error()));
            return false;
        }
        return true;
    }
    const auto& image = std::get<ClipboardImage>(content);
    auto decoded = decode_png_rgba(image.data, kMaxDecodedImageBytes);
    if (!decoded) {
        if (decoded.error().kind == PngDecodeError::TooLarge)
            log::error(kLogTarget, fmt::format("clipboard image would decode to {} bytes (limit {}), rejecting",
                                               decoded.error().decoded_bytes, kMaxDecodedImageBytes));
        else
            log::error(kLogTarget, "failed to decode PNG from client clipboard");
        return false;
    }
    auto r = clipboard.write_image(*decoded);
    if (!r) {
        log::error(kLogTarget, fmt::format("failed to set image clipboard: {}", r.error()));
        return false;
    }
    return true;
}

std::vector<input_capture::InputCommand> paste_keystroke_events(bool shift) {
    auto key = [](const char* code, const char* key, const char* type, bool shift_key, bool ctrl_key) {
        torvex_proto::KeyboardEvent k;
        k.code = code;
        k.key = key;
        k.location = 1;
        k.event_type = type;
        k.shift_key = shift_key;
        k.ctrl_key = ctrl_key;
        torvex_proto::InputEvent e;
        e.input = std::move(k);
        return input_capture::InputCommand::event(std::move(e));
    };
    std::vector<input_capture::InputCommand> out;
    out.push_back(key("ControlLeft", "Control", "keydown", false, false));
    if (shift) out.push_back(key("ShiftLeft", "Shift", "keydown", false, false));
    out.push_back(key("KeyV", "v", "keydown", shift, true));
    out.push_back(key("KeyV", "v", "keyup", shift, true));
    if (shift) out.push_back(key("ShiftLeft", "Shift", "keyup", false, false));
    out.push_back(key("ControlLeft", "Control", "keyup", false, false));
    return out;
}

namespace {

// Without a clipboard: reads and stages are answered, the rest is dropped.
void run_degraded(const ClipboardIoCommands::Receiver& commands) {
    for (;;) {
        auto c = commands.blocking_recv();
        if (!c) return;
        auto& v = c->value;
        if (std::holds_alternative<ClipboardIoCommand::Shutdown>(v)) return;
        if (auto* s = std::get_if<ClipboardIoCommand::StageText>(&v)) {
            s->reply.set_value(StageOutcome::NoClipboard);
        } else if (auto* r = std::get_if<ClipboardIoCommand::ReadText>(&v)) {
            (void)std::move(r->reply).send(ClipboardTextAnswer{ClipboardTextAnswer::Kind::NoClipboard, {}});
        }
    }
}

}  // namespace

torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open_desktop_clipboard() {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) return open_x11_clipboard();
    auto wayland = open_wayland_clipboard();
    if (wayland) return wayland;
    log::warn(kLogTarget, fmt::format("Wayland data-control clipboard unavailable, trying X11: {}", wayland.error()));
    auto x11 = open_x11_clipboard();
    if (x11) return x11;
    return torvex_base::unexpected(fmt::format("{}; {}", wayland.error(), x11.error()));
}

void run_clipboard_thread(ClipboardIoCommands::Receiver commands, ClipboardIoEvents::Sender events, ClipboardOpener open) {
    std::unique_ptr<DesktopClipboard> clipboard;
    auto opened = open();
    if (!opened) {
        log::warn(kLogTarget, fmt::format("failed to open clipboard, clipboard sharing disabled: {}", opened.error()));
        run_degraded(commands);
        return;
    }
    clipboard = std::move(*opened);
    auto report = [&](ClipboardIoEvent e) { return static_cast<bool>(events.try_send(std::move(e))); };
    for (;;) {
        auto c = commands.blocking_recv();
        if (!c) break;
        auto& v = c->value;
        if (std::holds_alternative<ClipboardIoCommand::Shutdown>(v)) break;
        if (std::holds_alternative<ClipboardIoCommand::Poll>(v)) {
            auto text = clipboard->read_text();
            if (text && !text->empty() && text->size() <= kMaxClipboardBytes) {
                if (!report(ClipboardIoEvent{ClipboardIoEvent::HostText{std::move(*text)}})) break;
                continue;
            }
            auto image = clipboard->read_image();
            bool sent = image ? report(ClipboardIoEvent{ClipboardIoEvent::HostImage{std::move(*image)}})
                              : report(ClipboardIoEvent{ClipboardIoEvent::HostEmpty{}});
            if (!sent) break;
        } else if (auto* w = std::get_if<ClipboardIoCommand::Write>(&v)) {
            bool ok = apply_client_clipboard(*clipboard, w->content);
            if (!report(ClipboardIoEvent{ClipboardIoEvent::Written{ok, w->paste}})) break;
        } else if (auto* s = std::get_if<ClipboardIoCommand::StageText>(&v)) {
            torvex_proto::ClipboardText t;
            t.plain = std::move(s->text);
            bool ok = apply_client_clipboard(*clipboard, ClipboardContent{std::move(t)});
            s->reply.set_value(ok ? StageOutcome::Written : StageOutcome::Refused);
        } else if (auto* r = std::get_if<ClipboardIoCommand::ReadText>(&v)) {
            ClipboardTextAnswer answer;
            if (auto text = clipboard->read_text()) {
                answer.text = std::move(*text);
            } else if (clipboard->read_image()) {
                answer.kind = ClipboardTextAnswer::Kind::NotText;
            }
            (void)std::move(r->reply).send(std::move(answer));
        }
    }
    log::info(kLogTarget, "clipboard thread exiting");
    clipboard.reset();
}

}  // namespace torvex_server::clipboard_capture
