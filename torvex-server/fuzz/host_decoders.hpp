#pragma once
// What no input may break in the host's readers of outside bytes: the request
// plane's envelope and reply decode to values that encode and decode back
// equal; an act batch is either refused at one of its own actions or converted
// whole, with every point on the display; a chord or a modifier list names only
// real keys; the signalling JSON readers accept only what their writers give
// back unchanged. Shared by the libFuzzer target and the regular robustness
// test.
//
// The first input byte picks the reader; the rest is its input:
//   0  a request envelope (protobuf)
//   1  a request reply (protobuf)
//   2  four bytes of display width and height (two little-endian u16 each),
//      then an act request (protobuf), checked against that display
//   3  a key chord text
//   4  a modifier list text
//   5  a session description's JSON text
//   6  a candidate's JSON text

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/decoders.hpp"
#include "torvex_base/json.hpp"
#include "torvex_server/connection/signal_json.hpp"
#include "torvex_server/request_plane/messages.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_server::host_fuzz {

namespace rp = request_plane;
namespace ic = input_capture;

using torvex_test::Outcome;

// A decoded value encodes to bytes that decode to an equal value.
template <class T>
std::string check_message(std::span<const std::uint8_t> input, Outcome& outcome) {
    torvex_proto::fuzz::Outcome proto;
    if (auto broke = torvex_proto::fuzz::check_decoder<T>(input, proto); !broke.empty()) return broke;
    if (proto.decoded == 0) {
        ++outcome.refused;
        return {};
    }
    ++outcome.accepted;
    auto d = torvex_proto::decode<T>(input);
    auto again = torvex_proto::decode<T>(torvex_proto::encode(*d));
    if (!again || !(*again == *d)) return "its own encoding decodes to another value";
    return {};
}

// A Unicode scalar value that a key press can stand for: not a control
// character, a surrogate or past U+10FFFF.
inline bool is_key_character(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
}

inline bool is_key(const ic::InjectKey& key) {
    if (auto* c = std::get_if<char32_t>(&key.value)) return is_key_character(*c);
    return true;
}

inline bool is_modifier(const ic::InjectKey& key) {
    return key == ic::InjectKey::named(ic::NamedKey::LControl) || key == ic::InjectKey::named(ic::NamedKey::LShift) ||
           key == ic::InjectKey::named(ic::NamedKey::Alt) || key == ic::InjectKey::named(ic::NamedKey::Meta);
}

inline std::size_t count_plus(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += c == '+';
    return n;
}

inline std::string check_chord(std::string_view text, Outcome& outcome) {
    auto parsed = rp::parse_chord(text);
    if (!parsed) {
        ++outcome.refused;
        return parsed.error().empty() ? "chord refused without a reason" : std::string();
    }
    ++outcome.accepted;
    if (!is_key(parsed->key)) return "chord names a key that is no character";
    if (parsed->modifiers.size() != count_plus(text)) return "chord parts and modifiers do not add up";
    for (const auto& m : parsed->modifiers)
        if (!is_modifier(m)) return "chord modifier is no modifier key";
    return {};
}

inline std::string check_modifiers(std::string_view text, Outcome& outcome) {
    auto parsed = rp::parse_modifiers(text);
    if (!parsed) {
        ++outcome.refused;
        return parsed.error().empty() ? "modifiers refused without a reason" : std::string();
    }
    ++outcome.accepted;
    if (!parsed->empty() && parsed->size() != count_plus(text) + 1) return "modifier parts do not add up";
    for (const auto& m : *parsed)
        if (!is_modifier(m)) return "modifier list holds a key that is no modifier";
    return {};
}

inline bool on_display(const ic::ScreenPoint& p, rp::DisplaySize d) {
    return p.x >= 0 && p.y >= 0 && static_cast<std::uint32_t>(p.x) < d.width && static_cast<std::uint32_t>(p.y) < d.height;
}

inline bool on_display(const std::optional<ic::ScreenPoint>& p, rp::DisplaySize d) { return !p || on_display(*p, d); }

inline std::string check_converted(const ic::DesktopAction& action, rp::DisplaySize d) {
    if (auto* k = std::get_if<ic::KeyChord>(&action)) {
        if (!is_key(k->key)) return "act batch presses a key that is no character";
        if (k->repeat < 1 || k->repeat > rp::kMaxRepeat) return "act batch repeats a chord out of bounds";
    } else if (auto* c = std::get_if<ic::Click>(&action)) {
        if (!on_display(c->at, d)) return "act batch clicks off the display";
        if (c->count < 1 || c->count > rp::kMaxClickCount) return "act batch clicks a count out of bounds";
    } else if (auto* m = std::get_if<ic::MouseMove>(&action)) {
        if (!on_display(ic::ScreenPoint{m->x, m->y}, d)) return "act batch moves off the display";
    } else if (auto* s = std::get_if<ic::Scroll>(&action)) {
        if (!on_display(s->at, d)) return "act batch scrolls off the display";
        const auto n = s->amount < 0 ? -static_cast<std::int64_t>(s->amount) : s->amount;
        if (n < 1 || n > static_cast<std::int64_t>(rp::kMaxScrollSteps)) return "act batch scrolls an amount out of bounds";
    } else if (auto* g = std::get_if<ic::Drag>(&action)) {
        if (g->path.size() < 2 || g->path.size() > rp::kMaxDragPoints) return "act batch drags a path out of bounds";
        for (const auto& p : g->path)
            if (!on_display(p, d)) return "act batch drags off the display";
    } else if (auto* t = std::get_if<ic::TypeText>(&action)) {
        if (t->text.size() > rp::kMaxTypeTextBytes) return "act batch types a text over its bound";
    }
    return {};
}

inline std::string check_act(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.size() < 4) return {};
    // Any display from 1x1 to 65536x65536; the viewport is the request's,
    // as the verb has it once the viewport check passed.
    const rp::DisplaySize display{static_cast<std::uint32_t>(input[0] | input[1] << 8) + 1u,
                                  static_cast<std::uint32_t>(input[2] | input[3] << 8) + 1u};
    auto request = torvex_proto::decode<rp::ActRequest>(input.subspan(4));
    if (!request || request->viewport_width == 0 || request->viewport_height == 0) return {};
    auto batch = rp::prepare_act_batch(request->actions, request->viewport_width, request->viewport_height, display);
    if (!batch) {
        ++outcome.refused;
        if (batch.error().index >= request->actions.size()) return "act batch refused at an action it does not hold";
        if (batch.error().reason.empty()) return "act batch refused without a reason";
        return {};
    }
    ++outcome.accepted;
    if (batch->size() != request->actions.size()) return "act batch converted another number of actions";
    for (const auto& a : *batch)
        if (auto broke = check_converted(a, display); !broke.empty()) return broke;
    return {};
}

inline bool same(const connection::CandidateInit& a, const connection::CandidateInit& b) {
    return a.candidate == b.candidate && a.sdp_mid == b.sdp_mid && a.sdp_mline_index == b.sdp_mline_index &&
           a.username_fragment == b.username_fragment && a.url == b.url;
}

inline std::string check_description(std::string_view text, Outcome& outcome) {
    auto d = connection::parse_session_description(text);
    if (!d) {
        ++outcome.refused;
        return d.error().to_string().empty() ? "description refused without a reason" : std::string();
    }
    ++outcome.accepted;
    auto written = connection::write_session_description(*d);
    // The writer escapes control characters and adds the absent keys, so a
    // text near the reader's bound may come out over it; it then refuses.
    if (!written && written.error().is(torvex_base::json::JsonError::too_large)) return {};
    if (!written) return "accepted description does not write: " + written.error().to_string();
    auto again = connection::parse_session_description(*written);
    if (!again) return "written description does not read back: " + again.error().to_string();
    if (again->type != d->type || again->sdp != d->sdp) return "written description reads back another value";
    return {};
}

inline std::string check_candidate(std::string_view text, Outcome& outcome) {
    auto c = connection::parse_candidate_init(text);
    if (!c) {
        ++outcome.refused;
        return c.error().to_string().empty() ? "candidate refused without a reason" : std::string();
    }
    ++outcome.accepted;
    auto written = connection::write_candidate_init(*c);
    // The writer escapes control characters and adds the absent keys, so a
    // text near the reader's bound may come out over it; it then refuses.
    if (!written && written.error().is(torvex_base::json::JsonError::too_large)) return {};
    if (!written) return "accepted candidate does not write: " + written.error().to_string();
    auto again = connection::parse_candidate_init(*written);
    if (!again) return "written candidate does not read back: " + again.error().to_string();
    if (!same(*again, *c)) return "written candidate reads back another value";
    return {};
}

// An empty text when every check held, else what broke.
inline std::string check_host_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (input[0] % 7) {
        case 0: return check_message<rp::RequestEnvelope>(rest, outcome);
        case 1: return check_message<rp::RequestReply>(rest, outcome);
        case 2: return check_act(rest, outcome);
        case 3: return check_chord(text, outcome);
        case 4: return check_modifiers(text, outcome);
        case 5: return check_description(text, outcome);
        default: return check_candidate(text, outcome);
    }
}

}  // namespace torvex_server::host_fuzz
