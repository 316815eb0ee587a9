#pragma once
// torvex.remote_desktop.v1: what the host's desktop services exchange with
// viewers on their data channels. A viewer's keyboard and mouse activity
// arrives as InputEvent; clipboard content crosses in both directions as
// ClipboardData; the host sends its cursor shape and position as CursorData.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "torvex_proto/message.hpp"

namespace torvex_proto {

struct KeyboardEvent {
    std::string code;  // the browser's physical key code ("KeyA", "ShiftLeft")
    std::string key;   // the text the key produced ("a", "Enter")
    std::uint32_t location = 0;
    bool shift_key = false;
    bool ctrl_key = false;
    bool alt_key = false;
    bool meta_key = false;
    std::string event_type;  // "keydown" or "keyup"
    bool repeat = false;

    static const MessageInfo& proto_info();
    bool operator==(const KeyboardEvent&) const = default;
};

struct MouseMoveEvent {
    std::int32_t x = 0;  // pixels of the video the viewer sees
    std::int32_t y = 0;

    static const MessageInfo& proto_info();
    bool operator==(const MouseMoveEvent&) const = default;
};

struct MouseKeyEvent {
    std::uint32_t key = 0;         // 0 left, 1 middle, 2 right
    std::uint32_t event_type = 0;  // 1 press, 2 release

    static const MessageInfo& proto_info();
    bool operator==(const MouseKeyEvent&) const = default;
};

struct MouseScrollEvent {
    std::int32_t x = 0;  // horizontal wheel steps, positive to the right
    std::int32_t y = 0;  // vertical wheel steps, positive downwards

    static const MessageInfo& proto_info();
    bool operator==(const MouseScrollEvent&) const = default;
};

struct InputEvent {
    struct Input {
        static constexpr std::size_t Keyboard = 1;
        static constexpr std::size_t MouseMove = 2;
        static constexpr std::size_t MouseKey = 3;
        static constexpr std::size_t MouseScroll = 4;
        static constexpr std::size_t ReleaseAll = 5;
    };
    using InputValue = std::variant<std::monostate, KeyboardEvent, MouseMoveEvent, MouseKeyEvent, MouseScrollEvent, bool>;

    InputValue input;

    static const MessageInfo& proto_info();
    bool operator==(const InputEvent&) const = default;
};

struct ClipboardText {
    std::string plain;
    std::string html;

    static const MessageInfo& proto_info();
    bool operator==(const ClipboardText&) const = default;
};

struct ClipboardImage {
    Bytes data;  // a PNG file
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static const MessageInfo& proto_info();
    bool operator==(const ClipboardImage&) const = default;
};

struct ClipboardData {
    struct Content {
        static constexpr std::size_t Text = 1;
        static constexpr std::size_t Image = 2;
    };
    using ContentValue = std::variant<std::monostate, ClipboardText, ClipboardImage>;

    std::uint64_t sequence = 0;
    ContentValue content;
    bool paste = false;
    bool paste_shift = false;

    static const MessageInfo& proto_info();
    bool operator==(const ClipboardData&) const = default;
};

struct CursorData {
    std::uint64_t id = 0;
    std::int32_t hotx = 0;  // zigzag on the wire
    std::int32_t hoty = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    Bytes colors;  // width x height RGBA, premultiplied

    static const MessageInfo& proto_info();
    bool operator==(const CursorData&) const = default;
};

}  // namespace torvex_proto
