#pragma once
// Result<T, E>: a value or an error, shaped like std::expected so that it can be
// swapped for it once the toolchain has one.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "torvex_base/error.hpp"

namespace torvex_base {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Thrown only by value() on an error: a programming fault, never a control path.
class BadResultAccess : public std::exception {
public:
    const char* what() const noexcept override { return "result holds an error"; }
};

// GCC 12 follows a moved std::variant poorly: a Result moved through
// inlined handlers (Asio's completion handlers, channel sends) is reported
// as maybe uninitialized (-Wmaybe-uninitialized) inside libstdc++'s variant.
// The implicit copy and move constructors are declared here, at the class's
// name, so the pragma quiets those reports and nothing else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T, class E = Error>
class [[nodiscard]] Result {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
public:
    using value_type = T;
    using error_type = E;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                 !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }

    T& operator*() & { assert(has_value()); return std::get<0>(v_); }
    const T& operator*() const& { assert(has_value()); return std::get<0>(v_); }
    T&& operator*() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T* operator->() { assert(has_value()); return &std::get<0>(v_); }
    const T* operator->() const { assert(has_value()); return &std::get<0>(v_); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    // Wraps the error with a context text; a value passes through unchanged.
    Result context(std::string ctx) &&
        requires std::is_same_v<E, Error>
    {
        if (!has_value()) std::get<1>(v_) = std::move(std::get<1>(v_)).context(std::move(ctx));
        return std::move(*this);
    }

private:
    void check() const {
        if (!has_value()) throw BadResultAccess();
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> u) : error_(std::move(u).error()), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const {
        if (!ok_) throw BadResultAccess();
    }
    E& error() & { assert(!ok_); return error_; }
    const E& error() const& { assert(!ok_); return error_; }
    E&& error() && { assert(!ok_); return std::move(error_); }

    Result context(std::string ctx) &&
        requires std::is_same_v<E, Error>
    {
        if (!ok_) error_ = std::move(error_).context(std::move(ctx));
        return std::move(*this);
    }

private:
    E error_{};
    bool ok_ = true;
};

using Status = Result<void, Error>;

inline Status ok() { return {}; }

}  // namespace torvex_base

// Early return of the error of a Result-valued expression (plain functions only:
// GCC does not take co_return inside a statement expression).
#define TORVEX_TRY(expr)                                                        \
    ({                                                                          \
        auto torvex_try_r_ = (expr);                                            \
        if (!torvex_try_r_.has_value())                                         \
            return ::torvex_base::unexpected(std::move(torvex_try_r_).error()); \
        std::move(torvex_try_r_).value();                                       \
    })
