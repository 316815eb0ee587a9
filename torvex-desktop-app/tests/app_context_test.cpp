/*
 * Checks the application context that build_context makes from the embedded assets. Each test
 * builds its own context, so no state passes between them and they can run in any order. One
 * compares the two window configurations, one unpacks the updater's public key layer by layer, and
 * the last pins version, names, icon and access control. ASSERT guards the sizes and results that
 * later lines index or dereference, while EXPECT lets the remaining checks run on.
 */
#include "torvex_desktop_app/app_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "torvex_base/encoding.hpp"

namespace torvex_desktop_app {
namespace {

TEST(AppContext, TheIndicatorDiffersFromTheMainWindowOnlyWhereItMust) {
    auto context = build_context(embedded_assets());
    ASSERT_EQ(context.config.windows.size(), 2u);
    EXPECT_EQ(context.config.windows[0].label, "main");
    EXPECT_EQ(context.config.windows[1].label, "indicator");
    const WindowConfig& main = *context.window("main");
    const WindowConfig& indicator = *context.window("indicator");
    EXPECT_EQ(context.window("other"), nullptr);

    EXPECT_EQ(main.title, "Torvex");
    EXPECT_EQ(main.size, (Size{560, 700}));
    EXPECT_EQ(main.min_size, (Size{520, 580}));
    EXPECT_EQ(main.max_size, (Size{640, 840}));
    EXPECT_FALSE(main.maximizable);
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(indicator.url, "/indicator");
    EXPECT_EQ(indicator.title, "Being viewed");
    EXPECT_FALSE(indicator.visible);

    // Put back the settings that may differ: what is left must be equal.
    WindowConfig aligned = indicator;
    // Fields not copied here keep the indicator's own values, so a difference in one that the
    // equality operator compares fails the test. A new intended difference needs its own line
    // here.
    aligned.label = main.label;
    aligned.url = main.url;
    aligned.title = main.title;
    aligned.size = main.size;
    aligned.min_size = main.min_size;
    aligned.max_size = main.max_size;
    aligned.focus = main.focus;
    aligned.minimizable = main.minimizable;
    aligned.decorations = main.decorations;
    aligned.transparent = main.transparent;
    aligned.shadow = main.shadow;
    aligned.always_on_top = main.always_on_top;
    aligned.skip_taskbar = main.skip_taskbar;
    EXPECT_EQ(aligned, main);
    EXPECT_TRUE(!indicator.focus && !indicator.decorations && !indicator.shadow && indicator.transparent &&
                indicator.always_on_top && indicator.skip_taskbar && !indicator.min_size && !indicator.max_size);
}

TEST(AppContext, UpdaterSettingsCarryTheTemplateAndAMinisignKey) {
    auto context = build_context(embedded_assets());
    auto plugins = nlohmann::json::parse(context.config.plugins_json);
    ASSERT_EQ(plugins.size(), 1u);
    const auto& updater = plugins.at("updater");
    // The {{target}} placeholder must survive unexpanded in the configuration.
    EXPECT_EQ(updater.at("endpoints"),
              nlohmann::json::array({"https://releases.torvex.io/client/updater/{{target}}/latest.json"}));

    std::string pubkey = updater.at("pubkey");
    // Base64 turns 4 characters into 3 bytes, so 152 characters without padding give the 114 bytes
    // expected below.
    ASSERT_EQ(pubkey.size(), 152u);
    auto file = torvex_base::decode_base64(pubkey);
    ASSERT_TRUE(file);
    std::string text = torvex_base::bytes_to_string(*file);
    ASSERT_EQ(text.size(), 114u);
    auto lf = text.find('\n');
    // A trailing newline also proves that the find above succeeded, so lf is usable in the next
    // lines.
    ASSERT_EQ(text.back(), '\n');
    std::string comment = text.substr(0, lf);
    // Drops both newlines: with a 56-character comment, lf is 56 and 114 - 56 - 2 leaves 56
    // characters.
    std::string line = text.substr(lf + 1, text.size() - lf - 2);
    ASSERT_EQ(line.size(), 56u);
    auto key = torvex_base::decode_base64(line);
    ASSERT_TRUE(key);
    // 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ((*key)[0], 'E');
    EXPECT_EQ((*key)[1], 'd');
    // The comment names the key id as minisign prints it: the 8 bytes read as a
    // little-endian number, in hex.
    std::string id;
    // Walks the id from its last byte, index 9, down to index 2, so the most significant byte is
    // printed first.
    for (int i = 9; i >= 2; --i) id += torvex_base::encode_hex({&(*key)[i], 1});
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(comment, "untrusted comment: minisign public key: " + id);
}

TEST(AppContext, IdentityPackageAndIcon) {
    auto context = build_context(embedded_assets());
    EXPECT_EQ(context.config.version.to_string(), "1.1.0");
    EXPECT_EQ(context.package.version, "1.1.0");
    EXPECT_EQ(context.package.name, "torvex-desktop-app");
    EXPECT_EQ(context.config.product_name, "Torvex");
    EXPECT_EQ(context.config.identifier, "io.torvex.desktop");
    EXPECT_EQ(context.config.bundle_icons.front(), "icons/32x32.png");
    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // 32 x 32 pixels at 4 bytes each make 4096; index 3 is then the first pixel's alpha.
    ASSERT_EQ(context.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.default_window_icon.rgba[3], 0) << "the icon's corner is transparent";
    // Compares addresses, so an equal copy of the access control object would fail.
    EXPECT_EQ(context.access_control, &access_control());
    EXPECT_TRUE(context.assets.get("/index.html"));
}

}  // namespace
}  // namespace torvex_desktop_app
