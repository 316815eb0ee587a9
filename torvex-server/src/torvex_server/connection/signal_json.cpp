#include "torvex_server/connection/signal_json.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"

namespace torvex_server::connection {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::Result;
using torvex_base::unexpected;

std::string_view sdp_type_name(SdpType t) {
    switch (t) {
        case SdpType::Offer: return "offer";
        case SdpType::Pranswer: return "pranswer";
        case SdpType::Answer: return "answer";
        case SdpType::Rollback: return "rollback";
        case SdpType::Unspecified: break;
    }
    return "Unspecified";
}

namespace {

Result<SdpType> sdp_type_from(std::string_view s) {
    for (auto t : {SdpType::Unspecified, SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
        if (s == sdp_type_name(t)) return t;
    }
    return unexpected(Error("unknown session description type \"" + std::string(s) + "\""));
}

Result<std::optional<std::string>> optional_text(const json::Value* v, std::string_view key) {
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return unexpected(Error("key \"" + std::string(key) + "\" is not a string or null"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint16_t>> optional_index(const json::Value* v, std::string_view key) {
    if (!v || v->is_null()) return std::optional<std::uint16_t>();
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 65535) {
        return unexpected(Error("key \"" + std::string(key) + "\" is not an integer in 0..65535 or null"));
    }
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v->get<std::uint64_t>()));
}

}  // namespace

Result<SessionDescription> parse_session_description(std::string_view text) {
    if (text.size() > kMaxDescriptionJsonBytes) {
        return unexpected(Error("session description of " + std::to_string(text.size()) + " bytes exceeds " +
                                std::to_string(kMaxDescriptionJsonBytes)));
    }
    auto doc = TORVEX_TRY(json::read(text, {.max_bytes = kMaxDescriptionJsonBytes, .max_depth = 8}));
    const json::Value& v = doc.value();
    const json::Value* type = nullptr;
    const json::Value* sdp = nullptr;
    if (v.is_array()) {
        if (v.size() != 2) return unexpected(Error("session description array must hold [type, sdp]"));
        type = &v[0];
        sdp = &v[1];
    } else if (v.is_object()) {
        auto it = v.find("type");
        if (it == v.end()) return unexpected(Error("missing field `type`"));
        type = &*it;
        it = v.find("sdp");
        if (it == v.end()) return unexpected(Error("missing field `sdp`"));
        sdp = &*it;
    } else {
        return unexpected(Error("session description is not an object"));
    }
    if (!type->is_string()) return unexpected(Error("field `type` is not a string"));
    if (!sdp->is_string()) return unexpected(Error("field `sdp` is not a string"));
    SessionDescription out;
    out.type = TORVEX_TRY(sdp_type_from(type->get<std::string>()));
    out.sdp = sdp->get<std::string>();
    return out;
}

namespace {

// What is written must read back: the readers' bounds apply to the written
// text, which escaping and the keys the writer always adds can make longer
// than the text the value was read from.
Result<std::string> within(Result<std::string> text, std::size_t max, std::string_view what) {
    if (text && text->size() > max) {
        return unexpected(Error(json::JsonError::too_large, std::string(what) + " of " + std::to_string(text->size()) +
                                                                " bytes as JSON exceeds " + std::to_string(max)));
    }
    return text;
}

}  // namespace

Result<std::string> write_session_description(const SessionDescription& d) {
    json::Value v = json::Value::object();
    v["type"] = std::string(sdp_type_name(d.type));
    v["sdp"] = d.sdp;
    return within(json::dump(v), kMaxDescriptionJsonBytes, "session description");
}

Result<CandidateInit> parse_candidate_init(std::string_view text) {
    if (text.size() > kMaxCandidateJsonBytes) {
        return unexpected(Error("candidate of " + std::to_string(text.size()) + " bytes exceeds " +
                                std::to_string(kMaxCandidateJsonBytes)));
    }
    auto doc = TORVEX_TRY(json::read(text, {.max_bytes = kMaxCandidateJsonBytes, .max_depth = 4}));
    const json::Value& v = doc.value();
    const json::Value* fields[5] = {};
    static constexpr const char* kKeys[5] = {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment", "url"};
    if (v.is_array()) {
        if (v.size() != 5) return unexpected(Error("candidate array must hold five values"));
        for (std::size_t i = 0; i < 5; ++i) fields[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 5; ++i) {
            auto it = v.find(kKeys[i]);
            if (it != v.end()) fields[i] = &*it;
        }
    } else {
        return unexpected(Error("candidate is not an object"));
    }
    if (!fields[0]) return unexpected(Error("missing field `candidate`"));
    if (!fields[0]->is_string()) return unexpected(Error("field `candidate` is not a string"));
    CandidateInit out;
    out.candidate = fields[0]->get<std::string>();
    out.sdp_mid = TORVEX_TRY(optional_text(fields[1], kKeys[1]));
    out.sdp_mline_index = TORVEX_TRY(optional_index(fields[2], kKeys[2]));
    out.username_fragment = TORVEX_TRY(optional_text(fields[3], kKeys[3]));
    out.url = TORVEX_TRY(optional_text(fields[4], kKeys[4]));
    return out;
}

Result<std::string> write_candidate_init(const CandidateInit& c) {
    json::Value v = json::Value::object();
    v["candidate"] = c.candidate;
    v["sdpMid"] = c.sdp_mid ? json::Value(*c.sdp_mid) : json::Value(nullptr);
    v["sdpMLineIndex"] = c.sdp_mline_index ? json::Value(*c.sdp_mline_index) : json::Value(nullptr);
    v["usernameFragment"] = c.username_fragment ? json::Value(*c.username_fragment) : json::Value(nullptr);
    if (c.url) v["url"] = *c.url;
    return within(json::dump(v), kMaxCandidateJsonBytes, "candidate");
}

}  // namespace torvex_server::connection
