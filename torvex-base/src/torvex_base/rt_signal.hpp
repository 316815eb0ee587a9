#pragma once
// SignalSet: waits for process signals (SIGINT, SIGTERM, SIGHUP by default).
// While a SignalSet exists, its signals no longer take the process's default
// action; they are queued for wait() instead, so one that arrives while
// nobody waits is not lost.

#include <csignal>
#include <initializer_list>
#include <memory>

#include "torvex_base/rt_channel.hpp"

namespace torvex_base::rt {

class SignalSet {
public:
    // Catches `signals` on the io_context behind `ex`. The SignalSet must be
    // destroyed before that io_context.
    explicit SignalSet(const asio::any_io_executor& ex, std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP});
    ~SignalSet();
    SignalSet(const SignalSet&) = delete;
    SignalSet& operator=(const SignalSet&) = delete;

    // Waits for the next signal and gives its number (Closed only once the
    // SignalSet is destroyed). Up to 16 signals are kept for later waits;
    // beyond that, more are dropped.
    Receiver<int>::RecvOp wait() const { return queue_.recv(); }

private:
    struct Impl;
    SignalSet(const asio::any_io_executor& ex, std::initializer_list<int> signals, std::pair<Sender<int>, Receiver<int>> queue);
    Receiver<int> queue_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace torvex_base::rt
