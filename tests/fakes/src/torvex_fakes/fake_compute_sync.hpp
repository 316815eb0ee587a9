#pragma once
// The platform's synchronisation routes for one Compute, on a test server:
//   PUT  /api/compute/inventory           revision-checked acceptance
//   GET  /api/compute/instances           the contract the test sets
//   POST /api/compute/instances/placement answers from the test's placements
//   PUT  /api/compute/instances/runtime   records reports, answers each with its outcome
//   PUT  /api/compute/software-update     records statuses, answers the test's claim answer
// Every request body is kept for the test to look at. A test can also queue
// replies that a route gives instead of its own answer, one per request.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_fakes/http_server.hpp"

namespace torvex_fakes {

class FakeComputeSync {
public:
    // Registers the five routes on `server` (which must outlive this).
    explicit FakeComputeSync(HttpServer& server);

    // The contract the next GET answers (a JSON text, sent as it stands).
    void set_contract(std::string body);
    void set_contract(const nlohmann::json& contract) { set_contract(contract.dump()); }

    // Inventory: a report whose expectedRevision equals the held revision is
    // accepted and moves the revision on by one; any other gets a 409
    // revision conflict naming the held revision.
    void set_inventory_revision(std::uint64_t revision);
    std::uint64_t inventory_revision() const;

    // Placement: the answer for each asked id that the map names (ids not in
    // the map are left out of the answer). "archived" answers carry
    // archivedAtUnixMs.
    void set_placements(std::map<std::string, std::string> placements);

    // Runtime reports: the outcome each Instance's reports are answered with
    // ("applied", "ignored_stale", "rejected"); "applied" for any other.
    void set_runtime_outcomes(std::map<std::string, std::string> outcomes);

    // The boolean (as JSON text) a software-update status is answered with.
    void set_update_answer(std::string body);

    // From now on every route answers 401 to a request whose bearer token
    // `valid` refuses (or that carries none), as the platform does once a
    // token has expired.
    void check_tokens(std::function<bool(const std::string& token)> valid);

    // Replies given instead of the route's own answer, first in first out.
    enum class Route { inventory, instances, placement, runtime, software_update };
    void queue_reply(Route route, Reply reply);

    std::vector<nlohmann::json> bodies(Route route) const;
    std::vector<RecordedRequest> requests(Route route) const;
    std::size_t count(Route route) const;
    // Every runtime report sent so far, in the order they arrived.
    std::vector<nlohmann::json> runtime_reports() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace torvex_fakes
