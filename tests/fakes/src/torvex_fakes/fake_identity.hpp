#pragma once
// The platform's machine identity endpoints on a fake platform:
// "/api/compute/enrollments", "/api/compute/recoveries" and the machine
// session refresh ("/api/compute/session-challenges", then
// "/api/compute/sessions/{id}/refresh" with the challenge signed). Each request is
// checked as the platform would: a grant it issued, an owner token it knows
// (or ""), a user NKey, and the proof signature verified with that key over
// the payload rebuilt from the platform's own origin. A good request is
// answered with a credential bundle for the key; a refused one with 401.
// Written apart from the agent's code, so that each checks the other.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvex_fakes/fake_platform.hpp"

namespace torvex_fakes {

struct FakeCompute {
    std::string compute_id;
    std::string org_id;
    std::string workspace_id;
    std::string public_nkey;
    std::string owner_user_id;  // "" without an owner
    std::string session_id;
    std::uint64_t connection_epoch = 0;
};

// One identity request as the fake judged it.
struct IdentityCall {
    std::string route;
    bool accepted = false;
    std::string refusal;  // why it was refused
    nlohmann::json request;
};

class FakeMachineIdentity {
public:
    // Registers the two routes on the platform's server.
    explicit FakeMachineIdentity(FakePlatform& platform);

    // A fresh enrollment grant (32 random bytes, base64url) for a workspace.
    std::string enrollment_grant(const std::string& org_id = "org-a", const std::string& workspace_id = "ws-1");
    // A fresh recovery grant for an enrolled compute.
    std::string recovery_grant(const std::string& compute_id);
    // Serves the workspace grant requests of the sign-in flow
    // (POST /api/organizations/{org}/workspaces/{ws}/compute-enrollment-grants)
    // with enrollment grants.
    void serve_enrollment_grants();

    // An owner token the platform knows, and whose user it names.
    void add_owner(const std::string& token, const std::string& user_id);

    // Changes every accepted answer before it is sent, to test how the
    // agent reads it.
    void tamper(std::function<void(nlohmann::json& answer)> change);

    // Replies given, in order, to the next session-challenge requests in
    // place of a challenge (outages, rate limits, refusals).
    void script_challenge_replies(std::vector<Reply> replies);
    // What the session bundles carry for the CONTROL connection: the NATS
    // user token issued for the machine's public NKey, and the servers.
    void issue_nats(std::function<std::string(const std::string& public_nkey)> user_jwt,
                    std::vector<std::string> servers);
    // The expiry both tokens of the next bundles carry (Unix ms).
    void set_token_expiry(std::int64_t unix_ms);

    // Whether the API access token was issued here and has not expired.
    bool api_token_valid(const std::string& token) const;

    std::vector<FakeCompute> computes() const;
    std::vector<IdentityCall> calls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    HttpServer* serve_grants_on_ = nullptr;
};

}  // namespace torvex_fakes
