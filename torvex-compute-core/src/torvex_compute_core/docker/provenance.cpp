/*
 * Binds containers to this Compute with an HMAC-SHA256 tag over container name, expected image and
 * pulled digest, keyed from a file. load_provenance_key reads or makes that key and yields the
 * state the judges take; provenance_label signs, judge_provenance recomputes the tag, and the
 * image, runtime and destructive-action checks build on its verdict. Signing and judging share
 * provenance_message, since a difference of one byte would make the tags disagree. A marker file
 * beside the key records that one was made, so a lost key is reported instead of replaced.
 */
#include "torvex_compute_core/docker/provenance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "torvex_base/crypto.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/panic.hpp"
#include "torvex_base/text.hpp"
#include <sys/stat.h>
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker::provenance {

namespace tb = torvex_base;
namespace fs = std::filesystem;

std::string_view error_text(ProvenanceError e) {
    switch (e) {
        case ProvenanceError::NotKeyFile: return "not a provenance key file";
    }
    return "unknown provenance error";
}

namespace {

constexpr std::string_view kHeader = "torvex-provenance-key v1";
constexpr std::string_view kKeyTarget = "torvex_compute_core::docker::provenance";
constexpr std::size_t kKeyFileMaxBytes = 64 * 1024;

tb::Error not_key_file() { return tb::Error(ProvenanceError::NotKeyFile); }

// The result points into the caller's map and is valid only as long as that map. Null covers both
// a container without labels and one without this key.
const std::string* label(const std::optional<Labels>& labels, std::string_view key) {
    if (!labels) return nullptr;
    auto it = labels->find(std::string(key));
    return it == labels->end() ? nullptr : &it->second;
}

// Next line without its terminator; false when no line feed ends it.
bool next_line(std::string_view& rest, std::string_view& line) {
    // When there is no line feed, both arguments are left as they were. "a\r\nb" gives "a" and
    // leaves "b", so files with either line ending parse alike.
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Makes "/web" and "web" the same name, so a tag signed over one form verifies against the other.
// A name of slashes only becomes empty.
std::string strip_slashes(std::string_view name) {
    std::size_t i = name.find_first_not_of('/');
    return i == std::string_view::npos ? std::string() : std::string(name.substr(i));
}

}  // namespace

tb::Result<tb::Bytes> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return tb::unexpected(tb::Error("hex text has an odd length"));
    for (char c : text) {
        if (!is_hex(c)) return tb::unexpected(tb::Error("hex text holds a non-hex character"));
    }
    tb::Bytes out;
    out.reserve(text.size() / 2);
    // The order of the tests relies on ASCII, where digits come before capitals and capitals
    // before small letters. It needs no error case because the loop above has already refused
    // other characters.
    auto v = [](char c) -> std::uint8_t {
        if (c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a') return static_cast<std::uint8_t>(c - 'a' + 10);
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    // Each pair is one byte, high digit first: "4f" gives 4 << 4 | 15, which is 79. Empty text
    // yields empty bytes and counts as success.
    for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(v(text[i]) << 4 | v(text[i + 1])));
    return out;
}

// The closing line feed is part of the format: parse_provenance_key refuses a key line that lacks
// it.
std::string format_provenance_key(const ProvenanceKey& key) {
    return std::string(kHeader) + "\ncreated_at=" + std::to_string(key.created_at) + "\nkey=" +
           tb::encode_hex(tb::ByteView(key.key.data(), key.key.size())) + "\n";
}

tb::Result<ProvenanceKey> parse_provenance_key(std::string_view text) {
    std::string_view rest = text, line;
    if (!next_line(rest, line) || line != kHeader) return tb::unexpected(not_key_file());
    if (!next_line(rest, line) || !line.starts_with("created_at=")) return tb::unexpected(not_key_file());
    std::string_view num = line.substr(11);
    // One optional sign, then digits only.
    std::string_view magnitude = num;
    // from_chars takes a minus sign but no plus, so a plus is cut from num while a minus stays in
    // it. "+12" is parsed as "12", and "+-5" is refused because its magnitude still holds a sign.
    if (num.starts_with('+')) {
        num.remove_prefix(1);
        magnitude = num;
    } else if (num.starts_with('-')) {
        magnitude = num.substr(1);
    }
    if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos)
        return tb::unexpected(not_key_file());
    ProvenanceKey key;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), key.created_at);
    // Digits alone do not prove that the number fits: a value too large for created_at is caught
    // here.
    if (ec != std::errc() || ptr != num.data() + num.size()) return tb::unexpected(not_key_file());
    // Parsing ends with the key line; whatever follows its line feed is ignored.
    std::size_t lf = rest.find('\n');
    line = rest.substr(0, lf);
    if (lf == std::string_view::npos) return tb::unexpected(not_key_file());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("key=")) return tb::unexpected(not_key_file());
    auto bytes = decode_hex(line.substr(4));
    // The exact length is required before the copy, which would otherwise overrun the fixed-size
    // key or leave part of it unset.
    if (!bytes || bytes->size() != key.key.size()) return tb::unexpected(not_key_file());
    std::copy(bytes->begin(), bytes->end(), key.key.begin());
    return key;
}

// There are three outcomes: an error, an empty optional when there is no record, or the key.
// load_provenance_key depends on the difference, since it may make a new key only in the empty
// case.
tb::Result<std::optional<ProvenanceKey>> read_provenance_key(const fs::path& path) {
    auto text = tb::read_bounded_record(path, kKeyFileMaxBytes);
    if (!text) return tb::unexpected(text.error());
    if (!*text) return std::optional<ProvenanceKey>();
    if (!tb::is_utf8(**text)) return tb::unexpected(tb::Error::from_errno(EINVAL, "stream did not contain valid UTF-8"));
    auto key = parse_provenance_key(**text);
    if (!key) return tb::unexpected(key.error());
    return std::optional<ProvenanceKey>(*key);
}

std::int64_t key_created_at(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    // The binding time separates containers made before labelling began;
    // a clock before 1970 can give none that means anything.
    if (since_epoch < std::chrono::system_clock::duration::zero())
        tb::panic("the system clock is before the Unix epoch; no provenance key can be made");
    // The fraction is dropped, so a key made at 1000.9 seconds is stamped 1000. A container from
    // that same second therefore does not count as older than the key.
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

tb::Status create_provenance_key_file(const fs::path& path, const ProvenanceKey& key) {
    return tb::create_file_whole(path, format_provenance_key(key), 0600);
}

fs::path made_marker_path(const fs::path& key_path) {
    fs::path p = key_path;
    // replace_extension works in place, hence the copy. A key file "provenance.key" gets the
    // marker "provenance.made" in the same directory.
    return p.replace_extension("made");
}

tb::Status write_made_marker(const fs::path& marker, std::int64_t created_at) {
    // load_provenance_key looks only at whether the marker exists and does not read this text
    // back.
    return tb::create_file_whole(marker, "made " + std::to_string(created_at) + "\n", 0600);
}

std::string provenance_key_record_error(const fs::path& marker, const tb::Error& error) {
    return "cannot record the provenance key at " + marker.string() + ": " + error.to_string();
}

tb::Bytes provenance_message(std::string_view container_name, std::string_view expected_image,
                             std::string_view pulled_digest) {
    // The fields are parted by NUL bytes so that shifting a character between them changes the
    // message: without them, name "ab" with image "c" and name "a" with image "bc" would sign the
    // same bytes. Changing the prefix, order or separators would invalidate the tags on existing
    // containers.
    std::string m = "torvex.provenance.v1";
    m.push_back('\0');
    m += strip_slashes(container_name);
    m.push_back('\0');
    m += expected_image;
    m.push_back('\0');
    m += pulled_digest;
    return tb::Bytes(m.begin(), m.end());
}

tb::Result<std::string> provenance_label(const ProvenanceKey& key, std::string_view container_name,
                                         std::string_view expected_image, std::string_view pulled_digest) {
    auto tag = tb::hmac_sha256(tb::ByteView(key.key.data(), key.key.size()),
                               provenance_message(container_name, expected_image, pulled_digest));
    if (!tag) return tb::unexpected(tag.error());
    // The tag is 32 bytes, so the label is "v1:" and 64 hex digits.
    return "v1:" + tb::encode_hex(tb::ByteView(tag->data(), tag->size()));
}

ProvenanceVerdict judge_provenance(const ProvenanceKeyState& state, const torvex_engine::ContainerInspect& c) {
    const std::string name = strip_slashes(c.name);
    if (std::holds_alternative<NotLoaded>(state)) return Refused{"this Compute's provenance key is not loaded"};
    if (const auto* f = std::get_if<Failed>(&state)) return Refused{f->text};
    const ProvenanceKey& key = std::get<ProvenanceKey>(state);
    const auto& labels = c.config.labels;
    // Once a tag is present it alone decides. A bad one is refused and does not fall through to
    // the creation-time test below.
    if (const std::string* tag_label = label(labels, kLabelProvenance)) {
        const std::string* expected = label(labels, kLabelExpectedImage);
        if (!expected) return Refused{"its provenance names no image"};
        const std::string* digest_label = label(labels, kLabelPulledDigest);
        // An absent digest label is read as the empty string, so a container signed with an empty
        // digest verifies whether or not the label was set.
        std::string digest = digest_label ? *digest_label : std::string();
        const Refused bad{"its provenance does not verify under this Compute's key"};
        if (tag_label->size() <= 2 || !tag_label->starts_with("v1:")) return bad;
        auto given = decode_hex(std::string_view(*tag_label).substr(3));
        if (!given) return bad;
        auto tag = tb::hmac_sha256(tb::ByteView(key.key.data(), key.key.size()),
                                   provenance_message(name, *expected, digest));
        // The lengths are compared first, and the contents then in constant time, so the duration
        // does not show where the first difference lies.
        if (!tag || given->size() != tag->size() ||
            !tb::constant_time_equal(*given, tb::ByteView(tag->data(), tag->size())))
            return bad;
        return Verified{*expected, digest.empty() ? std::nullopt : std::optional<std::string>(digest)};
    }
    auto created = parse_rfc3339(c.created);
    // Strictly older is required: with created_at 1700000000, a container from 1699999999 predates
    // the key and one from 1700000000 is refused. A missing or unparsable time is refused too.
    if (!c.created.empty() && created && created->unix_seconds < key.created_at) return Predates{};
    return Refused{"it carries no provenance and was not created before this Compute bound its containers"};
}

ImageVerdict judge_container_image(const ProvenanceKeyState& state, const torvex_engine::ContainerInspect& c) {
    ProvenanceVerdict v = judge_provenance(state, c);
    if (auto* r = std::get_if<Refused>(&v)) return *r;
    // A container older than the key has no signed image to compare with, so it is accepted as it
    // is.
    if (std::holds_alternative<Predates>(v)) return Accepted{};
    const auto& verified = std::get<Verified>(v);
    if (!c.image.empty() && c.image == verified.expected_image) return Accepted{};
    // Such a container has not been started yet, so it gets its own verdict, which lets a caller
    // treat it differently from one that ran the wrong image.
    if (c.state.status == "created") return CreatedWithAnotherImage{};
    return Refused{"it runs another image than " + verified.expected_image +
                   ", the one this daemon created it to run"};
}

std::optional<std::string> judge_runtime_binding(std::string_view compute_id, const ProvenanceKeyState& state,
                                                 const torvex_engine::ContainerInspect& c) {
    // Both judgements are needed: the image check also accepts containers that predate the key,
    // which the Verified test rules out, and a verified tag alone does not show that the container
    // is on the signed image. An empty result means the binding is accepted; otherwise the first
    // failed check gives the reason.
    if (!std::holds_alternative<Verified>(judge_provenance(state, c)) ||
        !std::holds_alternative<Accepted>(judge_container_image(state, c)))
        return "it is not this Compute's by its provenance binding";
    const auto& labels = c.config.labels;
    if (!labels) return "it has no labels";
    const std::string* record = label(labels, kLabelRuntimeRecord);
    if (!record || *record != "1")
        return "its image does not read the start-time record (" + std::string(kLabelRuntimeRecord) + ")";
    if (!has_runtime_version_label(labels)) return "it was created before any fill";
    const std::string volume = "torvex-runtime-" + std::string(compute_id);
    if (!mounts_volume_read_only(c.mounts, volume)) return "it does not mount " + volume + " read-only";
    return std::nullopt;
}

bool may_act_destructively(const ProvenanceKeyState& state, const torvex_engine::ContainerInspect& c) {
    // Stricter than the image check: a container that merely predates the key may be accepted
    // there, but is not enough here. The image it runs plays no part.
    return std::holds_alternative<Verified>(judge_provenance(state, c));
}

// Key and marker together decide the result. Both present gives the key; a marker without a key is
// Failed; a key without a marker is used and the marker is written; neither means a new key is
// made. Problems are returned as Failed with a text, which judge_provenance then gives as its
// reason for refusing.
ProvenanceKeyState load_provenance_key(const fs::path& key_path) {
    const fs::path marker = made_marker_path(key_path);
    const std::string kp = key_path.string(), mp = marker.string();
    // Temporaries of a set-up that was killed before it linked them in place.
    {
        const std::string key_name = key_path.filename().string(), marker_name = marker.filename().string();
        fs::path dir = key_path.parent_path();
        // A bare file name has an empty parent path, which here means the current directory.
        if (dir.empty()) dir = ".";
        // The filter limits the sweep to temporaries of these two files, leaving those of other
        // files in the directory alone. A failed sweep is only logged, as the key can still be
        // read.
        auto swept = tb::remove_stale_temporaries(
            dir, [&](std::string_view target) { return target == key_name || target == marker_name; });
        if (!swept) {
            tb::log::warn(kKeyTarget, "cannot remove the temporaries of an earlier key set-up",
                          {{"path", kp}, {"error", swept.error().to_string()}});
        }
    }
    struct stat st;
    // lstat looks at the name itself, so even a dangling symbolic link counts as a marker.
    bool made = ::lstat(marker.c_str(), &st) == 0;
    // Only a clear "no such file" means that no key was made. Taking another error for absence
    // could lead to a new key, under which existing tags would no longer verify.
    if (!made && errno != ENOENT) {
        return Failed{"cannot tell whether a provenance key was made (" + mp + ": " +
                      tb::Error::from_errno(errno).to_string() + ")"};
    }
    // An empty key file without the marker is what a set-up of earlier
    // versions left when it was killed between creating the file and
    // filling it: no key was ever in it, so nothing can be labelled under it,
    // and it is made afresh.
    if (!made && ::lstat(key_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
        st.st_uid == ::geteuid()) {
        tb::log::warn(kKeyTarget, "an empty provenance key file that was never filled is made anew",
                      {{"path", kp}});
        if (::unlink(key_path.c_str()) != 0 && errno != ENOENT) {
            return Failed{"cannot make the provenance key at " + kp + ": " +
                          tb::Error::from_errno(errno).to_string()};
        }
    }
    auto unreadable = [&](const tb::Error& e) {
        return Failed{"the provenance key at " + kp + " is unreadable (" + e.to_string() +
                      "); nothing is created or started until it is restored"};
    };
    auto read = read_provenance_key(key_path);
    if (!read) return unreadable(read.error());
    if (made) {
        if (!*read) {
            return Failed{"the provenance key at " + kp + " is missing, and this Compute made one (" + mp +
                          " says so); nothing is created or started until it is restored"};
        }
        return **read;
    }
    if (*read) {
        // The key is already on disk and usable, so a failed marker is just a warning, and the
        // next load tries to write it again.
        if (auto w = write_made_marker(marker, (*read)->created_at); !w) {
            tb::log::warn(kKeyTarget, "cannot record the provenance key",
                          {{"path", mp}, {"error", w.error().to_string()}});
        }
        return **read;
    }
    ProvenanceKey key;
    if (!tb::random_bytes(std::span<std::uint8_t>(key.key.data(), key.key.size()))) {
        return Failed{"cannot make the provenance key at " + kp + ": no randomness for a provenance key"};
    }
    key.created_at = key_created_at(std::chrono::system_clock::now());
    // The key must be written before the marker. A stop between the two leaves a key without a
    // marker, which the next load repairs; the reverse order would leave a marker without a key,
    // which counts as a lost key.
    if (auto c = create_provenance_key_file(key_path, key); !c) {
        return Failed{"cannot make the provenance key at " + kp + ": " + c.error().to_string()};
    }
    if (auto w = write_made_marker(marker, key.created_at); !w) return Failed{provenance_key_record_error(marker, w.error())};
    return key;
}

bool has_runtime_version_label(const std::optional<torvex_engine::Labels>& labels) {
    // Presence is enough: an empty version label counts as well.
    return label(labels, kLabelRuntimeVersion) != nullptr;
}

bool mounts_volume_read_only(const std::vector<torvex_engine::MountPoint>& mounts, std::string_view volume) {
    for (const auto& m : mounts) {
        // Only a flag that is present and false says read-only.
        if (m.name == volume && m.destination == kRuntimeMountPath && m.rw == false) return true;
    }
    return false;
}

}  // namespace torvex_compute_core::docker::provenance
