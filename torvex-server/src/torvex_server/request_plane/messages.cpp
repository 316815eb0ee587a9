/*
 * Binds the message structs to the field numbers and names that torvex_proto encodes and decodes
 * them by. An array in the unnamed namespace ties members to numbers through member pointers,
 * message_info wraps that array with a message name, and the struct's static proto_info() hands
 * out a reference to the result. A oneof entry covers a whole variant member and pairs with its
 * types by position. Both ends of the wire must agree on the numbers, so renumbering an entry
 * changes the protocol even though the C++ code still compiles.
 */
#include "torvex_server/request_plane/messages.hpp"

#include "torvex_proto/table.hpp"

namespace torvex_server::request_plane {

namespace {

using torvex_proto::Alt;
using torvex_proto::field;
using torvex_proto::message_info;
using torvex_proto::oneof;

// format is a plain int32 here, so a number without a name passes through the table and reaches
// take_screenshot, which answers "invalid_request" for anything but 1 and 2.
constexpr torvex_proto::Field kScreenshotRequestFields[] = {
    field<&ScreenshotRequest::viewport_width>(1, "viewport_width"),
    field<&ScreenshotRequest::viewport_height>(2, "viewport_height"),
    field<&ScreenshotRequest::format>(3, "format"),
    field<&ScreenshotRequest::quality>(4, "quality"),
    field<&ScreenshotRequest::max_bytes>(5, "max_bytes"),
    field<&ScreenshotRequest::min_quality>(6, "min_quality"),
};
// Serves as a nested message in four places: as an optional position in click, mouse_move and
// scroll, and as the repeated points of a drag path.
constexpr torvex_proto::Field kCoordinateFields[] = {
    field<&Coordinate::x>(1, "x"),
    field<&Coordinate::y>(2, "y"),
};
constexpr torvex_proto::Field kTypeTextFields[] = {field<&TypeTextAction::text>(1, "text")};
constexpr torvex_proto::Field kKeyChordFields[] = {
    field<&KeyChordAction::chord>(1, "chord"),
    field<&KeyChordAction::repeat>(2, "repeat"),
};
// coordinate is an optional member, so a click that gives no position stays distinct from a click
// at (0, 0).
constexpr torvex_proto::Field kClickFields[] = {
    field<&ClickAction::button>(1, "button"),
    field<&ClickAction::count>(2, "count"),
    field<&ClickAction::coordinate>(3, "coordinate"),
    field<&ClickAction::modifiers>(4, "modifiers"),
};
constexpr torvex_proto::Field kMouseMoveFields[] = {field<&MouseMoveAction::coordinate>(1, "coordinate")};
constexpr torvex_proto::Field kScrollFields[] = {
    field<&ScrollAction::coordinate>(1, "coordinate"),
    field<&ScrollAction::direction>(2, "direction"),
    field<&ScrollAction::amount>(3, "amount"),
};
// path is a vector, so field 1 may occur many times; the order of the points is the order of the
// drag.
constexpr torvex_proto::Field kDragFields[] = {
    field<&DragAction::path>(1, "path"),
    field<&DragAction::modifiers>(2, "modifiers"),
};
constexpr torvex_proto::Field kSetClipboardFields[] = {field<&SetClipboardAction::text>(1, "text")};
// The Alt entries name no types: they pair by position with the types of Action::Kind that follow
// std::monostate. Alt<3, "click"> is the third entry and so stands for ClickAction, at variant
// index 3. A type inserted in one list but not at the same place in the other would shift the
// types after it onto wrong numbers.
constexpr torvex_proto::Field kActionFields[] = {
    oneof<&Action::kind, Alt<1, "type_text">, Alt<2, "key_chord">, Alt<3, "click">, Alt<4, "mouse_move">,
          Alt<5, "scroll">, Alt<6, "drag">, Alt<7, "set_clipboard">>("kind"),
};
// The viewport and pinned sizes in fields 1 to 4 are what run_act hands to resolve_viewport before
// it looks at the actions in field 5.
constexpr torvex_proto::Field kActRequestFields[] = {
    field<&ActRequest::viewport_width>(1, "viewport_width"),
    field<&ActRequest::viewport_height>(2, "viewport_height"),
    field<&ActRequest::pinned_display_width>(3, "pinned_display_width"),
    field<&ActRequest::pinned_display_height>(4, "pinned_display_height"),
    field<&ActRequest::actions>(5, "actions"),
};
// Same names and numbers as the first four fields of ActRequest, but the entries hold pointers to
// members of this struct, so the array cannot be shared.
constexpr torvex_proto::Field kCursorPositionRequestFields[] = {
    field<&CursorPositionRequest::viewport_width>(1, "viewport_width"),
    field<&CursorPositionRequest::viewport_height>(2, "viewport_height"),
    field<&CursorPositionRequest::pinned_display_width>(3, "pinned_display_width"),
    field<&CursorPositionRequest::pinned_display_height>(4, "pinned_display_height"),
};
constexpr torvex_proto::Field kClipboardReadRequestFields[] = {field<&ClipboardReadRequest::max_bytes>(1, "max_bytes")};
// The verb numbers start after the three plain fields, so here a number is the variant index plus
// 3: ActRequest is at index 3 and travels as field 6. std::monostate has no entry; it stands for
// an envelope with no verb set, which dispatch_request answers with "invalid_request".
constexpr torvex_proto::Field kRequestEnvelopeFields[] = {
    field<&RequestEnvelope::protocol_version>(1, "protocol_version"),
    field<&RequestEnvelope::request_id>(2, "request_id"),
    field<&RequestEnvelope::request_session_id>(3, "request_session_id"),
    oneof<&RequestEnvelope::verb, Alt<4, "display_info">, Alt<5, "screenshot">, Alt<6, "act">,
          Alt<7, "cursor_position">, Alt<8, "clipboard_read">>("verb"),
};

constexpr torvex_proto::Field kDisplayInfoReplyFields[] = {
    field<&DisplayInfoReply::width>(1, "width"),
    field<&DisplayInfoReply::height>(2, "height"),
    field<&DisplayInfoReply::frame_available>(3, "frame_available"),
};
constexpr torvex_proto::Field kScreenshotReplyFields[] = {
    field<&ScreenshotReply::data>(1, "data"),
    field<&ScreenshotReply::width>(2, "width"),
    field<&ScreenshotReply::height>(3, "height"),
    field<&ScreenshotReply::captured_at_unix_ms>(4, "captured_at_unix_ms"),
    field<&ScreenshotReply::source_width>(5, "source_width"),
    field<&ScreenshotReply::source_height>(6, "source_height"),
};
// Used at two levels: as the outcome of a whole request (field 5 of RequestReply) and as the
// reason one action failed (field 2 of ActionResult).
constexpr torvex_proto::Field kRequestErrorFields[] = {
    field<&RequestError::code>(1, "code"),
    field<&RequestError::message>(2, "message"),
};
constexpr torvex_proto::Field kActionResultFields[] = {
    field<&ActionResult::status>(1, "status"),
    field<&ActionResult::error>(2, "error"),
};
constexpr torvex_proto::Field kActReplyFields[] = {
    field<&ActReply::results>(1, "results"),
    field<&ActReply::display_width>(2, "display_width"),
    field<&ActReply::display_height>(3, "display_height"),
};
constexpr torvex_proto::Field kCursorPositionReplyFields[] = {
    field<&CursorPositionReply::x>(1, "x"),
    field<&CursorPositionReply::y>(2, "y"),
    field<&CursorPositionReply::display_width>(3, "display_width"),
    field<&CursorPositionReply::display_height>(4, "display_height"),
};
constexpr torvex_proto::Field kClipboardReadReplyFields[] = {field<&ClipboardReadReply::text>(1, "text")};
// Reply numbers are not verb numbers: a screenshot is field 5 in the envelope but field 4 here,
// since the outcomes start at 3. The number is the variant index plus 2, so RequestError, at index
// 3, travels as field 5. A new outcome needs its Alt here and its type in RequestReply::Outcome at
// the same position.
constexpr torvex_proto::Field kRequestReplyFields[] = {
    field<&RequestReply::protocol_version>(1, "protocol_version"),
    field<&RequestReply::request_id>(2, "request_id"),
    oneof<&RequestReply::outcome, Alt<3, "display_info">, Alt<4, "screenshot">, Alt<5, "error">, Alt<6, "act">,
          Alt<7, "cursor_position">, Alt<8, "clipboard_read">>("outcome"),
};

// A message without fields: everything in it is skipped.
constexpr MessageInfo kDisplayInfoRequest{"DisplayInfoRequest", nullptr, 0};
// No count is passed, so the length comes from the array itself, and a field added to an array
// above needs no second edit here. The string is the message's name, which can differ from the
// constant's: kTypeText carries "TypeTextAction".
constexpr MessageInfo kScreenshotRequest = message_info("ScreenshotRequest", kScreenshotRequestFields);
constexpr MessageInfo kCoordinate = message_info("Coordinate", kCoordinateFields);
constexpr MessageInfo kTypeText = message_info("TypeTextAction", kTypeTextFields);
constexpr MessageInfo kKeyChord = message_info("KeyChordAction", kKeyChordFields);
constexpr MessageInfo kClick = message_info("ClickAction", kClickFields);
constexpr MessageInfo kMouseMove = message_info("MouseMoveAction", kMouseMoveFields);
constexpr MessageInfo kScroll = message_info("ScrollAction", kScrollFields);
constexpr MessageInfo kDrag = message_info("DragAction", kDragFields);
constexpr MessageInfo kSetClipboard = message_info("SetClipboardAction", kSetClipboardFields);
constexpr MessageInfo kAction = message_info("Action", kActionFields);
constexpr MessageInfo kActRequest = message_info("ActRequest", kActRequestFields);
constexpr MessageInfo kCursorPositionRequest = message_info("CursorPositionRequest", kCursorPositionRequestFields);
constexpr MessageInfo kClipboardReadRequest = message_info("ClipboardReadRequest", kClipboardReadRequestFields);
constexpr MessageInfo kRequestEnvelope = message_info("RequestEnvelope", kRequestEnvelopeFields);
constexpr MessageInfo kDisplayInfoReply = message_info("DisplayInfoReply", kDisplayInfoReplyFields);
constexpr MessageInfo kScreenshotReply = message_info("ScreenshotReply", kScreenshotReplyFields);
constexpr MessageInfo kRequestError = message_info("RequestError", kRequestErrorFields);
constexpr MessageInfo kActionResult = message_info("ActionResult", kActionResultFields);
constexpr MessageInfo kActReply = message_info("ActReply", kActReplyFields);
constexpr MessageInfo kCursorPositionReply = message_info("CursorPositionReply", kCursorPositionReplyFields);
constexpr MessageInfo kClipboardReadReply = message_info("ClipboardReadReply", kClipboardReadReplyFields);
constexpr MessageInfo kRequestReply = message_info("RequestReply", kRequestReplyFields);

}  // namespace

// The definitions stay out of the header so that the tables can remain private to this source
// file. The references point at constants with static storage duration, so a caller may keep one
// for the life of the program.
const MessageInfo& DisplayInfoRequest::proto_info() { return kDisplayInfoRequest; }
const MessageInfo& ScreenshotRequest::proto_info() { return kScreenshotRequest; }
const MessageInfo& Coordinate::proto_info() { return kCoordinate; }
const MessageInfo& TypeTextAction::proto_info() { return kTypeText; }
const MessageInfo& KeyChordAction::proto_info() { return kKeyChord; }
const MessageInfo& ClickAction::proto_info() { return kClick; }
const MessageInfo& MouseMoveAction::proto_info() { return kMouseMove; }
const MessageInfo& ScrollAction::proto_info() { return kScroll; }
const MessageInfo& DragAction::proto_info() { return kDrag; }
const MessageInfo& SetClipboardAction::proto_info() { return kSetClipboard; }
const MessageInfo& Action::proto_info() { return kAction; }
const MessageInfo& ActRequest::proto_info() { return kActRequest; }
const MessageInfo& CursorPositionRequest::proto_info() { return kCursorPositionRequest; }
const MessageInfo& ClipboardReadRequest::proto_info() { return kClipboardReadRequest; }
const MessageInfo& RequestEnvelope::proto_info() { return kRequestEnvelope; }
const MessageInfo& DisplayInfoReply::proto_info() { return kDisplayInfoReply; }
const MessageInfo& ScreenshotReply::proto_info() { return kScreenshotReply; }
const MessageInfo& RequestError::proto_info() { return kRequestError; }
const MessageInfo& ActionResult::proto_info() { return kActionResult; }
const MessageInfo& ActReply::proto_info() { return kActReply; }
const MessageInfo& CursorPositionReply::proto_info() { return kCursorPositionReply; }
const MessageInfo& ClipboardReadReply::proto_info() { return kClipboardReadReply; }
const MessageInfo& RequestReply::proto_info() { return kRequestReply; }

}  // namespace torvex_server::request_plane
