#include "torvex_base/log.hpp"

#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace torvex_base::log {

namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %-5l %n: %v";

std::unique_ptr<spdlog::formatter> utc_formatter() {
    return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

class StringSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StringSink(std::shared_ptr<std::string> out) : out_(std::move(out)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        out_->append(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::shared_ptr<std::string> out_;
};

// All loggers share one distributing sink, so a sink added later (the log
// file) reaches loggers that already exist.
struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
    // Targets whose level was set on their own; set_level leaves them alone.
    std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;

    Registry() { reset(); }

    spdlog::level::level_enum level_of(std::string_view target) const {
        auto it = target_levels.find(target);
        return it == target_levels.end() ? level : it->second;
    }

    void reset() {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(utc_formatter());
        sinks->set_sinks({err});
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may run during exit
    return *r;
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (unsigned char c : v) {
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
    }
    return false;
}

void append_value(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out += v;
        return;
    }
    out += '"';
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    l->set_level(r.level_of(target));
    l->flush_on(spdlog::level::warn);
    r.loggers.emplace(std::string(target), l);
    return l;
}

bool enabled(Level level, std::string_view target) { return logger(target)->should_log(to_spdlog(level)); }

std::string render_record(std::string_view message, std::initializer_list<Field> fields) {
    std::string out(message);
    for (const auto& f : fields) {
        out += ' ';
        out += f.key;
        out += '=';
        append_value(out, f.value);
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto l = logger(target);
    auto lvl = to_spdlog(level);
    if (!l->should_log(lvl)) return;
    l->log(lvl, "{}", render_record(message, fields));
}

void set_level(Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.level = to_spdlog(level);
    for (auto& [name, l] : r.loggers) l->set_level(r.level_of(name));
}

void set_target_level(std::string_view target, Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.target_levels.insert_or_assign(std::string(target), to_spdlog(level));
    if (auto it = r.loggers.find(target); it != r.loggers.end()) it->second->set_level(to_spdlog(level));
}

void add_rotating_file(const std::filesystem::path& path, std::size_t max_bytes, std::size_t max_files) {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), max_bytes, max_files);
    sink->set_formatter(utc_formatter());
    registry().sinks->add_sink(sink);
}

void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) { registry().sinks->set_sinks(std::move(sinks)); }

void capture_for_tests(std::shared_ptr<std::string> out) {
    auto sink = std::make_shared<StringSink>(std::move(out));
    sink->set_pattern("%l %n: %v");
    registry().sinks->set_sinks({sink});
}

void reset_sinks() { registry().reset(); }

void flush_all() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [_, l] : r.loggers) l->flush();
    r.sinks->flush();
}

}  // namespace torvex_base::log
