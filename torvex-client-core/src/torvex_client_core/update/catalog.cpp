/*
 * Decodes the JSON release catalog into plain structs, stopping at the first error. The document
 * is read under a size limit, then the version, then each artifact in turn. Only presence and JSON
 * type are settled here; whether a digest, signature or version makes sense is left to the code
 * that uses it.
 */
#include "torvex_client_core/update/catalog.hpp"

#include "torvex_base/json.hpp"
#include "torvex_base/json_fields.hpp"

namespace torvex_client_core::update {

namespace tb = torvex_base;
namespace json = torvex_base::json;
using torvex_base::Result;

namespace {

// A catalog lists a handful of binaries; anything near this size is not one.
constexpr std::size_t kMaxCatalogBytes = 1 << 20;

// Tests for absence first so that a missing key gets this fixed message; a value of the wrong type
// is left for `get` to report.
Result<std::string> required_string(json::FieldReader& r, std::string_view key) {
    if (r.kind(key) == json::Kind::absent) {
        return tb::unexpected(tb::Error(json::JsonError::missing_key, "missing field `" + std::string(key) + "`"));
    }
    return r.get<std::string>(key);
}

Result<CatalogArtifact> read_artifact(json::FieldReader r) {
    CatalogArtifact a;
    a.embodiment = TORVEX_TRY(required_string(r, "embodiment"));
    a.platform = TORVEX_TRY(required_string(r, "platform"));
    a.arch = TORVEX_TRY(required_string(r, "arch"));
    a.url = TORVEX_TRY(required_string(r, "url"));
    a.sha256 = TORVEX_TRY(required_string(r, "sha256"));
    // A missing signature is no decoding error; the updater refuses such an artifact only if it is
    // the one chosen.
    a.signature = TORVEX_TRY(r.optional<std::string>("signature"));
    return a;
}

}  // namespace

Result<ReleaseCatalog> decode_release_catalog(std::string_view body) {
    auto doc = TORVEX_TRY(
        json::read_naming_fields(body, {.max_bytes = kMaxCatalogBytes}));
    auto r = TORVEX_TRY(doc.object("ReleaseCatalog", json::Unknown::skip));
    ReleaseCatalog catalog;
    catalog.version = TORVEX_TRY(required_string(r, "version"));
    if (r.kind("artifacts") == json::Kind::absent) {
        return tb::unexpected(tb::Error(json::JsonError::missing_key, "missing field `artifacts`"));
    }
    auto artifacts = TORVEX_TRY(r.get<std::vector<json::FieldReader>>("artifacts"));
    // One bad artifact fails the whole catalog, even when it is for another platform. The order is
    // kept, since the updater takes the first match.
    for (auto& a : artifacts) catalog.artifacts.push_back(TORVEX_TRY(read_artifact(std::move(a))));
    return catalog;
}

}  // namespace torvex_client_core::update
