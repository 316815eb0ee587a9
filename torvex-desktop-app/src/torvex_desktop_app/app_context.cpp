#include "torvex_desktop_app/app_context.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "torvex_base/encoding.hpp"
#include "torvex_desktop_app/app_icon.hpp"

namespace torvex_desktop_app {

namespace {

[[noreturn]] void fail_build(const char* what) {
    std::fprintf(stderr, "application context: %s\n", what);
    std::abort();
}

std::vector<WindowConfig> windows() {
    WindowConfig main;
    main.label = std::string(kMainWindow);
    main.url = "/";
    main.title = "Torvex";
    main.size = {560, 700};
    main.min_size = Size{520, 580};
    main.max_size = Size{640, 840};

    // A borderless, shadowless, transparent strip above other windows that
    // never takes the focus from the person at the machine.
    WindowConfig indicator;
    indicator.label = std::string(kIndicatorWindow);
    indicator.url = "/indicator";
    indicator.title = "Being viewed";
    indicator.size = {340, 56};
    indicator.focus = false;
    indicator.minimizable = false;
    indicator.decorations = false;
    indicator.transparent = true;
    indicator.shadow = false;
    indicator.always_on_top = true;
    indicator.skip_taskbar = true;
    return {main, indicator};
}

Icon decode_icon(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) fail_build("the window icon is no PNG");
    image.format = PNG_FORMAT_RGBA;
    Icon icon;
    icon.width = image.width;
    icon.height = image.height;
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        fail_build("the window icon does not decode");
    }
    return icon;
}

}  // namespace

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::string updater_public_key() {
    return torvex_base::encode_base64(torvex_base::as_bytes(kUpdaterKeyFile));
}

AppContext build_context(EmbeddedAssets assets) {
    auto version = torvex_base::SemVer::parse("1.1.0");
    if (!version) fail_build("the version does not parse");

    AppConfig config;
    config.product_name = "Torvex";
    config.main_binary_name = "torvex-desktop";
    config.version = *version;
    config.identifier = "io.torvex.desktop";
    config.frontend_dir = "../build";
    config.development_url = "http://localhost:1430";
    config.windows = windows();
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
    nlohmann::ordered_json plugins = {
        {"updater", {{"endpoints", {std::string(kUpdaterEndpoint)}}, {"pubkey", updater_public_key()}}}};
    config.plugins_json = plugins.dump();

    PackageInfo package{"torvex-desktop-app", version->to_string(),
                        "Torvex desktop app: the compute role with host access", ""};

    return AppContext{std::move(config), std::move(package), decode_icon(kAppIcon32), &access_control(),
                      std::move(assets)};
}

}  // namespace torvex_desktop_app
