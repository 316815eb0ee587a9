// libFuzzer target: the strict JSON reader, its field readers and the writer.
//
// Beyond "no crash, no sanitizer report", every input is held to what the
// reader promises its callers:
//  - a document it accepts is also JSON to a lenient parser, with the same
//    value (strict only ever refuses more), within the size and depth bounds;
//  - an accepted document is writable and reads back to the same value;
//  - a FieldReader or ArrayReader hands out a number, string or bool only
//    when the value is one and the target type holds it exactly.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"

namespace json = torvex_base::json;

namespace {

constexpr json::Limits kLimits{.max_bytes = 1 << 16, .max_depth = 12};

[[noreturn]] void broke(const char* what) {
    std::fprintf(stderr, "json check failed: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) broke(what);
}

std::size_t depth(const json::Value& v) {
    if (!v.is_structured()) return 0;
    std::size_t inner = 0;
    for (const auto& e : v) inner = std::max(inner, depth(e));
    return inner + 1;
}

// What a reader handed out for one value, against the value itself.
template <class GetFn>
void check_conversions(const json::Value& raw, GetFn&& get) {
    if (auto i = get.template operator()<std::int64_t>(); i) {
        check(raw.is_number_integer() && raw == json::Value(*i), "int64 read from a value that is not that integer");
    }
    if (auto u = get.template operator()<std::uint64_t>(); u) {
        check(raw.is_number_integer() && raw == json::Value(*u), "uint64 read from a value that is not that integer");
    }
    if (auto b = get.template operator()<std::uint8_t>(); b) {
        check(raw.is_number_integer() && raw == json::Value(static_cast<unsigned>(*b)), "uint8 read wrongly");
    } else if (raw.is_number_unsigned() && raw.get<std::uint64_t>() <= 255) {
        broke("uint8 refused a value it holds");
    }
    if (auto d = get.template operator()<double>(); d) {
        check(raw.is_number(), "double read from a non-number");
        if (raw.is_number_float()) {
            check(*d == raw.get<double>(), "double differs from the value read");
        } else if (raw.is_number_unsigned()) {
            check(raw.get<std::uint64_t>() <= (std::uint64_t{1} << 53), "inexact double from a large integer");
        } else {
            auto i = raw.get<std::int64_t>();
            check(i >= -(std::int64_t{1} << 53) && i <= (std::int64_t{1} << 53), "inexact double from a large integer");
        }
    } else if (raw.is_number_float()) {
        broke("double refused a floating-point value");
    }
    if (auto s = get.template operator()<std::string>(); s) {
        check(raw.is_string() && raw.get_ref<const std::string&>() == *s, "string read wrongly");
    } else {
        check(!raw.is_string(), "string refused");
    }
    if (auto b = get.template operator()<bool>(); b) {
        check(raw.is_boolean() && raw.get<bool>() == *b, "bool read wrongly");
    } else {
        check(!raw.is_boolean(), "bool refused");
    }
}

void check_readers(const json::Value& v) {
    if (v.is_object()) {
        auto r = json::FieldReader::of(v, "Fuzz", json::Unknown::refuse);
        check(r.has_value(), "object refused by FieldReader");
        auto keys = r->keys();
        check(keys.size() == v.size() && r->size() == v.size(), "FieldReader lost keys");
        std::size_t n = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            check(keys[n++] == key, "FieldReader keys out of document order");
            check(r->raw(key) == &*it, "FieldReader raw points elsewhere");
            check_conversions(*it, [&]<class T>() { return r->get<T>(key); });
        }
        check(r->finish().has_value(), "finish refused after every key was read");
        auto fresh = json::FieldReader::of(v, "Fuzz", json::Unknown::refuse);
        check(fresh->finish().has_value() == v.empty(), "finish ignored unread keys");
    } else if (v.is_array()) {
        auto r = json::ArrayReader::of(v, "Fuzz", json::Unknown::refuse);
        check(r.has_value() && r->size() == v.size(), "array refused or resized by ArrayReader");
        for (std::size_t i = 0; i < v.size(); ++i) {
            check_conversions(v[i], [&]<class T>() { return r->get<T>(i); });
        }
        check(!r->get<std::string>(v.size()).has_value(), "ArrayReader read past the end");
    }
    if (v.is_structured()) {
        for (const auto& e : v) check_readers(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = json::parse(text, kLimits);
    if (!strict) return 0;

    check(text.size() <= kLimits.max_bytes, "document above the byte bound accepted");
    check(depth(*strict) <= kLimits.max_depth, "document above the depth bound accepted");
    auto lenient = json::Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    check(!lenient.is_discarded(), "accepted a document that is not JSON");
    check(lenient == *strict, "accepted with a different value than JSON gives");

    auto written = json::dump(*strict);
    check(written.has_value(), "accepted document is not writable");
    auto again = json::parse(*written, {.max_bytes = written->size(), .max_depth = kLimits.max_depth});
    check(again.has_value() && *again == *strict, "written document does not read back the same");

    check_readers(*strict);
    return 0;
}
