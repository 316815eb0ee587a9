#include "torvex_compute_core/pumped_stream.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace torvex_compute_core {

namespace rt = torvex_base::rt;

namespace {

// One queued signal is enough: a pump with a second one waits until the
// reader takes the first, and its source waits behind it.
std::pair<rt::Sender<ChangeSignal>, rt::Receiver<ChangeSignal>> signal_channel() {
    return rt::channel<ChangeSignal>(1);
}

}  // namespace

PumpedChangeStream::PumpedChangeStream() : PumpedChangeStream(signal_channel()) {}

PumpedChangeStream::PumpedChangeStream(std::pair<rt::Sender<ChangeSignal>, rt::Receiver<ChangeSignal>> ends)
    : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

PumpedChangeStream::~PumpedChangeStream() {
    for (const auto& pump : running_) pump.abort();
}

rt::Sender<ChangeSignal> PumpedChangeStream::sender() const { return *tx_; }

void PumpedChangeStream::add(Async<void> pump) { pending_.push_back(std::move(pump)); }

Async<std::optional<ChangeSignal>> PumpedChangeStream::next() {
    if (tx_) {
        // Our own sending side goes first, so that the channel closes once
        // the last pump has ended.
        tx_.reset();
        auto ex = co_await boost::asio::this_coro::executor;
        for (auto& pump : pending_) running_.push_back(rt::spawn(ex, std::move(pump)));
        pending_.clear();
    }
    auto signal = co_await rx_.recv();
    if (!signal) co_return std::nullopt;
    co_return *signal;
}

Async<void> forward_changes(std::unique_ptr<ChangeStream> from, rt::Sender<ChangeSignal> to) {
    if (!from) co_return;
    for (;;) {
        auto signal = co_await from->next();
        if (!signal) co_return;
        auto sent = co_await to.send(*signal);
        if (!sent) co_return;
    }
}

}  // namespace torvex_compute_core
