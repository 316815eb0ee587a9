#include "torvex_server/input_capture/input_backend.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macros would shadow the back end's own names.
#undef Status
#undef None

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace torvex_server::input_capture {

using torvex_base::unexpected;
using torvex_display::linux::XDisplay;
using torvex_display::linux::XErrorTrap;

std::string_view button_name(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return "left";
        case MouseButton::Middle: return "middle";
        case MouseButton::Right: return "right";
    }
    return "left";
}

torvex_base::Result<std::unique_ptr<InputBackend>, std::string> InputBackend::create() {
    auto display = XDisplay::open(nullptr);
    if (!display) return unexpected(display.error().to_string());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
        return unexpected(std::string("the X server has no XTEST extension"));
    return std::unique_ptr<InputBackend>(new InputBackend(std::move(*display)));
}

InputBackend::InputBackend(XDisplay display) : display_(std::move(display)) {
    Display* dpy = display_.get();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (syms) {
        for (int code = min_code; code <= max_code; ++code) {
            bool empty = true;
            for (int i = 0; i < per_code; ++i)
                if (syms[(code - min_code) * per_code + i] != 0UL) empty = false;
            if (empty) spare_.insert(static_cast<unsigned>(code));
        }
        XFree(syms);
    }
}

InputBackend::~InputBackend() {
    if (!display_ || display_.lost()) return;
    Display* dpy = display_.get();
    for (auto b : held_buttons_) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    for (auto [code, n] : held_codes_)
        if (n > 0) XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    // Give the bound spare keycodes back, as they were.
    for (auto [sym, code] : bound_) {
        KeySym none[2] = {0UL, 0UL};
        XChangeKeyboardMapping(dpy, static_cast<int>(code), 2, none, 1);
    }
    XSync(dpy, False);
}

InputBackend::Status InputBackend::finish(const char* what) {
    Display* dpy = display_.get();
    XFlush(dpy);
    if (display_.lost()) return unexpected(fmt::format("{}: the X connection is lost", what));
    return {};
}

unsigned InputBackend::existing_keycode(unsigned long keysym) {
    if (auto it = bound_.find(keysym); it != bound_.end()) return it->second;
    return XKeysymToKeycode(display_.get(), keysym);
}

torvex_base::Result<std::pair<unsigned, bool>, std::string> InputBackend::keycode_for(unsigned long keysym) {
    Display* dpy = display_.get();
    if (auto it = bound_.find(keysym); it != bound_.end()) return std::pair{it->second, false};
    KeyCode code = XKeysymToKeycode(dpy, keysym);
    if (code != 0) {
        if (XkbKeycodeToKeysym(dpy, code, 0, 0) == keysym) return std::pair{unsigned{code}, false};
        if (XkbKeycodeToKeysym(dpy, code, 0, 1) == keysym) return std::pair{unsigned{code}, true};
    }
    // No keycode produces it: bind it to a spare keycode (both levels), taking
    // back a binding that is not held down when no spare is left or the
    // bindings are at their bound.
    unsigned spare = 0;
    if (!spare_.empty() && bound_.size() < kMaxBoundKeycodes) {
        spare = *spare_.begin();
        spare_.erase(spare_.begin());
    } else {
        for (auto it = bound_.begin(); it != bound_.end(); ++it) {
            if (held_codes_[it->second] == 0) {
                spare = it->second;
                bound_.erase(it);
                break;
            }
        }
    }
    if (spare == 0) return unexpected(fmt::format("no keycode is free for keysym 0x{:x}", keysym));
    KeySym pair[2] = {keysym, keysym};
    XErrorTrap trap(dpy);
    XChangeKeyboardMapping(dpy, static_cast<int>(spare), 2, pair, 1);
    if (auto err = trap.sync()) {
        spare_.insert(spare);
        return unexpected(fmt::format("could not bind keysym 0x{:x}: {}", keysym, err->to_string()));
    }
    bound_[keysym] = spare;
    return std::pair{spare, false};
}

InputBackend::Status InputBackend::fake_key(unsigned keycode, bool press) {
    if (!XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime))
        return unexpected(std::string("the XTEST key request failed"));
    auto& n = held_codes_[keycode];
    n = press ? n + 1 : 0;
    return {};
}

InputBackend::Status InputBackend::key(const InjectKey& key, Direction d) {
    if (display_.lost()) return unexpected(std::string("the X connection is lost"));
    unsigned kc = 0;
    if (d == Direction::Release) {
        // A release binds nothing: a keysym without a keycode now was never
        // pressed through one (a held binding is never taken back), so there
        // is nothing to release and the keymap stays as it is.
        kc = existing_keycode(keysym_for(key));
        if (kc == 0) return {};
    } else {
        auto code = keycode_for(keysym_for(key));
        if (!code) return unexpected(code.error());
        kc = code->first;
    }
    if (d != Direction::Release)
        if (auto r = fake_key(kc, true); !r) return r;
    if (d != Direction::Press)
        if (auto r = fake_key(kc, false); !r) return r;
    return finish("key");
}

static unsigned x_button(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return 1;
        case MouseButton::Middle: return 2;
        case MouseButton::Right: return 3;
    }
    return 1;
}

InputBackend::Status InputBackend::wheel(unsigned xb, Direction d) {
    if (display_.lost()) return unexpected(std::string("the X connection is lost"));
    Display* dpy = display_.get();
    if (d != Direction::Release) {
        if (!XTestFakeButtonEvent(dpy, xb, True, CurrentTime)) return unexpected(std::string("the XTEST button request failed"));
        held_buttons_.insert(xb);
    }
    if (d != Direction::Press) {
        if (!XTestFakeButtonEvent(dpy, xb, False, CurrentTime)) return unexpected(std::string("the XTEST button request failed"));
        held_buttons_.erase(xb);
    }
    return finish("button");
}

InputBackend::Status InputBackend::button(MouseButton b, Direction d) { return wheel(x_button(b), d); }

InputBackend::Status InputBackend::move_to(std::int32_t x, std::int32_t y) {
    if (display_.lost()) return unexpected(std::string("the X connection is lost"));
    if (!XTestFakeMotionEvent(display_.get(), -1, x, y, CurrentTime))
        return unexpected(std::string("the XTEST motion request failed"));
    return finish("move");
}

InputBackend::Status InputBackend::scroll(std::int32_t amount, ScrollAxis axis, const std::function<bool()>& stop) {
    unsigned xb = axis == ScrollAxis::Vertical ? (amount > 0 ? 5 : 4) : (amount > 0 ? 7 : 6);
    std::int64_t n = std::min(std::abs(static_cast<std::int64_t>(amount)), kMaxScrollClicks);
    for (std::int64_t i = 0; i < n; ++i) {
        if (stop()) return unexpected(std::string(kInjectionStopping));
        if (auto r = wheel(xb, Direction::Click); !r) return r;
    }
    return {};
}

InputBackend::Status InputBackend::enter_text(std::string_view text, const std::function<bool()>& stop) {
    if (text.empty()) return unexpected(std::string("The text to enter was empty"));
    if (display_.lost()) return unexpected(std::string("the X connection is lost"));
    for (char32_t c : utf8_code_points(text)) {
        if (stop()) return unexpected(std::string(kInjectionStopping));
        unsigned long sym = c == U'\n' ? XK_Return : c == U'\t' ? XK_Tab : keysym_for(InjectKey::unicode(c));
        auto code = keycode_for(sym);
        if (!code) return unexpected(code.error());
        unsigned shift = 0;
        if (code->second) {
            auto s = keycode_for(XK_Shift_L);
            if (!s) return unexpected(s.error());
            shift = s->first;
            if (auto r = fake_key(shift, true); !r) return r;
        }
        auto down = fake_key(code->first, true);
        auto up = fake_key(code->first, false);
        // Shift is let go whatever came of the key, and a failed release
        // stops the text: the characters after it would come out shifted.
        auto shift_up = shift ? fake_key(shift, false) : Status{};
        if (!down) return down;
        if (!up) return up;
        if (!shift_up) return shift_up;
        // One round trip per character: a spare keycode bound next must not
        // change the keysym of a key event still on its way.
        XSync(display_.get(), False);
    }
    return finish("text");
}

torvex_base::Result<std::pair<std::int32_t, std::int32_t>, std::string> InputBackend::pointer_position() {
    Display* dpy = display_.get();
    if (display_.lost()) return unexpected(std::string("the X connection is lost"));
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
        return unexpected(std::string("the pointer is on another screen"));
    if (display_.lost()) return unexpected(std::string("the X connection is lost"));
    return std::pair{static_cast<std::int32_t>(rx), static_cast<std::int32_t>(ry)};
}

}  // namespace torvex_server::input_capture
