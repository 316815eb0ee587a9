// The hub's sessions as the encoder change sees them: who counts as another
// viewer, whose quality controllers get the reset, that the map stays locked
// for the admission, and that a reset to a connection the hub has released is
// refused instead of waiting.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "torvex_server/session_hub/session_directory.hpp"
#include "torvex_test_support/run_within.hpp"

namespace {

namespace rt = torvex_base::rt;
namespace hubns = torvex_server::session_hub;
namespace display = torvex_server::display;
using namespace std::chrono_literals;

// A connection whose task ends when its token is cancelled; like a real
// connection's reader, the task holds the receiving end of its resets.
hubns::SessionConnection live_connection(rt::Runtime& runtime, const torvex_server::connection::EncoderChangeReceiver& resets) {
    hubns::SessionConnection c;
    auto body = [](rt::CancellationToken token,
                   torvex_server::connection::EncoderChangeReceiver) -> rt::asio::awaitable<void> {
        co_await token.cancelled();
    };
    c.task = rt::spawn(runtime.executor(), body(c.cancel, resets));
    return c;
}

class SessionDirectory : public ::testing::Test {
protected:
    void SetUp() override { runtime_.start(); }
    void TearDown() override {
        for (auto& [id, e] : sessions_->map)
            if (e.connection) e.connection->cancel.cancel();
        runtime_.stop();
        runtime_.join();
    }

    // With `connected`, the test reads the connection's resets through a
    // receiver of its own unless `watched` is false.
    void add(const std::string& id, bool connected, bool watched = true) {
        hubns::SessionEntry e;
        e.id = id;
        if (connected) {
            auto [tx, rx] = rt::channel<display::QualityReset>(torvex_server::connection::kEncoderChangeCapacity);
            e.connection.emplace(live_connection(runtime_, rx));
            e.connection->quality_resets = std::move(tx);
            if (watched) readers_.emplace(id, std::move(rx));
        }
        sessions_->map.emplace(id, std::move(e));
    }

    // The admission's view for `requester`, released at once; the senders'
    // owners found by a marker sent through each and read back per session.
    struct View {
        std::size_t others = 0;
        std::multiset<std::string> reset_owners;
    };
    View view_for(const std::string& requester) {
        auto admit = [this](std::shared_ptr<hubns::Sessions> s, std::string id) -> rt::asio::awaitable<View> {
            hubns::HubSessionDirectory directory(s);
            auto taken = co_await directory.lock_for_encoder_change(id);
            taken.sessions_guard.unlock();
            View v;
            v.others = taken.other_sessions;
            for (auto& sender : taken.quality_resets) {
                display::QualityReset marker{"marker", 1, 1};
                EXPECT_TRUE(sender.try_send(std::move(marker)));
            }
            for (auto& [key, rx] : readers_) {
                while (rx.try_recv()) v.reset_owners.insert(key);
            }
            co_return v;
        };
        return torvex_test::run_within(runtime_, admit(sessions_, requester));
    }

    rt::Runtime runtime_;
    std::map<std::string, torvex_server::connection::EncoderChangeReceiver> readers_;
    std::shared_ptr<hubns::Sessions> sessions_ = std::make_shared<hubns::Sessions>();
};

TEST_F(SessionDirectory, OthersAreCountedWithOrWithoutAConnectionAndEveryConnectionIsReset) {
    add("a", true);
    add("b", false);
    add("c", true);
    add("d", false);
    struct Case {
        std::string requester;
        std::size_t others;
    };
    // Every connection is reset whoever asks, the requester's own included.
    const std::multiset<std::string> connected{"a", "c"};
    for (const Case& c : {Case{"a", 3}, Case{"b", 3}, Case{"unknown", 4}}) {
        SCOPED_TRACE(c.requester);
        const View v = view_for(c.requester);
        EXPECT_EQ(v.others, c.others);
        EXPECT_EQ(v.reset_owners, connected);
    }
}

TEST_F(SessionDirectory, ALoneSessionWithoutAConnectionHasNoOthersAndNothingToReset) {
    add("solo", false);
    const View v = view_for("solo");
    EXPECT_EQ(v.others, 0u);
    EXPECT_TRUE(v.reset_owners.empty());
    EXPECT_EQ(view_for("another").others, 1u);
}

TEST_F(SessionDirectory, TheMapStaysLockedUntilTheAdmissionReleasesIt) {
    add("a", true);
    auto check = [](std::shared_ptr<hubns::Sessions> s) -> rt::asio::awaitable<bool> {
        hubns::HubSessionDirectory directory(s);
        auto taken = co_await directory.lock_for_encoder_change("a");
        const bool locked_while_held = !s->lock.try_lock();
        taken.sessions_guard.unlock();
        const bool free_after = s->lock.try_lock().has_value();
        co_return locked_while_held && free_after;
    };
    EXPECT_TRUE(torvex_test::run_within(runtime_, check(sessions_)));
}

// A reset taken at admission for a connection that ends before the change
// finishes: once the hub has released the connection, the send fails at once
// (the reader that would drain the bounded channel is gone), also past the
// channel's capacity.
TEST_F(SessionDirectory, AResetToAConnectionTheHubReleasedIsRefusedNotWaitedOn) {
    add("a", true, /*watched=*/false);
    auto run = [](std::shared_ptr<hubns::Sessions> s) -> rt::asio::awaitable<int> {
        hubns::HubSessionDirectory directory(s);
        auto taken = co_await directory.lock_for_encoder_change("a");
        auto removed = hubns::remove_session_record(s->map, "a");
        taken.sessions_guard.unlock();
        co_await hubns::close_session(std::move(*removed));
        int refused = 0;
        for (std::size_t i = 0; i < torvex_server::connection::kEncoderChangeCapacity + 2; ++i) {
            display::QualityReset reset{"vp9enc", 1, 2000};
            auto sent = co_await rt::select(taken.quality_resets.front().send(std::move(reset)), rt::sleep(2s));
            if (sent.index() == 0 && !std::get<0>(sent) && std::get<0>(sent).error() == rt::ChannelError::Closed)
                ++refused;
        }
        co_return refused;
    };
    EXPECT_EQ(torvex_test::run_within(runtime_, run(sessions_)),
              static_cast<int>(torvex_server::connection::kEncoderChangeCapacity + 2));
}

}  // namespace
