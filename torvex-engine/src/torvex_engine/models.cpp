#include "torvex_engine/models.hpp"

namespace torvex_engine {

std::string Logs::text(LogStream stream) const {
    std::string out;
    for (const auto& f : frames) {
        if (f.stream == stream || f.stream == LogStream::raw) out += f.data;
    }
    return out;
}

std::string Logs::all() const {
    std::string out;
    for (const auto& f : frames) out += f.data;
    return out;
}

}  // namespace torvex_engine
