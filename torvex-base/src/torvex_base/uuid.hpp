#pragma once
// UUIDs (RFC 9562): random version-4 and time-ordered version-7 generation,
// the canonical text form (36 lower-case characters, 8-4-4-4-12 with hyphens),
// a strict parser of that form and a lenient parser of the usual spellings.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_base {

enum class UuidError {
    InvalidText,
    NotCanonical,
    Random,
    Exhausted,
};
std::string_view error_text(UuidError e);

class Uuid {
public:
    using Octets = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr Uuid() = default;
    explicit constexpr Uuid(const Octets& octets) : octets_(octets) {}

    // A random UUID, version 4.
    static Result<Uuid> new_v4();
    // A time-ordered UUID, version 7, from the process-wide generator: every
    // value is greater than every earlier one of this process.
    static Result<Uuid> new_v7();

    // Accepts only the canonical form: 36 characters, lower-case hex digits in
    // groups of 8, 4, 4, 4 and 12 joined by hyphens. Any version and variant.
    static Result<Uuid> parse(std::string_view text);
    // Accepts the canonical form and the usual other spellings: upper or mixed
    // case, 32 hex digits without hyphens, and either of these inside braces
    // "{...}" or after a "urn:uuid:" prefix (prefix in any case).
    static Result<Uuid> parse_lenient(std::string_view text);

    const Octets& octets() const { return octets_; }
    // The version field (the high four bits of octet 6).
    int version() const { return octets_[6] >> 4; }
    std::string to_string() const;

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Octets octets_{};
};

// Version-7 generation with a 42-bit counter in the bits after the millisecond
// timestamp (RFC 9562 section 6.2, method 1), so that values made within one
// millisecond still increase. The counter starts at a random value below 2^41
// each new millisecond; when it would overflow, or while the clock stands
// behind the last timestamp used (a clock stepped backwards), the generator
// keeps counting on the last timestamp, moving that timestamp one millisecond
// ahead when the counter runs out. The last 32 bits are random in every value.
class UuidV7Generator {
public:
    // Milliseconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    UuidV7Generator();  // the system clock
    explicit UuidV7Generator(Clock clock);

    // Thread-safe.
    Result<Uuid> next();

    // The millisecond timestamp of a version-7 UUID.
    static std::uint64_t timestamp_ms(const Uuid& uuid);

private:
    std::mutex mutex_;
    Clock clock_;
    std::uint64_t last_ms_ = 0;
    std::uint64_t counter_ = 0;
    bool started_ = false;
};

}  // namespace torvex_base
