// The checks and conversions of an act request: key chords, modifiers and
// viewport coordinates, all pure, so that they are tested and fuzzed without
// a desktop.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "torvex_base/text.hpp"
#include "torvex_server/request_plane/request_plane.hpp"

namespace torvex_server::request_plane {

using torvex_base::unexpected;
using input_capture::InjectKey;
using input_capture::NamedKey;
using input_capture::ScreenPoint;

namespace {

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
    // One character, well-formed (the code-point split below reads any bytes)
    // and printable: a control character is no key of its own.
    if (!torvex_base::is_utf8(name)) return std::nullopt;
    auto points = input_capture::utf8_code_points(name);
    if (points.size() != 1 || points[0] < 0x20 || (points[0] >= 0x7F && points[0] < 0xA0)) return std::nullopt;
    return InjectKey::unicode(points[0]);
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

}  // namespace torvex_server::request_plane
