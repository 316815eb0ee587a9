// The platform key set: which bodies and keys are read, and when the cache
// fetches, keeps or replaces its keys.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/support.hpp"
#include "torvex_fakes/signing_key.hpp"
#include "torvex_server/auth/platform_keys.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using torvex_server::auth::AuthErrorKind;
using torvex_server::auth::KeyCacheSettings;
using torvex_server::auth::parse_platform_jwks;
using torvex_server::auth::PlatformKeyCache;
using torvex_server::auth::PlatformKeyMap;
using torvex_server::auth::testing::ManualClock;
using torvex_server::auth::testing::MemoryFetcher;
using torvex_server::auth::testing::run;

// An Ed25519 public key has 32 bytes, which make 43 base64url characters without padding. kRaw
// holds the same bytes decoded, for comparing with what the parser or the cache returns.
const std::string kX = torvex_fakes::base64url(std::string(32, '\x11'));
const torvex_base::Bytes kRaw(32, 0x11);

// A key that is usable as it stands; the cases below change or remove one member at a time, so
// that a result can be put down to that member.
json okp(std::string kid, std::string x = kX) {
    return {{"kid", std::move(kid)}, {"kty", "OKP"}, {"crv", "Ed25519"}, {"x", std::move(x)}};
}

// The nested braces give a JSON object, not an array: nlohmann reads a list of pairs that start
// with a string as members.
std::string set_of(std::vector<json> keys) { return json{{"keys", keys}}.dump(); }

// ---------------------------------------------------------------------------
// Reading the key set

struct ParseCase {
    const char* name;
    std::string body;
    // Key ids expected, in map order; unused when the body is refused.
    std::vector<std::string> kids;
    // Refused bodies: the start of the error text (always Internal).
    const char* error = nullptr;
};

std::vector<ParseCase> parse_cases() {
    json rsa = {{"kid", "rsa"}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}};
    json ec = {{"kid", "ec"}, {"kty", "EC"}, {"crv", "P-256"}, {"x", kX}, {"y", kX}};
    json oct = {{"kid", "oct"}, {"kty", "oct"}, {"k", "c2VjcmV0"}};
    json lower_crv = okp("lower");
    // Differs from the accepted name in the case of one letter, as lower_kty does for the key
    // type.
    lower_crv["crv"] = "ed25519";
    json x25519 = okp("x25519");
    // Also an OKP curve with 32-byte keys, so the curve name is all that tells it from a usable
    // key.
    x25519["crv"] = "X25519";
    json lower_kty = okp("lkty");
    lower_kty["kty"] = "okp";
    json no_x = okp("nox");
    no_x.erase("x");
    json null_x = okp("nullx");
    // Null counts as absent: like the key with no x at all, this one is skipped and the rest of
    // the set is read. The number in x_number, by contrast, refuses the whole set.
    null_x["x"] = nullptr;
    json no_crv = okp("nocrv");
    no_crv.erase("crv");
    json null_crv = okp("nullcrv");
    null_crv["crv"] = nullptr;
    json extra = okp("extra");
    extra["use"] = "sig";
    extra["alg"] = "EdDSA";
    extra["key_ops"] = json::array({"verify"});
    // Made from the RSA key, which would be skipped for its type. Without a kid it refuses the set
    // all the same, so a key's required members are checked even when the key is not going to be
    // used.
    json no_kid = rsa;
    no_kid.erase("kid");
    json no_kty = okp("nokty");
    no_kty.erase("kty");
    json kid_number = okp("n");
    kid_number["kid"] = 7;
    json x_number = okp("xn");
    x_number["x"] = 7;

    // The rows run from sets that are read, through usable-looking keys whose x does not decode,
    // to bodies that do not parse. One bad x refuses the good keys beside it too. "AB" carries 12
    // bits for one byte and its last four are 0001, not zero, so it is not canonical; "A" has 6
    // bits, too few for a byte. The 44 characters ending in "+/" have a possible length and fail
    // on the alphabet. The last body exceeds the bound because its padding alone has
    // max_key_set_bytes characters, before the JSON around it is counted.
    return {
        {"empty set", R"({"keys":[]})", {}},
        {"white space around the value", " \n{\"keys\":[]}\t\r\n", {}},
        {"one usable key", set_of({okp("a")}), {"a"}},
        {"other key types are skipped", set_of({rsa, okp("a"), ec, oct}), {"a"}},
        {"curve names are exact", set_of({lower_crv, x25519, okp("a")}), {"a"}},
        {"key type is exact", set_of({lower_kty}), {}},
        {"keys without x are skipped", set_of({no_x, null_x, okp("a")}), {"a"}},
        {"keys without a curve are skipped", set_of({no_crv, null_crv}), {}},
        {"unknown members are ignored", json{{"keys", {extra}}, {"next", "x"}, {"n", 1}}.dump(), {"extra"}},
        {"x of another length is kept", set_of({okp("short", torvex_fakes::base64url("abc"))}), {"short"}},
        {"empty kid is a key id", set_of({okp("")}), {""}},
        {"several keys", set_of({okp("b"), okp("a")}), {"a", "b"}},

        {"padded x refuses the set", set_of({okp("a"), okp("b", kX + "=")}), {}, "invalid Ed25519 platform key: "},
        {"standard alphabet x", set_of({okp("a", std::string(42, 'A') + "+/")}), {}, "invalid Ed25519 platform key: "},
        {"non-canonical x", set_of({okp("a", "AB")}), {}, "invalid Ed25519 platform key: "},
        {"impossible length x", set_of({okp("a", "A")}), {}, "invalid Ed25519 platform key: "},

        {"not JSON", "<html>not found</html>", {}, "platform JWKS parse failed: "},
        {"empty body", "", {}, "platform JWKS parse failed: "},
        {"trailing data", R"({"keys":[]} x)", {}, "platform JWKS parse failed: "},
        {"two values", R"({"keys":[]}{"keys":[]})", {}, "platform JWKS parse failed: "},
        {"not an object", R"([])", {}, "platform JWKS parse failed: "},
        {"keys missing", R"({"key":[]})", {}, "platform JWKS parse failed: "},
        {"keys null", R"({"keys":null})", {}, "platform JWKS parse failed: "},
        {"keys not an array", R"({"keys":{}})", {}, "platform JWKS parse failed: "},
        {"key not an object", R"({"keys":["a"]})", {}, "platform JWKS parse failed: "},
        {"keys given twice", R"({"keys":[],"keys":[]})", {}, "platform JWKS parse failed: "},
        {"member of a key given twice",
         R"({"keys":[{"kid":"a","kty":"OKP","crv":"Ed25519","x":")" + kX + R"(","x":")" + kX + R"("}]})",
         {},
         "platform JWKS parse failed: "},
        {"skipped key without kid", set_of({okp("a"), no_kid}), {}, "platform JWKS parse failed: "},
        {"key without kty", set_of({no_kty}), {}, "platform JWKS parse failed: "},
        {"kid of the wrong type", set_of({kid_number}), {}, "platform JWKS parse failed: "},
        {"x of the wrong type", set_of({x_number}), {}, "platform JWKS parse failed: "},
        {"not UTF-8", "{\"keys\":[],\"a\":\"\xff\"}", {}, "platform JWKS parse failed: "},
        {"larger than the bound", R"({"keys":[],"pad":")" + std::string(torvex_server::auth::max_key_set_bytes, 'a') + "\"}",
         {}, "platform JWKS parse failed: "},
    };
}

TEST(PlatformJwks, ReadsUsableKeysAndRefusesUnreadableSets) {
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        auto map = parse_platform_jwks(c.body);
        // A null error marks a body that must be read; otherwise it is the prefix the refusal must
        // start with.
        if (c.error) {
            ASSERT_FALSE(map);
            EXPECT_EQ(map.error().kind, AuthErrorKind::Internal);
            EXPECT_EQ(map.error().text.rfind(c.error, 0), 0u) << map.error().text;
            EXPECT_GT(map.error().text.size(), std::string(c.error).size()) << "no detail after the prefix";
            // A refused body has no map to compare, so the checks below are passed over.
            continue;
        }
        ASSERT_TRUE(map) << map.error().display();
        std::vector<std::string> kids;
        // Compared as a sequence, so the order counts too: the set listing "b" before "a" has to
        // come out as "a", "b".
        for (const auto& [kid, key] : *map) kids.push_back(kid);
        EXPECT_EQ(kids, c.kids);
    }
}

TEST(PlatformJwks, KeepsTheDecodedPublicKeyAndTheLastOfRepeatedIds) {
    const std::string first = torvex_fakes::base64url(std::string(32, '\x01'));
    const std::string second = torvex_fakes::base64url(std::string(32, '\x02'));
    // Three entries with two ids: the later "a" replaces the earlier one without an error, so the
    // map has two keys and "a" holds the 0x02 bytes.
    auto map = parse_platform_jwks(set_of({okp("a", first), okp("b"), okp("a", second)}));
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("a").ed25519_public_key, torvex_base::Bytes(32, 0x02));
    EXPECT_EQ(map->at("b").ed25519_public_key, kRaw);
}

TEST(PlatformJwks, ReadsTheFakePlatformsKeySet) {
    torvex_fakes::SigningKey one("platform-key-1");
    torvex_fakes::SigningKey two("platform-key-2");
    auto map = parse_platform_jwks(torvex_fakes::jwks({&one, &two}).dump());
    ASSERT_TRUE(map) << map.error().display();
    ASSERT_EQ(map->size(), 2u);
    // The fake hands out the raw key as a string, so it is copied into Bytes before comparing with
    // the decoded x.
    const std::string raw = one.public_key();
    EXPECT_EQ(map->at("platform-key-1").ed25519_public_key, torvex_base::Bytes(raw.begin(), raw.end()));
}

// ---------------------------------------------------------------------------
// The cache

class KeyCacheTest : public ::testing::Test {
protected:
    // Ends in a slash, so a cache that tidied the URL would be seen in last_url().
    static constexpr const char* kUrl = "https://platform.test/api/signaling/platform-jwks/";

    // The cache shares the fixture's fetcher and clock, so a test can change the answer or move
    // time after the cache is made. The second argument is the name that turns up in error texts,
    // as in "platform JWKS fetch failed: ". With default settings the tests below expect a key
    // lifetime of 300 s and one refetch a second for unknown ids.
    std::unique_ptr<PlatformKeyCache> make_cache(KeyCacheSettings settings = {}) {
        return std::make_unique<PlatformKeyCache>(kUrl, "platform JWKS", fetcher, clock, settings);
    }
    torvex_server::auth::AuthResult<torvex_server::auth::VerificationKey> lookup(PlatformKeyCache& cache,
                                                                               std::string kid) {
        // signing_key() is a coroutine; run() takes it to its result, so single-threaded tests can
        // read as plain calls.
        return run(cache.signing_key(std::move(kid)));
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemoryFetcher> fetcher = std::make_shared<MemoryFetcher>();
};

TEST_F(KeyCacheTest, FreshCacheAnswersKnownIdsWithoutFetching) {
    fetcher->answer_body(set_of({okp("a"), okp("b")}));
    auto cache = make_cache();
    EXPECT_EQ(fetcher->fetches(), 0u) << "creation does no network work";

    auto key = lookup(*cache, "a");
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(key->ed25519_public_key, kRaw);
    EXPECT_EQ(fetcher->fetches(), 1u);
    EXPECT_EQ(fetcher->last_url(), kUrl) << "the URL is used exactly as given";

    // One second short of the lifetime. "b" has not been asked for before, yet needs no fetch: the
    // first lookup stored the whole set.
    clock->advance(299s);
    EXPECT_TRUE(lookup(*cache, "b"));
    EXPECT_TRUE(lookup(*cache, "a"));
    EXPECT_EQ(fetcher->fetches(), 1u);
}

TEST_F(KeyCacheTest, CacheIsStaleAtTheKeyLifetimeAndForgetsKeysThatDisappear) {
    fetcher->answer_body(set_of({okp("a")}));
    auto cache = make_cache();
    ASSERT_TRUE(lookup(*cache, "a"));

    // The new answer is in place before the time moves, so finding "a" one nanosecond early shows
    // that the old map was used.
    fetcher->answer_body(set_of({okp("b")}));
    clock->advance(300s - 1ns);
    EXPECT_TRUE(lookup(*cache, "a"));
    EXPECT_EQ(fetcher->fetches(), 1u);

    // Brings the age to exactly 300 s, so the lifetime itself already counts as stale.
    clock->advance(1ns);
    // A refresh replaces the map and does not merge into it, so "a" is gone. The miss causes no
    // further fetch, since the set has just been fetched: the count stays at 2.
    auto gone = lookup(*cache, "a");
    EXPECT_EQ(fetcher->fetches(), 2u) << "exactly 300 s after the fetch the cache is stale";
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, AuthErrorKind::InvalidCredentials);
    EXPECT_EQ(gone.error().text, "signing key 'a' not found in platform JWKS");
    EXPECT_TRUE(lookup(*cache, "b"));
    EXPECT_EQ(fetcher->fetches(), 2u);
}

TEST_F(KeyCacheTest, ClockGoingBackCountsAsNoTimePassed) {
    fetcher->answer_body(set_of({okp("a")}));
    auto cache = make_cache();
    ASSERT_TRUE(lookup(*cache, "a"));
    // The clock now stands 1000 s before the fetch. That negative age must not read as a huge one,
    // which would make the cache stale.
    clock->advance(-1000s);
    EXPECT_TRUE(lookup(*cache, "a"));
    EXPECT_EQ(fetcher->fetches(), 1u);
}

TEST_F(KeyCacheTest, UnknownIdRefetchesOncePerLookupWithoutRateBound) {
    fetcher->answer_body(set_of({okp("a")}));
    // An interval of zero lifts the bound, so a miss in a fresh cache fetches each time.
    auto cache = make_cache({.unknown_kid_refetch_interval = 0ms});
    ASSERT_TRUE(lookup(*cache, "a"));

    for (std::size_t i = 1; i <= 3; ++i) {
        auto missing = lookup(*cache, "new");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text, "signing key 'new' not found in platform JWKS");
        // One fetch filled the cache and each miss adds one: 2, 3, 4. The lookup after the loop
        // makes it 5.
        EXPECT_EQ(fetcher->fetches(), 1 + i);
    }
    fetcher->answer_body(set_of({okp("a"), okp("new")}));
    EXPECT_TRUE(lookup(*cache, "new"));
    EXPECT_EQ(fetcher->fetches(), 5u);
}

TEST_F(KeyCacheTest, UnknownIdsRefetchAtMostOncePerInterval) {
    fetcher->answer_body(set_of({okp("a")}));
    auto cache = make_cache({.unknown_kid_refetch_interval = 10s});
    ASSERT_TRUE(lookup(*cache, "a"));

    // Straight after a fetch, made-up ids are answered from the cache.
    for (int i = 0; i < 20; ++i) {
        // The clock stands still here, so the 20 different ids fall into the interval begun by the
        // first fetch. The bound covers unknown ids together, not id by id.
        auto r = lookup(*cache, "made-up-" + std::to_string(i));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AuthErrorKind::InvalidCredentials);
        EXPECT_EQ(r.error().text, "signing key 'made-up-" + std::to_string(i) + "' not found in platform JWKS");
    }
    EXPECT_EQ(fetcher->fetches(), 1u);

    // A key the platform has started to use is found once the interval is over.
    fetcher->answer_body(set_of({okp("a"), okp("rotated")}));
    // Exactly the interval after the last fetch is enough to fetch again.
    clock->advance(10s);
    EXPECT_TRUE(lookup(*cache, "rotated"));
    EXPECT_EQ(fetcher->fetches(), 2u);
    // The refetch for "rotated" began a new interval, and 5 s is half of it, so "other" is refused
    // from the cache.
    clock->advance(5s);
    EXPECT_FALSE(lookup(*cache, "other"));
    EXPECT_EQ(fetcher->fetches(), 2u);
    EXPECT_TRUE(lookup(*cache, "a")) << "known ids are not affected";

    // The bound does not hold back refreshes of a stale cache.
    clock->advance(300s);
    EXPECT_TRUE(lookup(*cache, "a"));
    EXPECT_EQ(fetcher->fetches(), 3u);
}

TEST_F(KeyCacheTest, FailedFetchReturnsItsErrorAndKeepsTheOldState) {
    fetcher->answer_body(set_of({okp("a")}));
    // No interval, so that the unknown "b" below reaches the fetcher and its failures.
    auto cache = make_cache({.unknown_kid_refetch_interval = 0ms});
    ASSERT_TRUE(lookup(*cache, "a"));

    // A fresh cache keeps answering known ids after a failed refetch for an unknown one.
    fetcher->answer_failure("connection refused");
    auto failed = lookup(*cache, "b");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, AuthErrorKind::Internal);
    // The fetch error is passed on instead of "not found": without a new set the cache cannot tell
    // whether the id exists.
    EXPECT_EQ(failed.error().text, "platform JWKS fetch failed: connection refused");
    EXPECT_TRUE(lookup(*cache, "a"));

    // A set that does not read leaves the previous map in place.
    fetcher->answer_body(set_of({okp("b", kX + "=")}));
    auto bad = lookup(*cache, "b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, AuthErrorKind::Internal);
    EXPECT_EQ(bad.error().text.rfind("invalid Ed25519 platform key: ", 0), 0u);
    // Taken after the refused set, so that the counts below cover what follows: none for the known
    // "a", then two for the stale cache.
    const auto before = fetcher->fetches();
    EXPECT_TRUE(lookup(*cache, "a"));
    EXPECT_EQ(fetcher->fetches(), before);

    // A stale cache whose refresh fails is not answered from the old map, and
    // the next lookup tries again.
    clock->advance(300s);
    fetcher->answer_failure("timed out");
    auto stale = lookup(*cache, "a");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text, "platform JWKS fetch failed: timed out");
    fetcher->answer_body(set_of({okp("a")}));
    // The clock has not moved since the failed refresh, so that failure neither renewed the cache
    // nor holds back the next try.
    EXPECT_TRUE(lookup(*cache, "a"));
    // The failed refresh counts as one fetch and the successful retry as the other.
    EXPECT_EQ(fetcher->fetches(), before + 2);
}

TEST_F(KeyCacheTest, EmptySetIsAcceptedAndEveryLookupFetchesAgain) {
    fetcher->answer_body(R"({"keys":[]})");
    auto cache = make_cache({.unknown_kid_refetch_interval = 0ms});
    for (std::size_t i = 1; i <= 3; ++i) {
        auto r = lookup(*cache, "a");
        ASSERT_FALSE(r);
        // An empty set is a valid answer, so the error is that of an unknown id and not a parse
        // failure.
        EXPECT_EQ(r.error().text, "signing key 'a' not found in platform JWKS");
        // One fetch per lookup, not two: having just filled the cache, a lookup does not fetch
        // again for the id it still misses.
        EXPECT_EQ(fetcher->fetches(), i);
    }
}

TEST_F(KeyCacheTest, EmptyCacheFetchFailureIsInternal) {
    fetcher->answer_body("<html>502 Bad Gateway</html>");
    auto cache = make_cache();
    auto r = lookup(*cache, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AuthErrorKind::Internal);
    EXPECT_EQ(r.error().text.rfind("platform JWKS parse failed: ", 0), 0u) << r.error().text;
    // The cache is still empty, so the next lookup fetches again.
    fetcher->answer_body(set_of({okp("a")}));
    // No time has passed, yet this lookup fetches under the default settings: the bound on unknown
    // ids does not apply while no set has been stored.
    EXPECT_TRUE(lookup(*cache, "a"));
    EXPECT_EQ(fetcher->fetches(), 2u);
}

// A key the platform has just started to sign with: made-up ids are bounded
// to one fetch a second, so the new key is found by the first lookup once a
// second has passed since the last fetch.
TEST_F(KeyCacheTest, RotatedKeyIsAcceptedOnTheFirstLookupAfterOneSecond) {
    fetcher->answer_body(set_of({okp("old")}));
    auto cache = make_cache();
    ASSERT_TRUE(lookup(*cache, "old"));
    ASSERT_EQ(fetcher->fetches(), 1u);

    fetcher->answer_body(set_of({okp("old"), okp("new")}));
    // One millisecond short of the interval; the set with "new" is already published but must not
    // be asked for yet.
    clock->advance(999ms);
    auto early = lookup(*cache, "new");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text, "signing key 'new' not found in platform JWKS");
    EXPECT_EQ(fetcher->fetches(), 1u) << "unknown ids within a second of a fetch fetch nothing";

    // Makes it exactly 1 s since the fetch, which is enough.
    clock->advance(1ms);
    auto rotated = lookup(*cache, "new");
    ASSERT_TRUE(rotated) << rotated.error().display();
    EXPECT_EQ(fetcher->fetches(), 2u);
    EXPECT_TRUE(lookup(*cache, "old"));
    EXPECT_EQ(fetcher->fetches(), 2u);
}

// Lookups that need a fetch while one is in flight wait for its result
// instead of being refused or fetching again: one fetch serves them all,
// on an empty cache and for a newly published id alike.
TEST_F(KeyCacheTest, ConcurrentLookupsWaitForTheFetchInFlight) {
    fetcher->answer_body(set_of({okp("old")}));
    // Holds a fetch in flight long enough for the other lookups to arrive while it runs.
    fetcher->delay_each(200ms);
    auto cache = make_cache();

    // Declared after the cache, so it is destroyed first: its destructor stops and joins the
    // threads before the cache they use goes, also when an ASSERT leaves the test early.
    boost::asio::thread_pool pool(4);
    constexpr int kLookups = 16;
    // Starts all the lookups before it waits for any, so that they overlap, and returns how many
    // found the key.
    auto lookups_at_once = [&](const std::string& kid) {
        std::vector<std::future<torvex_server::auth::AuthResult<torvex_server::auth::VerificationKey>>> pending;
        for (int i = 0; i < kLookups; ++i) {
            pending.push_back(boost::asio::co_spawn(pool, cache->signing_key(kid), boost::asio::use_future));
        }
        int found = 0;
        for (auto& f : pending) {
            auto r = f.get();
            if (r) {
                ++found;
            } else {
                // ASSERT_* contains a plain return, which does not compile in a lambda that
                // returns int; this records the failure and goes on counting.
                ADD_FAILURE() << kid << ": " << r.error().display();
            }
        }
        return found;
    };

    EXPECT_EQ(lookups_at_once("old"), kLookups);
    EXPECT_EQ(fetcher->fetches(), 1u) << "an empty cache is filled by one fetch";

    fetcher->answer_body(set_of({okp("old"), okp("new")}));
    // Reaches the default interval of one second, so the unknown "new" is allowed its refetch.
    clock->advance(1s);
    EXPECT_EQ(lookups_at_once("new"), kLookups);
    EXPECT_EQ(fetcher->fetches(), 2u) << "a newly published id is fetched once";

    // A failed fetch is the answer of every lookup that waited for it.
    fetcher->answer_failure("connection refused");
    // The last fetch was at 1 s and the clock now shows 301 s, so the cache is stale and the known
    // "old" needs a fetch too.
    clock->advance(300s);
    std::vector<std::future<torvex_server::auth::AuthResult<torvex_server::auth::VerificationKey>>> failing;
    for (int i = 0; i < kLookups; ++i) {
        failing.push_back(boost::asio::co_spawn(pool, cache->signing_key("old"), boost::asio::use_future));
    }
    for (auto& f : failing) {
        auto r = f.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "platform JWKS fetch failed: connection refused");
    }
    // One more than before: the sixteen lookups shared the failed fetch and none of them tried
    // again.
    EXPECT_EQ(fetcher->fetches(), 3u);
    pool.join();
}

// Many lookups at once on several threads: known ids never wait for a
// fetch, and made-up ids in a fresh cache cost one fetch between them.
TEST_F(KeyCacheTest, ConcurrentLookupsShareTheCache) {
    fetcher->answer_body(set_of({okp("a"), okp("b")}));
    fetcher->delay_each(20ms);
    auto cache = make_cache({.unknown_kid_refetch_interval = 10s});
    ASSERT_TRUE(lookup(*cache, "a"));
    // Past the 10 s interval but well within the 300 s lifetime: known ids are answered from the
    // cache, and one refetch for unknown ids is open.
    clock->advance(11s);

    boost::asio::thread_pool pool(4);
    // Atomic because the coroutines add to them from four threads.
    std::atomic<int> found{0}, not_found{0}, other{0};
    constexpr int kLookups = 200;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kLookups; ++i) {
        // Odd numbers ask for the known key and even ones for an id of their own, which gives 100
        // lookups of each sort.
        const std::string kid = i % 2 ? "a" : "unknown-" + std::to_string(i);
        done.push_back(boost::asio::co_spawn(
            pool,
            [&, kid]() -> boost::asio::awaitable<void> {
                auto r = co_await cache->signing_key(kid);
                if (r) {
                    ++found;
                } else if (r.error().kind == AuthErrorKind::InvalidCredentials) {
                    ++not_found;
                } else {
                    // Would count an Internal error, such as a lookup turned away because a fetch
                    // was already running.
                    ++other;
                }
            },
            boost::asio::use_future));
    }
    // Waits for each lookup to end, so the counters are final when they are read, and rethrows an
    // exception that left a coroutine.
    for (auto& f : done) f.get();
    pool.join();
    EXPECT_EQ(found, kLookups / 2);
    EXPECT_EQ(not_found, kLookups / 2);
    EXPECT_EQ(other, 0);
    // The first lookup's fetch and a single one for the 100 unknown ids. The clock stands still,
    // so once that refetch is done the new interval covers those that come later.
    EXPECT_EQ(fetcher->fetches(), 2u);
}

}  // namespace
