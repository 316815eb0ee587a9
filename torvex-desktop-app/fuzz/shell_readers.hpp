#pragma once
// What no input may break in the desktop shell's own readers of outside
// bytes: the updater's release manifest gives an offer for the asked target
// or a failure with a message; a message a page posts to "invoke" (as JSON,
// the way the webview hands it over) is a call for the dispatcher only from
// the application's own pages and never of a shell operation, or it is
// refused with a text. (The commands' arguments and the preferences file are
// the desktop core's, whose target fuzzes them.)
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader, the rest is its input: 0 the
// manifest for the AppImage, 1 for the Debian package, 2 the invoke message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <jsc/jsc.h>

#include "torvex_desktop_app/capability.hpp"
#include "torvex_desktop_app_lib/script_message.hpp"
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

// The message read from JSON by one JavaScript context kept for the
// process, as each window of either kind of page would post it.
inline std::string check_invoke(std::string_view json, Outcome& outcome) {
    static JSCContext* js = jsc_context_new();
    const std::string text(json);  // the reader stops at a NUL, as the page's JSON never holds one
    JSCValue* message = jsc_value_new_from_json(js, text.c_str());
    jsc_context_clear_exception(js);
    if (!message) return {};
    std::string broke;
    for (std::string_view label : {"main", "indicator"}) {
        for (bool local : {true, false}) {
            auto call = read_invoke(torvex_desktop_app::access_control(), label, local, message);
            jsc_context_clear_exception(js);
            if (!call) {
                ++outcome.refused;
                if (call.error().empty()) broke = "an invoke message refused without a text";
                continue;
            }
            ++outcome.accepted;
            if (!local) broke = "another site's page was let call " + call->name;
            else if (call->name.empty()) broke = "a call without a name went to the dispatcher";
            else if (call->name.starts_with("plugin:")) broke = "a shell operation went to the dispatcher";
            else if (!std::holds_alternative<std::string>(call->payload)) broke = "a page's arguments came as bytes";
        }
    }
    g_object_unref(message);
    return broke;
}

// An empty text when every check held, else what broke.
inline std::string check_shell_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (input[0] % 3) {
        case 0: return check_manifest(text, true, outcome);
        case 1: return check_manifest(text, false, outcome);
        default: return check_invoke(text, outcome);
    }
}

}  // namespace torvex_desktop_app_lib::shell_fuzz
