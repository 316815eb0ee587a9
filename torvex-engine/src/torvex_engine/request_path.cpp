#include "torvex_engine/request_path.hpp"

#include <fmt/format.h>

#include "torvex_base/encoding.hpp"

namespace torvex_engine {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names, keys and values keep only the unreserved characters; an image
// reference keeps its route's slashes, its tag's ":" and its digest's "@".
constexpr auto kUnreserved = torvex_base::PercentEncodeSet::all_but_unreserved();
constexpr auto kImagePath = kUnreserved.without("/:@");

// Text for error messages: outside input is shown escaped and cut short, so a
// message can neither grow without bound nor carry control characters.
std::string shown(std::string_view text) {
    constexpr std::size_t kMax = 80;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMax) out += "...";
    return out;
}

EngineError bad(std::string_view what, std::string_view value, std::string_view why) {
    return EngineError::invalid(fmt::format("invalid {} \"{}\": {}", what, shown(value), why));
}

// path-component := [a-z0-9]+ (separator [a-z0-9]+)*, separator := [_.] | __ | [-]+
bool valid_path_component(std::string_view c) {
    if (c.empty() || !is_lower_alnum(c.front()) || !is_lower_alnum(c.back())) return false;
    std::size_t i = 0;
    while (i < c.size()) {
        if (is_lower_alnum(c[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < c.size() && !is_lower_alnum(c[j])) ++j;
        std::string_view sep = c.substr(i, j - i);
        bool ok = sep == "." || sep == "_" || sep == "__" || sep.find_first_not_of('-') == std::string_view::npos;
        if (!ok) return false;
        i = j;
    }
    return true;
}

// domain-component := [a-zA-Z0-9] | [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]
bool valid_domain_component(std::string_view c) {
    if (c.empty() || !is_alnum(c.front()) || !is_alnum(c.back())) return false;
    for (char ch : c) {
        if (!is_alnum(ch) && ch != '-') return false;
    }
    return true;
}

// domain := domain-component ('.' domain-component)* (':' port)?
bool valid_domain(std::string_view d) {
    std::string_view host = d;
    if (auto colon = d.find(':'); colon != std::string_view::npos) {
        host = d.substr(0, colon);
        std::string_view port = d.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char ch : port) {
            if (!is_digit(ch)) return false;
        }
    }
    if (host.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        if (!valid_domain_component(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The repository name: an optional domain, then slash-separated path components.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxImageName) return false;
    std::size_t start = 0;
    std::size_t slash = name.find('/');
    if (slash != std::string_view::npos) {
        std::string_view first = name.substr(0, slash);
        // As Docker tells them apart: a first component with a dot, a colon or
        // an upper-case letter, or "localhost", names a registry.
        bool is_domain = first == "localhost" || first.find_first_of(".:") != std::string_view::npos ||
                         first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
        if (is_domain) {
            if (!valid_domain(first)) return false;
            start = slash + 1;
        }
    }
    while (true) {
        std::size_t next = name.find('/', start);
        if (!valid_path_component(name.substr(start, next == std::string_view::npos ? next : next - start)))
            return false;
        if (next == std::string_view::npos) return true;
        start = next + 1;
    }
}

bool valid_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > kMaxTag || !is_word(tag.front())) return false;
    for (char c : tag) {
        if (!is_word(c) && c != '.' && c != '-') return false;
    }
    return true;
}

// digest := algorithm ':' hex; algorithm := component ([+._-] component)*,
// component := [A-Za-z][A-Za-z0-9]*; hex := at least 32 hex digits.
bool valid_digest(std::string_view d) {
    std::size_t colon = d.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view algo = d.substr(0, colon);
    std::string_view hex = d.substr(colon + 1);
    if (hex.size() < 32 || hex.size() > 128) return false;
    for (char c : hex) {
        if (!is_hex(c)) return false;
    }
    bool at_start = true;
    for (char c : algo) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (at_start) {
            if (!letter) return false;
            at_start = false;
        } else if (c == '+' || c == '.' || c == '_' || c == '-') {
            at_start = true;
        } else if (!letter && !is_digit(c)) {
            return false;
        }
    }
    return !algo.empty() && !at_start;
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::container: return "container";
        case ObjectKind::network: return "network";
        case ObjectKind::volume: return "volume";
    }
    return "object";
}

EngineResult<void> validate_object_name(ObjectKind kind, std::string_view name) {
    auto what = fmt::format("{} name", object_kind_name(kind));
    if (name.empty()) return torvex_base::unexpected(bad(what, name, "empty"));
    if (name.size() > kMaxObjectName)
        return torvex_base::unexpected(bad(what, name, fmt::format("longer than {} bytes", kMaxObjectName)));
    if (!is_alnum(name.front()))
        return torvex_base::unexpected(bad(what, name, "must begin with a letter or a digit"));
    for (char c : name) {
        if (!is_alnum(c) && c != '_' && c != '.' && c != '-')
            return torvex_base::unexpected(bad(what, name, "only letters, digits, '_', '.' and '-' are allowed"));
    }
    return {};
}

EngineResult<void> validate_image_reference(std::string_view reference) {
    constexpr std::string_view what = "image reference";
    if (reference.empty()) return torvex_base::unexpected(bad(what, reference, "empty"));
    std::string_view rest = reference;
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        if (!valid_digest(rest.substr(at + 1))) return torvex_base::unexpected(bad(what, reference, "invalid digest"));
        rest = rest.substr(0, at);
    }
    // A tag follows the last colon after the last slash (a colon before it is a registry port).
    std::size_t last_slash = rest.rfind('/');
    std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && (last_slash == std::string_view::npos || colon > last_slash)) {
        if (!valid_tag(rest.substr(colon + 1))) return torvex_base::unexpected(bad(what, reference, "invalid tag"));
        rest = rest.substr(0, colon);
    }
    if (!valid_name(rest)) return torvex_base::unexpected(bad(what, reference, "invalid repository name"));
    return {};
}

EngineResult<void> validate_repository(std::string_view repository) {
    if (!valid_name(repository)) return torvex_base::unexpected(bad("repository", repository, "invalid repository name"));
    return {};
}

EngineResult<void> validate_tag(std::string_view tag) {
    if (!valid_tag(tag)) return torvex_base::unexpected(bad("tag", tag, "invalid tag"));
    return {};
}

EngineResult<std::string> object_segment(ObjectKind kind, std::string_view name) {
    if (auto ok = validate_object_name(kind, name); !ok) return torvex_base::unexpected(std::move(ok).error());
    return torvex_base::percent_encode(name, kUnreserved);
}

EngineResult<std::string> image_segment(std::string_view reference) {
    if (auto ok = validate_image_reference(reference); !ok) return torvex_base::unexpected(std::move(ok).error());
    return torvex_base::percent_encode(reference, kImagePath);
}

Query& Query::add(std::string_view key, std::string_view value) {
    items_.emplace_back(std::string(key), std::string(value));
    return *this;
}

Query& Query::number(std::string_view key, long long value) { return add(key, fmt::format("{}", value)); }

std::string Query::str() const {
    std::string out;
    for (const auto& [k, v] : items_) {
        out += out.empty() ? '?' : '&';
        out += torvex_base::percent_encode(k, kUnreserved);
        out += '=';
        out += torvex_base::percent_encode(v, kUnreserved);
    }
    return out;
}

}  // namespace torvex_engine
