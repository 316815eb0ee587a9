#pragma once
// Secret<T>: a value (token, seed, grant, pull token) that never prints itself.
// Formatting, streaming and logging show "[redacted]"; the value is reached
// only through expose(), so every use of the clear value is explicit.

#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace torvex_base {

inline constexpr const char* kRedacted = "[redacted]";

template <class T = std::string>
class Secret {
public:
    Secret() = default;
    explicit Secret(T value) : value_(std::move(value)) {}

    const T& expose() const { return value_; }
    T& expose_mut() { return value_; }

    bool empty() const requires requires(const T& t) { t.empty(); } { return value_.empty(); }

    friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }
    friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

private:
    T value_{};
};

}  // namespace torvex_base

template <class T>
struct fmt::formatter<torvex_base::Secret<T>> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const torvex_base::Secret<T>&, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(torvex_base::kRedacted, ctx);
    }
};
