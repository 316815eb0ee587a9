/*
 * Decides which engine objects belong to an Instance and puts names, times and image references
 * into forms that can be compared. Ownership rests on exact label values, object names on a fixed
 * prefix plus a checked id. Times pass through parse_rfc3339 into an Instant and are written back
 * in UTC with nine decimals, so equal instants give equal text; check_declared_volume joins both
 * parts and returns that text for a volume it accepts. The functions keep no state between calls.
 */
#include "torvex_compute_core/docker/labels.hpp"

#include <cstdio>

#include "torvex_base/log.hpp"

namespace torvex_compute_core::docker {

namespace {

// The pointer leads into the caller's map and is valid only as long as that map is unchanged; null
// stands for a missing map as well as a missing key.
const std::string* label(const std::optional<Labels>& labels, std::string_view key) {
    if (!labels) return nullptr;
    auto it = labels->find(std::string(key));
    return it == labels->end() ? nullptr : &it->second;
}

std::optional<std::string> named(std::string_view prefix, std::string_view id) {
    if (!is_safe_object_id(id)) return std::nullopt;
    return std::string(prefix) + std::string(id);
}

// Reads exactly `n` digits from `pos`. The length is checked first, so callers may ask beyond the
// end; on false, `out` may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
    // round down, so `yoe` stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 is 719468, and the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, which is January 1; the last line then moves the year from 1969 to
// 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

// `m` must be 1 to 12, as it indexes the table without a check.
unsigned days_in_month(int y, int m) {
    static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : k[m - 1];
}

}  // namespace

// Any key with the prefix is enough, whatever its value. This is a much weaker test than
// is_instances_object and says nothing about whose object it is.
bool has_torvex_label(const std::optional<Labels>& labels) {
    if (!labels) return false;
    for (const auto& [k, v] : *labels) {
        if (k.starts_with(kLabelPrefix)) return true;
    }
    return false;
}

std::string managed_filter() { return std::string(kLabelManaged) + "=true"; }
std::string compute_filter(std::string_view compute_id) {
    return std::string(kLabelComputeId) + "=" + std::string(compute_id);
}
std::string instance_filter(std::string_view instance_id) {
    return std::string(kLabelInstanceId) + "=" + std::string(instance_id);
}

// Accepts 1 to 128 characters out of ASCII letters, digits, "_", "." and "-", not beginning with
// "." or "-". "a/b" is refused, so an id cannot bring a path separator into an object name.
bool is_safe_object_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.' || id.front() == '-') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Each kind of object has its own prefix, so one id gives distinct names; an id that
// is_safe_object_id refuses gives no name at all.
std::optional<std::string> instance_container_name(std::string_view id) { return named("torvex-instance-", id); }
std::optional<std::string> workspace_network_name(std::string_view id) { return named("torvex-ws-", id); }
std::optional<std::string> instance_network_name(std::string_view id) { return named("torvex-inst-", id); }
std::optional<std::string> agent_volume_name(std::string_view id) { return named("torvex-agent-", id); }
std::optional<std::string> runtime_volume_name(std::string_view id) { return named("torvex-runtime-", id); }

// All three labels must be present and equal: managed "true", this compute's id and this
// Instance's id. A missing label counts as a mismatch.
bool is_instances_object(std::string_view compute_id, const std::optional<Labels>& labels,
                         std::string_view instance_id) {
    if (!labels || labels->empty()) return false;
    const std::string* managed = label(labels, kLabelManaged);
    if (!managed || *managed != "true") return false;
    const std::string* compute = label(labels, kLabelComputeId);
    if (!compute || *compute != compute_id) return false;
    const std::string* instance = label(labels, kLabelInstanceId);
    return instance && *instance == instance_id;
}

std::optional<std::string> instance_id_label(const std::optional<Labels>& labels) {
    const std::string* v = label(labels, kLabelInstanceId);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    int year, mon, day, hh, mm, ss;
    // The size test must stand before the first direct index: 20 is the shortest full form, 19
    // characters up to the seconds and a "Z".
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
        return std::nullopt;
    // The month is checked first because days_in_month indexes its table with it. A second of 60
    // is let through as a leap second.
    if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, mon) || hh > 23 ||
        mm > 59 || ss > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos, count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but cut off, not rounded; nine digits are also what
            // surely fits into 32 bits.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++count;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight
        // times, giving 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // digits checks its own bounds, but the index of the colon does not, hence the size test
        // before it.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone makes the whole timestamp invalid.
    if (pos != s.size()) return std::nullopt;
    Instant out;
    out.leap_second = ss == 60;
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                        hh * 3600 + mm * 60 + (out.leap_second ? 59 : ss);
    // A local time ahead of UTC is later on the clock, so its offset is taken off: 12:00:00+02:00
    // becomes 10:00:00 UTC.
    out.unix_seconds = secs - offset;
    out.nanos = nanos;
    return out;
}

std::string format_rfc3339_nanos(const Instant& t) {
    std::int64_t days = t.unix_seconds / 86400, rem = t.unix_seconds % 86400;
    // Division rounds toward zero, so times before 1970 need this step: -1 gives day 0 and rest
    // -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    int hh = static_cast<int>(rem / 3600), mm = static_cast<int>(rem / 60 % 60), ss = static_cast<int>(rem % 60);
    // Puts back the 60 that parsing turned into 59. Offsets are whole minutes, so the stored
    // second is still 59 after the shift to UTC.
    if (t.leap_second) ss = 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d, hh, mm, ss);
    std::string out = buf;
    std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    return out + buf + "Z";
}

// Normalises a timestamp: "2024-01-02T05:00:00+02:00" becomes "2024-01-02T03:00:00.000000000Z".
// Text that does not parse gives nothing.
std::optional<std::string> format_rfc3339_nanos(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t) return std::nullopt;
    return format_rfc3339_nanos(*t);
}

std::string_view volume_refusal_text(VolumeRefusal r) {
    switch (r) {
        case VolumeRefusal::PathDropped: return "The new image no longer declares a volume path that holds data";
        case VolumeRefusal::NotAdoptable: return "An existing data mount cannot be adopted safely";
        case VolumeRefusal::Missing: return "A recorded data volume is missing or was replaced";
        case VolumeRefusal::RecordUnreadable: return "This Instance's volume record cannot be read safely";
        case VolumeRefusal::TooMany: return "The image declares more volume paths than an Instance can keep";
        case VolumeRefusal::Nested: return "The image declares a volume path inside another data mount";
        case VolumeRefusal::NotAbsolute: return "The image declares a volume path that is not absolute";
        case VolumeRefusal::Root: return "The image declares the root directory as a volume";
    }
    // Reached only by a value outside the enumeration; leaving out a default case lets compilers
    // warn when a new refusal has no text.
    return "unknown volume refusal";
}

std::optional<std::string> volume_created_at(const torvex_engine::Volume& volume) {
    // The label takes precedence over the engine's own time. One that is present but does not
    // parse gives no time; there is no fallback to the engine's.
    if (const std::string* made = label(volume.labels, kLabelCreatedAt)) return format_rfc3339_nanos(*made);
    return format_rfc3339_nanos(volume.created_at);
}

torvex_base::Result<std::string, VolumeRefusal> check_declared_volume(std::string_view compute_id,
                                                                      const torvex_engine::Volume& volume,
                                                                      std::string_view instance_id,
                                                                      std::string_view expected_name,
                                                                      std::string_view expected_path) {
    std::optional<std::string> created = volume_created_at(volume);
    const std::string* path = label(volume.labels, kLabelVolumePath);
    // Name, owner, path and a readable creation time must all hold. Any failure gives the same
    // refusal, Missing, and the log entry does not say which check failed.
    if (created && volume.name == expected_name && is_instances_object(compute_id, volume.labels, instance_id) &&
        path && *path == expected_path) {
        return *created;
    }
    torvex_base::log::warn(kLogTarget, "a volume at a declared volume's name is not this Instance's own",
                           {{"volume", expected_name}, {"path", expected_path}, {"found", volume.name}});
    return torvex_base::unexpected(VolumeRefusal::Missing);
}

torvex_base::Result<ImageId> image_id_of(std::string_view reference, const std::optional<std::string>& inspected_id) {
    // Only the "sha256:" prefix is checked; what follows it is taken as it is.
    if (!inspected_id || !inspected_id->starts_with("sha256:")) {
        return torvex_base::unexpected(torvex_base::Error(std::string(reference) + " names no image ID"));
    }
    return ImageId{std::string(reference), *inspected_id};
}

// Reduces a reference to its repository: "docker.io/library/nginx:1.25" loses the tag, then the
// registry, then "library/", and ends as "nginx".
std::string normalize_image_reference(std::string_view reference) {
    std::string r(reference);
    std::size_t slash = r.rfind('/');
    std::size_t from = slash == std::string::npos ? 0 : slash + 1;
    // The tag is looked for only after the last slash, so the port in "localhost:5000/app" is
    // kept.
    std::size_t colon = r.find(':', from);
    if (colon != std::string::npos) r.erase(colon);
    if (r.starts_with("docker.io/")) {
        r.erase(0, 10);
    } else if (r.starts_with("index.docker.io/")) {
        r.erase(0, 16);
    }
    // "library/" goes only when a single name follows it; "library/a/b" stays whole.
    if (r.starts_with("library/") && r.find('/', 8) == std::string::npos) r.erase(0, 8);
    return r;
}

// Compares repositories only, so "nginx:1" and "nginx:2" do not differ. The digest is cut at "@"
// first, because the colon within it would otherwise be taken for a tag's and "nginx@sha256" would
// be left.
bool image_differs(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) { return s.substr(0, s.find('@')); };
    return normalize_image_reference(strip(a)) != normalize_image_reference(strip(b));
}

}  // namespace torvex_compute_core::docker
