#include "torvex_base/rt_signal.hpp"

#include <cassert>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

namespace torvex_base::rt {

// The Asio signal set and the loop that feeds the queue, on a strand of
// their own: the set is only ever touched there.
struct SignalSet::Impl : std::enable_shared_from_this<SignalSet::Impl> {
    Impl(const asio::any_io_executor& ex, Sender<int> q) : strand(asio::make_strand(ex)), set(strand), queue(std::move(q)) {}

    void listen() {
        set.async_wait([self = shared_from_this()](error_code ec, int signal) {
            if (ec || self->closed) return;
            // A full queue drops the signal: 16 unread signals say enough.
            (void)self->queue.try_send(signal);
            self->listen();
        });
    }

    asio::strand<asio::any_io_executor> strand;
    asio::signal_set set;
    Sender<int> queue;
    bool closed = false;
};

SignalSet::SignalSet(const asio::any_io_executor& ex, std::initializer_list<int> signals)
    : SignalSet(ex, signals, channel<int>(16)) {}

SignalSet::SignalSet(const asio::any_io_executor& ex, std::initializer_list<int> signals,
                     std::pair<Sender<int>, Receiver<int>> queue)
    : queue_(std::move(queue.second)), impl_(std::make_shared<Impl>(ex, std::move(queue.first))) {
    for (int s : signals) {
        error_code ec;
        impl_->set.add(s, ec);
        assert(!ec);
    }
    asio::post(impl_->strand, [impl = impl_] { impl->listen(); });
}

// The receiving side goes with the set: a wait still parked ends with Closed.
SignalSet::~SignalSet() {
    asio::post(impl_->strand, [impl = impl_] {
        impl->closed = true;
        error_code ec;
        impl->set.cancel(ec);
        impl->set.clear(ec);
    });
}

}  // namespace torvex_base::rt
