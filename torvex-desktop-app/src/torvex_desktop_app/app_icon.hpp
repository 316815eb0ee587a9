#pragma once
// Build-time copies of files beside the shell (generated source).

#include <cstdint>
#include <span>
#include <string_view>

namespace torvex_desktop_app {

// icons/32x32.png, the default window icon.
extern const std::span<const std::uint8_t> kAppIcon32;
// updater-key.pub, the release-signing public key file.
extern const std::string_view kUpdaterKeyFile;

}  // namespace torvex_desktop_app
