/*
 * Generates, parses and prints 128-bit UUIDs. The strict and the lenient parser share one digit
 * loop and differ only in the letter case, bare form and wrappers they let through. Version 4
 * needs nothing but random bytes, while version 7 goes through a generator that keeps its last
 * timestamp and counter under a mutex, so that each value sorts after the one before. Failures
 * travel back as Result errors, and a failed random draw keeps its own error with context added.
 */
#include "torvex_base/uuid.hpp"

#include <chrono>

#include "torvex_base/crypto.hpp"

namespace torvex_base {

namespace {

// The packing in next() splits these 42 bits into 12 and 30 with fixed shifts, so a new width
// means changing those too.
constexpr unsigned counter_bits = 42;
constexpr std::uint64_t counter_max = (std::uint64_t{1} << counter_bits) - 1;
constexpr std::uint64_t timestamp_max = (std::uint64_t{1} << 48) - 1;
// Indexes into the 36-character text, each counting the hyphens before it: 8, then 8 + 1 + 4 = 13,
// and so on.
constexpr std::size_t hyphen_positions[] = {8, 13, 18, 23};

int hex_value(char c, bool allow_upper) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (allow_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hyphen_position(std::size_t i) {
    for (std::size_t p : hyphen_positions)
        if (p == i) return true;
    return false;
}

// 36 characters with hyphens, or (when `allow_bare`) 32 hex digits alone.
bool parse_hex_form(std::string_view text, bool allow_upper, bool allow_bare, Uuid::Octets& out) {
    // Length alone picks the form. Either one leaves exactly 32 digit places, so the loop cannot
    // write past the 16 octets.
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && !(allow_bare && text.size() == 32)) return false;
    std::size_t n = 0;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && is_hyphen_position(i)) {
            if (text[i] != '-') return false;
            continue;
        }
        const int v = hex_value(text[i], allow_upper);
        if (v < 0) return false;
        // A negative high means no digit is waiting: "7f" stores 7 first, then writes (7 << 4) |
        // 15 = 127.
        if (high < 0) {
            high = v;
        } else {
            out[n++] = static_cast<std::uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    return n == 16;
}

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::int64_t system_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UuidV7Generator& process_generator() {
    // Built on first use, which C++ makes thread-safe; sharing one instance is what orders values
    // across threads.
    static UuidV7Generator generator;
    return generator;
}

}  // namespace

std::string_view error_text(UuidError e) {
    switch (e) {
        case UuidError::InvalidText: return "not a UUID text";
        case UuidError::NotCanonical: return "not a UUID in canonical form (36 lower-case hex digits and hyphens)";
        case UuidError::Random: return "cannot draw random bits for a UUID";
        case UuidError::Exhausted: return "the time-ordered UUID timestamp is exhausted";
    }
    return "invalid UUID";
}

Result<Uuid> Uuid::new_v4() {
    Octets o{};
    if (auto r = random_bytes(o); !r) return unexpected(std::move(r).error().context(std::string(error_text(UuidError::Random))));
    // The version replaces the high four bits and the variant the top two of octet 8: 0xab becomes
    // 0x4b here, and 0xff becomes 0xbf below.
    o[6] = static_cast<std::uint8_t>((o[6] & 0x0f) | 0x40);
    o[8] = static_cast<std::uint8_t>((o[8] & 0x3f) | 0x80);
    return Uuid(o);
}

Result<Uuid> Uuid::new_v7() { return process_generator().next(); }

Result<Uuid> Uuid::parse(std::string_view text) {
    Octets o{};
    if (!parse_hex_form(text, false, false, o)) return unexpected(Error(UuidError::NotCanonical));
    return Uuid(o);
}

Result<Uuid> Uuid::parse_lenient(std::string_view text) {
    std::string_view core = text;
    // Only one wrapper is removed, so braces after the prefix fail on length. The size test below
    // keeps front() and back() off an empty text.
    if (starts_with_ignoring_case(core, "urn:uuid:")) {
        core.remove_prefix(9);
    } else if (core.size() >= 2 && core.front() == '{' && core.back() == '}') {
        core = core.substr(1, core.size() - 2);
    }
    Octets o{};
    if (!parse_hex_form(core, true, true, o)) return unexpected(Error(UuidError::InvalidText));
    return Uuid(o);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < octets_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[octets_[i] >> 4];
        out += digits[octets_[i] & 0x0f];
    }
    return out;
}

UuidV7Generator::UuidV7Generator() : UuidV7Generator(system_clock_ms) {}

UuidV7Generator::UuidV7Generator(Clock clock) : clock_(std::move(clock)) {}

Result<Uuid> UuidV7Generator::next() {
    // Random bits are drawn before taking the lock: 4 for the tail of the
    // value, 6 for a counter start should this call need one.
    std::array<std::uint8_t, 10> random{};
    if (auto r = random_bytes(random); !r)
        return unexpected(std::move(r).error().context(std::string(error_text(UuidError::Random))));
    std::uint64_t fresh_counter = 0;
    for (std::size_t i = 4; i < 10; ++i) fresh_counter = (fresh_counter << 8) | random[i];
    // Clearing the top bit leaves at least 2^41 increments before the counter can run out.
    fresh_counter &= counter_max >> 1;

    std::uint64_t ms = 0;
    std::uint64_t counter = 0;
    {
        // The clock is called under this lock, so a custom clock must not call next() on the same
        // generator.
        std::lock_guard lock(mutex_);
        const std::int64_t now_signed = clock_();
        const std::uint64_t now =
            now_signed < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(now_signed), timestamp_max);
        // Without started_, a first reading of 0 would not count as new and the counter would
        // start unseeded. With last_ms_ at 1000, a reading of 990 stays on 1000 and increments the
        // counter.
        if (!started_ || now > last_ms_) {
            last_ms_ = now;
            counter_ = fresh_counter;
            started_ = true;
        } else if (counter_ < counter_max) {
            ++counter_;
        } else {
            // Out of counter values for this millisecond: borrow the next one.
            // (At the 48-bit end of time there is nothing left to borrow.)
            if (last_ms_ == timestamp_max) return unexpected(Error(UuidError::Exhausted));
            // The counter may restart lower because the timestamp fills the leading octets and
            // decides the comparison first.
            ++last_ms_;
            counter_ = fresh_counter;
        }
        ms = last_ms_;
        counter = counter_;
    }

    Uuid::Octets o{};
    // Most significant octet first, so comparing octets in order compares times.
    for (int i = 0; i < 6; ++i) o[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    // A counter of 2^30 + 5 gives 1 here and 5 below, so octets 6 to 11 read 70 01 80 00 00 05.
    const std::uint64_t rand_a = counter >> 30;             // 12 bits
    const std::uint64_t rand_b_high = counter & 0x3fffffff;  // 30 bits
    o[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
    o[7] = static_cast<std::uint8_t>(rand_a);
    o[8] = static_cast<std::uint8_t>(0x80 | (rand_b_high >> 24));
    o[9] = static_cast<std::uint8_t>(rand_b_high >> 16);
    o[10] = static_cast<std::uint8_t>(rand_b_high >> 8);
    o[11] = static_cast<std::uint8_t>(rand_b_high);
    for (int i = 0; i < 4; ++i) o[12 + i] = random[i];
    return Uuid(o);
}

// Reverses the big-endian packing in next(). The version is not checked, so another kind of UUID
// just yields its first 48 bits.
std::uint64_t UuidV7Generator::timestamp_ms(const Uuid& uuid) {
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | uuid.octets()[i];
    return ms;
}

}  // namespace torvex_base
