#pragma once
// Per-container runtime pins: which runtime version a desk container is
// confirmed to run and which it is about to start on. Blocking calls for the
// blocking pool; writers hold the store lock ".lock".

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_compute_core::docker::runtime_pins {

bool is_plain_version(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool is_container_id(std::string_view id);
// The store directory beside the provenance key file.
std::filesystem::path runtime_pins_path(const std::filesystem::path& key_file);

struct PinRecord {
    std::optional<std::string> confirmed;
    std::optional<std::string> pending;
    friend bool operator==(const PinRecord&, const PinRecord&) = default;
};

// A held exclusive lock; released when destroyed.
class PinLock {
public:
    explicit PinLock(int fd) : fd_(fd) {}
    PinLock(PinLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    PinLock& operator=(PinLock&&) = delete;
    PinLock(const PinLock&) = delete;
    ~PinLock();

private:
    int fd_;
};

torvex_base::Status check_record_owner(mode_t mode, uid_t owner, const std::filesystem::path& path, mode_t allowed);
torvex_base::Result<std::optional<std::string>> read_pin_file(const std::filesystem::path& dir, std::string_view name);
torvex_base::Result<PinRecord> read_pin_record(const std::filesystem::path& dir, std::string_view container_id);
torvex_base::Status write_pin_record(const std::filesystem::path& dir, std::string_view container_id,
                                     const PinRecord& record);
torvex_base::Result<std::optional<std::string>> read_current_version(const std::filesystem::path& dir);
// Nothing when the timeout passed.
torvex_base::Result<std::optional<PinLock>> lock_pin_file(const std::filesystem::path& dir, std::string_view name,
                                                          unsigned timeout_seconds);

}  // namespace torvex_compute_core::docker::runtime_pins
