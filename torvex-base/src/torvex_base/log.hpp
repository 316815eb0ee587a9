#pragma once
// Structured logging on spdlog. A record has a target (the module path, e.g.
// "torvex_server::session_hub"), a level, a short fixed message and named
// fields rendered as key=value after the message:
//
//   log::info("torvex_compute_core::daemon", "connection epoch ended",
//             {{"epoch", 3}, {"cause", "credentials near expiry"}});
//
// Values that hold a Secret render as "[redacted]".

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "torvex_base/secret.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}

namespace torvex_base::log {

enum class Level { trace, debug, info, warn, error, critical, off };

struct Field {
    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(render(v)) {}

    std::string_view key;
    std::string value;

private:
    template <class T>
    static std::string render(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
        } else {
            return fmt::format("{}", v);
        }
    }
};

// The logger of a target, created on first use with the process's sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::error, t, m, f); }

// "message key=value key2=\"two words\"": values with spaces, quotes, '=' or
// control characters are quoted and escaped so a record stays on one line.
std::string render_record(std::string_view message, std::initializer_list<Field> fields);

// The level of every logger, present and future, except those given a level
// of their own with set_target_level.
void set_level(Level level);
// The level of one target, present and future, whatever set_level says later.
void set_target_level(std::string_view target, Level level);

// Adds a size-capped rotating file sink to every logger (the application's
// log file: at most max_bytes per file).
void add_rotating_file(const std::filesystem::path& path, std::size_t max_bytes = 5'000'000,
                       std::size_t max_files = 3);

// Replaces all sinks with these (an application's own outputs and line form).
void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

// Replaces all sinks with one that appends rendered lines to `out` (tests).
void capture_for_tests(std::shared_ptr<std::string> out);
// Back to the default stderr sink.
void reset_sinks();

// Blocks until buffered records are written out (before a crash report ends the process).
void flush_all();

}  // namespace torvex_base::log
