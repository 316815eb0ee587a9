// The CONTROL messages byte for byte, the health checks, the event handler,
// the credential deadlines and the instance lock: everything of the daemon's
// control side that needs no broker.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torvex_base/log.hpp"
#include "torvex_base/uuid.hpp"
#include "torvex_compute_core/control/connection.hpp"
#include "torvex_compute_core/control/events.hpp"
#include "torvex_compute_core/control/health_checks.hpp"
#include "torvex_compute_core/control/publications.hpp"
#include "torvex_compute_core/daemon/deadlines.hpp"
#include "torvex_compute_core/daemon/instance_lock.hpp"
#include "torvex_compute_core/disk/guard.hpp"
#include "torvex_proto/compute_control.hpp"
#include "torvex_testenv/temp_dir.hpp"

namespace {

using namespace torvex_compute_core;
using namespace std::chrono_literals;
using control::HealthCheck;
using control::PresenceStatus;
using torvex_proto::Bytes;

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

void append_text(Bytes& out, int key, const std::string& text) {
    out.push_back(static_cast<std::uint8_t>(key));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

control::ControlHeader test_header(std::uint64_t epoch = 7) {
    return control::ControlHeader{"org-1", "cmp-2", "ses-3", "UABC", epoch, 0, 0};
}

TEST(ControlWire, PresenceIsWrittenFieldByFieldInNumberOrder) {
    torvex_proto::PresenceMessage m;
    m.version = 1;
    m.message_id = "0190f0a0-0000-7000-8000-000000000001";
    m.org_id = "org-1";
    m.compute_id = "cmp-2";
    m.session_id = "ses-3";
    m.public_nkey = "UABC";
    m.connection_epoch = 7;
    m.sequence = 1;
    m.sent_at_unix_ms = 1'700'000'000'000;
    m.status = 1;

    Bytes want = bytes_of({0x08, 0x01});
    append_text(want, 0x12, m.message_id);
    append_text(want, 0x1A, "org-1");
    append_text(want, 0x22, "cmp-2");
    append_text(want, 0x2A, "ses-3");
    append_text(want, 0x32, "UABC");
    for (int b : {0x38, 0x07, 0x40, 0x01, 0x48, 0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31, 0x50, 0x01}) want.push_back(b);
    EXPECT_EQ(torvex_proto::encode(m), want);
}

TEST(ControlWire, ChecksAndLeftOutDefaults) {
    // A daemon check that is fine with no message: exactly ten bytes.
    torvex_proto::HealthMessage h;
    h.checks = {HealthCheck{1, 1, "ok", ""}};
    EXPECT_EQ(torvex_proto::encode(h), bytes_of({0x52, 0x08, 0x08, 0x01, 0x10, 0x01, 0x1A, 0x02, 0x6F, 0x6B}));
    // A check with nothing set is still one embedded message, of length 0.
    h.checks = {HealthCheck{}};
    EXPECT_EQ(torvex_proto::encode(h), bytes_of({0x52, 0x00}));

    // Epoch 0 and an empty session leave fields 7 and 5 out; the subject still ends in ".0".
    auto c = test_header(0);
    c.session_id.clear();
    auto bytes = control::build_presence(c, PresenceStatus::Regular);
    ASSERT_TRUE(bytes);
    auto decoded = torvex_proto::decode<torvex_proto::PresenceMessage>(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->connection_epoch, 0u);
    for (std::size_t i = 0; i < bytes->size();) {
        std::uint8_t key = (*bytes)[i];
        EXPECT_NE(key, 0x38);
        EXPECT_NE(key, 0x2A);
        if ((key & 7) == 2) {
            i += 2 + (*bytes)[i + 1];
        } else {
            ++i;
            while ((*bytes)[i++] & 0x80) {}
        }
    }
    EXPECT_EQ(control::presence_subject(c), "org.org-1.compute.cmp-2.presence.0");
    EXPECT_EQ(control::health_subject(test_header()), "org.org-1.compute.cmp-2.health.7");
}

TEST(ControlWire, MessagesCarryTheConnectionAndTheirOwnSequences) {
    auto c = test_header();
    auto before = control::unix_millis_now();
    std::vector<torvex_proto::PresenceMessage> presences;
    for (auto status : {PresenceStatus::Regular, PresenceStatus::Regular, PresenceStatus::Disconnect}) {
        auto bytes = control::build_presence(c, status);
        ASSERT_TRUE(bytes);
        auto m = torvex_proto::decode<torvex_proto::PresenceMessage>(*bytes);
        ASSERT_TRUE(m);
        presences.push_back(*m);
    }
    auto health = control::build_health(c, {control::daemon_check(std::nullopt), HealthCheck{2, 1, "ok", ""}});
    ASSERT_TRUE(health);
    auto h = torvex_proto::decode<torvex_proto::HealthMessage>(*health);
    ASSERT_TRUE(h);

    for (std::size_t i = 0; i < presences.size(); ++i) {
        const auto& p = presences[i];
        EXPECT_EQ(p.version, 1u);
        EXPECT_EQ(p.sequence, i + 1);
        EXPECT_EQ(p.org_id, "org-1");
        EXPECT_EQ(p.compute_id, "cmp-2");
        EXPECT_EQ(p.session_id, "ses-3");
        EXPECT_EQ(p.public_nkey, "UABC");
        EXPECT_EQ(p.connection_epoch, 7u);
        EXPECT_GE(p.sent_at_unix_ms, before);
        auto id = torvex_base::Uuid::parse(p.message_id);
        ASSERT_TRUE(id) << p.message_id;
        EXPECT_EQ(p.message_id[14], '7');
        if (i > 0) {
            EXPECT_LT(presences[i - 1].message_id, p.message_id);
        }
    }
    EXPECT_EQ(presences[0].status, 1);
    EXPECT_EQ(presences[2].status, 2);
    // Health numbers are their own.
    EXPECT_EQ(h->sequence, 1u);
    ASSERT_EQ(h->checks.size(), 2u);
    EXPECT_EQ(h->checks[0], (HealthCheck{1, 1, "ok", ""}));
    EXPECT_EQ(c.presence_sequence, 3u);
    EXPECT_EQ(c.health_sequence, 1u);
}

TEST(ControlWire, AReportWithoutADaemonCheckIsRefusedAndUsesNoNumber) {
    auto c = test_header();
    auto refused = control::build_health(c, {HealthCheck{5, 2, "disk_low", "low"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(control::control_error_text(refused.error()),
              "CONTROL protocol error: health report must include a daemon check");
    auto accepted = control::build_health(c, {HealthCheck{1, 1, "ok", ""}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(torvex_proto::decode<torvex_proto::HealthMessage>(*accepted)->sequence, 1u);
}

// --- Health checks -------------------------------------------------------------

TEST(HealthChecks, DaemonCheckFollowsTheDeskRuntimeStatus) {
    struct Case {
        std::optional<RuntimeStatus> status;
        HealthCheck want;
    };
    const Case cases[] = {
        {std::nullopt, {1, 1, "ok", ""}},
        {RuntimeStatus{RuntimeStatus::Ready{"1.4.2"}}, {1, 1, "ok", "New desks use client 1.4.2"}},
        {RuntimeStatus{RuntimeStatus::Preparing{"1.5.0"}},
         {1, 2, "runtime_fill_pending", "Preparing client 1.5.0; new desks wait for it"}},
        {RuntimeStatus{RuntimeStatus::Fallback{"1.5.0", FallbackCause::image_unavailable}},
         {1, 2, "runtime_fill_image_fallback",
          "Client 1.5.0 unavailable; new desks use the App's bundled client (image unavailable)"}},
        {RuntimeStatus{RuntimeStatus::Fallback{"2.0", FallbackCause::fill_failed}},
         {1, 2, "runtime_fill_image_fallback", "Client 2.0 unavailable; new desks use the App's bundled client (fill failed)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(control::daemon_check(c.status), c.want);
}

TEST(HealthChecks, LongMessagesAreCutOnACharacterBoundary) {
    const std::string prefix = "Preparing client ";
    // Two-byte characters from an even offset: 256 bytes stay.
    std::string two_byte;
    while (two_byte.size() < 300) two_byte += "\xC3\xA9";
    auto version = std::string(prefix.size() % 2 ? "x" : "") + two_byte;
    auto cut = control::daemon_check(RuntimeStatus{RuntimeStatus::Preparing{version}});
    EXPECT_EQ(cut.message.size(), 256u);
    EXPECT_EQ(cut.message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(cut.code, "runtime_fill_pending");

    // A character whose bytes are the 256th and 257th goes whole: 255 bytes.
    std::string ready = "New desks use client ";
    std::string v(255 - ready.size(), 'a');
    v += "\xC3\xA9";
    auto split = control::daemon_check(RuntimeStatus{RuntimeStatus::Ready{v}});
    EXPECT_EQ(split.message.size(), 255u);
    EXPECT_EQ(split.message.back(), 'a');
}

class ReportingExecutor final : public InstanceExecutor {
public:
    bool serves(bool) const override { return false; }
    Async<std::vector<CapabilityEntry>> report_capabilities() override { co_return std::vector<CapabilityEntry>{}; }
    Async<ExecResult<ContainerObservation>> reconcile_containers(RuntimeContractEntry) override {
        co_return ContainerObservation{};
    }
    bool image_differs(const ContainerObservation&, const RuntimeContractEntry&) const override { return false; }
    std::shared_ptr<docker::runtime::StartProgressTable> progress_handle() const override { return nullptr; }
    Async<ExecResult<void>> ensure_instance(RuntimeContractEntry, std::shared_ptr<WorkloadPlatformClient>,
                                            ContainerObservation) override {
        co_return ExecResult<void>{};
    }
    Async<ExecResult<void>> stop_container(std::string) override { co_return ExecResult<void>{}; }
    std::optional<InstanceObservation> observe_instance(const RuntimeContractEntry&) const override {
        return std::nullopt;
    }
    Async<ExecResult<std::vector<std::string>>> list_managed_instances() override {
        co_return std::vector<std::string>{};
    }
    Async<ExecResult<void>> remove_agent_volume(std::string) override { co_return ExecResult<void>{}; }
    std::unique_ptr<ChangeStream> container_events() override { return nullptr; }
    std::optional<RuntimeStatus> runtime_status() const override { return status; }
    std::shared_ptr<disk::DiskGuard> disk_guard() const override { return guard; }
    std::shared_ptr<disk::DiskUsageState> disk_usage() const override { return nullptr; }

    std::optional<RuntimeStatus> status;
    std::shared_ptr<disk::DiskGuard> guard;
};

TEST(HealthChecks, AReportHoldsTheDaemonCheckTheFineCheckAndTheDiskCheckWhileAskedFor) {
    ReportingExecutor executor;
    executor.status = RuntimeStatus{RuntimeStatus::Ready{"3.1"}};
    auto checks = control::build_health_checks(executor);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], (HealthCheck{1, 1, "ok", "New desks use client 3.1"}));
    EXPECT_EQ(checks[1], (HealthCheck{2, 1, "ok", ""}));

    // A guard no contract asked for gives no disk check; once asked, the
    // guard's own check comes third.
    executor.guard = std::make_shared<disk::DiskGuard>(disk::DiskFloor::default_floor());
    EXPECT_EQ(control::build_health_checks(executor).size(), 2u);
    executor.guard->arm(true);
    checks = control::build_health_checks(executor);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[2], (HealthCheck{5, 2, "disk_unmeasured", "disk not measured yet"}));
}

// --- Events ----------------------------------------------------------------------

class ControlEvents : public ::testing::Test {
protected:
    void SetUp() override { torvex_base::log::capture_for_tests(log_); }
    void TearDown() override { torvex_base::log::reset_sinks(); }
    std::string log() const { return *log_; }
    std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

TEST_F(ControlEvents, ControlLinkWarnsOfServerErrorsAndWakesNobody) {
    using torvex_base::nats::Event;
    using torvex_base::nats::EventKind;
    auto handler = control::control_event_callback("control", std::nullopt);
    handler(Event{EventKind::Closed, "", ""});
    handler(Event{EventKind::ClientError, "something odd", ""});
    handler(Event{EventKind::Disconnected, "", ""});
    EXPECT_EQ(log(), "");
    handler(Event{EventKind::ServerError, "Permissions Violation for Publish to \"x\"", ""});
    EXPECT_EQ(log(),
              "warning torvex_compute_core::control: NATS server error link=control "
              "error=\"Permissions Violation for Publish to \\\"x\\\"\"\n");
}

TEST_F(ControlEvents, SignalingLinkIsWokenByCloseAndByTheSpentBudget) {
    using torvex_base::nats::Event;
    using torvex_base::nats::EventKind;
    for (auto kind : {EventKind::Closed, EventKind::ReconnectBudgetExhausted, EventKind::ClientError}) {
        log_->clear();
        torvex_base::rt::CancellationToken closed;
        auto handler = control::control_event_callback("signaling", closed);
        handler(Event{kind, "other", ""});
        EXPECT_EQ(closed.is_cancelled(), kind != EventKind::ClientError);
        if (kind == EventKind::ReconnectBudgetExhausted) {
            EXPECT_EQ(log(), "warning torvex_compute_core::control: NATS reconnect budget exhausted; the client has given up "
                             "link=signaling\n");
        } else {
            EXPECT_EQ(log(), "");
        }
    }
}

// --- Deadlines and back-off ------------------------------------------------------

TEST(CredentialDeadline, SixtySecondsBeforeExpiryNeverSoonerThanTen) {
    const auto mono = torvex_base::rt::Clock::time_point(1000h);
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::int64_t expires;
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {now + 300'000, 240'000ms}, {now + 65'000, 10'000ms}, {now - 1, 10'000ms},
        {now + 70'500, 10'500ms},   {now + 60'000, 10'000ms}, {now, 10'000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daemon::credential_refresh_deadline(c.expires, now, mono) - mono, c.wait) << c.expires - now;
    // Far enough ahead to overflow the monotonic clock: waits as long as it can.
    EXPECT_EQ(daemon::credential_refresh_deadline(INT64_MAX, INT64_MIN, mono), torvex_base::rt::Clock::time_point::max());
}

TEST(ControlConnect, BackOffDoublesUpToSixtySeconds) {
    torvex_base::rt::Clock::duration d = 1s;
    std::vector<std::chrono::seconds> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        d = control::next_connect_backoff(d);
    }
    EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    EXPECT_EQ(control::control_reconnect_delay(0), 0ms);
    EXPECT_EQ(control::control_reconnect_delay(1), 0ms);
    EXPECT_EQ(control::control_reconnect_delay(2), 3000ms);
    EXPECT_EQ(control::control_reconnect_delay(15), 3000ms);
}

// --- Instance lock ---------------------------------------------------------------

TEST(InstanceLock, LockFileNameReplacesTheExtension) {
    EXPECT_EQ(daemon::instance_lock_path("/s/compute-state.json"), "/s/compute-state.lock");
    EXPECT_EQ(daemon::instance_lock_path("/s/state"), "/s/state.lock");
    EXPECT_EQ(daemon::instance_lock_path("compute-state.json"), "compute-state.lock");
}

// A second process on the same state file is refused while the first holds
// the lock; the lock file stays after the holder ends and is reused.
TEST(InstanceLock, ASecondProcessIsRefusedAndTheFileStays) {
    torvex_testenv::TempDir dir;
    auto state = dir.path() / "nested" / "compute-state.json";
    auto first = daemon::take_instance_lock(state);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "compute-state.lock"));

    auto in_child = [&]() {
        pid_t pid = fork();
        if (pid == 0) {
            auto second = daemon::take_instance_lock(state);
            bool refused = !second && second.error() == "another `torvex compute` is using " + state.string();
            _exit(second && second->has_value() ? 0 : refused ? 1 : 2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(in_child(), 1);
    first->reset();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "compute-state.lock"));
    EXPECT_EQ(in_child(), 0);

    // No state file, no lock; a directory that cannot be made is "cannot lock".
    auto none = daemon::take_instance_lock(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    std::ofstream(dir.path() / "plain") << "x";
    auto blocked = daemon::take_instance_lock(dir.path() / "plain" / "compute-state.json");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("cannot lock " + (dir.path() / "plain" / "compute-state.json").string() + ": ", 0), 0u)
        << blocked.error();
}

}  // namespace
