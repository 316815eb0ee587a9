#pragma once
// A tap between the connections and the capture: what the connections' quality
// controllers command reaches the capture unchanged, and the bitrate commands
// among it are kept for the test to read.

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "torvex_base/rt.hpp"
#include "torvex_server/desktop_capture/service.hpp"

namespace torvex_test {

// The bitrate commands seen so far, shared by the tap and the test's thread.
class BitrateLog {
public:
    void add(const torvex_server::desktop_capture::SetBitrate& b) {
        std::lock_guard lock(mu_);
        seen_.push_back(b);
    }
    std::vector<torvex_server::desktop_capture::SetBitrate> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<torvex_server::desktop_capture::SetBitrate> seen_;
};

// Hands every command from `from` on to `to`, logging the bitrate ones, until
// `stop` is cancelled or either side is closed.
inline torvex_base::rt::asio::awaitable<void> tap_bitrates(torvex_server::desktop_capture::CommandChannel from,
                                                           torvex_server::desktop_capture::CommandChannel::Sender to,
                                                           torvex_base::rt::CancellationToken stop,
                                                           std::shared_ptr<BitrateLog> log) {
    namespace rt = torvex_base::rt;
    for (;;) {
        auto got = co_await rt::select(stop.cancelled(), from.recv());
        if (got.index() == 0) co_return;
        auto command = std::move(std::get<1>(got));
        if (!command) co_return;
        if (auto* b = std::get_if<torvex_server::desktop_capture::SetBitrate>(&*command)) log->add(*b);
        auto sent = co_await rt::select(stop.cancelled(), to.send(std::move(*command)));
        if (sent.index() == 0) co_return;
    }
}

}  // namespace torvex_test
