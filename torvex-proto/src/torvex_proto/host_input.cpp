#include "torvex_proto/host_input.hpp"

#include "torvex_proto/table.hpp"

namespace torvex_proto {

namespace {

using K = KeyboardEvent;
constexpr Field kKeyboardEventFields[] = {
    field<&K::code>(1, "code"),
    field<&K::key>(2, "key"),
    field<&K::location>(3, "location"),
    field<&K::shift_key>(4, "shift_key"),
    field<&K::ctrl_key>(5, "ctrl_key"),
    field<&K::alt_key>(6, "alt_key"),
    field<&K::meta_key>(7, "meta_key"),
    field<&K::event_type>(8, "event_type"),
    field<&K::repeat>(9, "repeat"),
};

constexpr Field kMouseMoveEventFields[] = {
    field<&MouseMoveEvent::x>(1, "x"),
    field<&MouseMoveEvent::y>(2, "y"),
};

constexpr Field kMouseKeyEventFields[] = {
    field<&MouseKeyEvent::key>(1, "key"),
    field<&MouseKeyEvent::event_type>(2, "event_type"),
};

constexpr Field kMouseScrollEventFields[] = {
    field<&MouseScrollEvent::x>(1, "x"),
    field<&MouseScrollEvent::y>(2, "y"),
};

// Tag 5 is not used.
constexpr Field kInputEventFields[] = {
    oneof<&InputEvent::input,
          Alt<1, "Keyboard">,
          Alt<2, "MouseMove">,
          Alt<3, "MouseKey">,
          Alt<4, "MouseScroll">,
          Alt<6, "ReleaseAll">>("input"),
};

constexpr Field kClipboardTextFields[] = {
    field<&ClipboardText::plain>(1, "plain"),
    field<&ClipboardText::html>(2, "html"),
};

constexpr Field kClipboardImageFields[] = {
    field<&ClipboardImage::data>(1, "data"),
    field<&ClipboardImage::width>(2, "width"),
    field<&ClipboardImage::height>(3, "height"),
};

constexpr Field kClipboardDataFields[] = {
    field<&ClipboardData::sequence>(1, "sequence"),
    oneof<&ClipboardData::content, Alt<2, "Text">, Alt<3, "Image">>("content"),
    field<&ClipboardData::paste>(4, "paste"),
    field<&ClipboardData::paste_shift>(5, "paste_shift"),
};

using C = CursorData;
constexpr Field kCursorDataFields[] = {
    field<&C::id>(1, "id"),
    field<&C::hotx, kind::SInt32>(2, "hotx"),
    field<&C::hoty, kind::SInt32>(3, "hoty"),
    field<&C::width>(4, "width"),
    field<&C::height>(5, "height"),
    field<&C::x>(6, "x"),
    field<&C::y>(7, "y"),
    field<&C::colors>(8, "colors"),
};

constexpr MessageInfo kKeyboardEvent = message_info("KeyboardEvent", kKeyboardEventFields);
constexpr MessageInfo kMouseMoveEvent = message_info("MouseMoveEvent", kMouseMoveEventFields);
constexpr MessageInfo kMouseKeyEvent = message_info("MouseKeyEvent", kMouseKeyEventFields);
constexpr MessageInfo kMouseScrollEvent = message_info("MouseScrollEvent", kMouseScrollEventFields);
constexpr MessageInfo kInputEvent = message_info("InputEvent", kInputEventFields);
constexpr MessageInfo kClipboardText = message_info("ClipboardText", kClipboardTextFields);
constexpr MessageInfo kClipboardImage = message_info("ClipboardImage", kClipboardImageFields);
constexpr MessageInfo kClipboardData = message_info("ClipboardData", kClipboardDataFields);
constexpr MessageInfo kCursorData = message_info("CursorData", kCursorDataFields);

}  // namespace

const MessageInfo& KeyboardEvent::proto_info() { return kKeyboardEvent; }
const MessageInfo& MouseMoveEvent::proto_info() { return kMouseMoveEvent; }
const MessageInfo& MouseKeyEvent::proto_info() { return kMouseKeyEvent; }
const MessageInfo& MouseScrollEvent::proto_info() { return kMouseScrollEvent; }
const MessageInfo& InputEvent::proto_info() { return kInputEvent; }
const MessageInfo& ClipboardText::proto_info() { return kClipboardText; }
const MessageInfo& ClipboardImage::proto_info() { return kClipboardImage; }
const MessageInfo& ClipboardData::proto_info() { return kClipboardData; }
const MessageInfo& CursorData::proto_info() { return kCursorData; }

}  // namespace torvex_proto
