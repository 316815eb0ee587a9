// Sorting pull failures and counting a pull's progress, without an engine.

#include <gtest/gtest.h>

#include "torvex_engine/pull.hpp"

namespace torvex_engine {
namespace {

// The order of the classes decides when a text fits several. "pull access denied for x, repository
// does not exist" reads like both a refusal and a missing image and must come out as Unauthorized,
// because a refusal is looked for first.
TEST(PullErrors, SortedByTheFirstMatchingClass) {
    struct Case {
        // Tells whether the status is a real answer. With false the status is ignored: 404 with
        // "something went wrong" is NotFound when answered and Failed when not.
        bool answered;
        int status;
        std::string message;
        PullErrorKind kind;
    };
    // The bare word "denied" counts in any letter case, but only at the end of the text or in
    // quotes. "Denied by policy, not found" therefore falls through to NotFound, and "denied, then
    // something else" to Failed. A lone \xc2 byte is an unfinished UTF-8 sequence, so it is not
    // trimmed and "denied" is no longer last.
    const std::vector<Case> cases = {
        {false, 0, "unauthorized: authentication required", PullErrorKind::Unauthorized},
        {false, 0, "pull access denied for x, repository does not exist", PullErrorKind::Unauthorized},
        {false, 0, "denied: requested access to the resource is denied", PullErrorKind::Unauthorized},
        {false, 0, "error: \"denied\"", PullErrorKind::Unauthorized},
        {false, 0, "insufficient_scope: authorization failed", PullErrorKind::Unauthorized},
        {false, 0, "the registry said: Denied  \n", PullErrorKind::Unauthorized},
        {false, 0, "Denied by policy, not found", PullErrorKind::NotFound},
        // Trailing white space is Unicode's: a no-break space, a line
        // separator, a next-line character; a broken sequence is none.
        {false, 0, "the requested resource is denied\u00a0", PullErrorKind::Unauthorized},
        {false, 0, "the requested resource is denied\u2028\n", PullErrorKind::Unauthorized},
        {false, 0, "the requested resource is denied\u0085", PullErrorKind::Unauthorized},
        {false, 0, "the requested resource is denied\xc2", PullErrorKind::Failed},
        {false, 0, "denied, then something else", PullErrorKind::Failed},
        // A refusal wins over a 404 answer; a 404 answer alone is enough.
        {true, 404, "unauthorized", PullErrorKind::Unauthorized},
        {true, 404, "something went wrong", PullErrorKind::NotFound},
        {false, 404, "something went wrong", PullErrorKind::Failed},
        {false, 0, "manifest unknown", PullErrorKind::NotFound},
        {false, 0, "no matching manifest for linux/amd64", PullErrorKind::NotFound},
        {true, 500, "Get \"http://127.0.0.1:1/v2/\": dial tcp 127.0.0.1:1: connect: connection refused",
         PullErrorKind::Unreachable},
        {true, 500, "net/http: TLS handshake timeout", PullErrorKind::Unreachable},
        {false, 0, "received unexpected HTTP status: 503 Service Unavailable", PullErrorKind::Unreachable},
        {false, 0, "error pulling image configuration: download failed", PullErrorKind::Unreachable},
        {false, 0, "", PullErrorKind::Failed},
        {false, 0, "no space left on device", PullErrorKind::Failed},
    };
    // Trimming and case folding serve the matching only. The stored message must equal the input,
    // trailing white space included.
    for (const auto& c : cases) {
        auto e = classify_pull_error(c.answered, c.status, c.message);
        EXPECT_EQ(e.kind, c.kind) << c.message;
        EXPECT_EQ(e.message, c.message);
    }
    // Each kind puts its own phrase before the untouched message. These short texts also show how
    // little is needed for a match: "dial tcp" alone makes the failure Unreachable.
    EXPECT_EQ(classify_pull_error(false, 0, "x unauthorized").to_string(), "the registry refused the pull: x unauthorized");
    EXPECT_EQ(classify_pull_error(false, 0, "manifest unknown").to_string(), "the image is not on the registry: manifest unknown");
    EXPECT_EQ(classify_pull_error(false, 0, "dial tcp").to_string(), "the registry did not answer: dial tcp");
    EXPECT_EQ(classify_pull_error(false, 0, "odd").to_string(), "pull failed: odd");
    // A client failure that is not the engine's is Failed with the client's text.
    auto lost = pull_error_of(EngineError{EngineErrc::transport, 0, "connection refused"});
    // Unreachable would tell the user that the registry did not answer, but here the connection to
    // the engine was lost, so the wording of the text must not decide the kind.
    EXPECT_EQ(lost.kind, PullErrorKind::Failed);
}

// Leaving out the numbers gives an item without byte counts, which differs from one that reports
// zero. The order is current, then total.
PullProgress item(std::string id, std::string status, std::optional<std::int64_t> current = {},
                  std::optional<std::int64_t> total = {}) {
    return PullProgress{.id = std::move(id), .status = std::move(status), .current = current, .total = total};
}

// Both helpers return a bool, with different senses: remember_layer says whether the layer was
// known before, record_layer_bytes whether the stored pair changed.
TEST(PullCounting, LayerBookkeeping) {
    LayerSet seen;
    EXPECT_FALSE(remember_layer(seen, "l1"));
    EXPECT_TRUE(remember_layer(seen, "l1"));
    EXPECT_FALSE(remember_layer(seen, "l2"));
    EXPECT_EQ(seen, (LayerSet{"l1", "l2"}));

    LayerBytes bytes;
    // Done above the total is stored as the total; the same pair again is no change.
    EXPECT_TRUE(record_layer_bytes(bytes, "l1", 150, 100));
    // 150 of 100 is cut to 100 of 100, so the sum over all layers can never pass its total.
    EXPECT_EQ(bytes.at("l1"), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
    EXPECT_FALSE(record_layer_bytes(bytes, "l1", 100, 100));
    // The cut comes before the comparison: 120 of 100 becomes (100, 100), which is already stored.
    // The next call changes only the total, to 200, and that is a change.
    EXPECT_FALSE(record_layer_bytes(bytes, "l1", 120, 100));
    EXPECT_TRUE(record_layer_bytes(bytes, "l1", 100, 200));
    // A new layer starts from (0, 0).
    EXPECT_FALSE(record_layer_bytes(bytes, "l2", 0, 0));
    EXPECT_TRUE(record_layer_bytes(bytes, "l3", 0, 10));
    // l2 reported (0, 0), which was no change from its start, yet it has an entry like l1 and l3.
    EXPECT_EQ(bytes.size(), 3u);
}

// PullCounts holds finished layers, known layers, bytes done and total bytes, the last one empty
// until some layer has reported a usable total. take() returns the counts when there is something
// new to publish and nullopt otherwise, while counts() gives the current state at any time.
TEST(PullCounting, LayersAndBytes) {
    PullAccounting a;
    EXPECT_EQ(a.take(item("l1", "Pulling fs layer")), (PullCounts{0, 1, 0, {}}));
    EXPECT_EQ(a.take(item("l1", "Waiting")), std::nullopt);
    // Above its total counts as the total; a second item with the same
    // numbers publishes nothing.
    EXPECT_EQ(a.take(item("l1", "Downloading", 150, 100)), (PullCounts{0, 1, 100, 100}));
    EXPECT_EQ(a.take(item("l1", "Downloading", 150, 100)), std::nullopt);
    // Unusable numbers leave the table alone.
    EXPECT_EQ(a.take(item("l2", "Downloading", 5, 0)), std::nullopt);
    EXPECT_EQ(a.take(item("l2", "Downloading", -1, 10)), std::nullopt);
    EXPECT_EQ(a.take(item("l2", "Downloading", {}, 10)), std::nullopt);
    // l2 is counted as the second layer although its items published nothing and its byte numbers
    // were dropped. A caller that relies on take() alone learns of it with the next published
    // change.
    EXPECT_EQ(a.counts(), (PullCounts{0, 2, 100, 100}));
    // The bytes are summed over the layers: 100 + 5 done of 100 + 50 in total.
    EXPECT_EQ(a.take(item("l2", "Downloading", 5, 50)), (PullCounts{0, 2, 105, 150}));
    EXPECT_EQ(a.take(item("l1", "Pull complete")), (PullCounts{1, 2, 105, 150}));
    // A layer finishes once. Counting the repeated item would give 2 of 2 while l2 is still
    // loading.
    EXPECT_EQ(a.take(item("l1", "Pull complete")), std::nullopt);
    EXPECT_EQ(a.take(item("repo", "Pulling from torvex/tiny")), std::nullopt);

    // A layer that is already there counts as known and finished in one step. It brings no bytes,
    // so the total stays empty and not zero.
    PullAccounting cached;
    cached.take(item("a", "Already exists"));
    cached.take(item("b", "Already exists"));
    EXPECT_EQ(cached.counts(), (PullCounts{2, 2, 0, {}}));
}

// A digest needs exactly 64 lower-case hex digits after the prefix. White space behind it is
// trimmed, an id on the item does not matter, and a later good digest replaces an earlier one. A
// malformed one, such as the last with 65 digits, leaves the stored digest as it was.
TEST(PullCounting, OnlyAWellFormedDigestIsTaken) {
    const std::string hex(64, 'a');
    const std::string upper(64, 'A');
    PullAccounting a;
    a.take(PullProgress{.status = "Digest: sha256:" + upper});
    EXPECT_EQ(a.digest(), std::nullopt);
    a.take(PullProgress{.status = "Digest: sha256:" + hex + " "});
    EXPECT_EQ(a.digest(), "sha256:" + hex);
    const std::string other(64, 'b');
    a.take(PullProgress{.id = "v1", .status = "Digest: sha256:" + other});
    EXPECT_EQ(a.digest(), "sha256:" + other);
    a.take(PullProgress{.status = "Digest: sha256:" + other + "0"});
    EXPECT_EQ(a.digest(), "sha256:" + other);
}

}  // namespace
}  // namespace torvex_engine
