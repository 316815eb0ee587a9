#pragma once
// What no input may break in the desktop shell's own reader of outside
// bytes: the updater's release manifest gives an offer for the asked target
// or a failure with a message. (The shell's commands and its preferences
// file are the desktop core's, whose target fuzzes them.)
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the target the manifest is read for, the rest
// is the manifest: even the AppImage, odd the Debian package.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "torvex_desktop_app_lib/updater.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_desktop_app_lib::shell_fuzz {

using torvex_test::Outcome;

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

// An empty text when every check held, else what broke.
inline std::string check_shell_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    return check_manifest(text, input[0] % 2 == 0, outcome);
}

}  // namespace torvex_desktop_app_lib::shell_fuzz
