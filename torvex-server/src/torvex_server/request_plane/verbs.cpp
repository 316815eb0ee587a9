/*
 * Carries out the verbs that dispatch_request selects. Display info and screenshot wait for a
 * frame from the still latch; act and cursor_position first check the caller's viewport against
 * the current display, then send the input thread a command that holds the sending half of a
 * oneshot channel and await the answer on the other half. Clipboard read uses the same exchange
 * with the clipboard service, but under a deadline. Failures come back as a RequestError whose
 * code becomes the reply's outcome, except in run_display_info, which reports a missing frame as
 * data.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "torvex_base/log.hpp"
#include "torvex_base/text.hpp"
#include "torvex_server/request_plane/request_plane.hpp"
#include "torvex_server/still_capture/still_encoder.hpp"

namespace torvex_server::request_plane {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::unexpected;
using input_capture::InjectKey;
using input_capture::NamedKey;
using input_capture::ScreenPoint;

RequestError request_error(std::string code, std::string message) {
    RequestError e;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

namespace {

RequestError frame_unavailable() { return request_error("frame_unavailable", "the capture pipeline produced no frame"); }

}  // namespace

// Decides whether coordinates based on the pinned size still fit the display. The checks run from
// the display to the request: no size known, then a changed shape, then an empty viewport. The
// result is the current size, not the pinned one.
VerbResult<DisplaySize> check_viewport(std::optional<std::pair<std::uint32_t, std::uint32_t>> display,
                                       std::uint32_t pinned_width, std::uint32_t pinned_height,
                                       std::uint32_t viewport_width, std::uint32_t viewport_height) {
    if (!display) return unexpected(frame_unavailable());
    const auto [w, h] = *display;
    // Cross-multiplying compares the two aspect ratios without dividing. Pinned 1920x1080 on a
    // 1280x720 display gives 1382400 twice, a match; on a 1920x1200 display it gives 2073600 and
    // 2304000, a difference of 0.1, and is refused. Doubles are used because the product of two
    // 32-bit sizes can overflow 32 bits.
    const double a = static_cast<double>(pinned_height) * w;
    const double b = static_cast<double>(h) * pinned_width;
    // The zero tests come first because two zero products would give 0/0, a NaN, and a NaN
    // compares false with 0.001 and would pass. The tolerance absorbs rounded sizes: pinned
    // 1366x768 on 1280x720 gives 983520 and 983040, about 0.0005 apart, and is accepted.
    if (a == 0.0 || b == 0.0 || std::fabs(b - a) / std::max(a, b) >= 0.001)
        return unexpected(request_error(
            "viewport_invalidated",
            fmt::format("the display is {}x{} but this session pinned {}x{}", w, h, pinned_width, pinned_height)));
    if (viewport_width == 0 || viewport_height == 0) return unexpected(request_error("invalid_request", "the viewport is empty"));
    return DisplaySize{w, h};
}

VerbResult<DisplaySize> resolve_viewport(const still_capture::StillLatch& latch, std::uint32_t pinned_width,
                                         std::uint32_t pinned_height, std::uint32_t viewport_width,
                                         std::uint32_t viewport_height) {
    // Reads the size at the moment of the call; a display change after this point is not noticed
    // by the verb that asked.
    return check_viewport(still_capture::current_pad_size(latch), pinned_width, pinned_height, viewport_width,
                          viewport_height);
}

// Captures a real frame to learn the size, so the answer also tells whether the pipeline delivers.
// Without a frame within kStillWait the reply keeps its zeros and frame_available stays false.
rt::asio::awaitable<DisplayInfoReply> run_display_info(std::shared_ptr<still_capture::StillLatch> latch) {
    auto wait = still_capture::capture_still(std::move(latch), kStillWait);
    auto frame = co_await std::move(wait);
    DisplayInfoReply reply;
    if (frame) {
        reply.width = frame->width;
        reply.height = frame->height;
        reply.frame_available = true;
    }
    co_return reply;
}

rt::asio::awaitable<VerbResult<ScreenshotReply>> take_screenshot(ScreenshotRequest request, std::string request_session_id,
                                                                 std::shared_ptr<still_capture::StillLatch> latch) {
    using still_capture::StillError;
    // Left unset here; the final branch below returns before it could be read. Settling the format
    // first means a bad request is refused without waiting for a frame.
    still_capture::StillFormat format;
    if (request.format == kImageJpeg) format = still_capture::StillFormat::Jpeg;
    else if (request.format == kImagePng) format = still_capture::StillFormat::Png;
    else co_return unexpected(request_error("invalid_request", "image format is unspecified"));

    auto wait = still_capture::capture_still(std::move(latch), kStillWait);
    auto frame = co_await std::move(wait);
    if (!frame) co_return unexpected(frame_unavailable());

    // The job owns the frame and a copy of the request, so it depends on nothing in this
    // coroutine's frame while it runs elsewhere.
    auto job = [f = std::move(*frame), request, format]() {
        return still_capture::encode_still(f, request.viewport_width, request.viewport_height, format, request.quality,
                                           request.max_bytes, request.min_quality);
    };
    // Encoding is blocking work and would hold up the other coroutines on this executor if it ran
    // here.
    auto done = co_await rt::spawn_blocking(std::move(job));
    // Two layers of failure: done tells whether the job itself completed, and the result inside it
    // tells whether the encoding worked.
    if (!done) co_return unexpected(request_error("internal_error", "still encode task failed"));
    auto& encoded = *done;
    if (!encoded) {
        const StillError& e = encoded.error();
        // An image that is too large gets its own code, so the caller can tell it from an internal
        // failure, and it is not logged.
        if (e.kind == StillError::Kind::FrameTooLarge)
            co_return unexpected(request_error("frame_too_large", "the encoded frame exceeds the transport cap"));
        log::warn(kTarget, fmt::format("screenshot encode failed for request session {}: {}", request_session_id, e.text()));
        co_return unexpected(request_error("internal_error", e.text()));
    }
    ScreenshotReply reply;
    reply.data = std::move(encoded->bytes);
    reply.width = encoded->width;
    reply.height = encoded->height;
    reply.captured_at_unix_ms = encoded->captured_at_ms;
    reply.source_width = encoded->source_width;
    reply.source_height = encoded->source_height;
    co_return reply;
}

// Answers with an ActReply once the batch has been run, even if actions in it failed; those show
// up in their own results. An error for the whole request means it was refused or the input thread
// gave no answer.
rt::asio::awaitable<VerbResult<ActReply>> run_act(ActRequest request, RequestPlaneHandles handles) {
    auto display = resolve_viewport(*handles.latch, request.pinned_display_width, request.pinned_display_height,
                                    request.viewport_width, request.viewport_height);
    if (!display) co_return unexpected(display.error());
    // Checked before prepare_act_batch, so an oversized list is not converted first.
    if (request.actions.size() > kMaxActions)
        co_return unexpected(request_error(
            "invalid_request",
            fmt::format("the request holds {} actions, over the limit of {}", request.actions.size(), kMaxActions)));
    // The batch is prepared as a whole before anything is sent, so a fault in a later action keeps
    // the earlier ones from being injected.
    auto batch = prepare_act_batch(request.actions, request.viewport_width, request.viewport_height, *display);
    if (!batch)
        co_return unexpected(
            request_error("invalid_request", fmt::format("action {}: {}", batch.error().index, batch.error().reason)));

    auto [tx, rx] = rt::oneshot<std::vector<input_capture::ActionOutcome>>();
    input_capture::InputCommand::Act act{std::move(*batch), handles.clipboard, std::move(tx)};
    input_capture::InputCommand command{std::move(act)};
    auto sent = co_await handles.input.send(std::move(command));
    if (!sent) co_return unexpected(request_error("internal_error", "the input injection thread is not running"));
    // No deadline here, unlike the clipboard read: the wait lasts until the outcomes arrive or the
    // sending half is dropped, and the request keeps its in-flight slot meanwhile.
    auto outcomes = co_await rx.recv();
    if (!outcomes) co_return unexpected(request_error("internal_error", "the input injection thread dropped the batch"));

    ActReply reply;
    reply.display_width = display->width;
    reply.display_height = display->height;
    reply.results.reserve(outcomes->size());
    // Results keep the order of the outcomes, so a caller can match them by position.
    for (auto& o : *outcomes) {
        ActionResult r;
        switch (o.kind) {
            case input_capture::ActionOutcome::Kind::Done: r.status = kStatusDone; break;
            case input_capture::ActionOutcome::Kind::Failed:
                r.status = kStatusFailed;
                r.error = request_error("injection_failed", std::move(o.error));
                break;
            case input_capture::ActionOutcome::Kind::NotRun: r.status = kStatusNotRun; break;
        }
        reply.results.push_back(std::move(r));
    }
    co_return reply;
}

rt::asio::awaitable<VerbResult<CursorPositionReply>> run_cursor_position(CursorPositionRequest request,
                                                                         RequestPlaneHandles handles) {
    auto display = resolve_viewport(*handles.latch, request.pinned_display_width, request.pinned_display_height,
                                    request.viewport_width, request.viewport_height);
    if (!display) co_return unexpected(display.error());
    auto [tx, rx] = rt::oneshot<input_capture::PointerPosition>();
    input_capture::InputCommand::CursorPosition query{std::move(tx)};
    input_capture::InputCommand command{std::move(query)};
    auto sent = co_await handles.input.send(std::move(command));
    if (!sent) co_return unexpected(request_error("internal_error", "the input injection thread is not running"));
    auto answer = co_await rx.recv();
    if (!answer) co_return unexpected(request_error("internal_error", "the input injection thread dropped the query"));
    // The value received is itself a result: the channel can work while the position query fails,
    // and then its own error text is passed on.
    if (!*answer) co_return unexpected(request_error("internal_error", answer->error()));
    // The pointer position is in display pixels; the caller works in viewport pixels, so it is
    // converted with the display size checked above.
    auto [vx, vy] = map_to_viewport((*answer)->first, (*answer)->second, request.viewport_width, request.viewport_height,
                                    *display);
    CursorPositionReply reply;
    reply.x = vx;
    reply.y = vy;
    reply.display_width = display->width;
    reply.display_height = display->height;
    co_return reply;
}

rt::asio::awaitable<VerbResult<ClipboardReadReply>> run_clipboard_read(ClipboardReadRequest request,
                                                                       RequestPlaneHandles handles) {
    using clipboard_capture::ClipboardCommand;
    using clipboard_capture::ClipboardTextAnswer;
    auto [tx, rx] = rt::oneshot<ClipboardTextAnswer>();
    ClipboardCommand::ReadClipboardText read{std::move(tx)};
    ClipboardCommand command{std::move(read)};
    auto sent = co_await handles.clipboard.send(std::move(command));
    if (!sent) co_return unexpected(request_error("clipboard_unavailable", "the clipboard service is not running"));
    // Taken after the send has succeeded, so time spent waiting to send does not count against the
    // clipboard's answer.
    const auto deadline = rt::Clock::now() + kClipboardReadWait;
    // Three states: empty means no answer in time, an error inside means the sender was dropped,
    // and a value inside is the answer. The first two get different messages below.
    std::optional<typename rt::OneshotReceiver<ClipboardTextAnswer>::RecvResult> answer;
    {
        auto r = co_await rt::select(rx.recv(), rt::sleep_until(deadline));
        if (r.index() == 0) answer = std::move(std::get<0>(r));
    }
    if (!answer) {
        // An answer that is ready when the deadline passes still counts.
        auto late = rx.try_recv();
        // Closed is kept because it is final and leads to the "dropped the request" message;
        // another error leaves answer empty and is reported as a timeout.
        if (late || late.error() == rt::ChannelError::Closed) answer = std::move(late);
    }
    if (!answer) co_return unexpected(request_error("clipboard_unavailable", "the clipboard did not answer"));
    if (!*answer) co_return unexpected(request_error("clipboard_unavailable", "the clipboard dropped the request"));
    auto& a = **answer;
    if (a.kind == ClipboardTextAnswer::Kind::NoClipboard)
        co_return unexpected(request_error("clipboard_unavailable", "this desktop has no usable clipboard"));
    if (a.kind == ClipboardTextAnswer::Kind::NotText)
        co_return unexpected(request_error("clipboard_unavailable", "the clipboard holds content that is not text"));
    // Counts bytes, not characters, so a two-byte UTF-8 letter counts as 2. Text of exactly
    // max_bytes passes; longer text is refused whole, not cut short.
    if (a.text.size() > request.max_bytes)
        co_return unexpected(request_error(
            "clipboard_too_large",
            fmt::format("the clipboard holds {} bytes, over the {} byte limit", a.text.size(), request.max_bytes)));
    ClipboardReadReply reply;
    reply.text = std::move(a.text);
    co_return reply;
}

}  // namespace torvex_server::request_plane
