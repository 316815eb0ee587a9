#include "torvex_desktop_app_lib/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace torvex_desktop_app_lib {

namespace log = torvex_base::log;
using torvex_base::unexpected;

namespace {


log::Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return log::Level::trace;
        case spdlog::level::debug: return log::Level::debug;
        case spdlog::level::info: return log::Level::info;
        case spdlog::level::warn: return log::Level::warn;
        default: return log::Level::error;
    }
}

std::string line_of(const spdlog::details::log_msg& msg) {
    return format_log_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                           from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { write_all(STDOUT_FILENO, line_of(msg)); }
    void flush_() override {}
};

// One file only: a record that would take a non-empty file past the cap
// deletes it and begins a new one with that record.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    CappedFileSink(std::filesystem::path path, std::size_t cap) : path_(std::move(path)), cap_(cap) {}
    ~CappedFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    torvex_base::Result<void, std::string> open_at_start() {
        if (auto r = open(); !r) return r;
        if (size_ >= cap_) return renew();
        return {};
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto line = line_of(msg);
        if (fd_ < 0 || (size_ > 0 && size_ + line.size() > cap_)) (void)renew();
        if (fd_ < 0) return;
        if (write_all(fd_, line)) size_ += line.size();
    }
    void flush_() override {}

private:
    torvex_base::Result<void, std::string> open() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return unexpected(fmt::format("cannot open the log file {}: {}", path_.string(), std::strerror(errno)));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return unexpected(fmt::format("the log file {} is not a regular file", path_.string()));
        }
        // A file an older build left readable by others is narrowed.
        ::fchmod(fd, 0600);
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        size_ = static_cast<std::size_t>(st.st_size);
        return {};
    }
    torvex_base::Result<void, std::string> renew() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        return open();
    }

    std::filesystem::path path_;
    std::size_t cap_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, log::Level level,
                            std::string_view message) {
    auto t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::string_view word = level == log::Level::trace   ? "TRACE"
                            : level == log::Level::debug ? "DEBUG"
                            : level == log::Level::info  ? "INFO"
                            : level == log::Level::warn  ? "WARN"
                                                         : "ERROR";
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, word, message);
}

torvex_base::Result<std::filesystem::path, std::string> log_directory(std::string_view identifier) {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return unexpected(std::string("no home directory"));
    }
    return base / std::string(identifier) / "logs";
}

torvex_base::Result<void, std::string> install_logging(const LoggingOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(options.directory, ec);
    if (ec) return unexpected(fmt::format("cannot create the log directory {}: {}", options.directory.string(), ec.message()));
    // Log lines name machines, workspaces and people: the folder is the owner's alone.
    ::chmod(options.directory.c_str(), 0700);
    auto file = std::make_shared<CappedFileSink>(options.directory / (options.product_name + ".log"), options.cap);
    if (auto r = file->open_at_start(); !r) return r;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    if (options.to_stdout) sinks.push_back(std::make_shared<StdoutSink>());
    sinks.push_back(file);
    log::set_level(log::Level::info);
    if (options.bwe_debug) log::set_target_level(kBweTarget, log::Level::debug);
    log::set_sinks(std::move(sinks));
    return {};
}

}  // namespace torvex_desktop_app_lib
