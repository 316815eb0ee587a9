// supervise_connection: starts the connection's child tasks, waits for its
// end, and tears every task down within bounded time.
#include "torvex_base/log.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Status;
using namespace std::chrono_literals;

namespace {

using Task = rt::JoinHandle<Status>;

bool panicked(const torvex_base::Error& e) { return e.is(rt::TaskError::Panicked); }

void log_outcome(const Task::Outcome& outcome, std::string_view failed, std::string_view join_failed) {
    if (!outcome) {
        if (panicked(outcome.error()))
            log::error(kLogTarget, fmt::format("{}: {}", join_failed, outcome.error().to_string()));
        return;  // aborted: nothing to say
    }
    if (!*outcome) log::error(kLogTarget, fmt::format("{}: {}", failed, outcome->error().to_string()));
}

rt::asio::awaitable<void> join_bounded(Task& task) {
    auto r = co_await rt::select(task.join(), rt::sleep(2s));
    if (r.index() == 0) {
        log_outcome(std::get<0>(r), "connection child task exited with error", "connection child task join failed");
        co_return;
    }
    task.abort();
    (void)co_await task.join();
}

}  // namespace

rt::asio::awaitable<void> supervise_connection(ViewerConnection c) {
    auto ex = co_await rt::asio::this_coro::executor;
    const std::string session_id = c.session_id;
    const auto& s = c.services;

    std::vector<Task> children;
    children.push_back(rt::spawn(ex, run_video_track(c.peer, s.frames, s.capture_commands, s.video_viewer_count, c.ice_connected,
                                                     c.peer_state, c.connection_scope, s.frame_admission)));
    children.push_back(rt::spawn(ex, run_audio_track(c.peer, s.audio, c.ice_connected, c.peer_state,
                                                     c.connection_scope)));
    children.push_back(rt::spawn(ex, run_cursor_channel(c.peer, s.cursor, s.cursor_source, c.ice_connected,
                                                        c.peer_state, c.connection_scope)));
    children.push_back(rt::spawn(ex, run_display_channel(c.peer, c.ice_connected, c.display_watch,
                                                         c.connection_scope)));
    if (c.clipboard_allowed) {
        children.push_back(rt::spawn(ex, run_clipboard_channel(c.peer, s.host_clipboard, s.clipboard,
                                                               c.ice_connected, c.peer_state, c.connection_scope)));
    } else {
        log::info(kLogTarget, "clipboard channel not created: session capability grant does not include clipboard");
    }

    std::vector<Task> join_list;
    for (auto& t : c.setup_tasks) join_list.push_back(std::move(t));
    if (c.signal_task) {
        Task signal = std::move(*c.signal_task);
        c.signal_task.reset();
        auto r = co_await rt::select(c.connection_scope.cancelled(), signal.join());
        if (r.index() == 0) {
            join_list.push_back(std::move(signal));
        } else {
            log_outcome(std::get<1>(r), "connection receiver task exited with error",
                        "connection receiver task join failed");
            c.connection_scope.cancel();
        }
    } else {
        co_await c.connection_scope.cancelled();
    }

    {
        auto peer = c.peer;
        auto closing = [peer]() -> rt::asio::awaitable<void> { co_await peer->close(); };
        auto r = co_await rt::select(closing(), rt::sleep(2s));
        (void)r;
    }

    for (auto& t : children) join_list.push_back(std::move(t));
    for (auto& t : join_list) co_await join_bounded(t);
    // The driver ends once the peer connection is closed.
    {
        auto r = co_await rt::select(c.driver.join(), rt::sleep(2s));
        if (r.index() == 1) c.driver.abort();
    }

    ConnectionClosedCommand cmd{session_id};
    SessionControllerCommand msg = std::move(cmd);
    auto r = co_await rt::select(c.controller.send(std::move(msg)), rt::sleep(1s));
    (void)r;
}

}  // namespace torvex_server::connection
