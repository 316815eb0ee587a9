#pragma once
// What no input may break in the desktop shell's readers of outside bytes:
// the updater's release manifest gives an offer for the asked target or a
// failure with a message; the app preferences file that is accepted
// survives the shell's writer unchanged. (The shell's commands are the
// dispatcher's, whose target fuzzes them with the rest.)
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader; the rest is its input:
//   0  a release manifest, read for the AppImage
//   1  a release manifest, read for the Debian package
//   2  the app preferences file

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>


#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/updater.hpp"

namespace torvex_desktop_app_lib::shell_fuzz {

struct Outcome {
    std::size_t accepted = 0;
    std::size_t refused = 0;
};

inline std::string check_manifest(std::string_view body, bool appimage, Outcome& outcome) {
    const std::string target = update_target(appimage);
    auto offer = decode_release_manifest(body, target);
    if (!offer) {
        ++outcome.refused;
        return offer.error().message.empty() ? "manifest refused without a message" : std::string();
    }
    ++outcome.accepted;
    // The offer is the target's own: the other target's entry read from the
    // same manifest, when there is one, is read from another key.
    auto other = decode_release_manifest(body, update_target(!appimage));
    if (other && other->version != offer->version) return "the two targets read different versions";
    return {};
}

inline std::string check_preferences(std::string_view text, Outcome& outcome) {
    auto p = parse_app_preferences(text);
    if (!p) {
        ++outcome.refused;
        return p.error().to_string().empty() ? "preferences refused without a reason" : std::string();
    }
    ++outcome.accepted;
    std::string written;
    serialize_app_preferences(*p, written);
    auto again = parse_app_preferences(written);
    if (!again) return "written preferences do not read back: " + again.error().to_string();
    if (!(*again == *p)) return "written preferences read back another value";
    return {};
}

// An empty text when every check held, else what broke.
inline std::string check_shell_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (input[0] % 3) {
        case 0: return check_manifest(text, true, outcome);
        case 1: return check_manifest(text, false, outcome);
        default: return check_preferences(text, outcome);
    }
}

}  // namespace torvex_desktop_app_lib::shell_fuzz
