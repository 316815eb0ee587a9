#pragma once
// Strict JSON. Every document from outside (platform answers, engine answers,
// our own record files, front-end arguments) goes through one reader that
// refuses what a lenient parser would quietly accept: a repeated key anywhere,
// anything but white space after the value, text that is not UTF-8, a byte
// order mark, nesting deeper than a bound and documents larger than a bound.
//
// Parsed values are nlohmann::ordered_json (`Value`): the same type the
// writers use, so a value keeps its document order when it is read, inspected
// and written back, and errors about "the first offending key" follow the
// document. Lookups are linear, which is cheap for the records we read.
//
// Records are read through a FieldReader, which checks the type and range of
// every value (no silent truncation; see `get`) and can refuse unknown keys:
//
//   auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 1 << 20}));
//   auto r = TORVEX_TRY(doc.object("CredentialBundle", json::Unknown::refuse));
//   bundle.epoch = TORVEX_TRY(r.get<std::uint64_t>("connectionEpoch"));
//   bundle.note = TORVEX_TRY(r.optional<std::string>("note"));
//   TORVEX_TRY(r.finish());
//
// Error texts are lower-case sentences that name the key path
// ("missing required key \"credentials.natsUserToken\" in CredentialBundle";
// the readers of read_naming_fields say "missing field `natsUserToken`");
// call sites wrap them with their own context (Error::context). Every error
// carries a JsonError code.
//
// This header only forward-declares nlohmann's types. Code that builds or
// inspects a Value directly includes <nlohmann/json.hpp> itself; reading
// records (Document, FieldReader, ArrayReader) and writing them
// (ObjectWriter, ArrayWriter) need nothing more than this header.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvex_base/result.hpp"

namespace torvex_base::json {

using Value = nlohmann::ordered_json;

enum class JsonError {
    too_large,      // the document exceeds the caller's byte bound
    syntax,         // not JSON, or something after the value
    invalid_utf8,   // text that is not UTF-8 (read or write)
    too_deep,       // nesting beyond the depth bound
    repeated_key,   // a key twice in one object
    missing_key,    // a required key (or array element) is absent
    unknown_key,    // a key the record does not define, where refused
    wrong_type,     // a value of another JSON type
    out_of_range,   // a number that the target type cannot hold exactly
    invalid_value,  // a value of the right type that the record does not accept
    not_writable,   // a value that has no JSON form (a non-finite number)
};
std::string_view error_text(JsonError e);

inline constexpr std::size_t kDefaultMaxDepth = 64;

struct Limits {
    std::size_t max_bytes;                     // the document's size in bytes
    std::size_t max_depth = kDefaultMaxDepth;  // arrays and objects inside each other
};

// What a record does with keys it does not define.
enum class Unknown { skip, refuse };

// What an optional key does with an explicit null.
enum class Null { as_absent, refused };

// The JSON type of a value; `absent` for a key or element that is not there.
enum class Kind { absent, null, boolean, number, string, array, object };

class FieldReader;
class ArrayReader;

namespace detail {
template <class T>
inline constexpr bool is_integer_field =
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

template <class T>
inline constexpr bool is_scalar_field =
    is_integer_field<T> || std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>;

template <class T>
struct is_vector_field : std::false_type {};
struct ReaderAccess;
template <class T>
struct is_vector_field<std::vector<T>>
    : std::bool_constant<is_scalar_field<T> || std::is_same_v<T, FieldReader>> {};
}  // namespace detail

// The types a reader hands out: bool, std::string, double, the fixed-width
// integers, FieldReader (a nested object), ArrayReader (a nested array) and
// std::vector of a scalar or of FieldReader.
template <class T>
concept Readable = detail::is_scalar_field<T> || std::is_same_v<T, FieldReader> ||
                   std::is_same_v<T, ArrayReader> || detail::is_vector_field<T>::value;

// ---------------------------------------------------------------------------
// Reading

// A parsed document; it owns the value that its readers point into, so it
// must outlive them.
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Value& value() const { return *root_; }
    Kind kind() const;

    // The document as the object of record `record` (named in errors; may be
    // empty) or as an array.
    Result<FieldReader> object(std::string_view record, Unknown unknown) const;
    Result<ArrayReader> array(std::string_view record, Unknown unknown) const;

private:
    explicit Document(std::unique_ptr<Value> root);
    friend Result<Document> read(std::string_view text, const Limits& limits);
    friend Result<Document> read_naming_fields(std::string_view text, const Limits& limits);
    std::unique_ptr<Value> root_;
    // Read by read_naming_fields: its readers name a missing key alone,
    // "missing field `slug`".
    bool names_fields_ = false;
};

// Parses `text` strictly (see the top of this header).
Result<Document> read(std::string_view text, const Limits& limits);
// The same, for code that works with nlohmann's types directly.
Result<Value> parse(std::string_view text, const Limits& limits);

// Reads the keys of one object. Conversions never truncate:
//  - integers: only a JSON integer written without fraction or exponent
//    (1.0, 1.5 and 1e3 are refused alike) whose value fits the target type
//    (-1 into an unsigned type, 300 into uint8, 2^63 into int64: refused);
//  - double: any JSON number, except integers beyond ±2^53, which a double
//    cannot hold exactly (integers beyond the 64-bit range are parsed as
//    doubles already and read as such);
//  - bool, string: only those JSON types; null is never a value of any type.
// Each key named through get, optional, raw, kind or require counts as known;
// finish() refuses the first other key when unknown keys are refused.
class FieldReader {
public:
    // `value` must be an object (a wrong_type error otherwise).
    static Result<FieldReader> of(const Value& value, std::string_view record, Unknown unknown);

    FieldReader(FieldReader&&) noexcept = default;
    FieldReader& operator=(FieldReader&&) noexcept = default;

    // A required key.
    template <Readable T>
    Result<T> get(std::string_view key);

    // An optional key: absent is nullopt; null is nullopt too, or a
    // wrong_type error with Null::refused.
    template <Readable T>
    Result<std::optional<T>> optional(std::string_view key, Null null = Null::as_absent);

    // A missing_key error unless `key` is present (null counts as present).
    Status require(std::string_view key);
    Kind kind(std::string_view key);
    // The raw value of `key`, or nullptr when absent.
    const Value* raw(std::string_view key);

    // The object's keys in document order (for objects used as maps).
    std::vector<std::string_view> keys() const;
    std::size_t size() const;

    // Nested readers take this reader's setting; a call site may change it.
    FieldReader& unknown_keys(Unknown unknown) {
        unknown_ = unknown;
        return *this;
    }

    // Refuses the first key not named so far, when unknown keys are refused.
    Status finish() const;

    // An invalid_value error for `key` in this reader's style:
    // `key "<path>" <what>[ in <record>]`.
    Error invalid_value(std::string_view key, std::string_view what) const;

    const std::string& path() const { return path_; }
    const std::string& record() const { return record_; }

private:
    FieldReader(const Value& object, std::string path, std::string record, Unknown unknown, bool names_fields);
    friend struct detail::ReaderAccess;

    void mark(std::string_view key);
    const Value* find(std::string_view key) const;

    const Value* object_;
    std::string path_;
    std::string record_;
    Unknown unknown_;
    bool names_fields_;
    std::vector<std::string> known_;
};

// Reads the elements of one array; elements are addressed as "path[i]".
class ArrayReader {
public:
    static Result<ArrayReader> of(const Value& value, std::string_view record, Unknown unknown);

    std::size_t size() const;
    // Element i; an index past the end is a missing_key error.
    template <Readable T>
    Result<T> get(std::size_t i) const;
    Kind kind(std::size_t i) const;
    // Element i, or nullptr past the end.
    const Value* raw(std::size_t i) const;

    Error invalid_value(std::size_t i, std::string_view what) const;

    const std::string& path() const { return path_; }

private:
    ArrayReader(const Value& array, std::string path, std::string record, Unknown unknown, bool names_fields);
    friend struct detail::ReaderAccess;

    const Value* array_;
    std::string path_;
    std::string record_;
    Unknown unknown_;
    bool names_fields_;
};

// ---------------------------------------------------------------------------
// Writing: compact output, keys in the order they were set. Text that is not
// UTF-8 and non-finite numbers are error values when serialised, never
// replaced or thrown.

Result<std::string> dump(const Value& value);

class ArrayWriter;

class ObjectWriter {
public:
    ObjectWriter();
    ObjectWriter(const ObjectWriter& other);
    ObjectWriter& operator=(const ObjectWriter& other);
    ObjectWriter(ObjectWriter&&) noexcept;
    ObjectWriter& operator=(ObjectWriter&&) noexcept;
    ~ObjectWriter();

    // Setting a key again replaces its value in place.
    ObjectWriter& set(std::string_view key, std::string_view value);
    ObjectWriter& set(std::string_view key, const std::string& value) { return set(key, std::string_view(value)); }
    ObjectWriter& set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
    ObjectWriter& set(std::string_view key, bool value);
    ObjectWriter& set(std::string_view key, double value);
    ObjectWriter& set(std::string_view key, std::nullptr_t);
    ObjectWriter& set(std::string_view key, ObjectWriter value);
    ObjectWriter& set(std::string_view key, ArrayWriter value);
    ObjectWriter& set(std::string_view key, const Value& value);
    template <std::integral I>
        requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    ObjectWriter& set(std::string_view key, I value) {
        if constexpr (std::is_signed_v<I>) {
            return set_signed(key, value);
        } else {
            return set_unsigned(key, value);
        }
    }
    // An empty optional writes null. (GCC 12 with sanitizers reports the
    // engaged branch as reading an empty optional; it does not.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    template <class T>
    ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        return value ? set(key, *value) : set(key, nullptr);
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    const Value& value() const { return *value_; }
    Value take() &&;
    Result<std::string> dump() const;

private:
    ObjectWriter& set_signed(std::string_view key, std::int64_t value);
    ObjectWriter& set_unsigned(std::string_view key, std::uint64_t value);
    std::unique_ptr<Value> value_;
};

class ArrayWriter {
public:
    ArrayWriter();
    ArrayWriter(const ArrayWriter& other);
    ArrayWriter& operator=(const ArrayWriter& other);
    ArrayWriter(ArrayWriter&&) noexcept;
    ArrayWriter& operator=(ArrayWriter&&) noexcept;
    ~ArrayWriter();

    ArrayWriter& push(std::string_view value);
    ArrayWriter& push(const std::string& value) { return push(std::string_view(value)); }
    ArrayWriter& push(const char* value) { return push(std::string_view(value)); }
    ArrayWriter& push(bool value);
    ArrayWriter& push(double value);
    ArrayWriter& push(std::nullptr_t);
    ArrayWriter& push(ObjectWriter value);
    ArrayWriter& push(ArrayWriter value);
    ArrayWriter& push(const Value& value);
    template <std::integral I>
        requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    ArrayWriter& push(I value) {
        if constexpr (std::is_signed_v<I>) {
            return push_signed(value);
        } else {
            return push_unsigned(value);
        }
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    template <class T>
    ArrayWriter& push(const std::optional<T>& value) {
        return value ? push(*value) : push(nullptr);
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    std::size_t size() const;
    const Value& value() const { return *value_; }
    Value take() &&;
    Result<std::string> dump() const;

private:
    ArrayWriter& push_signed(std::int64_t value);
    ArrayWriter& push_unsigned(std::uint64_t value);
    std::unique_ptr<Value> value_;
};

}  // namespace torvex_base::json
