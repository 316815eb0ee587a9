#pragma once
// The request plane: the platform's request-reply interface to the host's
// desktop on "request.{subject token}". One task holds the subscription and
// starts a task per message; each message gets exactly one RequestReply on
// its reply subject (which must lie under "request-reply.").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvex_base/nats.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_server/clipboard_capture/clipboard_command.hpp"
#include "torvex_server/input_capture/input_command.hpp"
#include "torvex_server/request_plane/messages.hpp"
#include "torvex_server/still_capture/still_capture.hpp"

namespace torvex_server::request_plane {

inline constexpr std::string_view kSignalingTarget = "torvex_server::nats_signaling";
inline constexpr std::string_view kTarget = "torvex_server::request_plane";
inline constexpr std::string_view kReplyPrefix = "request-reply.";

inline constexpr std::chrono::milliseconds kStillWait{2000};
inline constexpr std::chrono::milliseconds kClipboardReadWait{500};

// Bounds on what one act request may ask of the single input thread; a
// request over one is refused whole, before anything is built or injected.
inline constexpr std::size_t kMaxActions = 1000;
inline constexpr std::size_t kMaxTypeTextBytes = 16384;
inline constexpr std::size_t kMaxClipboardTextBytes = 5'242'880;
inline constexpr std::size_t kMaxChordBytes = 256;
inline constexpr std::uint32_t kMaxRepeat = 1000;
inline constexpr std::uint32_t kMaxClickCount = 1000;
inline constexpr std::size_t kMaxDragPoints = 1000;
inline constexpr std::uint32_t kMaxScrollSteps = 1000;

// Requests one subscription runs at once; the rest are answered "busy" at
// once, so a flood of requests cannot pile up tasks, frames and encodings.
inline constexpr std::size_t kMaxRequestsInFlight = 16;

// What every per-message task works through: shared handles, not copies.
struct RequestPlaneHandles {
    std::shared_ptr<still_capture::StillLatch> latch;
    input_capture::InputCommandChannel input;
    clipboard_capture::ClipboardCommandChannel clipboard;
};

// The NATS client and the subject token (compute id, a dot, instance id) the
// host's subjects end with.
struct RequestPlanePublisher {
    RequestPlanePublisher(torvex_base::nats::Client client_, std::string subject_token_)
        : client(std::move(client_)), subject_token(std::move(subject_token_)) {}
    torvex_base::nats::Client client;
    std::string subject_token;
};

// Two non-empty ids joined by one dot, neither holding a dot, a wildcard,
// white space or a control character.
bool is_valid_subject_token(std::string_view token);
// Under "request-reply.", and a subject one may publish to: no wildcard, no
// white space or control character, no empty token after the prefix.
bool is_acceptable_reply_subject(std::string_view subject);

template <class T>
using VerbResult = torvex_base::Result<T, RequestError>;

RequestError request_error(std::string code, std::string message);

// The whole reply to one payload; never fails.
torvex_base::rt::asio::awaitable<RequestReply> dispatch_request(std::span<const std::uint8_t> payload,
                                                                RequestPlaneHandles handles);

// Answers one message on its reply subject (errors are logged).
torvex_base::rt::asio::awaitable<void> reply_request_plane(torvex_base::nats::Client client, std::string reply_subject,
                                                           std::vector<std::uint8_t> payload,
                                                           RequestPlaneHandles handles);

// The subscription task; ends when `token` is cancelled or the subscription
// ends, with the subscription's error when it cannot subscribe.
torvex_base::rt::asio::awaitable<torvex_base::Status> serve_request_plane(RequestPlanePublisher publisher,
                                                                          torvex_base::rt::CancellationToken token,
                                                                          RequestPlaneHandles handles);

// --- the verbs ---

torvex_base::rt::asio::awaitable<DisplayInfoReply> run_display_info(std::shared_ptr<still_capture::StillLatch> latch);
torvex_base::rt::asio::awaitable<VerbResult<ScreenshotReply>> take_screenshot(ScreenshotRequest request,
                                                                              std::string request_session_id,
                                                                              std::shared_ptr<still_capture::StillLatch> latch);
torvex_base::rt::asio::awaitable<VerbResult<ActReply>> run_act(ActRequest request, RequestPlaneHandles handles);
torvex_base::rt::asio::awaitable<VerbResult<CursorPositionReply>> run_cursor_position(CursorPositionRequest request,
                                                                                      RequestPlaneHandles handles);
torvex_base::rt::asio::awaitable<VerbResult<ClipboardReadReply>> run_clipboard_read(ClipboardReadRequest request,
                                                                                    RequestPlaneHandles handles);

// --- the pieces of act and cursor_position ---

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// Checks a pinned size and a viewport against the display size the capture
// pad currently has (nothing: the pad has no raw-video caps).
VerbResult<DisplaySize> check_viewport(std::optional<std::pair<std::uint32_t, std::uint32_t>> display,
                                       std::uint32_t pinned_width, std::uint32_t pinned_height,
                                       std::uint32_t viewport_width, std::uint32_t viewport_height);
VerbResult<DisplaySize> resolve_viewport(const still_capture::StillLatch& latch, std::uint32_t pinned_width,
                                         std::uint32_t pinned_height, std::uint32_t viewport_width,
                                         std::uint32_t viewport_height);

// The display pixel under the centre of viewport pixel (x, y).
input_capture::ScreenPoint map_to_screen(std::uint32_t x, std::uint32_t y, std::uint32_t viewport_width,
                                         std::uint32_t viewport_height, DisplaySize display);
// The viewport pixel of display position (px, py), clamped into the viewport.
std::pair<std::uint32_t, std::uint32_t> map_to_viewport(std::int32_t px, std::int32_t py, std::uint32_t viewport_width,
                                                        std::uint32_t viewport_height, DisplaySize display);

struct ParsedChord {
    input_capture::InjectKey key;
    std::vector<input_capture::InjectKey> modifiers;
};
torvex_base::Result<ParsedChord, std::string> parse_chord(std::string_view chord);
torvex_base::Result<std::vector<input_capture::InjectKey>, std::string> parse_modifiers(std::string_view text);

// The checked, converted batch, or the failing action's index and reason.
struct ActionRefusal {
    std::size_t index = 0;
    std::string reason;
};
torvex_base::Result<std::vector<input_capture::DesktopAction>, ActionRefusal> prepare_act_batch(
    const std::vector<Action>& actions, std::uint32_t viewport_width, std::uint32_t viewport_height, DisplaySize display);

}  // namespace torvex_server::request_plane
