/*
 * Turns the engine's "die" events into bare ChangeSignals. container_events hands one coroutine to
 * a PumpedChangeStream together with that stream's sender. The coroutine's outer loop opens the
 * subscription, and its inner loop forwards one signal for each event until the subscription fails
 * or ends. `gap` and `delay` carry state from one opening to the next, and a failed send ends the
 * coroutine for good.
 */
#include "torvex_compute_core/docker/events.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/pumped_stream.hpp"

namespace torvex_compute_core::docker {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace te = torvex_engine;

namespace {

constexpr std::string_view kTarget = "torvex_compute_core::docker";

// The parameters are taken by value because the coroutine frame keeps them across its suspensions,
// after the call in container_events has returned.
Async<void> pump_container_deaths(std::shared_ptr<te::Client> engine, EventReopen reopen, rt::Sender<ChangeSignal> to) {
    // Set from a failure or an end of the stream until the next open: what
    // happened in between was not seen.
    bool gap = false;
    auto delay = reopen.first_delay;
    // Returns the present delay and doubles the stored one up to the limit: with the defaults the
    // waits are 1, 2, 4, 8, 16 and then 30 seconds.
    auto back_off = [&] {
        auto wait = delay;
        delay = std::min(delay * 2, reopen.longest_delay);
        return wait;
    };
    for (;;) {
        auto opened = co_await engine->events(managed_container_deaths());
        if (!opened) {
            // Only the first failure of a gap is a warning; the repeated attempts go to debug so
            // that a long outage does not fill the log.
            if (!gap) {
                log::warn(kTarget, "container event stream ended", {{"error", opened.error().to_string()}});
            } else {
                log::debug(kTarget, "cannot re-open the container event stream", {{"error", opened.error().to_string()}});
            }
            gap = true;
            co_await rt::sleep(back_off());
            continue;
        }
        delay = reopen.first_delay;
        if (gap) {
            log::info(kTarget, "container event stream re-opened");
            gap = false;
            ChangeSignal missed;
            auto sent = co_await to.send(missed);
            if (!sent) co_return;
        }
        for (;;) {
            auto event = co_await opened->next();
            if (!event) {
                log::warn(kTarget, "container event stream ended", {{"error", event.error().to_string()}});
                break;
            }
            // The result has two layers: an error above, and here a good result without an event,
            // which is an ordinary end. Both lead to the same back-off and re-open.
            if (!*event) {
                log::debug(kTarget, "the engine ended the container event stream");
                break;
            }
            ChangeSignal died;
            auto sent = co_await to.send(died);
            if (!sent) co_return;
        }
        gap = true;
        co_await rt::sleep(back_off());
    }
}

}  // namespace

te::EventOptions managed_container_deaths() {
    te::EventOptions options;
    options.filters = {{"type", {"container"}}, {"event", {"die"}}, {"label", {std::string(kLabelManaged) + "=true"}}};
    return options;
}

std::unique_ptr<ChangeStream> container_events(std::shared_ptr<te::Client> engine, EventReopen reopen) {
    auto stream = std::make_unique<PumpedChangeStream>();
    stream->add(pump_container_deaths(std::move(engine), reopen, stream->sender()));
    return stream;
}

}  // namespace torvex_compute_core::docker
