#pragma once
// A test's own thread that is joined however the test ends. A failed ASSERT
// returns from the test body, and a std::thread destroyed while joinable ends
// the whole test program (std::terminate): every later test of it would go
// unreported. A test that reaches its end stops the thread its own way and
// calls join(); when it does not, the destructor first runs `stop`, which
// makes the body return (closes the channel it reads, cancels what it waits
// for, lets go of what it waits to take), then joins. A body that takes a
// std::stop_token also sees a stop requested then.
//
//   torvex_test::JoinedThread pump([&] { while (auto c = rx.blocking_recv()) … }, [&] { rx.close(); });

#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace torvex_test {

class JoinedThread {
public:
    template <class F>
    explicit JoinedThread(F&& body, std::function<void()> stop = {})
        : stop_(std::move(stop)), thread_(std::forward<F>(body)) {}
    JoinedThread(JoinedThread&&) = delete;
    JoinedThread& operator=(JoinedThread&&) = delete;
    ~JoinedThread() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        if (stop_) stop_();
        thread_.join();
    }

    // Waits for the body to return, as std::thread::join (once).
    void join() { thread_.join(); }


private:
    std::function<void()> stop_;
    std::jthread thread_;
};

}  // namespace torvex_test
