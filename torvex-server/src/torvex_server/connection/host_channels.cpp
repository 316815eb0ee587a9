// The host-created data channels: "display" (the display state as JSON),
// "cursor_data" (cursor shapes and positions) and "clipboard" (both ways).
#include <atomic>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_server/connection/broadcast_wait.hpp"
#include "torvex_server/connection/channel_pump.hpp"
#include "torvex_server/connection/ice_gate.hpp"
#include "torvex_server/connection/viewer_connection.hpp"

namespace torvex_server::connection {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::Status;
using torvex_base::unexpected;

// Writes the state as one JSON object, with the available sizes as an array of objects in their
// given order; an empty list gives an empty array, not a missing key.
std::string display_state_json(const DisplayState& s) {
    torvex_base::json::Value v = torvex_base::json::Value::object();
    v["v"] = s.v;
    v["index"] = s.index;
    v["width"] = s.width;
    v["height"] = s.height;
    v["rate"] = s.rate;
    auto sizes = torvex_base::json::Value::array();
    for (const auto& z : s.sizes) {
        torvex_base::json::Value e = torvex_base::json::Value::object();
        e["index"] = z.index;
        e["width"] = z.width;
        e["height"] = z.height;
        e["rates"] = z.rates;
        sizes.push_back(std::move(e));
    }
    v["sizes"] = std::move(sizes);
    return v.dump();
}

// Sends the viewer the current display state when the channel opens and again after each change.
// Returns an error just when the channel cannot be created; a cancelled scope or a vanished
// display source ends it normally.
rt::asio::awaitable<Status> run_display_channel(std::shared_ptr<PeerConnection> peer,
                                                rt::WatchReceiver<bool> ice_connected, DisplayWatch display,
                                                rt::CancellationToken scope) {
    if (!co_await wait_for_ice(ice_connected, scope)) co_return Status{};
    auto channel = co_await peer->create_data_channel("display");
    if (!channel) co_return unexpected(channel.error());
    // The pump wakes this task when the channel opens; one pending wake-up at most.
    rt::Channel<std::monostate> open_signal(1);
    ChannelEventHandler handler = [open_signal](ChannelEvent ev) -> rt::asio::awaitable<void> {
        // A full queue already holds a wake-up, so a failed try_send loses nothing.
        if (std::holds_alternative<ChannelOpen>(ev)) (void)open_signal.try_send(std::monostate{});
        co_return;
    };
    spawn_channel_event_pump(co_await rt::asio::this_coro::executor, *channel, scope, std::move(handler));
    bool channel_open = false;
    bool display_gone = false;
    // Both wake-ups lead to the same send below. If the display changes before the channel opens,
    // that value is marked seen but not sent; the open signal then wakes the loop and the current
    // value is read again and sent, so the viewer does not miss the first state.
    for (;;) {
        if (display_gone && !display.has_changed()) break;
        auto r = co_await rt::select(scope.cancelled(), open_signal.recv(), display.changed());
        if (r.index() == 0) break;
        if (r.index() == 1) channel_open = true;
        if (r.index() == 2 && !std::get<2>(r)) {
            // The sender is gone. The check at the top of the loop lets a value that is still
            // unread go out before leaving.
            display_gone = true;
            continue;
        }
        // Marks the value as seen; otherwise changed() would fire again for the same one and the
        // loop would spin.
        auto value = display.borrow_and_update();
        // The watch can hold no display state yet, in which case there is nothing to serialise.
        if (!channel_open || !*value) continue;
        const std::string text = display_state_json(**value);
        // The text is complete, so the borrow is released before the send instead of being held
        // through it.
        value.reset();
        if (auto sent = (*channel)->send_text(text); !sent) {
            log::debug(kLogTarget, fmt::format("could not send the display state: {}", sent.error().to_string()));
        }
    }
    log::info(kLogTarget, "exiting display data channel");
    co_return Status{};
}

// Streams cursor updates to the viewer. Two paths send: the pump's handler delivers the latest
// known cursor once on opening, and the loop delivers later updates. They share the opened flag,
// which is atomic because they run as separate tasks.
rt::asio::awaitable<Status> run_cursor_channel(std::shared_ptr<PeerConnection> peer, CursorSender cursors,
                                               std::shared_ptr<CursorSource> source,
                                               rt::WatchReceiver<bool> ice_connected,
                                               rt::WatchReceiver<PeerState> peer_state, rt::CancellationToken scope) {
    if (!co_await wait_for_ice(ice_connected, scope)) co_return Status{};
    // Subscribed before the channel is created, so updates published during that await are waiting
    // in the receiver.
    auto receiver = cursors.subscribe();
    auto channel = co_await peer->create_data_channel("cursor_data");
    if (!channel) co_return unexpected(channel.error());
    auto ch = *channel;
    // The handler holds the channel weakly and so does not prolong its life; if it is gone by the
    // time the cursor arrives, nothing is sent.
    std::weak_ptr<DataChannel> weak = ch;
    // webrtcbin can crash when data goes to a channel that has not opened yet:
    // cursors are sent only once it has.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    ChannelEventHandler handler = [weak, source, opened](ChannelEvent ev) -> rt::asio::awaitable<void> {
        if (!std::holds_alternative<ChannelOpen>(ev)) co_return;
        // Set before awaiting the source, so the loop can send updates without waiting for that
        // answer.
        opened->store(true);
        if (!source) co_return;
        auto latest = co_await source->latest_cursor();
        auto channel = weak.lock();
        if (!latest || !latest->encoded || !channel) co_return;
        if (auto sent = channel->send_binary(*latest->encoded); sent) {
            log::debug(kLogTarget, "sent latest cursor to new client");
        } else {
            log::error(kLogTarget,
                       fmt::format("error while sending latest cursor to new client: {}", sent.error().to_string()));
        }
    };
    spawn_channel_event_pump(co_await rt::asio::this_coro::executor, ch, scope, std::move(handler));
    const auto lagged = [](std::uint64_t missed) {
        log::error(kLogTarget, fmt::format("cursor broadcast lagged: {}", missed));
        // Goes on after a lag, as missed cursors are superseded by newer ones.
        return true;
    };
    for (;;) {
        auto got = co_await next_broadcast(receiver, scope, lagged);
        if (!got) break;
        // The peer may have ended while this task was waiting, so the state is checked before
        // anything is sent.
        if (is_ended(*peer_state.borrow())) break;
        CursorMessage current = std::move(*got);
        // With A, B and C waiting, A arrives through next_broadcast, try_recv yields B and C, then
        // reports nothing more, and C alone is sent. A lag in between just means older values were
        // lost, so draining continues; if the broadcast is closed, the next wait of the outer loop
        // sees it.
        for (;;) {  // only the newest of a burst is sent
            auto next = receiver.try_recv();
            if (next) {
                current = std::move(*next);
                continue;
            }
            if (next.error().lagged()) continue;
            break;
        }
        // An update that arrives before the opening is dropped; the handler asks the source for
        // the latest cursor at that point.
        if (!current.encoded || !opened->load()) continue;
        if (auto sent = ch->send_binary(*current.encoded); !sent) {
            log::debug(kLogTarget, fmt::format("dropping cursor update: {}", sent.error().to_string()));
        }
    }
    log::info(kLogTarget, "exiting cursor data channel");
    co_return Status{};
}

// Joins two directions: the pump's handler gives viewer messages to the sink, and the loop sends
// host clipboard values to the viewer. Unlike cursors, waiting values are sent one after another,
// not reduced to the newest.
rt::asio::awaitable<Status> run_clipboard_channel(std::shared_ptr<PeerConnection> peer,
                                                  HostClipboardSender host_clipboard,
                                                  std::shared_ptr<ClipboardSink> sink,
                                                  rt::WatchReceiver<bool> ice_connected,
                                                  rt::WatchReceiver<PeerState> peer_state,
                                                  rt::CancellationToken scope) {
    if (!co_await wait_for_ice(ice_connected, scope)) co_return Status{};
    auto receiver = host_clipboard.subscribe();
    auto channel = co_await peer->create_data_channel("clipboard");
    if (!channel) co_return unexpected(channel.error());
    auto ch = *channel;
    ChannelEventHandler handler = [sink](ChannelEvent ev) -> rt::asio::awaitable<void> {
        auto* m = std::get_if<ChannelMessage>(&ev);
        if (!m) co_return;
        // A message of exactly the limit is still accepted; a larger one is discarded whole and
        // the channel stays in use.
        if (m->payload.size() > kMaxClipboardMessageBytes) {
            log::warn(kLogTarget,
                      fmt::format("clipboard message from client too large ({} bytes), ignoring", m->payload.size()));
            co_return;
        }
        // Without a sink the viewer's messages are read and discarded, which keeps the channel's
        // queue from filling up.
        if (sink) co_await sink->viewer_clipboard(std::move(m->payload));
    };
    spawn_channel_event_pump(co_await rt::asio::this_coro::executor, ch, scope, std::move(handler));
    const auto lagged = [](std::uint64_t missed) {
        log::debug(kLogTarget, fmt::format("clipboard broadcast lagged by {}", missed));
        return true;
    };
    for (;;) {
        auto got = co_await next_broadcast(receiver, scope, lagged);
        if (!got) break;
        if (is_ended(*peer_state.borrow())) break;
        if (!got->encoded) continue;
        // send_binary refuses while the channel is not open, so a value that comes too early or is
        // too large is logged and dropped, and the loop goes on with the next.
        if (auto sent = ch->send_binary(*got->encoded); !sent) {
            log::debug(kLogTarget, fmt::format("error sending clipboard data: {}", sent.error().to_string()));
        }
    }
    log::info(kLogTarget, "exiting clipboard data channel");
    co_return Status{};
}

}  // namespace torvex_server::connection
