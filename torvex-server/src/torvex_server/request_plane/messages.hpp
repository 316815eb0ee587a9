/*
 * Plain value types that carry a request from the decoder through dispatch_request to a verb, and
 * the verb's result back to the encoder. RequestEnvelope and RequestReply wrap the others: a
 * variant in each holds the one verb or outcome, with std::monostate for none. The order of the
 * variant types must match the Alt lists in messages.cpp, where the proto_info() functions are
 * defined. Scalars start at zero, so a field left unset reads the same as one sent as zero; where
 * that difference matters the member is a std::optional.
 */
#pragma once
// The request plane's wire messages: the envelope the platform publishes on
// "request.{token}", its five verbs, and the reply the host sends back on the
// request's reply subject. Enumerations are held as their int32 numbers so
// that values without a name reach the verbs, which refuse them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvex_proto/message.hpp"

namespace torvex_server::request_plane {

using torvex_proto::Bytes;
using torvex_proto::MessageInfo;

// Compared for equality, not as a minimum: a request that says 1 or 3 is answered with
// "unsupported_protocol_version". Replies carry this number too, error replies included.
inline constexpr std::uint32_t kProtocolVersion = 2;

struct DisplayInfoRequest {
    static const MessageInfo& proto_info();
    bool operator==(const DisplayInfoRequest&) const = default;
};

// Unscoped with a fixed int32 base, so the names compare directly with the int32 format field. An
// unset format is 0 and is refused, not taken as JPEG.
enum ImageFormatNumber : std::int32_t { kImageUnspecified = 0, kImageJpeg = 1, kImagePng = 2 };

struct ScreenshotRequest {
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    std::int32_t format = 0;
    std::uint32_t quality = 0;
    std::uint32_t max_bytes = 0;
    std::uint32_t min_quality = 0;

    static const MessageInfo& proto_info();
    bool operator==(const ScreenshotRequest&) const = default;
};

struct Coordinate {
    std::uint32_t x = 0;
    std::uint32_t y = 0;

    static const MessageInfo& proto_info();
    bool operator==(const Coordinate&) const = default;
};

struct TypeTextAction {
    std::string text;
    static const MessageInfo& proto_info();
    bool operator==(const TypeTextAction&) const = default;
};

struct KeyChordAction {
    std::string chord;
    // Not optional, so a missing repeat arrives as 0, the same as an explicit 0.
    std::uint32_t repeat = 0;
    static const MessageInfo& proto_info();
    bool operator==(const KeyChordAction&) const = default;
};

struct ClickAction {
    std::int32_t button = 0;  // 1 left, 2 right, 3 middle
    std::uint32_t count = 0;
    // Empty means no position was given; (0, 0) is a real pixel and cannot serve as that marker.
    std::optional<Coordinate> coordinate;
    std::string modifiers;
    static const MessageInfo& proto_info();
    bool operator==(const ClickAction&) const = default;
};

struct MouseMoveAction {
    std::optional<Coordinate> coordinate;
    static const MessageInfo& proto_info();
    bool operator==(const MouseMoveAction&) const = default;
};

struct ScrollAction {
    std::optional<Coordinate> coordinate;
    std::int32_t direction = 0;  // 1 up, 2 down, 3 left, 4 right
    std::uint32_t amount = 0;
    static const MessageInfo& proto_info();
    bool operator==(const ScrollAction&) const = default;
};

struct DragAction {
    std::vector<Coordinate> path;
    std::string modifiers;
    static const MessageInfo& proto_info();
    bool operator==(const DragAction&) const = default;
};

struct SetClipboardAction {
    std::string text;
    static const MessageInfo& proto_info();
    bool operator==(const SetClipboardAction&) const = default;
};

struct Action {
    using Kind = std::variant<std::monostate, TypeTextAction, KeyChordAction, ClickAction, MouseMoveAction, ScrollAction,
                              DragAction, SetClipboardAction>;
    // A default-constructed Action holds std::monostate, meaning no kind was set.
    Kind kind;
    static const MessageInfo& proto_info();
    bool operator==(const Action&) const = default;
};

struct ActRequest {
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    // The display size the session was set up with. check_viewport compares shapes, not sizes, so
    // a 1920x1080 pin still holds on a 1280x720 display.
    std::uint32_t pinned_display_width = 0;
    std::uint32_t pinned_display_height = 0;
    // run_act refuses the whole request when this holds more than kMaxActions entries.
    std::vector<Action> actions;
    static const MessageInfo& proto_info();
    bool operator==(const ActRequest&) const = default;
};

struct CursorPositionRequest {
    std::uint32_t viewport_width = 0;
    std::uint32_t viewport_height = 0;
    std::uint32_t pinned_display_width = 0;
    std::uint32_t pinned_display_height = 0;
    static const MessageInfo& proto_info();
    bool operator==(const CursorPositionRequest&) const = default;
};

struct ClipboardReadRequest {
    // A limit in bytes, and 0 does not mean unlimited: it lets only an empty clipboard text
    // through.
    std::uint32_t max_bytes = 0;
    static const MessageInfo& proto_info();
    bool operator==(const ClipboardReadRequest&) const = default;
};

struct RequestEnvelope {
    using Verb = std::variant<std::monostate, DisplayInfoRequest, ScreenshotRequest, ActRequest, CursorPositionRequest,
                              ClipboardReadRequest>;
    std::uint32_t protocol_version = 0;
    std::string request_id;
    // Handed on to take_screenshot, which names it in the warning for a failed encode.
    std::string request_session_id;
    Verb verb;
    static const MessageInfo& proto_info();
    bool operator==(const RequestEnvelope&) const = default;
};

struct DisplayInfoReply {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // When false, width and height are left at 0 because no frame came in time.
    bool frame_available = false;
    static const MessageInfo& proto_info();
    bool operator==(const DisplayInfoReply&) const = default;
};

struct ScreenshotReply {
    Bytes data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Needs 64 bits: a 32-bit count of milliseconds wraps after about 49.7 days.
    std::uint64_t captured_at_unix_ms = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    static const MessageInfo& proto_info();
    bool operator==(const ScreenshotReply&) const = default;
};

struct RequestError {
    std::string code;
    std::string message;
    static const MessageInfo& proto_info();
    bool operator==(const RequestError&) const = default;
};

enum ActionStatusNumber : std::int32_t { kStatusUnspecified = 0, kStatusDone = 1, kStatusFailed = 2, kStatusNotRun = 3 };

struct ActionResult {
    std::int32_t status = 0;
    // Set by run_act when status is kStatusFailed; done and not-run results leave it empty.
    std::optional<RequestError> error;
    static const MessageInfo& proto_info();
    bool operator==(const ActionResult&) const = default;
};

struct ActReply {
    std::vector<ActionResult> results;
    std::uint32_t display_width = 0;
    std::uint32_t display_height = 0;
    static const MessageInfo& proto_info();
    bool operator==(const ActReply&) const = default;
};

struct CursorPositionReply {
    // x and y are in pixels of the request's viewport, whereas display_width and display_height
    // are the real display size, so the two pairs are on different scales.
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t display_width = 0;
    std::uint32_t display_height = 0;
    static const MessageInfo& proto_info();
    bool operator==(const CursorPositionReply&) const = default;
};

struct ClipboardReadReply {
    std::string text;
    static const MessageInfo& proto_info();
    bool operator==(const ClipboardReadReply&) const = default;
};

struct RequestReply {
    // Member order follows the field numbers 3 to 8.
    using Outcome = std::variant<std::monostate, DisplayInfoReply, ScreenshotReply, RequestError, ActReply,
                                 CursorPositionReply, ClipboardReadReply>;
    std::uint32_t protocol_version = 0;
    std::string request_id;
    // Starts as std::monostate; dispatch_request fills it on each of its paths, so a reply it
    // returns holds a result or an error.
    Outcome outcome;
    static const MessageInfo& proto_info();
    bool operator==(const RequestReply&) const = default;
};

}  // namespace torvex_server::request_plane
