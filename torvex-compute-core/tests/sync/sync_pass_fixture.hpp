/*
 * Runs one full sync_runtime per call of pass, with the executor, the sync state and both clocks
 * kept in the fixture, so a later pass sees what an earlier one left. Between passes a test
 * changes the executor or moves the clocks by hand. The JSON helpers build contract documents, and
 * the reports are read back from the last request.
 */
#pragma once
// Whole synchronisation passes against the fake platform with an executor of
// the test's own, on clocks the test steps.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_executor.hpp"
#include "sync_fixture.hpp"
#include "torvex_compute_core/runtime/sync.hpp"

namespace torvex_compute_core::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline json entry(const std::string& id, const std::string& desired = "started", std::int64_t revision = 1) {
    return {{"instanceId", id}, {"desiredRuntimeState", desired}, {"desiredStateRevision", revision},
            {"workload", {{"ociReference", "reg.test/x:1"}}}};
}
inline json contract(json entries, json extra = json::object()) {
    json c = {{"protocolVersion", 1}, {"instances", std::move(entries)}};
    // A key in extra replaces a default of the same name, so a test can also change
    // protocolVersion.
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

class SyncPass : public SyncFixture {
public:
    void pass(ConsoleUpdateState* update = nullptr) {
        auto c = client();
        run([](SyncPass* self, torvex_client_core::PlatformClient c, ConsoleUpdateState* update) -> boost::asio::awaitable<int> {
            SyncClocks clocks;
            // Reads the member at each call, so a changed wall takes effect without new clocks.
            clocks.wall = [self] { return self->wall; };
            clocks.monotonic = [self] { return self->mono; };
            SyncInputs in{c, torvex_base::Secret<std::string>("tok"), self->ex, update, self->state, clocks, 100ms};
            co_await sync_runtime(std::move(in));
            co_return 0;
        }(this, c, update));
    }
    // The reports of the last runtime request, by instance.
    std::map<std::string, json> last_reports() {
        // Stays empty when no runtime request was made.
        std::map<std::string, json> out;
        auto bodies = sync.bodies(Route::runtime);
        if (bodies.empty()) return out;
        for (const auto& r : bodies.back()["reports"]) out[r["instanceId"]] = r;
        return out;
    }

    FakeSyncExecutor ex;
    SyncState state;
    std::int64_t wall = 1700000000000;
    std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point(std::chrono::hours(100));
};

}  // namespace torvex_compute_core::testing
