/*
 * Turns a failed HTTP answer into a typed error with a bounded, printable text. The body is cut to
 * a snippet, the snippet is searched for the platform's error object, and the status and error
 * code together select the PlatformError alternative. Because the error object is read from the
 * snippet and not from the raw body, JSON that does not survive the cut leaves no detail, and the
 * status alone then decides. Retry-After parsing stands beside this path and depends only on the
 * header.
 */
#include "torvex_client_core/platform_error.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/decimal.hpp"
#include "torvex_base/http.hpp"
#include "torvex_base/json.hpp"
#include "torvex_base/text.hpp"
#include "torvex_client_core/origin.hpp"

namespace torvex_client_core {

namespace json = torvex_base::json;

namespace {

// The snippet is at most 2048 characters of up to 4 bytes.
constexpr json::Limits kSnippetLimits{.max_bytes = 4 * kErrorSnippetChars};

// 0x1f and 0x9f count as control characters, while 0x20 and 0xa0 do not.
bool is_control(std::uint32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The string member `key` of the object `v`, if it is one.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
    // A non-object, a missing key and a value of another type all give nothing, so callers handle
    // a single case.
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(std::string(key));
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "error"."<key>" of the snippet, when the snippet is JSON and it is a string.
std::optional<std::string> error_member(std::string_view snippet, std::string_view key) {
    // Parses the snippet a second time because ErrorDetail keeps only the code and message;
    // members such as "accept_url" and "raised_by" have to come from the kept body.
    auto parsed = json::parse(snippet, kSnippetLimits);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("error");
    if (it == parsed->end()) return std::nullopt;
    return string_member(*it, key);
}

}  // namespace

std::string platform_error_text(const PlatformError& e) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, PlatformError::Unauthorized>) {
                return "the sign-in expired or was rejected";
            } else if constexpr (std::is_same_v<K, PlatformError::Forbidden>) {
                return fmt::format("not allowed: {}", k.body);
            } else if constexpr (std::is_same_v<K, PlatformError::TermsNotAccepted>) {
                return k.message;
            } else if constexpr (std::is_same_v<K, PlatformError::Transport>) {
                return fmt::format("platform transport error: {}", k.text);
            } else if constexpr (std::is_same_v<K, PlatformError::Protocol>) {
                return fmt::format("platform protocol error: {}", k.text);
            } else {
                // Only PlanLimit is left here. A new alternative without link and message members
                // would not compile until it gets its own branch.
                return k.link ? fmt::format("{} {}", k.message, *k.link) : k.message;
            }
        },
        e.kind);
}

std::ostream& operator<<(std::ostream& os, const PlatformError& e) { return os << platform_error_text(e); }

std::string error_body_snippet(std::string_view bytes) {
    std::string decoded = torvex_base::utf8_decode_lossy(bytes);
    // Walk the first 2048 characters of the (now well-formed) text and keep
    // those that are not control characters.
    std::string out;
    std::size_t chars = 0;
    // The count includes the control characters that are dropped, so the result can be shorter
    // than the limit: 2048 leading newlines give an empty snippet whatever follows them.
    for (std::size_t i = 0; i < decoded.size() && chars < kErrorSnippetChars; ++chars) {
        auto b = static_cast<unsigned char>(decoded[i]);
        // The lead byte alone gives the length, and the bytes after it are read without a bounds
        // check, which relies on the lossy decoding above having produced well-formed UTF-8.
        std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1fu) : len == 3 ? (b & 0x0fu) : (b & 0x07u);
        // Each continuation byte adds six bits: for C2 85, 0x02 shifted by six and joined with
        // 0x05 gives 0x85, a control character, so both bytes are left out.
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(decoded[i + k]) & 0x3fu);
        if (!is_control(cp)) out.append(decoded, i, len);
        i += len;
    }
    return out;
}

ApiErrorResponse api_error_response(std::uint16_t status, std::string snippet) {
    ApiErrorResponse r;
    r.status = status;
    // A snippet that cannot be read is no failure here; the detail stays empty and the body is
    // still kept.
    if (auto doc = json::read(snippet, kSnippetLimits)) {
        // Unknown members are skipped, so extra ones beside "error" do not cost the detail.
        auto body = doc->object("ErrorBody", json::Unknown::skip);
        if (body) {
            auto error = body->get<json::FieldReader>("error");
            if (error) {
                auto code = error->get<std::string>("code");
                auto message = error->get<std::string>("message");
                if (code && message) r.detail = ErrorDetail{std::move(*code), std::move(*message)};
            }
        }
    }
    // Moved only now, because the reader above works on the snippet.
    r.body = std::move(snippet);
    return r;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    // One byte outside tab and printable ASCII refuses the whole value before any trimming.
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Spaces and tabs are gone from both ends by now, so " 120 " arrives as "120".
    return torvex_base::parse_unsigned_decimal(value, std::numeric_limits<std::uint64_t>::max());
}

std::string read_error_body(torvex_base::http::Response&& answer) {
    // A partial body is not quoted, so no detail is found and classification rests on the status
    // alone.
    if (answer.body_error) return {};
    return error_body_snippet(answer.body);
}

ApiErrorResponse read_api_error(torvex_base::http::Response&& answer) {
    auto status = static_cast<std::uint16_t>(answer.status);
    return api_error_response(status, read_error_body(std::move(answer)));
}

std::optional<std::uint64_t> retry_after_secs(const torvex_base::http::Response& answer) {
    auto value = answer.header("retry-after");
    if (!value) return std::nullopt;
    return parse_retry_after(*value);
}

PlatformError classify_api_error(ApiErrorResponse answer, const std::optional<PlansLinkContext>& context) {
    if (answer.status == 401) return PlatformError::Unauthorized{};
    if (answer.status == 403) {
        // The detail must be present before its code is read; a 403 without a usable error object
        // becomes Forbidden with the snippet as its text.
        if (answer.detail && answer.detail->code == "terms_not_accepted")
            return PlatformError::TermsNotAccepted{error_member(answer.body, "accept_url"),
                                                   std::move(answer.detail->message)};
        return PlatformError::Forbidden{std::move(answer.body)};
    }
    if (answer.status == 409 && answer.detail && answer.detail->code == "plan_limit") {
        std::optional<std::string> link;
        auto raised_by = error_member(answer.body, "raised_by");
        // The link needs both a "raised_by" member and a context, and an empty "raised_by" gives
        // none either, because plans_link returns nothing for an empty plan.
        if (raised_by && context) link = plans_link(context->console_origin, context->organization_id, *raised_by);
        return PlatformError::PlanLimit{std::move(link), std::move(answer.detail->message)};
    }
    return PlatformError::Protocol{fmt::format("HTTP {}: {}", answer.status, answer.body)};
}

}  // namespace torvex_client_core
