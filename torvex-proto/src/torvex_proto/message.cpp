#include "torvex_proto/message.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

#include "torvex_proto/table.hpp"

namespace torvex_proto {

using torvex_base::unexpected;

std::span<const Field> MessageInfo::field_list() const { return {fields, field_count}; }

namespace {

const Field* find_field(const MessageInfo& info, std::uint32_t number) {
    for (const Field& f : info.field_list()) {
        if (f.reads(number)) return &f;
    }
    return nullptr;
}

// Reads one key and its field; unknown field numbers are skipped with the
// message's own budget. An error leaving a known field's reader names it.
DecodeStatus read_field(const MessageInfo& info, void* msg, Reader& in, int budget) {
    auto key = decode_key(in);
    if (!key) return unexpected(std::move(key).error());
    const Field* f = find_field(info, key->number);
    if (!f) return skip_field(key->wire_type, key->number, in, budget);
    auto r = f->merge(*f, msg, key->number, key->wire_type, in, budget);
    if (!r) r.error().push(info.name, f->name);
    return r;
}

}  // namespace

DecodeStatus merge_fields(const MessageInfo& info, void* msg, Reader& in, int budget) {
    while (!in.empty()) {
        auto r = read_field(info, msg, in, budget);
        if (!r) return r;
    }
    return {};
}

DecodeStatus merge_nested(const MessageInfo& info, void* msg, Reader& in, int budget) {
    if (budget <= 0) return unexpected(DecodeError::recursion_limit_reached());
    return read_delimited(in, [&](Reader& r) { return read_field(info, msg, r, budget - 1); });
}

DecodeStatus merge_embedded(const MessageInfo& info, void* msg, WireType type, Reader& in, int budget) {
    if (type != WireType::LengthDelimited)
        return unexpected(DecodeError::wrong_wire_type(type, WireType::LengthDelimited));
    return merge_nested(info, msg, in, budget);
}

std::size_t encoded_len(const MessageInfo& info, const void* msg) {
    std::size_t n = 0;
    for (const Field& f : info.field_list()) n += f.size(f, msg);
    return n;
}

void encode_fields(const MessageInfo& info, const void* msg, Writer& out) {
    for (const Field& f : info.field_list()) f.encode(f, msg, out);
}

Bytes encode(const MessageInfo& info, const void* msg) {
    Bytes out(encoded_len(info, msg));
    Writer w(out.data(), out.data() + out.size());
    encode_fields(info, msg, w);
    assert(w.position() == w.end());
    return out;
}

void append_readable(const MessageInfo& info, const void* msg, std::string& out) {
    out += info.name;
    if (info.field_count == 0) return;
    out += " { ";
    bool first = true;
    for (const Field& f : info.field_list()) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        f.print(f, msg, out);
    }
    out += " }";
}

namespace detail {

void print_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += "\\u{";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void print_double(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    // Keep floating-point values recognisable as such ("1.0", not "1").
    if (std::isfinite(v) && std::string_view(buf, r.ptr).find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace detail

}  // namespace torvex_proto
