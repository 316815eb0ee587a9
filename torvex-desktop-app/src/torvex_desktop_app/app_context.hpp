#pragma once
// The application context: the one static value the desktop shell builds the
// application from. Made once at start-up and never changed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/semver.hpp"
#include "torvex_desktop_app/assets.hpp"
#include "torvex_desktop_app/capability.hpp"

namespace torvex_desktop_app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kIndicatorWindow = "indicator";

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Sizes are logical pixels. Unset options take the shell's defaults.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    Size size;
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool create = true;
    bool visible = false;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
    bool fullscreen = false;
    bool maximized = false;
    bool content_protected = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
    std::optional<std::string> user_agent;
    std::optional<std::string> theme;
    std::optional<std::string> background_color;
    std::optional<std::string> parent;
    std::optional<bool> devtools;
    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    torvex_base::SemVer version;
    std::string identifier;
    std::string frontend_dir;     // relative to the shell's configuration
    std::string development_url;  // a development run loads the pages from here
    std::vector<WindowConfig> windows;
    std::vector<std::string> bundle_icons;
    // Plug-in settings keyed by plug-in name, as JSON text ({"updater": {...}}).
    std::string plugins_json;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string authors;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    Icon default_window_icon;
    const AccessControl* access_control = nullptr;
    EmbeddedAssets assets;

    const WindowConfig* window(std::string_view label) const;
};

// The update manifest address; "{{target}}" is filled in by the update check.
inline constexpr std::string_view kUpdaterEndpoint =
    "https://releases.torvex.io/client/updater/{{target}}/latest.json";

// The release-signing public key: Base64 of the two-line minisign key file.
std::string updater_public_key();

// Builds the whole context around the asset registry. A fixed value that does
// not parse is a fault of this build and stops the process.
AppContext build_context(EmbeddedAssets assets);

}  // namespace torvex_desktop_app
