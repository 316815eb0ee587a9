// Strict reading of the enrollment and recovery answers, the bundle check
// and the owner rule.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/nkey.hpp"
#include "torvex_compute_core/identity/credentials.hpp"

namespace tb = torvex_base;
namespace tcc = torvex_compute_core;
using M = tcc::MachineIdentityError;
using nlohmann::ordered_json;

namespace {

// A complete bundle that the tests change one member at a time. The member order matters, because
// positional() turns it into array positions. The two expiry times differ by one millisecond, so a
// reader that swapped them would be noticed.
ordered_json bundle(const std::string& nkey) {
    return {{"computeId", "compute-1"},
            {"orgId", "org-1"},
            {"workspaceId", "ws-1"},
            {"publicNkey", nkey},
            {"sessionId", "session-1"},
            {"apiAccessToken", "api-token"},
            {"apiAccessExpiresAtUnixMs", 1700000000000},
            {"natsUserJwt", "nats-jwt"},
            {"natsExpiresAtUnixMs", 1700000000001},
            {"natsServers", {"nats://a:4222", "nats://b:4222"}},
            {"connectionEpoch", 3},
            {"inventoryRevision", 9},
            {"controlProtocolVersion", 1}};
}

// A valid answer around the bundle. The credentials come second, which is why the array form below
// replaces index 1.
ordered_json answer(const std::string& nkey) {
    return {{"protocolVersion", 1}, {"credentials", bundle(nkey)}, {"ownerUserId", "user-1"}};
}

// Drops the keys and keeps the values in insertion order, which ordered_json preserves. Only the
// outer level changes: an answer becomes [1, {bundle}, "user-1"], with the bundle still an object.
ordered_json positional(const ordered_json& object) {
    ordered_json out = ordered_json::array();
    for (const auto& [k, v] : object.items()) out.push_back(v);
    return out;
}

// An error of another kind gives a fixed text, so a comparison fails with a readable message
// instead of dereferencing null.
std::string protocol_text(const M& e) {
    const auto* p = e.get<M::Protocol>();
    return p ? p->text : "not a protocol error";
}

// GoogleTest builds a new fixture for each test, so each has its own key pair, and the bundle's
// key must match that pair to pass the check.
class CredentialsTest : public ::testing::Test {
protected:
    tb::NKeyPair key = *tb::NKeyPair::generate(tb::NKeyType::User);
    // Must stay below key: members are initialised in declaration order, and this one reads the
    // pair.
    std::string nkey = key.public_key();

    // Read, check the bundle, apply the owner rule: the flows' order.
    std::string outcome(const std::string& body, bool signed_in = true) {
        // The first stage that refuses decides the text, so a body with several faults shows only
        // the earliest one.
        auto read = tcc::decode_identity_response(body);
        if (!read) return "decode failure";
        // Only the credentials are moved out; the owner id in the same answer is still read
        // afterwards.
        auto checked = tcc::check_credential_bundle(tcc::kEnrollmentProof, read->protocol_version,
                                                    std::move(read->credentials), key);
        if (!checked) return protocol_text(checked.error());
        auto owner = tcc::check_owner_consistency("enrollment", signed_in, read->owner_user_id);
        if (!owner) return protocol_text(owner.error());
        // An accepted answer may have no owner, and "(none)" makes that visible in the expected
        // text.
        return "ok " + owner->value_or("(none)");
    }
};

// Uses the object form as the reference: its fields are checked one by one, and the array forms
// then only need to compare equal to it.
TEST_F(CredentialsTest, ReadsBothFormsAndKeepsEveryField) {
    auto object = answer(nkey);
    // Space, carriage return, newline and tab are the four whitespace characters JSON allows
    // around a value.
    auto read = tcc::decode_identity_response(" \r\n\t" + object.dump(2) + "\n ");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(read->credentials);
    const auto& b = *read->credentials;
    EXPECT_EQ(b.compute_id, "compute-1");
    EXPECT_EQ(b.org_id, "org-1");
    EXPECT_EQ(b.workspace_id, "ws-1");
    EXPECT_EQ(b.public_nkey, nkey);
    EXPECT_EQ(b.session_id, "session-1");
    EXPECT_EQ(b.api_access_token.expose(), "api-token");
    EXPECT_EQ(b.api_access_expires_at_unix_ms, 1700000000000);
    EXPECT_EQ(b.nats_user_jwt.expose(), "nats-jwt");
    EXPECT_EQ(b.nats_expires_at_unix_ms, 1700000000001);
    EXPECT_EQ(b.nats_servers, (std::vector<std::string>{"nats://a:4222", "nats://b:4222"}));
    EXPECT_EQ(b.connection_epoch, 3u);
    EXPECT_EQ(b.inventory_revision, 9u);
    EXPECT_EQ(b.control_protocol_version, 1u);
    EXPECT_EQ(read->owner_user_id, "user-1");

    // Positional forms, for the answer and for the bundle inside it.
    auto arrays = positional(object);
    // Here the answer is an array while its bundle is still an object, so the two levels may
    // differ in form.
    auto read_arrays = tcc::decode_identity_response(arrays.dump());
    ASSERT_TRUE(read_arrays) << read_arrays.error().to_string();
    EXPECT_EQ(*read_arrays, *read);
    // Now both levels are arrays.
    arrays[1] = positional(object["credentials"]);
    read_arrays = tcc::decode_identity_response(arrays.dump());
    ASSERT_TRUE(read_arrays) << read_arrays.error().to_string();
    EXPECT_EQ(*read_arrays, *read);

    // The persisted state takes the identifiers, never the tokens.
    tcc::PersistedComputeState state;
    // The return value tells whether the state changed: the first call fills an empty state, and
    // the same bundle again changes nothing.
    EXPECT_TRUE(tcc::update_persisted_state(state, b));
    EXPECT_FALSE(tcc::update_persisted_state(state, b));
    EXPECT_EQ(state.compute_id, "compute-1");
    EXPECT_EQ(state.nats_servers, b.nats_servers);
    EXPECT_EQ(state.connection_epoch, 3u);
    EXPECT_EQ(state.control_protocol_version, 1u);
    auto file = tcc::encode_persisted_state(state);
    ASSERT_TRUE(file);
    // The search runs over the encoded text, so a token would be found under whatever key it was
    // written.
    EXPECT_EQ(file->find("api-token"), std::string::npos);
    EXPECT_EQ(file->find("nats-jwt"), std::string::npos);
}

TEST_F(CredentialsTest, AnswersAndTheirOutcomes) {
    // Each call starts from a new valid answer, so a change made for one row cannot reach another.
    auto changed = [&](auto change) {
        auto a = answer(nkey);
        change(a);
        return a.dump();
    };
    // The same key in lower case. Public NKeys are written in upper case, so this differs from the
    // original and shows that the comparison respects case. The cast to unsigned char is needed
    // because std::tolower is undefined for negative values other than EOF.
    std::string lower = nkey;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto arrays = positional(answer(nkey));
    // The array form has exactly three places, so a fourth element must be refused rather than
    // ignored.
    arrays.push_back("extra");

    // Each row differs from a good answer in one point, or is raw text where the JSON library
    // could not produce the body, such as a repeated key. The number rows sit at type limits:
    // 9223372036854775808 is one above the int64 maximum, and 4294967296 is one above the uint32
    // maximum. An expiry of -1 is accepted because the field is signed and its value is not judged
    // here, while an epoch of -1 does not decode.
    struct Case {
        const char* name;
        std::string body;
        bool signed_in;
        std::string outcome;
    } cases[] = {
        {"good", answer(nkey).dump(), true, "ok user-1"},
        {"no owner, no sign-in", changed([](auto& a) { a["ownerUserId"] = ""; }), false, "ok (none)"},
        {"credentials null", changed([](auto& a) { a["credentials"] = nullptr; }), true,
         "response is missing the credential bundle"},
        {"credentials missing", changed([](auto& a) { a.erase("credentials"); }), true,
         "response is missing the credential bundle"},
        {"protocol version 2", changed([](auto& a) { a["protocolVersion"] = 2; }), true,
         "unsupported enrollment protocol version 2"},
        {"protocol version 1.0", R"({"protocolVersion":1.0,"credentials":null,"ownerUserId":""})", true,
         "decode failure"},
        {"control protocol 0", changed([](auto& a) { a["credentials"]["controlProtocolVersion"] = 0; }), true,
         "unsupported control protocol version 0"},
        {"another key's case", changed([&](auto& a) { a["credentials"]["publicNkey"] = lower; }), true,
         "credential bundle names a different public NKey"},
        {"owner without sign-in", answer(nkey).dump(), false, "server returned an owner for a enrollment with no sign-in"},
        {"no owner with sign-in", changed([](auto& a) { a["ownerUserId"] = ""; }), true,
         "server returned no owner for a enrollment with a sign-in"},
        {"ownerUserId null", changed([](auto& a) { a["ownerUserId"] = nullptr; }), true, "decode failure"},
        {"ownerUserId missing", changed([](auto& a) { a.erase("ownerUserId"); }), true, "decode failure"},
        {"extra top-level key", changed([](auto& a) { a["newField"] = true; }), true, "decode failure"},
        {"extra bundle key", changed([](auto& a) { a["credentials"]["newField"] = 1; }), true, "decode failure"},
        {"bundle key missing", changed([](auto& a) { a["credentials"].erase("sessionId"); }), true, "decode failure"},
        {"bundle key null", changed([](auto& a) { a["credentials"]["natsUserJwt"] = nullptr; }), true, "decode failure"},
        {"epoch -1", changed([](auto& a) { a["credentials"]["connectionEpoch"] = -1; }), true, "decode failure"},
        {"expiry -1", changed([](auto& a) { a["credentials"]["apiAccessExpiresAtUnixMs"] = -1; }), true, "ok user-1"},
        {"expiry above int64", changed([](auto& a) { a["credentials"]["natsExpiresAtUnixMs"] = 9223372036854775808ull; }),
         true, "decode failure"},
        {"control protocol 2^32", changed([](auto& a) { a["credentials"]["controlProtocolVersion"] = 4294967296ull; }),
         true, "decode failure"},
        {"key given twice", R"({"protocolVersion":1,"protocolVersion":1,"credentials":null,"ownerUserId":""})", true,
         "decode failure"},
        {"four-element array", arrays.dump(), true, "decode failure"},
        {"something after the value", answer(nkey).dump() + " x", true, "decode failure"},
        {"empty body", "", true, "decode failure"},
        {"not an object", "\"enrolled\"", true, "decode failure"},
    };
    for (const auto& c : cases) {
        // The trace names the failing row, and EXPECT rather than ASSERT lets the remaining rows
        // run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.body, c.signed_in), c.outcome);
    }

    // The kind word comes from the flow.
    auto recovery = tcc::check_credential_bundle(tcc::kRecoveryProof, 3, std::nullopt, key);
    ASSERT_FALSE(recovery);
    // The bundle is missing as well, so this text also shows that the version is checked before
    // the bundle.
    EXPECT_EQ(protocol_text(recovery.error()), "unsupported recovery protocol version 3");
    auto owner = tcc::check_owner_consistency("recovery", true, "");
    ASSERT_FALSE(owner);
    // The empty owner id counts as no owner, and the flow's word passed in appears in the text.
    EXPECT_EQ(protocol_text(owner.error()), "server returned no owner for a recovery with a sign-in");
}

}  // namespace
