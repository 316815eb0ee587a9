/*
 * Keeps small text records in one store directory, a file per container, plus the file locks that
 * order their writers. Reads pass through read_pin_file, which vets type, owner, mode, link count
 * and size before read_pin_record or read_current_version parses the text. Anything malformed is
 * an error and is never taken for an absent record. The readers and the writer take no lock
 * themselves, so a caller that reads a record, changes it and writes it back must hold the PinLock
 * from lock_pin_file across the whole sequence.
 */
#include "torvex_compute_core/docker/runtime_pins.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "torvex_base/files.hpp"
#include "torvex_base/text.hpp"

namespace torvex_compute_core::docker::runtime_pins {

namespace tb = torvex_base;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBytes = 256;

tb::Error pins_error(std::string_view subject, std::string_view problem) {
    return tb::Error::from_errno(EINVAL, "runtime pins: " + std::string(subject) + " " + std::string(problem));
}


// Makes a removal durable: unlink changes the directory, not the file, so the directory itself has
// to be flushed.
tb::Status sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tb::unexpected(tb::Error::from_errno(errno));
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return tb::unexpected(tb::Error::from_errno(err));
    return tb::ok();
}

// The first use of the store in this process, before any of its writes,
// clears the temporaries of pin records whose writers were killed. A sweep
// that fails is tried at the next use; the records are whole either way.
void sweep_once(const fs::path& dir) {
    (void)tb::remove_stale_temporaries_once(dir, [](std::string_view target) { return is_container_id(target); });
}

}  // namespace

// Accepted text holds no space, newline or slash, which the record format relies on when it splits
// lines and slots. "1.4.0-rc1" passes; "v1.4", "1..2" and an empty string do not.
bool is_plain_version(std::string_view t) {
    if (t.empty() || t.size() > 64 || t[0] < '0' || t[0] > '9' || t.find("..") != std::string_view::npos) return false;
    for (char c : t) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

fs::path runtime_pins_path(const fs::path& key_file) {
    // ".." names a directory, not a file: such a path has no file name to
    // replace, and the store takes the empty name inside it.
    if (!key_file.has_filename() || key_file.filename() == "..") return key_file / ".runtime-pins";
    // "desk.provenance.key" becomes "desk.runtime-pins"; a name without the suffix is kept whole,
    // so "desk.key" becomes "desk.key.runtime-pins".
    std::string name = tb::utf8_decode_lossy(key_file.filename().string());
    constexpr std::string_view suffix = ".provenance.key";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    fs::path out = key_file;
    return out.replace_filename(name + ".runtime-pins");
}

PinLock::~PinLock() {
    // Closing the descriptor drops the flock. A moved-from lock holds -1, so one object alone
    // closes it.
    if (fd_ >= 0) ::close(fd_);
}

tb::Status check_record_owner(mode_t mode, uid_t owner, const fs::path& path, mode_t allowed) {
    if (owner != ::geteuid()) return tb::unexpected(pins_error(path.string(), "is not the daemon's"));
    // Looks at owner-execute and all group and other bits, less those allowed. With 0600 allowed,
    // mode 0644 leaves 0044 and is refused; a directory passes S_IRWXU so that its own execute bit
    // is accepted. File type bits fall outside the mask, so st_mode can be passed whole.
    if ((mode & ~allowed & (S_IXUSR | 077)) != 0) return tb::unexpected(pins_error(path.string(), "is open to others"));
    return tb::ok();
}

// An empty optional means there is no such file, which callers treat as a normal state and not as
// a failure.
tb::Result<std::optional<std::string>> read_pin_file(const fs::path& dir, std::string_view name) {
    sweep_once(dir);
    const fs::path path = dir / std::string(name);
    auto text = tb::read_checked_file(path, kMaxBytes, [&](const struct stat& st) -> tb::Status {
        if (!S_ISREG(st.st_mode)) return tb::unexpected(pins_error(name, "is not a regular file"));
        TORVEX_TRY(check_record_owner(st.st_mode, st.st_uid, path, S_IRUSR | S_IWUSR));
        // A second name of the file may sit where others can replace or read it.
        if (st.st_nlink != 1) return tb::unexpected(pins_error(path.string(), "has more than one link"));
        if (static_cast<std::uintmax_t>(st.st_size) > kMaxBytes)
            return tb::unexpected(pins_error(name, "is longer than a record"));
        return tb::ok();
    });
    if (!text) {
        // The file can grow after its size was checked; both cases report the same problem.
        if (text.error().is(tb::FileError::RecordGrewWhileRead))
            return tb::unexpected(pins_error(name, "is longer than a record"));
        return tb::unexpected(text.error());
    }
    if (*text && !tb::is_utf8(**text))
        return tb::unexpected(tb::Error::from_errno(EINVAL, "stream did not contain valid UTF-8"));
    return text;
}

// The fixed length and alphabet let an ID serve as a file name: it cannot hold a slash or equal
// ".lock", ".current" or a desk lock's name.
bool is_container_id(std::string_view id) {
    if (id.size() != 64) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

tb::Result<PinRecord> read_pin_record(const fs::path& dir, std::string_view id) {
    if (!is_container_id(id)) return tb::unexpected(pins_error("a container ID", "is not 64 lowercase hex digits"));
    auto text = read_pin_file(dir, id);
    if (!text) return tb::unexpected(text.error());
    PinRecord rec;
    // No file gives a record with both slots empty. A file that exists but holds no line is
    // refused further down.
    if (!*text) return rec;
    std::string_view rest = **text;
    bool any = false;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) return tb::unexpected(pins_error(id, "ends without a newline"));
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        // Splits at the first space; a second one would land in the version and be refused there.
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return tb::unexpected(pins_error(id, "holds a line that is no record"));
        std::string_view slot = line.substr(0, sp), version = line.substr(sp + 1);
        std::optional<std::string>* target = slot == "confirmed" ? &rec.confirmed
                                             : slot == "pending"  ? &rec.pending
                                                                  : nullptr;
        if (!target || !is_plain_version(version))
            return tb::unexpected(pins_error(id, "holds a line that is no record"));
        // The slots may come in either order, but a repeated one leaves no way to tell which value
        // holds.
        if (*target) return tb::unexpected(pins_error(id, "names one slot twice"));
        *target = std::string(version);
        any = true;
    }
    if (!any) return tb::unexpected(pins_error(id, "is empty"));
    return rec;
}

tb::Status write_pin_record(const fs::path& dir, std::string_view id, const PinRecord& rec) {
    if (!is_container_id(id)) return tb::unexpected(pins_error("a container ID", "is not 64 lowercase hex digits"));
    sweep_once(dir);
    const fs::path path = dir / std::string(id);
    // An empty record is stored as no file, because the reader refuses an empty one. A file
    // already gone counts as success, so a removal can be repeated.
    if (!rec.confirmed && !rec.pending) {
        if (::unlink(path.c_str()) != 0) {
            if (errno == ENOENT) return tb::ok();
            return tb::unexpected(tb::Error::from_errno(errno));
        }
        return sync_dir(dir);
    }
    std::string text;
    for (const auto& [slot, v] : {std::pair{"confirmed", &rec.confirmed}, std::pair{"pending", &rec.pending}}) {
        if (!*v) continue;
        // Checked before anything is written, so that a stored record can be read back.
        if (!is_plain_version(**v)) return tb::unexpected(pins_error(id, "would hold no version"));
        text += std::string(slot) + " " + **v + "\n";
    }
    // A uniquely named, exclusively created temporary: two writers (a store
    // lock not honoured, or two processes) never write through one file.
    return tb::write_file_atomically(path, text, 0600, tb::TempName::Unique);
}

tb::Result<std::optional<std::string>> read_current_version(const fs::path& dir) {
    auto text = read_pin_file(dir, ".current");
    if (!text) return tb::unexpected(text.error());
    if (!*text) return std::optional<std::string>();
    std::string_view t = **text;
    // The ends_with test comes first and keeps size() - 1 from wrapping on empty text. In
    // "1.4.0\n\n" a newline stays in the version and is refused.
    if (!t.ends_with('\n') || !is_plain_version(t.substr(0, t.size() - 1)))
        return tb::unexpected(pins_error(".current", "is not one version"));
    return std::optional<std::string>(std::string(t.substr(0, t.size() - 1)));
}

tb::Result<std::optional<PinLock>> lock_pin_file(const fs::path& dir, std::string_view name, unsigned timeout_seconds) {
    // One deadline covers the waiting and any reopening below. A timeout of 0 still makes one
    // attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    sweep_once(dir);
    const fs::path path = dir / std::string(name);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return tb::unexpected(tb::Error::from_errno(errno));
        // Owns the descriptor before the lock is taken, so every return below closes it.
        PinLock held(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) return tb::unexpected(tb::Error::from_errno(errno));
        if (!S_ISREG(st.st_mode)) return tb::unexpected(pins_error(name, "is not a regular file"));
        if (auto ok = check_record_owner(st.st_mode, st.st_uid, path, S_IRUSR | S_IWUSR); !ok)
            return tb::unexpected(ok.error());
        // Polled every 25 ms because a blocking flock has no timeout of its own.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return tb::unexpected(tb::Error::from_errno(errno));
            if (std::chrono::steady_clock::now() >= deadline) return std::optional<PinLock>();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // A lock file removed or replaced meanwhile is not the lock others take.
        struct stat now;
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return std::optional<PinLock>(std::move(held));
        // On a mismatch the stale descriptor closes at the end of this round, and the next opens
        // the path anew.
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<PinLock>();
    }
}

}  // namespace torvex_compute_core::docker::runtime_pins
