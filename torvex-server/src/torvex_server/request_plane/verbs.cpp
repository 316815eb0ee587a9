#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/text.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_server/still_capture/still_encoder.hpp"

namespace torvex_server::request_plane {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::unexpected;
using input_capture::InjectKey;
using input_capture::NamedKey;
using input_capture::ScreenPoint;

RequestError request_error(std::string code, std::string message) {
    RequestError e;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

namespace {

RequestError frame_unavailable() { return request_error("frame_unavailable", "the capture pipeline produced no frame"); }

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::uint32_t saturate_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<InjectKey> modifier_named(std::string_view name) {
    if (name == "ctrl") return InjectKey::named(NamedKey::LControl);
    if (name == "shift") return InjectKey::named(NamedKey::LShift);
    if (name == "alt") return InjectKey::named(NamedKey::Alt);
    if (name == "meta") return InjectKey::named(NamedKey::Meta);
    return std::nullopt;
}

std::optional<InjectKey> key_named(std::string_view name) {
    struct Entry {
        std::string_view name;
        NamedKey key;
    };
    static constexpr Entry kKeys[] = {
        {"up", NamedKey::UpArrow},       {"down", NamedKey::DownArrow},   {"left", NamedKey::LeftArrow},
        {"right", NamedKey::RightArrow}, {"home", NamedKey::Home},        {"end", NamedKey::End},
        {"page_up", NamedKey::PageUp},   {"page_down", NamedKey::PageDown}, {"tab", NamedKey::Tab},
        {"esc", NamedKey::Escape},       {"escape", NamedKey::Escape},    {"enter", NamedKey::Return},
        {"return", NamedKey::Return},    {"space", NamedKey::Space},      {"delete", NamedKey::Delete},
        {"backspace", NamedKey::Backspace}, {"f1", NamedKey::F1},         {"f2", NamedKey::F2},
        {"f3", NamedKey::F3},            {"f4", NamedKey::F4},            {"f5", NamedKey::F5},
        {"f6", NamedKey::F6},            {"f7", NamedKey::F7},            {"f8", NamedKey::F8},
        {"f9", NamedKey::F9},            {"f10", NamedKey::F10},          {"f11", NamedKey::F11},
        {"f12", NamedKey::F12},
    };
    for (const auto& e : kKeys)
        if (e.name == name) return InjectKey::named(e.key);
    auto points = input_capture::utf8_code_points(name);
    if (points.size() == 1) return InjectKey::unicode(points[0]);
    return std::nullopt;
}

// Splits at every '+' (an empty text is one empty part).
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find('+', start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

VerbResult<DisplaySize> check_viewport(std::optional<std::pair<std::uint32_t, std::uint32_t>> display,
                                       std::uint32_t pinned_width, std::uint32_t pinned_height,
                                       std::uint32_t viewport_width, std::uint32_t viewport_height) {
    if (!display) return unexpected(frame_unavailable());
    const auto [w, h] = *display;
    const double a = static_cast<double>(pinned_height) * w;
    const double b = static_cast<double>(h) * pinned_width;
    if (a == 0.0 || b == 0.0 || std::fabs(b - a) / std::max(a, b) >= 0.001)
        return unexpected(request_error(
            "viewport_invalidated",
            fmt::format("the display is {}x{} but this session pinned {}x{}", w, h, pinned_width, pinned_height)));
    if (viewport_width == 0 || viewport_height == 0) return unexpected(request_error("invalid_request", "the viewport is empty"));
    return DisplaySize{w, h};
}

VerbResult<DisplaySize> resolve_viewport(const still_capture::StillLatch& latch, std::uint32_t pinned_width,
                                         std::uint32_t pinned_height, std::uint32_t viewport_width,
                                         std::uint32_t viewport_height) {
    return check_viewport(still_capture::current_pad_size(latch), pinned_width, pinned_height, viewport_width,
                          viewport_height);
}

ScreenPoint map_to_screen(std::uint32_t x, std::uint32_t y, std::uint32_t viewport_width, std::uint32_t viewport_height,
                          DisplaySize display) {
    auto axis = [](std::uint32_t v, std::uint32_t view, std::uint32_t size) {
        const double mapped = std::floor(static_cast<double>(size) * (static_cast<double>(v) + 0.5) / view);
        return saturate_i32(std::min(mapped, static_cast<double>(size) - 1.0));
    };
    return ScreenPoint{axis(x, viewport_width, display.width), axis(y, viewport_height, display.height)};
}

std::pair<std::uint32_t, std::uint32_t> map_to_viewport(std::int32_t px, std::int32_t py, std::uint32_t viewport_width,
                                                        std::uint32_t viewport_height, DisplaySize display) {
    auto axis = [](std::int32_t p, std::uint32_t view, std::uint32_t size) {
        const double mapped = std::floor(std::max(static_cast<double>(p), 0.0) * view / size);
        return saturate_u32(std::min(mapped, static_cast<double>(view) - 1.0));
    };
    return {axis(px, viewport_width, display.width), axis(py, viewport_height, display.height)};
}

torvex_base::Result<ParsedChord, std::string> parse_chord(std::string_view chord) {
    std::optional<InjectKey> key;
    std::vector<InjectKey> modifiers;
    for (auto raw : split_plus(chord)) {
        auto part = ascii_lower(torvex_base::trim_white_space(raw));
        if (part.empty()) return unexpected(fmt::format("`{}` has an empty chord part", chord));
        if (auto m = modifier_named(part)) {
            modifiers.push_back(*m);
            continue;
        }
        if (key) return unexpected(fmt::format("`{}` names more than one non-modifier key", chord));
        key = key_named(part);
        if (!key) return unexpected(fmt::format("unknown key `{}`", part));
    }
    if (!key) return unexpected(fmt::format("`{}` names no key to press", chord));
    return ParsedChord{*key, std::move(modifiers)};
}

torvex_base::Result<std::vector<InjectKey>, std::string> parse_modifiers(std::string_view text) {
    std::vector<InjectKey> out;
    if (torvex_base::is_blank(text)) return out;
    for (auto raw : split_plus(text)) {
        auto part = ascii_lower(torvex_base::trim_white_space(raw));
        auto m = modifier_named(part);
        if (!m) return unexpected(fmt::format("`{}` is not a modifier; expected ctrl, shift, alt or meta", part));
        out.push_back(*m);
    }
    return out;
}

torvex_base::Result<std::vector<input_capture::DesktopAction>, ActionRefusal> prepare_act_batch(
    const std::vector<Action>& actions, std::uint32_t vw, std::uint32_t vh, DisplaySize display) {
    namespace ic = input_capture;
    std::vector<ic::DesktopAction> out;
    out.reserve(actions.size());
    auto point = [&](const Coordinate& c) -> torvex_base::Result<ScreenPoint, std::string> {
        if (c.x >= vw || c.y >= vh) return unexpected(fmt::format("({}, {}) is outside the {}x{} viewport", c.x, c.y, vw, vh));
        return map_to_screen(c.x, c.y, vw, vh, display);
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        auto refuse = [i](std::string reason) { return unexpected(ActionRefusal{i, std::move(reason)}); };
        const auto& kind = actions[i].kind;
        if (std::holds_alternative<std::monostate>(kind)) return refuse("no action kind set");
        if (auto* t = std::get_if<TypeTextAction>(&kind)) {
            if (t->text.size() > kMaxTypeTextBytes)
                return refuse(fmt::format("the text is {} bytes, over the {} byte limit", t->text.size(), kMaxTypeTextBytes));
            out.emplace_back(ic::TypeText{t->text});
        } else if (auto* k = std::get_if<KeyChordAction>(&kind)) {
            if (k->chord.size() > kMaxChordBytes)
                return refuse(fmt::format("the chord is {} bytes, over the {} byte limit", k->chord.size(), kMaxChordBytes));
            if (k->repeat > kMaxRepeat)
                return refuse(fmt::format("the repeat count {} is over the limit of {}", k->repeat, kMaxRepeat));
            auto parsed = parse_chord(k->chord);
            if (!parsed) return refuse(parsed.error());
            ic::KeyChord chord;
            chord.key = parsed->key;
            chord.modifiers = std::move(parsed->modifiers);
            chord.repeat = k->repeat == 0 ? 1 : k->repeat;
            out.emplace_back(std::move(chord));
        } else if (auto* c = std::get_if<ClickAction>(&kind)) {
            ic::Click click;
            if (c->button == 1) click.button = ic::MouseButton::Left;
            else if (c->button == 2) click.button = ic::MouseButton::Right;
            else if (c->button == 3) click.button = ic::MouseButton::Middle;
            else return refuse("the mouse button is unspecified");
            if (c->count > kMaxClickCount)
                return refuse(fmt::format("the click count {} is over the limit of {}", c->count, kMaxClickCount));
            click.count = c->count == 0 ? 1 : c->count;
            if (c->coordinate) {
                auto p = point(*c->coordinate);
                if (!p) return refuse(p.error());
                click.at = *p;
            }
            auto mods = parse_modifiers(c->modifiers);
            if (!mods) return refuse(mods.error());
            click.modifiers = std::move(*mods);
            out.emplace_back(std::move(click));
        } else if (auto* m = std::get_if<MouseMoveAction>(&kind)) {
            if (!m->coordinate) return refuse("a mouse move needs a coordinate");
            auto p = point(*m->coordinate);
            if (!p) return refuse(p.error());
            out.emplace_back(ic::MouseMove{p->x, p->y});
        } else if (auto* s = std::get_if<ScrollAction>(&kind)) {
            if (s->direction < 1 || s->direction > 4) return refuse("the scroll direction is unspecified");
            const std::int32_t n = static_cast<std::int32_t>(s->amount == 0 ? 1 : std::min(s->amount, kMaxScrollSteps));
            ic::Scroll scroll;
            scroll.axis = s->direction <= 2 ? ic::ScrollAxis::Vertical : ic::ScrollAxis::Horizontal;
            scroll.amount = (s->direction == 1 || s->direction == 3) ? -n : n;
            if (s->coordinate) {
                auto p = point(*s->coordinate);
                if (!p) return refuse(p.error());
                scroll.at = *p;
            }
            out.emplace_back(std::move(scroll));
        } else if (auto* d = std::get_if<DragAction>(&kind)) {
            if (d->path.size() < 2) return refuse("a drag needs at least two points");
            if (d->path.size() > kMaxDragPoints)
                return refuse(fmt::format("a drag may have at most {} points, not {}", kMaxDragPoints, d->path.size()));
            ic::Drag drag;
            drag.path.reserve(d->path.size());
            for (const auto& c : d->path) {
                auto p = point(c);
                if (!p) return refuse(p.error());
                drag.path.push_back(*p);
            }
            auto mods = parse_modifiers(d->modifiers);
            if (!mods) return refuse(mods.error());
            drag.modifiers = std::move(*mods);
            out.emplace_back(std::move(drag));
        } else if (auto* sc = std::get_if<SetClipboardAction>(&kind)) {
            if (sc->text.size() > kMaxClipboardTextBytes)
                return refuse(fmt::format("the text is {} bytes, over the {} byte limit", sc->text.size(),
                                          kMaxClipboardTextBytes));
            out.emplace_back(ic::SetClipboard{sc->text});
        }
    }
    return out;
}

rt::asio::awaitable<DisplayInfoReply> run_display_info(std::shared_ptr<still_capture::StillLatch> latch) {
    auto wait = still_capture::capture_still(std::move(latch), kStillWait);
    auto frame = co_await std::move(wait);
    DisplayInfoReply reply;
    if (frame) {
        reply.width = frame->width;
        reply.height = frame->height;
        reply.frame_available = true;
    }
    co_return reply;
}

rt::asio::awaitable<VerbResult<ScreenshotReply>> take_screenshot(ScreenshotRequest request, std::string request_session_id,
                                                                 std::shared_ptr<still_capture::StillLatch> latch) {
    using still_capture::StillError;
    still_capture::StillFormat format;
    if (request.format == kImageJpeg) format = still_capture::StillFormat::Jpeg;
    else if (request.format == kImagePng) format = still_capture::StillFormat::Png;
    else co_return unexpected(request_error("invalid_request", "image format is unspecified"));

    auto wait = still_capture::capture_still(std::move(latch), kStillWait);
    auto frame = co_await std::move(wait);
    if (!frame) co_return unexpected(frame_unavailable());

    auto job = [f = std::move(*frame), request, format]() {
        return still_capture::encode_still(f, request.viewport_width, request.viewport_height, format, request.quality,
                                           request.max_bytes, request.min_quality);
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) co_return unexpected(request_error("internal_error", "still encode task failed"));
    auto& encoded = *done;
    if (!encoded) {
        const StillError& e = encoded.error();
        if (e.kind == StillError::Kind::FrameTooLarge)
            co_return unexpected(request_error("frame_too_large", "the encoded frame exceeds the transport cap"));
        log::warn(kTarget, fmt::format("screenshot encode failed for request session {}: {}", request_session_id, e.text()));
        co_return unexpected(request_error("internal_error", e.text()));
    }
    ScreenshotReply reply;
    reply.data = std::move(encoded->bytes);
    reply.width = encoded->width;
    reply.height = encoded->height;
    reply.captured_at_unix_ms = encoded->captured_at_ms;
    reply.source_width = encoded->source_width;
    reply.source_height = encoded->source_height;
    co_return reply;
}

rt::asio::awaitable<VerbResult<ActReply>> run_act(ActRequest request, RequestPlaneHandles handles) {
    auto display = resolve_viewport(*handles.latch, request.pinned_display_width, request.pinned_display_height,
                                    request.viewport_width, request.viewport_height);
    if (!display) co_return unexpected(display.error());
    if (request.actions.size() > kMaxActions)
        co_return unexpected(request_error(
            "invalid_request",
            fmt::format("the request holds {} actions, over the limit of {}", request.actions.size(), kMaxActions)));
    auto batch = prepare_act_batch(request.actions, request.viewport_width, request.viewport_height, *display);
    if (!batch)
        co_return unexpected(
            request_error("invalid_request", fmt::format("action {}: {}", batch.error().index, batch.error().reason)));

    auto [tx, rx] = rt::oneshot<std::vector<input_capture::ActionOutcome>>();
    input_capture::InputCommand::Act act{std::move(*batch), handles.clipboard, std::move(tx)};
    input_capture::InputCommand command{std::move(act)};
    auto sent = co_await handles.input.send(std::move(command));
    if (!sent) co_return unexpected(request_error("internal_error", "the input injection thread is not running"));
    auto outcomes = co_await rx.recv();
    if (!outcomes) co_return unexpected(request_error("internal_error", "the input injection thread dropped the batch"));

    ActReply reply;
    reply.display_width = display->width;
    reply.display_height = display->height;
    reply.results.reserve(outcomes->size());
    for (auto& o : *outcomes) {
        ActionResult r;
        switch (o.kind) {
            case input_capture::ActionOutcome::Kind::Done: r.status = kStatusDone; break;
            case input_capture::ActionOutcome::Kind::Failed:
                r.status = kStatusFailed;
                r.error = request_error("injection_failed", std::move(o.error));
                break;
            case input_capture::ActionOutcome::Kind::NotRun: r.status = kStatusNotRun; break;
        }
        reply.results.push_back(std::move(r));
    }
    co_return reply;
}

rt::asio::awaitable<VerbResult<CursorPositionReply>> run_cursor_position(CursorPositionRequest request,
                                                                         RequestPlaneHandles handles) {
    auto display = resolve_viewport(*handles.latch, request.pinned_display_width, request.pinned_display_height,
                                    request.viewport_width, request.viewport_height);
    if (!display) co_return unexpected(display.error());
    auto [tx, rx] = rt::oneshot<input_capture::PointerPosition>();
    input_capture::InputCommand::CursorPosition query{std::move(tx)};
    input_capture::InputCommand command{std::move(query)};
    auto sent = co_await handles.input.send(std::move(command));
    if (!sent) co_return unexpected(request_error("internal_error", "the input injection thread is not running"));
    auto answer = co_await rx.recv();
    if (!answer) co_return unexpected(request_error("internal_error", "the input injection thread dropped the query"));
    if (!*answer) co_return unexpected(request_error("internal_error", answer->error()));
    auto [vx, vy] = map_to_viewport((*answer)->first, (*answer)->second, request.viewport_width, request.viewport_height,
                                    *display);
    CursorPositionReply reply;
    reply.x = vx;
    reply.y = vy;
    reply.display_width = display->width;
    reply.display_height = display->height;
    co_return reply;
}

rt::asio::awaitable<VerbResult<ClipboardReadReply>> run_clipboard_read(ClipboardReadRequest request,
                                                                       RequestPlaneHandles handles) {
    using clipboard_capture::ClipboardCommand;
    using clipboard_capture::ClipboardTextAnswer;
    auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
    ClipboardCommand::ReadClipboardText read{std::move(tx)};
    ClipboardCommand command{std::move(read)};
    auto sent = co_await handles.clipboard.send(std::move(command));
    if (!sent) co_return unexpected(request_error("clipboard_unavailable", "the clipboard service is not running"));
    const auto deadline = rt::Clock::now() + kClipboardReadWait;
    std::optional<typename rt::OneshotReceiver<ClipboardTextAnswer>::RecvResult> answer;
    {
        auto r = co_await rt::select(rx.recv(), rt::sleep_until(deadline));
        if (r.index() == 0) answer = std::move(std::get<0>(r));
    }
    if (!answer) {
        // An answer that is ready when the deadline passes still counts.
        auto late = rx.try_recv();
        if (late || late.error() == rt::ChannelError::Closed) answer = std::move(late);
    }
    if (!answer) co_return unexpected(request_error("clipboard_unavailable", "the clipboard did not answer"));
    if (!*answer) co_return unexpected(request_error("clipboard_unavailable", "the clipboard dropped the request"));
    auto& a = **answer;
    if (a.kind == ClipboardTextAnswer::Kind::NoClipboard)
        co_return unexpected(request_error("clipboard_unavailable", "this desktop has no usable clipboard"));
    if (a.kind == ClipboardTextAnswer::Kind::NotText)
        co_return unexpected(request_error("clipboard_unavailable", "the clipboard holds content that is not text"));
    if (a.text.size() > request.max_bytes)
        co_return unexpected(request_error(
            "clipboard_too_large",
            fmt::format("the clipboard holds {} bytes, over the {} byte limit", a.text.size(), request.max_bytes)));
    ClipboardReadReply reply;
    reply.text = std::move(a.text);
    co_return reply;
}

}  // namespace torvex_server::request_plane
