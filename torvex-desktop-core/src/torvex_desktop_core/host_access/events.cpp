#include "torvex_desktop_core/host_access/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/identity/platform_json.hpp"

namespace torvex_desktop_core::host_access {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace json = torvex_base::json;
namespace hub = torvex_server::session_hub;
using torvex_base::Result;
using torvex_base::unexpected;
using torvex_compute_core::MachineIdentityError;

namespace {

struct EventAck {
    std::string session_id;
    std::string outcome;
};

Result<std::vector<EventAck>> decode_session_events_response(std::string_view body) {
    auto document = json::read(body, json::Limits{1 << 20});
    if (!document) return unexpected(std::move(document).error());
    auto top = document->object("SessionEventsResponse", json::Unknown::skip);
    if (!top) return unexpected(std::move(top).error());
    auto results = top->get<std::vector<json::FieldReader>>("results");
    if (!results) return unexpected(std::move(results).error());
    std::vector<EventAck> acks;
    for (auto& r : *results) {
        auto id = r.get<std::string>("sessionId");
        if (!id) return unexpected(std::move(id).error());
        auto outcome = r.get<std::string>("outcome");
        if (!outcome) return unexpected(std::move(outcome).error());
        acks.push_back(EventAck{std::move(*id), std::move(*outcome)});
    }
    return acks;
}

// After a failure: only the ended events, the newest 100 at most.
void keep_newest_ended(PendingEvents& pending) {
    std::erase_if(pending, [](const PendingEvent& e) { return e.kind != hub::LifecycleKind::Ended; });
    while (pending.size() > kMaxEventBatch) pending.pop_front();
}

void drain(hub::LifecycleSink::Receiver& sink, const LiveSessionBroker& sessions, PendingEvents& pending) {
    while (auto next = sink.try_recv()) apply_session_event(sessions, pending, std::move(*next));
}

rt::asio::awaitable<Result<std::vector<EventAck>, MachineIdentityError>> post_batch(
    std::shared_ptr<HostAccessState> state, std::vector<PendingEvent> batch) {
    auto body = encode_session_events(batch);
    if (!body) co_return unexpected(std::move(body).error());
    auto posted = co_await torvex_compute_core::post_platform_json(state->platform, kSessionEventsRoute,
                                                                  state->current_access_token(), std::move(*body));
    co_return torvex_compute_core::decode_platform_answer<std::vector<EventAck>>(std::move(posted),
                                                                                 decode_session_events_response);
}

}  // namespace

void apply_session_event(const LiveSessionBroker& sessions, PendingEvents& pending, hub::SessionLifecycleEvent event) {
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(event.at_unix_ms, INT64_MAX));
    sessions.update([&](std::vector<LiveSession>& rows) {
        if (event.kind == hub::LifecycleKind::Ended || event.kind == hub::LifecycleKind::Disconnected) {
            std::erase_if(rows, [&](const LiveSession& row) { return row.session_id == event.session_id; });
            return;
        }
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const LiveSession& row) { return row.session_id == event.session_id; });
        if (it != rows.end()) {
            it->viewer = event.viewer;
        } else {
            rows.push_back(LiveSession{event.session_id, event.viewer, at});
        }
    });
    // A connection's end shows only in the owner's list: the session goes on.
    if (event.kind == hub::LifecycleKind::Disconnected) return;
    pending.push_back(PendingEvent{std::move(event.session_id), std::move(event.reason), at, event.kind});
}

Result<std::string, MachineIdentityError> encode_session_events(std::span<const PendingEvent> batch) {
    if (batch.size() > kMaxEventBatch) {
        return unexpected(torvex_compute_core::protocol_error(
            fmt::format("session event batches carry at most {} entries", kMaxEventBatch)));
    }
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& e : batch) {
        nlohmann::ordered_json o;
        o["sessionId"] = e.session_id;
        o["event"] = e.kind == hub::LifecycleKind::Ended ? "ended" : "started";
        if (e.reason) o["reason"] = *e.reason;
        o["atUnixMs"] = e.at_unix_ms;
        events.push_back(std::move(o));
    }
    nlohmann::ordered_json body;
    body["events"] = std::move(events);
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

rt::asio::awaitable<void> report_session_events(std::shared_ptr<HostAccessState> state, PendingEvents& pending) {
    for (;;) {
        if (state->events_refused.load()) {
            pending.clear();
            co_return;
        }
        if (pending.empty()) co_return;
        const std::size_t count = std::min(kMaxEventBatch, pending.size());
        std::vector<PendingEvent> batch(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));

        auto answer = co_await post_batch(state, std::move(batch));

        if (answer) {
            log::info(kLogTarget, "session events reported", {{"reported", count}});
            for (const auto& ack : *answer) {
                if (ack.outcome != "applied") {
                    log::warn(kLogTarget, "session event was not applied",
                              {{"session", ack.session_id}, {"outcome", ack.outcome}});
                }
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
            continue;
        }
        if (const auto* denied = answer.error().get<MachineIdentityError::Denied>()) {
            log::warn(kLogTarget, "session event report denied; reporting is off until the token refreshes",
                      {{"status", denied->status}, {"dropped", pending.size()}});
            state->events_refused.store(true);
            pending.clear();
            co_return;
        }
        keep_newest_ended(pending);
        log::warn(kLogTarget, "session event report failed; ended events kept for the next flush",
                  {{"error", torvex_compute_core::machine_identity_error_text(answer.error())},
                   {"retained", pending.size()}});
        co_return;
    }
}

namespace {

// One report in flight, on a task of its own, over events the reporter no
// longer touches until the task has ended.
rt::asio::awaitable<void> report_in_flight(std::shared_ptr<HostAccessState> state,
                                           std::shared_ptr<PendingEvents> pending) {
    co_await report_session_events(std::move(state), *pending);
}

}  // namespace

rt::asio::awaitable<void> run_session_event_reporter(rt::CancellationToken token, hub::LifecycleSink::Receiver sink,
                                                     std::shared_ptr<HostAccessState> state) {
    // The owner's list follows every event as it comes, also while a report
    // waits for the platform: a session that ended is not shown as viewed
    // for as long as the platform takes to answer. Events that come meanwhile
    // wait in `arrived` for the next report.
    auto pending = std::make_shared<PendingEvents>();
    PendingEvents arrived;
    std::optional<rt::JoinHandle<void>> in_flight;
    const auto executor = co_await rt::asio::this_coro::executor;
    auto take_arrived = [&] {
        while (!arrived.empty()) {
            pending->push_back(std::move(arrived.front()));
            arrived.pop_front();
        }
    };
    for (;;) {
        // A report goes out when events came since the last one (what a
        // failed report kept waits for them, as before).
        if (!in_flight && !arrived.empty() && !token.is_cancelled()) {
            take_arrived();
            in_flight.emplace(rt::spawn(executor, report_in_flight(state, pending)));
        }
        bool stop = false;
        if (in_flight) {
            auto woke = co_await rt::select(token.cancelled(), sink.recv(), in_flight->join());
            if (woke.index() == 0) {
                stop = true;
            } else if (woke.index() == 1) {
                auto event = std::move(std::get<1>(woke));
                if (!event) {
                    stop = true;
                } else {
                    apply_session_event(*state->sessions, arrived, std::move(*event));
                    drain(sink, *state->sessions, arrived);
                }
            } else {
                in_flight.reset();
            }
        } else {
            auto woke = co_await rt::select(token.cancelled(), sink.recv());
            if (woke.index() == 0) {
                stop = true;
            } else {
                auto event = std::move(std::get<1>(woke));
                if (!event) {
                    stop = true;  // closed and drained
                } else {
                    apply_session_event(*state->sessions, arrived, std::move(*event));
                    drain(sink, *state->sessions, arrived);
                }
            }
        }
        if (stop || token.is_cancelled()) break;
    }

    // A report still waiting for the platform is cut short; what it had not
    // sent goes into the final flush.
    if (in_flight) {
        in_flight->abort();
        (void)co_await in_flight->join();
        in_flight.reset();
    }
    drain(sink, *state->sessions, arrived);
    take_arrived();
    auto flushed = co_await rt::select(report_session_events(state, *pending), rt::sleep(kFinalFlushLimit));
    if (flushed.index() == 1) log::warn(kLogTarget, "the final session event flush did not finish in time; quitting anyway");
    pending->clear();
}

}  // namespace torvex_desktop_core::host_access
