#pragma once
// A change stream fed by tasks of its own ("pumps"), each of which sends
// signals into one bounded channel that next() reads. The sources are read by
// their pump alone and never cancelled mid-read, which would end some of them
// for good (the engine's event stream); a next() cancelled while it waits
// takes nothing from the channel. (A signal taken at the very moment its
// next() loses a select is dropped with the coroutine's answer.)
//
// The pumps start when the stream is first read, so a stream that is never
// read asks nothing of anybody. The stream ends once every pump has ended;
// dropping it aborts the pumps.
//
//   auto stream = std::make_unique<PumpedChangeStream>();
//   stream->add(forward_changes(std::move(source), stream->sender()));

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_compute_core/executor.hpp"

namespace torvex_compute_core {

class PumpedChangeStream final : public ChangeStream {
public:
    PumpedChangeStream();
    ~PumpedChangeStream() override;
    PumpedChangeStream(const PumpedChangeStream&) = delete;
    PumpedChangeStream& operator=(const PumpedChangeStream&) = delete;

    // A sending side for one pump. Only before the first next().
    torvex_base::rt::Sender<ChangeSignal> sender() const;
    // A pump, started by the first next(). Only before the first next().
    void add(Async<void> pump);

    Async<std::optional<ChangeSignal>> next() override;

private:
    explicit PumpedChangeStream(
        std::pair<torvex_base::rt::Sender<ChangeSignal>, torvex_base::rt::Receiver<ChangeSignal>> ends);

    std::optional<torvex_base::rt::Sender<ChangeSignal>> tx_;
    torvex_base::rt::Receiver<ChangeSignal> rx_;
    std::vector<Async<void>> pending_;
    std::vector<torvex_base::rt::JoinHandle<void>> running_;
};

// A pump that passes every signal of `from` on to `to` until either ends. A
// missing stream ends at once.
Async<void> forward_changes(std::unique_ptr<ChangeStream> from, torvex_base::rt::Sender<ChangeSignal> to);

}  // namespace torvex_compute_core
