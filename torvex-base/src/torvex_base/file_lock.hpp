#pragma once
// Exclusive advisory (flock) locks on lock files. The lock belongs to the open
// file description: another process, or another open of the same file in this
// process, cannot take it while it is held. Lock files are created on demand
// and never removed here.

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"

namespace torvex_base {

class FileLock {
public:
    // Takes the lock without waiting. nullopt: someone else holds it.
    static Result<std::optional<FileLock>> try_lock_exclusive(const std::filesystem::path& path);
    // Waits until the lock is free, trying again every `retry` (the kernel
    // tells nobody when an flock is released). A wait like any other: it
    // blocks no thread and a cancelled one leaves nothing behind.
    static boost::asio::awaitable<Result<FileLock>> lock_exclusive(
        std::filesystem::path path, std::chrono::milliseconds retry = std::chrono::milliseconds(50));
    // Blocks the calling thread (a blocking-pool job) until the lock is held.
    // For lock files that their holders may remove: a lock taken on a file
    // the path no longer names is dropped and taken again on the one it names
    // now, so two holders never each hold a lock on a different file.
    static Result<FileLock> lock_exclusive_blocking(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Unlocks and closes; the lock file stays.
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    void release() noexcept;

    int fd_ = -1;
};

}  // namespace torvex_base
