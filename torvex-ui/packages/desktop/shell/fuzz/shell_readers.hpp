#pragma once
// What no input may break in the desktop shell's readers of outside bytes:
// the updater's release manifest gives an offer for the asked target or a
// failure with a message; the app preferences file that is accepted
// survives the shell's writer unchanged; and the shell's own commands read
// their arguments before anything else, refusing what is not a JSON object,
// and answer with JSON or the command layer's refusal.
// Shared by the libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader; the rest is its input:
//   0  a release manifest, read for the AppImage
//   1  a release manifest, read for the Debian package
//   2  the app preferences file
//   3  a shell command: one byte picks it, the rest is its arguments' text

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "torvex_desktop_app_lib/app_handle.hpp"
#include "torvex_desktop_app_lib/feeds.hpp"
#include "torvex_desktop_app_lib/launch_at_login.hpp"
#include "torvex_desktop_app_lib/shell_commands.hpp"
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

// The shell with no window, no tray and nothing managed.
class BareShell final : public AppHandle {
public:
    void emit(std::string_view, std::string) override {}
    void show_main_window() override { ++shown; }
    bool has_window(std::string_view) override { return false; }
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    void set_window_size(std::string_view, double, double) override {}
    void set_window_position(std::string_view, int, int) override {}
    std::optional<MonitorArea> window_monitor(std::string_view) override { return std::nullopt; }
    std::optional<MonitorArea> primary_monitor() override { return std::nullopt; }
    bool has_tray() override { return false; }
    void set_tray_tooltip(std::string) override {}
    void set_tray_image(TrayImage) override {}
    void set_menu_item(std::string_view, std::string, bool) override {}
    void set_menu_item_enabled(std::string_view, bool) override {}
    void exit(int) override {}
    void restart() override {}
    AutostartManager& autostart() override { return autostart_; }
    torvex_base::rt::asio::any_io_executor executor() override { return io.get_executor(); }

    boost::asio::io_context io;
    int shown = 0;

private:
    AutostartManager autostart_{"/nonexistent", "torvex-desktop", "/nonexistent/torvex-desktop", {}};
};

inline std::string check_shell_command(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    // The quit path ends the application; its tests drive it.
    static constexpr std::string_view kNames[] = {"show_main", "app_version", "set_launch_at_login"};
    const std::string name(kNames[input[0] % std::size(kNames)]);
    std::string arguments(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
    auto shell = std::make_shared<BareShell>();
    std::optional<torvex_base::Result<CommandAnswer>> answer;
    boost::asio::co_spawn(shell->io, run_shell_command(shell, name, arguments),
                          [&](std::exception_ptr e, torvex_base::Result<CommandAnswer> r) {
                              if (e) std::abort();
                              answer = std::move(r);
                          });
    shell->io.run();
    if (!answer) return "a shell command did not end";
    const auto parsed = nlohmann::json::parse(arguments.empty() ? std::string("{}") : arguments, nullptr, false);
    if (!*answer) {
        ++outcome.refused;
        if (answer->error().to_string().empty()) return "a shell command refused without a reason";
        if (answer->error().is(torvex_desktop_core::CommandError::invalid_arguments)) {
            if (shell->shown) return "a shell command acted on arguments it refused";
            return {};
        }
        if (name != "set_launch_at_login" || !answer->error().is(torvex_desktop_core::CommandError::no_state))
            return name + " refused otherwise than for its arguments or missing state";
        if (!parsed.is_object() && !parsed.is_discarded()) return "set_launch_at_login read arguments that are no object";
        return {};
    }
    ++outcome.accepted;
    if (name == "set_launch_at_login") return "set_launch_at_login answered with nothing managed";
    if (!parsed.is_object() && !parsed.is_discarded()) return name + " answered for arguments that are no object";
    if (**answer && !nlohmann::json::accept(***answer)) return "the answer of " + name + " is not JSON";
    if ((name == "show_main") != (shell->shown == 1)) return "show_main showed otherwise than once";
    return {};
}

// An empty text when every check held, else what broke.
inline std::string check_shell_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const auto rest = input.subspan(1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (input[0] % 4) {
        case 0: return check_manifest(text, true, outcome);
        case 1: return check_manifest(text, false, outcome);
        case 2: return check_preferences(text, outcome);
        default: return check_shell_command(rest, outcome);
    }
}

}  // namespace torvex_desktop_app_lib::shell_fuzz
