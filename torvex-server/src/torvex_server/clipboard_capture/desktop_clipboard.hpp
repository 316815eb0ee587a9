#pragma once
// The clipboard access layer: the desktop's regular clipboard (never the
// primary selection), read and written as text, HTML with a text form, and
// images. Every call blocks; one thread ("clipboard-io") uses it.

#include <memory>
#include <string>

#include "torvex_base/result.hpp"
#include "torvex_server/clipboard_capture/png_codec.hpp"

namespace torvex_server::clipboard_capture {

// The most bytes one read takes from another program's clipboard content; a
// larger offer is refused before it is buffered.
inline constexpr std::size_t kMaxClipboardTransferBytes = 33'554'432;

class DesktopClipboard {
public:
    using Status = torvex_base::Result<void, std::string>;
    virtual ~DesktopClipboard() = default;

    // The clipboard's text (UTF-8), or why there is none.
    virtual torvex_base::Result<std::string, std::string> read_text() = 0;
    // The clipboard's "image/png" content decoded to RGBA.
    virtual torvex_base::Result<RgbaImage, std::string> read_image() = 0;
    // The writes take the clipboard and keep serving the content in the
    // background while this process owns it.
    virtual Status write_text(const std::string& text) = 0;
    virtual Status write_html(const std::string& html, const std::string& alt_text) = 0;
    virtual Status write_image(const RgbaImage& image) = 0;
};

// The X11 CLIPBOARD selection on the display DISPLAY names.
torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open_x11_clipboard();

// The selection of the compositor WAYLAND_DISPLAY names, through its
// data-control manager (wlroots' protocol, version 1); fails when the
// compositor offers none.
torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open_wayland_clipboard();

// The desktop's clipboard: Wayland data-control when WAYLAND_DISPLAY is set
// (even empty), else, or when that fails (with a warning), X11.
torvex_base::Result<std::unique_ptr<DesktopClipboard>, std::string> open_desktop_clipboard();

}  // namespace torvex_server::clipboard_capture
