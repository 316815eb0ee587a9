/*
 * Answers a Compute's synchronisation requests from values that a test sets, and records what was
 * sent. Every route goes through one wrapper that takes the lock, records the request, checks the
 * bearer token if asked to, and gives a queued reply if there is one; just when none of these ends
 * the request does the route's own handler run. The handlers and the public methods share one
 * State behind a mutex, so a test may change answers or read requests while the server is serving.
 */
#include "torvex_fakes/fake_compute_sync.hpp"

namespace torvex_fakes {

// Held by shared_ptr from both the FakeComputeSync and the registered handlers. Access to any
// member needs the mutex.
struct FakeComputeSync::State {
    mutable std::mutex mutex;
    // Starts as a well-formed contract without instances, so a client can poll before a test sets
    // one.
    std::string contract = R"({"protocolVersion":1,"instances":[]})";
    std::uint64_t revision = 0;
    std::map<std::string, std::string> placements;
    std::map<std::string, std::string> runtime_outcomes;
    std::string update_answer = "false";
    std::map<Route, std::deque<Reply>> queued;
    std::map<Route, std::vector<RecordedRequest>> requests;
    std::function<bool(const std::string&)> token_valid;

    // A queued reply for the route, if any (the caller holds the lock).
    std::optional<Reply> take_queued(Route route) {
        // The lookup makes an empty queue for a route seen for the first time, which reads the
        // same as having nothing queued.
        auto& q = queued[route];
        if (q.empty()) return std::nullopt;
        Reply r = std::move(q.front());
        q.pop_front();
        return r;
    }
};

namespace {
// Parses without exceptions and turns broken JSON into null. Handlers then need just their
// is_object check to cover bad text and wrong types alike.
nlohmann::json parse_or_null(const std::string& body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}
}  // namespace

FakeComputeSync::FakeComputeSync(HttpServer& server) : state_(std::make_shared<State>()) {
    // The handlers capture this copy and not `this`, so the state lives as long as any handler
    // that uses it.
    auto state = state_;
    auto routed = [state](Route route, std::function<Reply(const RecordedRequest&)> own) {
        return [state, route, own](const RecordedRequest& request) {
            // Held until the reply is made, the token callback included. The mutex is not
            // recursive, so that callback must not call methods of this object.
            std::lock_guard lock(state->mutex);
            // Recorded before any check, so requests refused with 401 show up in requests() and
            // count() too.
            state->requests[route].push_back(request);
            if (state->token_valid) {
                const std::string prefix = "Bearer ";
                auto authorization = request.header("Authorization");
                if (!authorization || authorization->rfind(prefix, 0) != 0 ||
                    !state->token_valid(authorization->substr(prefix.size())))
                    return Reply::json(401, R"({"code":"invalid_token","message":"the access token is not valid"})");
            }
            // Comes after the token check, so a 401 does not use up a queued reply. A queued reply
            // also skips the handler: one given to an inventory report leaves the revision
            // unchanged.
            if (auto queued = state->take_queued(route)) return *queued;
            return own(request);
        };
    };
    // The handlers below run under the state's lock (taken by `routed`).
    server.route("PUT", "/api/compute/inventory", routed(Route::inventory, [state](const RecordedRequest& r) {
        auto body = parse_or_null(r.body);
        if (!body.is_object() || !body.contains("expectedRevision") || !body.contains("reportId"))
            return Reply::json(400, R"({"code":"invalid_report"})");
        // With revision 0 held, a report expecting 0 is accepted and the revision becomes 1. The
        // same report sent again gets a 409 naming 1, from which the client can carry on.
        if (body["expectedRevision"] != state->revision) {
            nlohmann::json conflict = {{"code", "inventory_revision_conflict"}, {"currentRevision", state->revision}};
            return Reply::json(409, conflict.dump());
        }
        state->revision += 1;
        // The revision is the one after the step. The time is a constant, so answers do not vary
        // between runs.
        nlohmann::json accepted = {{"protocolVersion", 1},
                                   {"reportId", body["reportId"]},
                                   {"revision", state->revision},
                                   {"acceptedAtUnixMs", 1700000000000},
                                   {"contentChanged", true}};
        return Reply::json(200, accepted.dump());
    }));
    server.route("GET", "/api/compute/instances", routed(Route::instances, [state](const RecordedRequest&) {
        return Reply::json(200, state->contract);
    }));
    server.route("POST", "/api/compute/instances/placement", routed(Route::placement, [state](const RecordedRequest& r) {
        auto body = parse_or_null(r.body);
        nlohmann::json answers = nlohmann::json::array();
        // A body without instanceIds is not refused but answered with an empty list: indexing this
        // non-const body adds a null, which is not an array.
        if (body.is_object() && body["instanceIds"].is_array()) {
            for (const auto& id : body["instanceIds"]) {
                auto it = state->placements.find(id.get<std::string>());
                if (it == state->placements.end()) continue;
                nlohmann::json a = {{"instanceId", it->first}, {"placement", it->second}};
                if (it->second == "archived") a["archivedAtUnixMs"] = 1700000000000;
                answers.push_back(a);
            }
        }
        nlohmann::json answer = {{"protocolVersion", 1}, {"instances", answers}};
        return Reply::json(200, answer.dump());
    }));
    server.route("PUT", "/api/compute/instances/runtime", routed(Route::runtime, [state](const RecordedRequest& r) {
        auto body = parse_or_null(r.body);
        nlohmann::json results = nlohmann::json::array();
        if (body.is_object() && body["reports"].is_array()) {
            for (const auto& report : body["reports"]) {
                // Stands unless the test has set an outcome for this id. The outcome is just
                // reported back; nothing is stored or changed by it.
                std::string outcome = "applied";
                if (report["instanceId"].is_string()) {
                    auto it = state->runtime_outcomes.find(report["instanceId"].get<std::string>());
                    if (it != state->runtime_outcomes.end()) outcome = it->second;
                }
                // One result per report, in the order sent and with the id echoed as it came.
                results.push_back({{"instanceId", report["instanceId"]}, {"outcome", outcome}});
            }
        }
        nlohmann::json answer = {{"protocolVersion", 1}, {"results", results}};
        return Reply::json(200, answer.dump());
    }));
    server.route("PUT", "/api/compute/software-update", routed(Route::software_update, [state](const RecordedRequest&) {
        return Reply::json(200, state->update_answer);
    }));
}

void FakeComputeSync::set_contract(std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->contract = std::move(body);
}

// Lets a test start from any revision, or move it under a client to provoke a conflict.
void FakeComputeSync::set_inventory_revision(std::uint64_t revision) {
    std::lock_guard lock(state_->mutex);
    state_->revision = revision;
}

std::uint64_t FakeComputeSync::inventory_revision() const {
    std::lock_guard lock(state_->mutex);
    return state_->revision;
}

void FakeComputeSync::set_placements(std::map<std::string, std::string> placements) {
    std::lock_guard lock(state_->mutex);
    state_->placements = std::move(placements);
}

void FakeComputeSync::set_runtime_outcomes(std::map<std::string, std::string> outcomes) {
    std::lock_guard lock(state_->mutex);
    state_->runtime_outcomes = std::move(outcomes);
}

void FakeComputeSync::set_update_answer(std::string body) {
    std::lock_guard lock(state_->mutex);
    state_->update_answer = std::move(body);
}

// An empty function turns the check off again.
void FakeComputeSync::check_tokens(std::function<bool(const std::string& token)> valid) {
    std::lock_guard lock(state_->mutex);
    state_->token_valid = std::move(valid);
}

void FakeComputeSync::queue_reply(Route route, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queued[route].push_back(std::move(reply));
}

// Returns a copy made under the lock, so the caller can walk it while new requests arrive.
std::vector<RecordedRequest> FakeComputeSync::requests(Route route) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->requests.find(route);
    return it == state_->requests.end() ? std::vector<RecordedRequest>{} : it->second;
}

// The lock is taken inside requests() and released before parsing. A body that is not JSON becomes
// null instead of being dropped, so positions match those in requests().
std::vector<nlohmann::json> FakeComputeSync::bodies(Route route) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests(route)) out.push_back(parse_or_null(r.body));
    return out;
}

std::size_t FakeComputeSync::count(Route route) const { return requests(route).size(); }

// Built from the recorded requests, so reports that got a 401 or a queued reply are included as
// well.
std::vector<nlohmann::json> FakeComputeSync::runtime_reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& body : bodies(Route::runtime)) {
        if (!body.is_object() || !body["reports"].is_array()) continue;
        for (const auto& report : body["reports"]) out.push_back(report);
    }
    return out;
}

}  // namespace torvex_fakes
