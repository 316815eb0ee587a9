/*
 * Pins the wording of the identity errors, the rule that recognises a suspended organization and
 * the clean-up of host names. The two error tests are tables: a row builds an error value, hands
 * it to one function and compares the result, so a new case is one more row. They share a sample
 * response body, because the same refusal reads differently depending on the error that wraps it.
 */
#include "torvex_compute_core/identity/errors.hpp"

#include <gtest/gtest.h>

#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/inventory.hpp"

namespace tcc = torvex_compute_core;
using M = tcc::MachineIdentityError;
using S = tcc::ComputeStateError;
using I = tcc::IdentityError;

namespace {

const std::string kSuspendedBody = R"({"error":{"code":"organization_suspended","message":"suspended"}})";
const std::string kSuspendedText =
    "Organization suspended. Wait for it to resume, or contact support. Torvex retries automatically.";

// Wrapped errors build on the inner text: a refused refresh with HTTP 401 and the body "expired"
// shows the machine identity text between its own prefix and the advice to run recovery.
// EpochMismatch takes the machine's epoch first and the API's second.
TEST(IdentityErrorTest, DisplayTexts) {
    struct Case {
        I error;
        std::string text;
    } cases[] = {
        {I::NotEnrolled{}, "not enrolled: no persisted compute state"},
        {I::AlreadyEnrolled{}, "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken identity"},
        {I::OriginMismatch{"https://a", "https://b"}, "api origin https://a does not match the enrolled origin https://b"},
        {I::SeedUnusable{"bad crc"}, "persisted NKey seed is unusable: bad crc"},
        {I::SeedExport{"locked"}, "cannot export NKey seed: locked"},
        {I::EpochOutOfRange{}, "persisted connection epoch is out of range"},
        {I::Identity{M::Denied{403, "no"}}, "machine identity denied (HTTP 403): no"},
        {I::Identity{M::Transport{"refused"}}, "machine identity transport error: refused"},
        {I::Identity{M::RateLimited{"slow", 30}}, "machine identity rate limited (HTTP 429): slow"},
        {I::Identity{M::Protocol{"bad"}}, "machine identity protocol error: bad"},
        {I::Identity{M::EpochMismatch{3, -4}}, "this machine is at connection epoch 3 and the API at -4"},
        {I::Control{true, "x"}, "CONTROL protocol error: x"},
        {I::Control{false, "y"}, "CONTROL transport error: y"},
        {I::State{S::Backend{"b", false}}, "compute state backend error: b"},
        {I::State{S::Corrupt{"c"}}, "compute state is corrupt: c"},
        {I::State{S::NotStorable{"n"}}, "compute state cannot be stored here: n"},
        {I::State{S::MachineKeyMissing{"m", {}}}, "compute state is missing its machine key: m"},
        {I::RefreshDenied{M::Denied{403, kSuspendedBody}}, kSuspendedText},
        {I::RefreshDenied{M::Denied{403, R"({"code":"organization_suspended"})"}}, kSuspendedText},
        {I::RefreshDenied{M::Denied{401, "expired"}},
         "machine session refresh denied: machine identity denied (HTTP 401): expired. Issue a recovery grant and run "
         "recovery to repair this identity"},
        // Only as a refused refresh does the suspension read as such.
        {I::Identity{M::Denied{403, kSuspendedBody}}, "machine identity denied (HTTP 403): " + kSuspendedBody},
    };
    for (const auto& c : cases) EXPECT_EQ(tcc::identity_error_text(c.error), c.text);
}

// Three things must hold together: the error is Denied, its status is 403 and its JSON body has
// the code as a string, under error or at the top level. A different top-level code does not hide
// a nested match. An empty body, plain text, an array or a numeric code gives false.
TEST(IdentityErrorTest, OrganizationSuspended) {
    struct Case {
        M error;
        bool suspended;
    } cases[] = {
        {M::Denied{403, kSuspendedBody}, true},
        {M::Denied{403, R"({"error":{"code":"organization_suspended"}})"}, true},
        {M::Denied{401, kSuspendedBody}, false},
        {M::Denied{403, R"({"error":{"code":"forbidden","message":"m"}})"}, false},
        {M::Denied{403, R"({"code":"organization_suspended"})"}, true},
        {M::Denied{403, R"({"code":"organization_suspended","message":"suspended"})"}, true},
        {M::Denied{403, R"({"code":"forbidden","error":{"code":"organization_suspended"}})"}, true},
        {M::Denied{403, R"({"code":"forbidden"})"}, false},
        {M::Denied{403, R"({"code":{"code":"organization_suspended"}})"}, false},
        {M::Denied{401, R"({"code":"organization_suspended"})"}, false},
        {M::Denied{403, R"(["organization_suspended"])"}, false},
        {M::Denied{403, R"({"error":{"code":7}})"}, false},
        {M::Denied{403, "organization_suspended"}, false},
        {M::Denied{403, ""}, false},
        {M::Transport{kSuspendedBody}, false},
        {M::RateLimited{kSuspendedBody, std::nullopt}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tcc::is_organization_suspended(c.error), c.suspended) << c.error;
}

TEST(InventoryTest, HostName) {
    // The explicit length 14 keeps the zero byte and the tail in the view (9 + 1 + 4); a plain
    // literal would end at the zero and never test the cut.
    EXPECT_EQ(tcc::host_name_from(std::string_view("build-box\0junk", 14)), "build-box");
    EXPECT_EQ(tcc::host_name_from("  desk \t"), "desk");
    // The three bytes are U+3000, the ideographic space, so trimming must cover Unicode white
    // space too.
    EXPECT_EQ(tcc::host_name_from(" \xE3\x80\x80 "), "unknown");
    EXPECT_EQ(tcc::host_name_from(""), "unknown");
    EXPECT_EQ(tcc::host_name_from("bad\xFF"), "unknown");
    EXPECT_EQ(tcc::host_name_from("b\xC3\xBC" "ro"), "b\xC3\xBC" "ro");
    auto name = tcc::local_host_name();
    EXPECT_FALSE(name.empty());
    // The machine's name is not known here, so the check is that cleaning it again changes
    // nothing.
    EXPECT_EQ(name, tcc::host_name_from(name));
}

}  // namespace
