#include "torvex_base/json.hpp"
#include "torvex_base/json_fields.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/text.hpp"

namespace torvex_base::json {

std::string_view error_text(JsonError e) {
    switch (e) {
        case JsonError::too_large: return "JSON document too large";
        case JsonError::syntax: return "invalid JSON";
        case JsonError::invalid_utf8: return "JSON text is not valid UTF-8";
        case JsonError::too_deep: return "JSON nested too deeply";
        case JsonError::repeated_key: return "repeated key";
        case JsonError::missing_key: return "missing required key";
        case JsonError::unknown_key: return "unknown key";
        case JsonError::wrong_type: return "value of the wrong type";
        case JsonError::out_of_range: return "number out of range";
        case JsonError::invalid_value: return "invalid value";
        case JsonError::not_writable: return "value has no JSON form";
    }
    return "JSON error";
}

namespace {

// Keys come from outside: errors show them escaped and cut, so that a record
// with a huge or binary key still yields a short, printable message.
constexpr std::size_t kMaxPathBytes = 200;

std::string quote(std::string_view path) {
    std::size_t keep = utf8_prefix_bytes(path, kMaxPathBytes);
    std::string shown = Value(std::string(path.substr(0, keep))).dump(-1, ' ', false, Value::error_handler_t::replace);
    if (keep < path.size()) shown.insert(shown.size() - 1, "...");
    return shown;
}

std::string join_key(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string p;
    p.reserve(path.size() + 1 + key.size());
    p.append(path).append(".").append(key);
    return p;
}

std::string join_index(std::string_view path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

std::string in_record(std::string_view record) {
    return record.empty() ? std::string() : fmt::format(" in {}", record);
}

Kind kind_of(const Value* v) {
    if (!v) return Kind::absent;
    switch (v->type()) {
        case Value::value_t::null: return Kind::null;
        case Value::value_t::boolean: return Kind::boolean;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return Kind::number;
        case Value::value_t::string: return Kind::string;
        case Value::value_t::array: return Kind::array;
        case Value::value_t::object: return Kind::object;
        default: return Kind::absent;  // binary and discarded values never come from JSON text
    }
}

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::absent: return "absent";
        case Kind::null: return "null";
        case Kind::boolean: return "a boolean";
        case Kind::number: return "a number";
        case Kind::string: return "a string";
        case Kind::array: return "an array";
        case Kind::object: return "an object";
    }
    return "a value";
}

// Where a value sits, for its error texts.
struct Where {
    std::string path;
    std::string_view record;
    bool element;       // an array element rather than an object key
    bool names_fields;  // a missing key is named alone: "missing field `key`"
};

std::string subject(const Where& w) {
    if (w.path.empty()) return w.record.empty() ? std::string("the document") : std::string(w.record);
    return fmt::format("{} {}", w.element ? "element" : "key", quote(w.path));
}

Error fail(JsonError code, const Where& w, std::string_view predicate) {
    std::string_view record = w.path.empty() ? std::string_view() : w.record;
    return Error(code, fmt::format("{} {}{}", subject(w), predicate, in_record(record)));
}

Error missing(const Where& w, std::string_view key = {}) {
    if (w.names_fields && !w.element)
        return Error(JsonError::missing_key,
                     fmt::format("missing field `{}`", key.substr(0, utf8_prefix_bytes(key, kMaxPathBytes))));
    return Error(JsonError::missing_key, fmt::format("missing {} {}{}", w.element ? "element" : "required key",
                                                     quote(w.path), in_record(w.record)));
}

Error wrong_type(const Where& w, std::string_view expected, const Value& v) {
    return fail(JsonError::wrong_type, w, fmt::format("must be {}, not {}", expected, kind_name(kind_of(&v))));
}

template <class T>
std::string integer_name() {
    return fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "a signed" : "an unsigned",
                       std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0));
}

template <class T>
Result<T> to_integer(const Value& v, const Where& w) {
    switch (v.type()) {
        case Value::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (!std::in_range<T>(u)) return unexpected(fail(JsonError::out_of_range, w, "is out of range for " + integer_name<T>()));
            return static_cast<T>(u);
        }
        case Value::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            if (!std::in_range<T>(i)) return unexpected(fail(JsonError::out_of_range, w, "is out of range for " + integer_name<T>()));
            return static_cast<T>(i);
        }
        case Value::value_t::number_float: {
            // Integers beyond the 64-bit range reach us as doubles; name
            // their fault rather than their spelling.
            double d = v.get<double>();
            if (std::nearbyint(d) == d && std::fabs(d) >= 0x1p63) {
                return unexpected(fail(JsonError::out_of_range, w, "is out of range for " + integer_name<T>()));
            }
            return unexpected(fail(JsonError::wrong_type, w, "must be an integer, not a number with a fraction or exponent"));
        }
        default: return unexpected(wrong_type(w, "an integer", v));
    }
}

constexpr std::uint64_t kMaxExactInteger = std::uint64_t{1} << 53;

Result<double> to_double(const Value& v, const Where& w) {
    switch (v.type()) {
        case Value::value_t::number_float: return v.get<double>();
        case Value::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u > kMaxExactInteger) break;
            return static_cast<double>(u);
        }
        case Value::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
            if (magnitude > kMaxExactInteger) break;
            return static_cast<double>(i);
        }
        default: return unexpected(wrong_type(w, "a number", v));
    }
    return unexpected(fail(JsonError::out_of_range, w, "holds an integer beyond 2^53 that a double cannot hold exactly"));
}

}  // namespace

namespace detail {
struct ReaderAccess {
    static FieldReader object(const Value& v, std::string path, std::string_view record, Unknown unknown,
                              bool names_fields) {
        return FieldReader(v, std::move(path), std::string(record), unknown, names_fields);
    }
    static ArrayReader array(const Value& v, std::string path, std::string_view record, Unknown unknown,
                             bool names_fields) {
        return ArrayReader(v, std::move(path), std::string(record), unknown, names_fields);
    }
};
}  // namespace detail

namespace {

// Converts one value; shared by object keys and array elements.
template <class T>
struct Convert {
    static Result<T> from(const Value& v, const Where& w, Unknown unknown);
};

template <class T>
Result<T> Convert<T>::from(const Value& v, const Where& w, Unknown unknown) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return unexpected(wrong_type(w, "a boolean", v));
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return unexpected(wrong_type(w, "a string", v));
        return v.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, double>) {
        return to_double(v, w);
    } else if constexpr (detail::is_integer_field<T>) {
        return to_integer<T>(v, w);
    } else if constexpr (std::is_same_v<T, FieldReader>) {
        if (!v.is_object()) return unexpected(wrong_type(w, "an object", v));
        return detail::ReaderAccess::object(v, w.path, w.record, unknown, w.names_fields);
    } else if constexpr (std::is_same_v<T, ArrayReader>) {
        if (!v.is_array()) return unexpected(wrong_type(w, "an array", v));
        return detail::ReaderAccess::array(v, w.path, w.record, unknown, w.names_fields);
    } else {
        using E = typename T::value_type;
        if (!v.is_array()) return unexpected(wrong_type(w, "an array", v));
        T out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto e = Convert<E>::from(v[i], Where{join_index(w.path, i), w.record, true, w.names_fields}, unknown);
            if (!e) return unexpected(std::move(e).error());
            out.push_back(std::move(*e));
        }
        return out;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The strict reader: nlohmann's SAX parser feeding a builder that checks
// repeated keys and depth as it goes, so nothing is built past the fault.

namespace {

// How the error of a repeated key names it: by its quoted path, or by the
// key alone in the words of readers that speak of fields.
enum class RepeatedKeyText { path, field };

class StrictBuilder {
public:
    StrictBuilder(Value& root, std::size_t max_depth, RepeatedKeyText repeated_text)
        : root_(root), max_depth_(max_depth), repeated_text_(repeated_text) {}

    bool null() { return place(Value(nullptr)); }
    bool boolean(bool b) { return place(Value(b)); }
    bool number_integer(std::int64_t i) { return place(Value(i)); }
    bool number_unsigned(std::uint64_t u) { return place(Value(u)); }
    bool number_float(double d, const std::string&) { return place(Value(d)); }
    bool string(std::string& s) { return place(Value(std::move(s))); }
    bool binary(Value::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& f = stack_.back();
        auto& obj = *f.value->get_ptr<Value::object_t*>();
        bool repeated;
        // Small objects are scanned; a large one gets an index so that a
        // document of many keys cannot cost quadratic time.
        if (!f.indexed && obj.size() < kScanLimit) {
            repeated = std::any_of(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == k; });
        } else {
            if (!f.indexed) {
                for (const auto& kv : obj) f.keys.insert(kv.first);
                f.indexed = true;
            }
            repeated = !f.keys.insert(k).second;
        }
        if (repeated) {
            error_ = Error(JsonError::repeated_key,
                           repeated_text_ == RepeatedKeyText::field
                               ? fmt::format("duplicate field `{}`", k.substr(0, utf8_prefix_bytes(k, kMaxPathBytes)))
                               : fmt::format("repeated key {}", quote(join_key(prefix(), k))));
            return false;
        }
        obj.emplace_back(std::move(k), nullptr);
        pending_ = &obj.back().second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        if (ex.id == 406) {
            error_ = Error(JsonError::syntax, fmt::format("invalid JSON at byte {}: number out of range", position));
            return false;
        }
        // nlohmann's text is "[json.exception.parse_error.101] parse error at
        // line 1, column 2: <reason>; last read: '<token>'"; the token may be
        // part of a secret, so it is cut out.
        std::string what = ex.what();
        if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
        if (what.rfind("parse error ", 0) == 0) what.erase(0, 12);
        std::string echo = "; last read: '" + last_token + "'";
        if (auto p = what.find(echo); p != std::string::npos) what.erase(p, echo.size());
        JsonError code = what.find("UTF-8") != std::string::npos ? JsonError::invalid_utf8 : JsonError::syntax;
        if (what.rfind("at line ", 0) == 0) {
            error_ = Error(code, "invalid JSON " + what);
        } else {
            error_ = Error(code, fmt::format("invalid JSON at byte {}", position));
        }
        return false;
    }

    Error take_error() {
        if (error_.empty()) return Error(JsonError::syntax);
        return std::move(error_);
    }

private:
    static constexpr std::size_t kScanLimit = 16;

    struct Frame {
        Value* value = nullptr;
        bool indexed = false;
        std::unordered_set<std::string> keys;
    };

    Value* put(Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value* top = stack_.back().value;
        if (top->is_array()) {
            auto& arr = *top->get_ptr<Value::array_t*>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }

    bool place(Value&& v) {
        put(std::move(v));
        return true;
    }

    bool open(Value&& container) {
        if (stack_.size() >= max_depth_) {
            std::string where = prefix();
            if (!stack_.empty()) {
                const Value* top = stack_.back().value;
                where = top->is_array() ? join_index(where, top->size())
                                        : join_key(where, top->get_ptr<const Value::object_t*>()->back().first);
            }
            error_ = Error(JsonError::too_deep,
                           where.empty() ? fmt::format("JSON nested deeper than {} levels", max_depth_)
                                         : fmt::format("JSON nested deeper than {} levels at {}", max_depth_, quote(where)));
            return false;
        }
        Value* v = put(std::move(container));
        stack_.emplace_back().value = v;
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    // The path of the innermost open container.
    std::string prefix() const {
        std::string p;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Value* c = stack_[i].value;
            if (c->is_array()) {
                p = join_index(p, c->size() - 1);
            } else {
                p = join_key(p, c->get_ptr<const Value::object_t*>()->back().first);
            }
        }
        return p;
    }

    Value& root_;
    std::size_t max_depth_;
    RepeatedKeyText repeated_text_;
    std::vector<Frame> stack_;
    Value* pending_ = nullptr;
    Error error_;
};

}  // namespace

namespace {

Result<Value> parse_with(std::string_view text, const Limits& limits, RepeatedKeyText repeated_text) {
    if (text.size() > limits.max_bytes) {
        return unexpected(Error(JsonError::too_large, fmt::format("JSON document of {} bytes exceeds the limit of {} bytes",
                                                                  text.size(), limits.max_bytes)));
    }
    // nlohmann skips a UTF-8 byte order mark; strict JSON has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return unexpected(Error(JsonError::syntax, "invalid JSON at byte 0: byte order mark before the value"));
    }
    // nlohmann's lexer takes a NUL byte for the end of the input, which would
    // let anything follow it; JSON text holds no NUL byte anywhere.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return unexpected(Error(JsonError::syntax, fmt::format("invalid JSON at byte {}: NUL byte", nul)));
    }
    Value root;
    StrictBuilder builder(root, limits.max_depth, repeated_text);
    try {
        if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false)) {
            return unexpected(builder.take_error());
        }
    } catch (const std::bad_alloc&) {
        return unexpected(Error(JsonError::too_large, "JSON document does not fit in memory"));
    } catch (const std::exception& e) {
        return unexpected(Error(JsonError::syntax, fmt::format("invalid JSON: {}", e.what())));
    }
    return root;
}

}  // namespace

Result<Value> parse(std::string_view text, const Limits& limits) {
    return parse_with(text, limits, RepeatedKeyText::path);
}

Result<Document> read(std::string_view text, const Limits& limits) {
    auto v = parse(text, limits);
    if (!v) return unexpected(std::move(v).error());
    return Document(std::make_unique<Value>(std::move(*v)));
}

Result<Document> read_naming_fields(std::string_view text, const Limits& limits) {
    auto doc = read(text, limits);
    if (doc) doc->names_fields_ = true;
    if (doc || !doc.error().is(JsonError::repeated_key)) return doc;
    // Only a refused document is read a second time, to name its key.
    return unexpected(parse_with(text, limits, RepeatedKeyText::field).error());
}

// ---------------------------------------------------------------------------
// Document

Document::Document(std::unique_ptr<Value> root) : root_(std::move(root)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Kind Document::kind() const { return kind_of(root_.get()); }

Result<FieldReader> Document::object(std::string_view record, Unknown unknown) const {
    return Convert<FieldReader>::from(*root_, Where{"", record, false, names_fields_}, unknown);
}

Result<ArrayReader> Document::array(std::string_view record, Unknown unknown) const {
    return Convert<ArrayReader>::from(*root_, Where{"", record, false, names_fields_}, unknown);
}

// ---------------------------------------------------------------------------
// FieldReader

FieldReader::FieldReader(const Value& object, std::string path, std::string record, Unknown unknown,
                         bool names_fields)
    : object_(&object), path_(std::move(path)), record_(std::move(record)), unknown_(unknown),
      names_fields_(names_fields) {}

Result<FieldReader> FieldReader::of(const Value& value, std::string_view record, Unknown unknown) {
    return Convert<FieldReader>::from(value, Where{"", record, false, false}, unknown);
}

void FieldReader::mark(std::string_view key) {
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
}

const Value* FieldReader::find(std::string_view key) const {
    for (const auto& [k, v] : *object_->get_ptr<const Value::object_t*>()) {
        if (k == key) return &v;
    }
    return nullptr;
}

template <Readable T>
Result<T> FieldReader::get(std::string_view key) {
    mark(key);
    Where w{join_key(path_, key), record_, false, names_fields_};
    const Value* v = find(key);
    if (!v) return unexpected(missing(w, key));
    return Convert<T>::from(*v, w, unknown_);
}

template <Readable T>
Result<std::optional<T>> FieldReader::optional(std::string_view key, Null null) {
    mark(key);
    const Value* v = find(key);
    if (!v || (v->is_null() && null == Null::as_absent)) return std::optional<T>();
    auto r = Convert<T>::from(*v, Where{join_key(path_, key), record_, false, names_fields_}, unknown_);
    if (!r) return unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
}

Status FieldReader::require(std::string_view key) {
    mark(key);
    if (!find(key)) return unexpected(missing(Where{join_key(path_, key), record_, false, names_fields_}, key));
    return ok();
}

Kind FieldReader::kind(std::string_view key) {
    mark(key);
    return kind_of(find(key));
}

const Value* FieldReader::raw(std::string_view key) {
    mark(key);
    return find(key);
}

std::vector<std::string_view> FieldReader::keys() const {
    std::vector<std::string_view> out;
    out.reserve(object_->size());
    for (const auto& kv : *object_->get_ptr<const Value::object_t*>()) out.emplace_back(kv.first);
    return out;
}

std::size_t FieldReader::size() const { return object_->size(); }

Status FieldReader::finish() const {
    if (unknown_ == Unknown::skip) return ok();
    for (const auto& kv : *object_->get_ptr<const Value::object_t*>()) {
        if (std::find(known_.begin(), known_.end(), kv.first) == known_.end()) {
            return unexpected(Error(JsonError::unknown_key,
                                    fmt::format("unknown key {}{}", quote(join_key(path_, kv.first)), in_record(record_))));
        }
    }
    return ok();
}

Error FieldReader::invalid_value(std::string_view key, std::string_view what) const {
    return fail(JsonError::invalid_value, Where{join_key(path_, key), record_, false, names_fields_}, what);
}

// ---------------------------------------------------------------------------
// ArrayReader

ArrayReader::ArrayReader(const Value& array, std::string path, std::string record, Unknown unknown,
                         bool names_fields)
    : array_(&array), path_(std::move(path)), record_(std::move(record)), unknown_(unknown),
      names_fields_(names_fields) {}

Result<ArrayReader> ArrayReader::of(const Value& value, std::string_view record, Unknown unknown) {
    return Convert<ArrayReader>::from(value, Where{"", record, false, false}, unknown);
}

std::size_t ArrayReader::size() const { return array_->size(); }

template <Readable T>
Result<T> ArrayReader::get(std::size_t i) const {
    Where w{join_index(path_, i), record_, true, names_fields_};
    if (i >= array_->size()) return unexpected(missing(w));
    return Convert<T>::from((*array_)[i], w, unknown_);
}

Kind ArrayReader::kind(std::size_t i) const { return kind_of(raw(i)); }

const Value* ArrayReader::raw(std::size_t i) const { return i < array_->size() ? &(*array_)[i] : nullptr; }

Error ArrayReader::invalid_value(std::size_t i, std::string_view what) const {
    return fail(JsonError::invalid_value, Where{join_index(path_, i), record_, true, names_fields_}, what);
}

#define TORVEX_JSON_READABLE(T)                                                                     \
    template Result<T> FieldReader::get<T>(std::string_view);                                      \
    template Result<std::optional<T>> FieldReader::optional<T>(std::string_view, Null);            \
    template Result<T> ArrayReader::get<T>(std::size_t) const;
#define TORVEX_JSON_READABLE_SCALAR(T) \
    TORVEX_JSON_READABLE(T)            \
    TORVEX_JSON_READABLE(std::vector<T>)

TORVEX_JSON_READABLE_SCALAR(bool)
TORVEX_JSON_READABLE_SCALAR(std::string)
TORVEX_JSON_READABLE_SCALAR(double)
TORVEX_JSON_READABLE_SCALAR(std::int8_t)
TORVEX_JSON_READABLE_SCALAR(std::int16_t)
TORVEX_JSON_READABLE_SCALAR(std::int32_t)
TORVEX_JSON_READABLE_SCALAR(std::int64_t)
TORVEX_JSON_READABLE_SCALAR(std::uint8_t)
TORVEX_JSON_READABLE_SCALAR(std::uint16_t)
TORVEX_JSON_READABLE_SCALAR(std::uint32_t)
TORVEX_JSON_READABLE_SCALAR(std::uint64_t)
TORVEX_JSON_READABLE_SCALAR(FieldReader)
TORVEX_JSON_READABLE(ArrayReader)

#undef TORVEX_JSON_READABLE_SCALAR
#undef TORVEX_JSON_READABLE

// ---------------------------------------------------------------------------
// Writing

namespace {

std::string at(const std::string& path) { return path.empty() ? std::string() : " at " + quote(path); }

// nlohmann would throw on text that is not UTF-8 and write null for a
// non-finite number; both are refused here, naming where they are.
Status check_writable(const Value& v, const std::string& path) {
    switch (v.type()) {
        case Value::value_t::string:
            if (!is_utf8(v.get_ref<const std::string&>())) {
                return unexpected(Error(JsonError::invalid_utf8, fmt::format("string{} is not valid UTF-8", at(path))));
            }
            return ok();
        case Value::value_t::number_float:
            if (!std::isfinite(v.get<double>())) {
                return unexpected(Error(JsonError::not_writable, fmt::format("number{} is not finite", at(path))));
            }
            return ok();
        case Value::value_t::array:
            for (std::size_t i = 0; i < v.size(); ++i) TORVEX_TRY(check_writable(v[i], join_index(path, i)));
            return ok();
        case Value::value_t::object:
            for (const auto& kv : *v.get_ptr<const Value::object_t*>()) {
                if (!is_utf8(kv.first)) {
                    return unexpected(Error(JsonError::invalid_utf8, fmt::format("a key{} is not valid UTF-8", at(path))));
                }
                TORVEX_TRY(check_writable(kv.second, join_key(path, kv.first)));
            }
            return ok();
        case Value::value_t::binary:
            return unexpected(Error(JsonError::not_writable, fmt::format("binary value{} has no JSON form", at(path))));
        default: return ok();
    }
}

}  // namespace

Result<std::string> dump(const Value& value) {
    TORVEX_TRY(check_writable(value, std::string()));
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return unexpected(Error(JsonError::not_writable, fmt::format("cannot write JSON: {}", e.what())));
    }
}

ObjectWriter::ObjectWriter() : value_(std::make_unique<Value>(Value::object())) {}
ObjectWriter::ObjectWriter(const ObjectWriter& other) : value_(std::make_unique<Value>(*other.value_)) {}
ObjectWriter& ObjectWriter::operator=(const ObjectWriter& other) {
    if (this != &other) value_ = std::make_unique<Value>(*other.value_);
    return *this;
}
ObjectWriter::ObjectWriter(ObjectWriter&& other) noexcept : value_(std::move(other.value_)) {}
ObjectWriter& ObjectWriter::operator=(ObjectWriter&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
}
ObjectWriter::~ObjectWriter() = default;

namespace {
void set_key(Value& obj, std::string_view key, Value&& v) {
    auto& map = *obj.get_ptr<Value::object_t*>();
    for (auto& kv : map) {
        if (kv.first == key) {
            kv.second = std::move(v);
            return;
        }
    }
    map.emplace_back(std::string(key), std::move(v));
}
}  // namespace

ObjectWriter& ObjectWriter::set(std::string_view key, std::string_view value) {
    set_key(*value_, key, Value(std::string(value)));
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, bool value) {
    set_key(*value_, key, Value(value));
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, double value) {
    set_key(*value_, key, Value(value));
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, std::nullptr_t) {
    set_key(*value_, key, Value(nullptr));
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, ObjectWriter value) {
    set_key(*value_, key, std::move(value).take());
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, ArrayWriter value) {
    set_key(*value_, key, std::move(value).take());
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, const Value& value) {
    set_key(*value_, key, Value(value));
    return *this;
}
ObjectWriter& ObjectWriter::set_signed(std::string_view key, std::int64_t value) {
    set_key(*value_, key, Value(value));
    return *this;
}
ObjectWriter& ObjectWriter::set_unsigned(std::string_view key, std::uint64_t value) {
    set_key(*value_, key, Value(value));
    return *this;
}
Value ObjectWriter::take() && {
    Value out = std::move(*value_);
    *value_ = Value::object();
    return out;
}
Result<std::string> ObjectWriter::dump() const { return json::dump(*value_); }

ArrayWriter::ArrayWriter() : value_(std::make_unique<Value>(Value::array())) {}
ArrayWriter::ArrayWriter(const ArrayWriter& other) : value_(std::make_unique<Value>(*other.value_)) {}
ArrayWriter& ArrayWriter::operator=(const ArrayWriter& other) {
    if (this != &other) value_ = std::make_unique<Value>(*other.value_);
    return *this;
}
ArrayWriter::ArrayWriter(ArrayWriter&& other) noexcept : value_(std::move(other.value_)) {}
ArrayWriter& ArrayWriter::operator=(ArrayWriter&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
}
ArrayWriter::~ArrayWriter() = default;

ArrayWriter& ArrayWriter::push(std::string_view value) {
    value_->push_back(Value(std::string(value)));
    return *this;
}
ArrayWriter& ArrayWriter::push(bool value) {
    value_->push_back(Value(value));
    return *this;
}
ArrayWriter& ArrayWriter::push(double value) {
    value_->push_back(Value(value));
    return *this;
}
ArrayWriter& ArrayWriter::push(std::nullptr_t) {
    value_->push_back(Value(nullptr));
    return *this;
}
ArrayWriter& ArrayWriter::push(ObjectWriter value) {
    value_->push_back(std::move(value).take());
    return *this;
}
ArrayWriter& ArrayWriter::push(ArrayWriter value) {
    value_->push_back(std::move(value).take());
    return *this;
}
ArrayWriter& ArrayWriter::push(const Value& value) {
    value_->push_back(value);
    return *this;
}
ArrayWriter& ArrayWriter::push_signed(std::int64_t value) {
    value_->push_back(Value(value));
    return *this;
}
ArrayWriter& ArrayWriter::push_unsigned(std::uint64_t value) {
    value_->push_back(Value(value));
    return *this;
}
std::size_t ArrayWriter::size() const { return value_->size(); }
Value ArrayWriter::take() && {
    Value out = std::move(*value_);
    *value_ = Value::array();
    return out;
}
Result<std::string> ArrayWriter::dump() const { return json::dump(*value_); }

}  // namespace torvex_base::json
