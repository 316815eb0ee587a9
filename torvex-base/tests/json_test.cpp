#include "torvex_base/json.hpp"
#include "torvex_base/json_fields.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace torvex_base::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr Limits kLimits{.max_bytes = 1 << 20};

Error parse_error(std::string_view text, Limits limits = kLimits) {
    auto r = parse(text, limits);
    EXPECT_FALSE(r.has_value()) << "accepted: " << text;
    return r ? Error() : r.error();
}

TEST(JsonRead, RepeatedKeysAreRefusedWherever) {
    struct Case {
        std::string doc;
        std::string message;
    };
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += fmt::format("\"k{}\":{},", i, i);
    many += "\"k7\":0}";
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", R"(repeated key "a")"},
        {R"({"a":1,"b":{"c":true,"c":false}})", R"(repeated key "b.c")"},
        {R"([{"k":1},{"k":1,"k":1}])", R"(repeated key "[1].k")"},
        {R"({"list":[1,{"x":{"y":[{"z":0,"z":0}]}}]})", R"(repeated key "list[1].x.y[0].z")"},
        {R"({"a":1,"\u0061":2})", R"(repeated key "a")"},  // the same key once unescaped
        {many, R"(repeated key "k7")"},                     // past the scan limit: the index finds it
    };
    for (const auto& c : cases) {
        Error e = parse_error(c.doc);
        EXPECT_TRUE(e.is(JsonError::repeated_key)) << c.doc;
        EXPECT_EQ(e.to_string(), c.message) << c.doc;
    }
    // Readers whose texts speak of fields name the key alone.
    for (const auto& [doc, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"a":1,"a":2})", "duplicate field `a`"},
             {R"({"list":[1,{"x":{"y":[{"z":0,"z":0}]}}]})", "duplicate field `z`"},
             {many, "duplicate field `k7`"}}) {
        auto r = read_naming_fields(doc, kLimits);
        ASSERT_FALSE(r) << doc;
        EXPECT_TRUE(r.error().is(JsonError::repeated_key)) << doc;
        EXPECT_EQ(r.error().to_string(), message) << doc;
    }
    EXPECT_TRUE(read_naming_fields(R"({"a":{"k":1},"k":2})", kLimits));
    // A missing key is named alone by those readers too, at any depth; a
    // document of read keeps the path. Other faults read the same in both.
    {
        const std::string doc = R"({"inner":{"x":1},"list":[{"y":2}],"n":"t"})";
        auto fields = read_naming_fields(doc, kLimits);
        auto paths = read(doc, kLimits);
        ASSERT_TRUE(fields && paths);
        auto f = *fields->object("Record", Unknown::skip);
        auto p = *paths->object("Record", Unknown::skip);
        EXPECT_EQ(f.get<std::string>("absent").error().to_string(), "missing field `absent`");
        EXPECT_TRUE(f.get<std::string>("absent").error().is(JsonError::missing_key));
        EXPECT_EQ(f.require("absent").error().to_string(), "missing field `absent`");
        EXPECT_EQ(p.get<std::string>("absent").error().to_string(), R"(missing required key "absent" in Record)");
        auto inner = *f.get<FieldReader>("inner");
        EXPECT_EQ(inner.get<std::int64_t>("y").error().to_string(), "missing field `y`");
        auto list = *f.get<std::vector<FieldReader>>("list");
        EXPECT_EQ(list.at(0).get<bool>("z").error().to_string(), "missing field `z`");
        auto arr = *f.get<ArrayReader>("list");
        EXPECT_EQ(arr.get<FieldReader>(0)->get<bool>("w").error().to_string(), "missing field `w`");
        EXPECT_EQ(arr.get<FieldReader>(3).error().to_string(), R"(missing element "list[3]" in Record)");
        EXPECT_EQ(f.get<std::int64_t>("n").error().to_string(), p.get<std::int64_t>("n").error().to_string());
    }
    // The same key in sibling objects is no repetition.
    EXPECT_TRUE(parse(R"([{"k":1},{"k":2}])", kLimits));
    EXPECT_TRUE(parse(R"({"a":{"k":1},"b":{"k":1},"k":3})", kLimits));
}

TEST(JsonRead, OnlyWhiteSpaceMayFollowTheValue) {
    for (std::string doc : {"{} x", "{}{}", "1 2", "[] ,", "\"a\"\"b\"", "{}/*c*/", "true false"}) {
        EXPECT_TRUE(parse_error(doc).is(JsonError::syntax)) << doc;
    }
    for (std::string doc : {std::string("{}\0", 3), std::string("{}\0{}", 5), std::string("[1,\0]", 5),
                            std::string("\"a\0\"", 4)}) {
        EXPECT_TRUE(parse_error(doc).is(JsonError::syntax));
    }
    EXPECT_TRUE(parse(" \t\r\n{} \t\r\n", kLimits));
    // Nor is anything before it but white space (a byte order mark included).
    EXPECT_TRUE(parse_error("\xEF\xBB\xBF{}").is(JsonError::syntax));
    EXPECT_TRUE(parse_error("").is(JsonError::syntax));
}

TEST(JsonRead, TextMustBeUtf8) {
    const std::vector<std::string> bad = {
        "\"\xff\"",              // never valid
        "\"\xc0\xaf\"",          // overlong '/'
        "\"\xe0\x80\xaf\"",      // overlong, three bytes
        "\"\xed\xa0\x80\"",      // an encoded surrogate
        "\"\xe2\x82\"",          // cut short
        "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
        "{\"k\xff\":1}",         // in a key
        "[\"ok\",\"\x80\"]",     // a lone continuation byte
    };
    for (const auto& doc : bad) {
        Error e = parse_error(doc);
        EXPECT_TRUE(e.is(JsonError::invalid_utf8)) << e.to_string();
        EXPECT_THAT(e.to_string(), HasSubstr("UTF-8"));
    }
    // Escapes must form whole characters as well.
    EXPECT_TRUE(parse_error(R"("\ud800")").is(JsonError::syntax));
    EXPECT_TRUE(parse_error(R"("\udc00\ud800")").is(JsonError::syntax));

    auto ok = parse("[\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\",\"\\ud83d\\ude00\"]", kLimits);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0], "\xe2\x82\xac");
    EXPECT_EQ((*ok)[2], "\xf0\x9f\x98\x80");
}

TEST(JsonRead, DepthIsBounded) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(kDefaultMaxDepth), kLimits));
    Error e = parse_error(nested(kDefaultMaxDepth + 1));
    EXPECT_TRUE(e.is(JsonError::too_deep));
    EXPECT_THAT(e.to_string(), HasSubstr("deeper than 64 levels"));

    // Far past the bound: refused without building (or recursing over) it.
    EXPECT_TRUE(parse_error(nested(1'000'000), {.max_bytes = 4'000'000}).is(JsonError::too_deep));

    Limits shallow{.max_bytes = 1000, .max_depth = 2};
    EXPECT_TRUE(parse(R"({"a":{"b":1},"c":[]})", shallow));
    e = parse_error(R"({"a":{"b":1},"c":[{}]})", shallow);
    EXPECT_EQ(e.to_string(), R"(JSON nested deeper than 2 levels at "c[0]")");
    e = parse_error(R"({"a":{"b":{}}})", shallow);
    EXPECT_EQ(e.to_string(), R"(JSON nested deeper than 2 levels at "a.b")");
}

TEST(JsonRead, SizeIsBounded) {
    std::string doc = R"({"a":"0123456789"})";
    EXPECT_TRUE(parse(doc, {.max_bytes = doc.size()}));
    Error e = parse_error(doc, {.max_bytes = doc.size() - 1});
    EXPECT_TRUE(e.is(JsonError::too_large));
    EXPECT_EQ(e.to_string(), "JSON document of 18 bytes exceeds the limit of 17 bytes");
}

TEST(JsonRead, SyntaxErrorsGivePositionButNotTheText) {
    Error e = parse_error(R"({"token":"hunter2-secret)");
    EXPECT_TRUE(e.is(JsonError::syntax));
    EXPECT_THAT(e.to_string(), HasSubstr("invalid JSON at line 1, column"));
    EXPECT_THAT(e.to_string(), Not(HasSubstr("hunter2")));

    e = parse_error("{\n  \"a\": tru\n}");
    EXPECT_THAT(e.to_string(), HasSubstr("invalid JSON at line "));
    EXPECT_THAT(e.to_string(), Not(HasSubstr("tru'")));

    for (std::string doc : {"1e400", "-1e400", "[1e99999]"}) {
        e = parse_error(doc);
        EXPECT_TRUE(e.is(JsonError::syntax));
        EXPECT_THAT(e.to_string(), HasSubstr("number out of range")) << doc;
    }
    for (std::string doc : {"01", "1.", ".5", "+1", "-", "NaN", "Infinity", "[1,]", "{\"a\":1,}", "'a'", "{a:1}", "\"a\tb\""}) {
        EXPECT_TRUE(parse_error(doc).is(JsonError::syntax)) << doc;
    }
}

// --- FieldReader ---

TEST(JsonFields, RequiredOptionalAndNull) {
    auto doc = read(R"({"protocolVersion":3,"name":"a","note":null,"inner":{"x":true}})", kLimits);
    ASSERT_TRUE(doc);
    auto r = doc->object("SessionChallengeResponse", Unknown::skip);
    ASSERT_TRUE(r);

    EXPECT_EQ(*r->get<std::uint32_t>("protocolVersion"), 3u);
    EXPECT_EQ(*r->get<std::string>("name"), "a");
    EXPECT_EQ(*r->optional<std::string>("absent"), std::nullopt);
    EXPECT_EQ(*r->optional<std::string>("note"), std::nullopt);
    EXPECT_EQ(*r->optional<std::string>("name"), "a");

    auto refused = r->optional<std::string>("note", Null::refused);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), R"(key "note" must be a string, not null in SessionChallengeResponse)");
    EXPECT_TRUE(r->optional<std::string>("absent", Null::refused));

    auto missing = r->get<std::string>("nonce");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(JsonError::missing_key));
    EXPECT_EQ(missing.error().to_string(), R"(missing required key "nonce" in SessionChallengeResponse)");
    // A required key may not be null either.
    EXPECT_TRUE(r->get<std::string>("note").error().is(JsonError::wrong_type));
    EXPECT_TRUE(r->require("note"));
    EXPECT_FALSE(r->require("absent"));

    auto inner = r->get<FieldReader>("inner");
    ASSERT_TRUE(inner);
    auto deep = inner->get<std::int64_t>("y");
    EXPECT_EQ(deep.error().to_string(), R"(missing required key "inner.y" in SessionChallengeResponse)");
    EXPECT_TRUE(*inner->get<bool>("x"));
    EXPECT_EQ(inner->get<std::string>("x").error().to_string(),
              R"(key "inner.x" must be a string, not a boolean in SessionChallengeResponse)");
}

TEST(JsonFields, CallSitesWrapErrorsWithContext) {
    auto doc = read(R"({"a":1})", kLimits);
    auto r = doc->object("", Unknown::skip);
    Error e = r->get<std::string>("protocolVersion").error().context("platform answer unreadable");
    EXPECT_EQ(e.to_string(), R"(platform answer unreadable: missing required key "protocolVersion")");
    EXPECT_TRUE(e.is(JsonError::missing_key));
    EXPECT_EQ(r->invalid_value("kind", R"(must be "managed" or "adopted")").to_string(),
              R"(key "kind" must be "managed" or "adopted")");
}

TEST(JsonFields, UnknownKeysSkippedOrRefused) {
    const std::string text = R"({"a":1,"b":{"c":2,"extra":3},"zz":4})";
    auto doc = read(text, kLimits);
    ASSERT_TRUE(doc);

    auto read_record = [&](Unknown unknown) -> Status {
        auto r = TORVEX_TRY(doc->object("Record", unknown));
        TORVEX_TRY(r.get<int>("a"));
        TORVEX_TRY(r.optional<int>("maybe"));  // named, so known, though absent
        auto b = TORVEX_TRY(r.get<FieldReader>("b"));
        TORVEX_TRY(b.get<int>("c"));
        TORVEX_TRY(b.finish());
        return r.finish();
    };
    EXPECT_TRUE(read_record(Unknown::skip));
    Status refused = read_record(Unknown::refuse);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(JsonError::unknown_key));
    EXPECT_EQ(refused.error().to_string(), R"(unknown key "b.extra" in Record)");

    // A nested record may differ from its parent.
    auto r = doc->object("Record", Unknown::refuse);
    auto b = r->get<FieldReader>("b");
    b->unknown_keys(Unknown::skip);
    EXPECT_TRUE(b->get<int>("c"));
    EXPECT_TRUE(b->finish());
    EXPECT_TRUE(r->get<int>("a"));
    EXPECT_EQ(r->finish().error().to_string(), R"(unknown key "zz" in Record)");
}

TEST(JsonFields, RootMustBeTheRightKind) {
    auto doc = read("[1,2]", kLimits);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->kind(), Kind::array);
    auto r = doc->object("LocalPolicy", Unknown::skip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "LocalPolicy must be an object, not an array");
    EXPECT_TRUE(doc->array("LocalPolicy", Unknown::skip));
}

// Reads `literal` as the value of one key into T: the value printed, or the
// error's code.
template <class T>
std::string read_as(const std::string& literal) {
    auto doc = read(fmt::format(R"({{"v":{}}})", literal), kLimits);
    if (!doc) return "parse: " + doc.error().to_string();
    auto r = doc->object("", Unknown::refuse);
    auto v = r->get<T>("v");
    if (!v) {
        for (auto code : {JsonError::wrong_type, JsonError::out_of_range}) {
            if (v.error().is(code)) return std::string(code == JsonError::wrong_type ? "wrong_type" : "out_of_range");
        }
        return "other: " + v.error().to_string();
    }
    if constexpr (std::is_same_v<T, double>) {
        return fmt::format("{:.17g}", *v);
    } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
        return fmt::format("{}", static_cast<int>(*v));
    } else {
        return fmt::format("{}", *v);
    }
}

TEST(JsonFields, NumbersAreNeverTruncated) {
    struct Case {
        const char* literal;
        const char* type;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {"1", "i8", "1"},
        {"127", "i8", "127"},
        {"128", "i8", "out_of_range"},
        {"-128", "i8", "-128"},
        {"-129", "i8", "out_of_range"},
        {"255", "u8", "255"},
        {"300", "u8", "out_of_range"},
        {"-1", "u8", "out_of_range"},
        {"-0", "u8", "0"},
        {"-32769", "i16", "out_of_range"},
        {"65535", "u16", "65535"},
        {"65536", "u16", "out_of_range"},
        {"2147483647", "i32", "2147483647"},
        {"2147483648", "i32", "out_of_range"},
        {"-1", "u32", "out_of_range"},
        {"4294967295", "u32", "4294967295"},
        {"4294967296", "u32", "out_of_range"},
        {"9223372036854775807", "i64", "9223372036854775807"},
        {"9223372036854775808", "i64", "out_of_range"},
        {"-9223372036854775808", "i64", "-9223372036854775808"},
        {"-9223372036854775809", "i64", "out_of_range"},
        {"-1", "u64", "out_of_range"},
        {"18446744073709551615", "u64", "18446744073709551615"},
        {"18446744073709551616", "u64", "out_of_range"},
        {"100000000000000000000000", "i64", "out_of_range"},
        // An integer field takes integers written as such, nothing else.
        {"1.5", "i32", "wrong_type"},
        {"1.0", "i64", "wrong_type"},
        {"1e3", "i32", "wrong_type"},
        {"1E3", "u64", "wrong_type"},
        {"-0.0", "i32", "wrong_type"},
        {"\"1\"", "i32", "wrong_type"},
        {"true", "u8", "wrong_type"},
        {"null", "i64", "wrong_type"},
        {"[1]", "i64", "wrong_type"},
        // A double takes any number but an integer it cannot hold exactly.
        {"1.5", "f64", "1.5"},
        {"1e3", "f64", "1000"},
        {"-0", "f64", "0"},
        {"9007199254740992", "f64", "9007199254740992"},
        {"-9007199254740992", "f64", "-9007199254740992"},
        {"9007199254740993", "f64", "out_of_range"},
        {"-9007199254740993", "f64", "out_of_range"},
        {"18446744073709551615", "f64", "out_of_range"},
        {"9007199254740993.0", "f64", "9007199254740992"},  // written as a float: ordinary rounding
        {"1e308", "f64", "1e+308"},
        {"\"1.5\"", "f64", "wrong_type"},
        // Booleans and strings are exactly those.
        {"true", "bool", "true"},
        {"1", "bool", "wrong_type"},
        {"\"true\"", "bool", "wrong_type"},
        {"\"x\"", "str", "x"},
        {"1", "str", "wrong_type"},
        {"null", "str", "wrong_type"},
    };
    for (const auto& c : cases) {
        std::string t = c.type, got;
        if (t == "i8") got = read_as<std::int8_t>(c.literal);
        else if (t == "i16") got = read_as<std::int16_t>(c.literal);
        else if (t == "i32") got = read_as<std::int32_t>(c.literal);
        else if (t == "i64") got = read_as<std::int64_t>(c.literal);
        else if (t == "u8") got = read_as<std::uint8_t>(c.literal);
        else if (t == "u16") got = read_as<std::uint16_t>(c.literal);
        else if (t == "u32") got = read_as<std::uint32_t>(c.literal);
        else if (t == "u64") got = read_as<std::uint64_t>(c.literal);
        else if (t == "f64") got = read_as<double>(c.literal);
        else if (t == "bool") got = read_as<bool>(c.literal);
        else if (t == "str") got = read_as<std::string>(c.literal);
        EXPECT_EQ(got, c.expect) << c.literal << " as " << c.type;
    }
}

TEST(JsonFields, NumberErrorTextsNameTheKeyAndTheRule) {
    auto doc = read(R"({"port":300,"count":1e3,"big":9007199254740993})", kLimits);
    auto r = doc->object("HostPort", Unknown::skip);
    EXPECT_EQ(r->get<std::uint8_t>("port").error().to_string(),
              R"(key "port" is out of range for an unsigned 8-bit integer in HostPort)");
    EXPECT_EQ(r->get<std::int32_t>("count").error().to_string(),
              R"(key "count" must be an integer, not a number with a fraction or exponent in HostPort)");
    EXPECT_EQ(r->get<double>("big").error().to_string(),
              R"(key "big" holds an integer beyond 2^53 that a double cannot hold exactly in HostPort)");
}

TEST(JsonFields, ArraysAndTheirElements) {
    auto doc = read(R"({"servers":["a","b"],"mixed":["a",2],"ice":[{"urls":"x"},{"urls":"y","extra":1}]})", kLimits);
    auto r = doc->object("Bundle", Unknown::refuse);
    EXPECT_EQ(*r->get<std::vector<std::string>>("servers"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->get<std::vector<std::string>>("mixed").error().to_string(),
              R"(element "mixed[1]" must be a string, not a number in Bundle)");
    EXPECT_EQ(r->get<std::vector<std::string>>("ice").error().to_string(),
              R"(element "ice[0]" must be a string, not an object in Bundle)");

    auto ice = r->get<ArrayReader>("ice");
    ASSERT_TRUE(ice);
    ASSERT_EQ(ice->size(), 2u);
    EXPECT_EQ(ice->kind(1), Kind::object);
    EXPECT_EQ(ice->kind(2), Kind::absent);
    EXPECT_EQ(ice->get<bool>(2).error().to_string(), R"(missing element "ice[2]" in Bundle)");
    auto second = ice->get<FieldReader>(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->get<std::string>("urls"), "y");
    EXPECT_EQ(second->finish().error().to_string(), R"(unknown key "ice[1].extra" in Bundle)");

    auto objects = r->get<std::vector<FieldReader>>("ice");
    ASSERT_TRUE(objects);
    EXPECT_EQ((*objects)[0].path(), "ice[0]");
}

TEST(JsonFields, ObjectsAsMaps) {
    auto doc = read(R"({"labels":{"z":"1","a":"2"}})", kLimits);
    auto r = doc->object("", Unknown::refuse);
    auto labels = r->get<FieldReader>("labels");
    std::vector<std::string> seen;
    for (auto key : labels->keys()) seen.push_back(fmt::format("{}={}", key, *labels->get<std::string>(key)));
    EXPECT_EQ(seen, (std::vector<std::string>{"z=1", "a=2"}));
    EXPECT_TRUE(labels->finish());
}

TEST(JsonFields, HostileKeysAreShownEscapedAndShort) {
    std::string key(5000, 'k');
    auto doc = read(fmt::format(R"({{"{}\n\"":1}})", key), kLimits);
    ASSERT_TRUE(doc);
    auto r = doc->object("R", Unknown::refuse);
    std::string msg = r->finish().error().to_string();
    EXPECT_LT(msg.size(), 300u);
    EXPECT_THAT(msg, HasSubstr("...\""));
    EXPECT_EQ(msg.find('\n'), std::string::npos);

    Error e = parse_error(R"({"a\u0000b":1,"a\u0000b":2})");
    EXPECT_EQ(e.to_string(), R"(repeated key "a\u0000b")");
}

// --- Writing ---

TEST(JsonWrite, KeysKeepTheirOrder) {
    ObjectWriter inner;
    inner.set("y", 1).set("x", std::uint64_t{18446744073709551615u});
    ArrayWriter list;
    list.push("s").push(true).push(nullptr).push(-5).push(1.5);
    ObjectWriter w;
    w.set("protocolVersion", 1)
        .set("zeta", "z")
        .set("alpha", std::string("a"))
        .set("inner", inner)
        .set("list", std::move(list))
        .set("none", std::optional<int>())
        .set("some", std::optional<int>(4))
        .set("zeta", false);  // replaced in place
    EXPECT_EQ(*w.dump(),
              R"({"protocolVersion":1,"zeta":false,"alpha":"a","inner":{"y":1,"x":18446744073709551615},)"
              R"("list":["s",true,null,-5,1.5],"none":null,"some":4})");

    // A document read and written back keeps its order and its numbers.
    const std::string text = R"({"b":1,"a":[true,null,"x",-0.5,18446744073709551615],"c":{"z":{},"y":[]}})";
    auto v = parse(text, kLimits);
    ASSERT_TRUE(v);
    EXPECT_EQ(*dump(*v), text);
}

TEST(JsonWrite, UnwritableValuesAreErrors) {
    ObjectWriter w;
    w.set("ok", "fine").set("bad", std::string_view("a\xff"));
    auto r = w.dump();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(JsonError::invalid_utf8));
    EXPECT_EQ(r.error().to_string(), R"(string at "bad" is not valid UTF-8)");

    Value v = Value::object();
    v["list"] = Value::array({1, "\xc3"});
    EXPECT_EQ(dump(v).error().to_string(), R"(string at "list[1]" is not valid UTF-8)");
    v = Value::object();
    v["k\xe2\x82"] = 1;
    EXPECT_TRUE(dump(v).error().is(JsonError::invalid_utf8));

    ObjectWriter n;
    n.set("x", std::nan(""));
    EXPECT_EQ(n.dump().error().to_string(), R"(number at "x" is not finite)");
    ArrayWriter inf;
    inf.push(HUGE_VAL);
    EXPECT_TRUE(inf.dump().error().is(JsonError::not_writable));

    // Control characters and non-ASCII text are written as valid JSON.
    ObjectWriter s;
    s.set("t", std::string("a\"\\\n\x01\xe2\x82\xac", 8));
    EXPECT_EQ(*s.dump(), "{\"t\":\"a\\\"\\\\\\n\\u0001\xe2\x82\xac\"}");
}

// --- Robustness ---

// Mutated and random inputs must never crash the reader; what it accepts,
// nlohmann's lenient parser must accept as the same value, and the value must
// survive a write and a second read. What only the lenient parser accepts
// must have been refused for a reason of ours.
TEST(JsonRobustness, MutatedInputs) {
    const std::vector<std::string> seeds = {
        R"({"protocolVersion":1,"credentials":{"apiAccessToken":"t","natsServers":["nats://127.0.0.1:4222"],"epoch":3}})",
        R"([{"urls":["stun:x"],"username":null,"credential":"c"},{"urls":"turn:y"}])",
        R"({"a":[1,-2,3.5,1e10,-0,18446744073709551615,-9223372036854775808],"b":{"c":{"d":[[],{}]}}})",
        R"({"s":"\u00e9\ud83d\ude00\n\t\"\\/","t":true,"f":false,"n":null})",
        R"("plain")",
        R"(12345678901234567890123)",
        "{\"k\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}",
        R"({"host_access":"allowed","container_execution":"blocked"})",
    };
    const std::string alphabet = "{}[]\":,\\ntrufalse0123456789-+.eE \t\r\n\xff\xc3\xa9\xed\xa0\x80u";
    std::mt19937_64 rng(20240611);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % std::max<std::size_t>(n, 1)); };

    const Limits limits{.max_bytes = 2048, .max_depth = 12};
    std::size_t accepted = 0;
    constexpr int kRounds = 300'000;
    for (int round = 0; round < kRounds; ++round) {
        std::string s;
        if (round % 20 == 0) {
            s.resize(pick(64));
            for (auto& c : s) c = static_cast<char>(rng());
        } else {
            s = seeds[pick(seeds.size())];
            for (int m = 0, n = 1 + static_cast<int>(pick(4)); m < n; ++m) {
                switch (pick(7)) {
                    case 0: if (!s.empty()) s[pick(s.size())] = alphabet[pick(alphabet.size())]; break;
                    case 1: s.insert(pick(s.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
                    case 2: if (!s.empty()) { auto p = pick(s.size()); s.erase(p, pick(8)); } break;
                    case 3: if (!s.empty()) { auto p = pick(s.size()); s.insert(pick(s.size() + 1), s.substr(p, pick(24))); } break;
                    case 4: s.resize(pick(s.size() + 1)); break;
                    case 5: if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8)); break;
                    case 6: { const auto& o = seeds[pick(seeds.size())]; s.insert(pick(s.size() + 1), o.substr(pick(o.size()))); } break;
                }
            }
        }
        auto ours = parse(s, limits);
        auto lenient = nlohmann::ordered_json::parse(s, nullptr, /*allow_exceptions=*/false);
        if (ours) {
            ++accepted;
            ASSERT_FALSE(lenient.is_discarded()) << s;
            ASSERT_EQ(*ours, lenient) << s;
            auto text = dump(*ours);
            ASSERT_TRUE(text) << s << ": " << text.error().to_string();
            auto again = parse(*text, {.max_bytes = 1 << 20, .max_depth = 12});
            ASSERT_TRUE(again) << *text;
            ASSERT_EQ(*again, *ours) << s;
            if (ours->is_object()) {
                // Every getter on every key: errors are fine, crashes are not.
                auto r = FieldReader::of(*ours, "Fuzz", Unknown::refuse);
                ASSERT_TRUE(r);
                for (auto key : r->keys()) {
                    (void)r->get<std::int8_t>(key);
                    (void)r->get<std::uint16_t>(key);
                    (void)r->get<std::int64_t>(key);
                    (void)r->get<std::uint64_t>(key);
                    (void)r->get<double>(key);
                    (void)r->get<std::string>(key);
                    (void)r->optional<bool>(key);
                    (void)r->get<std::vector<std::int32_t>>(key);
                    (void)r->get<std::vector<FieldReader>>(key);
                }
                ASSERT_TRUE(r->finish());
            }
        } else if (!lenient.is_discarded()) {
            const Error& e = ours.error();
            ASSERT_TRUE(e.is(JsonError::repeated_key) || e.is(JsonError::too_deep) || e.is(JsonError::too_large) ||
                        s.starts_with("\xEF\xBB\xBF") || s.find('\0') != std::string::npos)
                << s << ": " << e.to_string();
        }
    }
    // The mutations must leave enough valid documents to test the accepting side.
    EXPECT_GT(accepted, static_cast<std::size_t>(kRounds / 20));
}

}  // namespace
}  // namespace torvex_base::json
