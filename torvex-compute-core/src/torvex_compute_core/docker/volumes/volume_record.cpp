/*
 * Keeps one JSON record per instance, "{instance}.json" in the records directory, and holds it to
 * the same rules in both directions. Reading goes from bounded bytes through parse_record and
 * read_mapping to validate_mappings; writing serializes first, validates, and only then replaces
 * the file. Failures on these paths come back as the single refusal RecordUnreadable, so a caller
 * cannot tell a damaged file from one that belongs to another engine. The functions take no lock
 * themselves and keep no state between calls.
 */
#include "torvex_compute_core/docker/volumes/volume_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/json.hpp"
#include "torvex_base/text.hpp"
#include "torvex_compute_core/docker/volumes/records.hpp"

namespace torvex_compute_core::docker::volumes {

namespace tb = torvex_base;
namespace json = torvex_base::json;
namespace fs = std::filesystem;

namespace {

tb::Unexpected<VolumeRefusal> unreadable() { return tb::unexpected(VolumeRefusal::RecordUnreadable); }

// Accepts exactly 64 lowercase hex digits, the form the engine gives to volumes created without a
// name. A name of 63 digits, or one with an "A" in it, is refused.
bool is_anonymous_volume_name(std::string_view v) {
    if (v.size() != 64) return false;
    for (char c : v) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Gives nothing as soon as a field is missing, has the wrong type or holds an unknown value.
// parse_record then drops the whole record, so a mapping is not skipped silently.
std::optional<Mapping> read_mapping(json::FieldReader& r) {
    Mapping m;
    auto path = r.get<std::string>("path");
    auto volume = r.get<std::string>("volume");
    auto kind = r.get<std::string>("kind");
    auto created = r.get<std::string>("createdAt");
    if (!path || !volume || !kind || !created) return std::nullopt;
    if (*kind == "managed") {
        m.kind = MappingKind::managed;
    } else if (*kind == "adopted") {
        m.kind = MappingKind::adopted;
    } else {
        return std::nullopt;
    }
    // Two levels of result: the outer one fails when "from" is present but unusable, the inner one
    // is empty when the mapping has no origin. Whether an origin is allowed for this kind is
    // decided later, in validate_mappings.
    auto from = r.optional<json::FieldReader>("from");
    if (!from) return std::nullopt;
    if (*from) {
        auto cid = (*from)->get<std::string>("containerId");
        auto iid = (*from)->get<std::string>("imageId");
        if (!cid || !iid || !(*from)->finish()) return std::nullopt;
        m.from = Origin{*cid, *iid};
    }
    if (!r.finish()) return std::nullopt;
    m.path = std::move(*path);
    m.volume = std::move(*volume);
    // Records written before times took one fixed form (0, 3 or 6 fraction
    // digits) read as the same instant in today's form, so that they compare
    // equal to what the engine's volumes give now.
    m.created_at = format_rfc3339_nanos(std::string_view(*created)).value_or(std::move(*created));
    return m;
}

// Checks shape only: size limit, required fields, types and unknown keys. Whether the values fit
// together, and whether the record belongs to the asking instance, is left to read_volume_record.
std::optional<Record> parse_record(std::string_view bytes) {
    auto doc = json::read(bytes, {.max_bytes = tb::kRecordMaxBytes});
    if (!doc) return std::nullopt;
    auto r = doc->object("Record", json::Unknown::refuse);
    if (!r) return std::nullopt;
    Record rec;
    auto version = r->get<std::uint32_t>("version");
    auto instance = r->get<std::string>("instanceId");
    auto compute = r->get<std::string>("computeId");
    auto engine = r->get<std::string>("engineId");
    auto mappings = r->get<std::vector<json::FieldReader>>("mappings");
    if (!version || !instance || !compute || !engine || !mappings || !r->finish()) return std::nullopt;
    rec.version = *version;
    rec.instance_id = *instance;
    rec.compute_id = *compute;
    rec.engine_id = *engine;
    for (auto& m : *mappings) {
        // The readers come out of a vector, so the strict mode is set on each here, before the
        // finish() in read_mapping that depends on it.
        m.unknown_keys(json::Unknown::refuse);
        auto mapping = read_mapping(m);
        if (!mapping) return std::nullopt;
        rec.mappings.push_back(std::move(*mapping));
    }
    return rec;
}

}  // namespace

// Derives the name from the instance and the path alone, so it can be recomputed at any time.
// Instance "i1" gives "torvex-vol-i1-" plus the first 12 hex digits of the path's SHA-256, 26
// characters in all. validate_mappings compares stored names with this result, so a change to the
// format makes existing managed records unreadable.
std::string declared_volume_name(std::string_view instance_id, std::string_view path) {
    auto digest = tb::sha256(tb::as_bytes(path));
    std::string hex = digest ? tb::encode_hex(tb::ByteView(digest->data(), digest->size())) : std::string(64, '0');
    return "torvex-vol-" + std::string(instance_id) + "-" + hex.substr(0, 12);
}

std::string serialize_volume_record(const Record& rec) {
    nlohmann::ordered_json j;
    j["version"] = rec.version;
    j["instanceId"] = rec.instance_id;
    j["computeId"] = rec.compute_id;
    j["engineId"] = rec.engine_id;
    j["mappings"] = nlohmann::ordered_json::array();
    for (const auto& m : rec.mappings) {
        nlohmann::ordered_json o;
        o["path"] = m.path;
        o["volume"] = m.volume;
        o["kind"] = m.kind == MappingKind::managed ? "managed" : "adopted";
        o["createdAt"] = m.created_at;
        // A managed mapping has no origin, and no "from" is written for it.
        if (m.from) o["from"] = {{"containerId", m.from->container_id}, {"imageId", m.from->image_id}};
        j["mappings"].push_back(std::move(o));
    }
    // Compact output without indentation. The replace handler turns invalid UTF-8 into the
    // replacement character where the default would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Needs rec.instance_id to be set already, since managed names are recomputed from it. An empty
// mapping list passes.
bool validate_mappings(const Record& rec) {
    std::set<std::string_view> paths, volumes;
    for (const auto& m : rec.mappings) {
        paths.insert(m.path);
        volumes.insert(m.volume);
    }
    // A set drops repeats: two mappings that share one path leave one entry in `paths` against a
    // list size of two, and the record is refused. The same holds for a volume listed twice.
    if (paths.size() != rec.mappings.size() || volumes.size() != rec.mappings.size()) return false;
    for (const auto& m : rec.mappings) {
        if (m.path.empty() || m.path[0] != '/' || m.path.find('\0') != std::string::npos) return false;
        // The record is JSON text: a path that is not UTF-8 could not be written back as it is.
        if (!tb::is_utf8(m.path)) return false;
        if (m.created_at.empty()) return false;
        // The kinds exclude each other: an adopted mapping needs an origin and an engine-made
        // name, a managed one must have no origin and carry exactly the derived name.
        if (m.kind == MappingKind::adopted) {
            if (!m.from || !is_anonymous_volume_name(m.volume)) return false;
        } else if (m.from || m.volume != declared_volume_name(rec.instance_id, m.path)) {
            return false;
        }
    }
    return true;
}

RecordResult read_volume_record(const fs::path& dir, std::string_view instance_id, std::string_view compute_id,
                                std::string_view engine_id) {
    if (!safe_record_name(instance_id)) return unreadable();
    auto bytes = read_bounded_record(dir / (std::string(instance_id) + ".json"));
    if (!bytes) return unreadable();
    // A missing file is not a failure: the instance gets a fresh version 1 record without
    // mappings, which is not written to disk here.
    if (!*bytes) return Record{1, std::string(instance_id), std::string(compute_id), std::string(engine_id), {}};
    auto rec = parse_record(**bytes);
    // A well-formed record is still refused when its instance, compute or engine differs from the
    // caller's, because its volume names would then speak of another engine's volumes.
    if (!rec || rec->version != 1 || rec->instance_id != instance_id || rec->compute_id != compute_id ||
        rec->engine_id != engine_id || rec->mappings.size() > kMaxMappings || !validate_mappings(*rec))
        return unreadable();
    return *rec;
}

tb::Result<void, VolumeRefusal> write_volume_record(const fs::path& dir, const Record& rec) {
    if (!safe_record_name(rec.instance_id)) return unreadable();
    const std::string bytes = serialize_volume_record(rec);
    // Applies the size, count and mapping rules of the read side before anything touches the disk,
    // so a refused record leaves the existing file as it was.
    if (bytes.size() > tb::kRecordMaxBytes || rec.mappings.size() > kMaxMappings || !validate_mappings(rec))
        return unreadable();
    if (!write_record_atomically(dir, rec.instance_id + ".json", bytes)) return unreadable();
    return {};
}

tb::Result<bool, VolumeRefusal> volume_record_exists(const fs::path& dir, std::string_view instance_id) {
    if (!safe_record_name(instance_id)) return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name counts as existing even when
    // its target is gone. Errors other than ENOENT are reported, not taken as absence.
    if (::lstat((dir / (std::string(instance_id) + ".json")).c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return unreadable();
}

tb::Result<void, VolumeRefusal> remove_volume_record_files(const fs::path& dir, std::string_view instance_id) {
    if (!safe_record_name(instance_id)) return unreadable();
    // The loop stops at the first failure and leaves the later files in place. A file that is
    // already gone counts as removed, so a repeated call picks up where an earlier one stopped.
    for (const char* ext : {".project", ".json", ".lock"}) {
        const fs::path p = dir / (std::string(instance_id) + ext);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return unreadable();
    }
    // Removed names are entries of the directory, so it is the directory that is synced to make
    // the removal last through a crash.
    if (!tb::sync_directory(dir)) return unreadable();
    return {};
}

}  // namespace torvex_compute_core::docker::volumes
