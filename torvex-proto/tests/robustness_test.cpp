// Hostile input for every decoder: pseudo-random bytes, randomly built field
// sequences and mutations of valid messages. Nothing may crash, read past the
// input (each input sits in a heap block of its exact size, so an address
// sanitizer build catches overreads) or allocate for a declared length that the
// input does not hold.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "../fuzz/decoders.hpp"
#include "alloc_probe.hpp"
#include "kinds_message.hpp"
#include "samples.hpp"
#include "wire_builder.hpp"

namespace torvex_proto::test {
namespace {

using WT = WireType;

// All draws come from one engine, so a test's inputs follow from its seed and the exact order of
// calls. Adding, dropping or moving a draw changes the inputs after it.
class Inputs {
public:
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}

    // n must be at least 1: with 0, n - 1 wraps to the largest size_t and any value can come back.
    // Callers whose size may be zero test it first or add 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

    Bytes random_bytes() {
        Bytes b(below(48));
        for (auto& x : b) x = byte();
        return b;
    }

    // A sequence of fields with plausible keys and sometimes broken payloads.
    Bytes structured(int depth = 0) {
        Wire w;
        const std::size_t fields = below(7);
        for (std::size_t i = 0; i < fields; ++i) {
            // 0 is not a legal field number, and 536870911, or 2^29 - 1, is the largest legal one.
            static constexpr std::uint32_t kNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 22, 99, 536870911};
            const std::uint32_t number = kNumbers[below(std::size(kNumbers))];
            // Two draws in ten use the full range 0 to 7, so about one key in twenty has wire type
            // 6 or 7, which protobuf does not define.
            const auto wire = static_cast<std::uint8_t>(below(10) < 8 ? below(6) : below(8));
            w.varint((std::uint64_t{number} << 3) | wire);
            switch (wire) {
                case 0: varint_payload(w); break;
                case 1: fixed_payload(w, below(4) ? 8 : below(8)); break;
                case 5: fixed_payload(w, below(4) ? 4 : below(4)); break;
                case 2: {
                    // Above depth 4, half of the payloads are field sequences themselves, so a
                    // decoder that reads the field as a message finds more keys inside. The depth
                    // limit ends the recursion.
                    Bytes inner = depth < 4 && below(2) ? structured(depth + 1) : random_bytes();
                    w.varint(declared_length(inner.size()));
                    w.raw(inner);
                    break;
                }
                case 3:
                    if (depth < 4) w.raw(structured(depth + 1));
                    // One group in four stays open, and one in four of the end keys written
                    // carries the next field number, so it does not match its start.
                    if (below(4)) w.key(below(4) ? number : number + 1, WT::EndGroup);
                    break;
                default: break;
            }
        }
        return w.bytes();
    }

    // Applies one to four edits, each to the result of the one before. An erase or a cut at 0 can
    // leave b empty, so every round checks for that before it calls below(b.size()).
    Bytes mutated(const Bytes& valid, const Bytes& other) {
        Bytes b = valid;
        const std::size_t rounds = 1 + below(4);
        for (std::size_t r = 0; r < rounds; ++r) {
            if (b.empty()) {
                b.push_back(byte());
                continue;
            }
            const std::size_t at = below(b.size());
            switch (below(9)) {
                case 0: b[at] ^= static_cast<std::uint8_t>(1u << below(8)); break;
                case 1: b[at] = byte(); break;
                case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), byte()); break;
                case 3: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 4: b.resize(at); break;
                case 5: {
                    // at is less than b.size(), so len is at least 1 and at most 8. The slice is
                    // copied out first because vector::insert must not be given iterators into the
                    // vector it changes.
                    const std::size_t len = 1 + below(std::min<std::size_t>(8, b.size() - at));
                    Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size())), slice.begin(), slice.end());
                    break;
                }
                case 6: {
                    static constexpr std::uint8_t kSpecial[] = {0x00, 0x7f, 0x80, 0xff, 0x03, 0x04, 0x0e, 0x0f};
                    b[at] = kSpecial[below(std::size(kSpecial))];
                    break;
                }
                case 7: {
                    // A huge length where a length may be.
                    Bytes big;
                    // A power of two from 2^20 to 2^63, which takes three to ten bytes as a
                    // varint.
                    encode_varint(std::uint64_t{1} << (20 + below(44)), big);
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), big.begin(), big.end());
                    break;
                }
                default:
                    b.resize(at);
                    // Joins a head of b to a tail of other. The + 1 allows an empty tail and keeps
                    // the argument of below() above zero when other is empty.
                    b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(below(other.size() + 1)), other.end());
                    break;
            }
        }
        return b;
    }

private:
    void varint_payload(Wire& w) {
        if (below(8)) {
            // The random shift spreads the values over all magnitudes: a shift of 63 leaves 0 or
            // 1, a shift of 0 a full 64-bit number.
            w.varint(rng_() >> below(64));
            return;
        }
        // Truncated, overlong or overflowing forms.
        const std::size_t n = 1 + below(12);
        // All bytes but the last have the continuation bit set, and the last has it half the time,
        // so the varint may run on into the next field. Ten bytes hold any 64-bit value; 11 or 12
        // are too many.
        for (std::size_t i = 0; i < n; ++i) w.raw({static_cast<std::uint8_t>(i + 1 < n ? (byte() | 0x80) : byte())});
    }
    void fixed_payload(Wire& w, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) w.raw({byte()});
    }
    // Five times in eight the length is true. Otherwise it is 1 to 4 too long, one too short (0
    // stays 0), or a power of two from 2^16 to 2^63.
    std::uint64_t declared_length(std::size_t actual) {
        switch (below(8)) {
            case 0: return actual + 1 + below(4);
            case 1: return actual > 0 ? actual - 1 : 0;
            case 2: return std::uint64_t{1} << (16 + below(48));
            default: return actual;
        }
    }

    std::mt19937_64 rng_;
};

// A generous bound: decoded structures may be larger than their wire form, but
// never in proportion to a declared length.
std::size_t allocation_bound(std::size_t input_size) { return 512 * input_size + 4096; }

struct Totals {
    fuzz::Outcome outcome;
    std::size_t inputs = 0;
};

// A failed ASSERT returns only from this function, so the loops that call it test
// HasFatalFailure() to stop at the first bad input.
void feed(const Bytes& input, Totals& totals) {
    // An exact-size heap copy, so that reading one byte past it is a heap overflow.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
    std::copy(input.begin(), input.end(), copy.get());
    const std::span<const std::uint8_t> view(copy.get(), input.size());

    std::size_t largest = 0;
    std::string broke;
    {
        // The probe's scope holds the decoding alone, and largest is read before the probe is
        // destroyed. The AllKinds check runs only if the first check found nothing, so broke keeps
        // the first report.
        AllocationProbe probe;
        broke = fuzz::check_all_decoders(view, totals.outcome);
        if (broke.empty()) broke = fuzz::check_decoder<AllKinds>(view, totals.outcome);
        largest = probe.largest();
    }
    ++totals.inputs;
    ASSERT_EQ(broke, "") << hex(input);
    // For a 47-byte input the limit is 512 * 47 + 4096 = 28160 bytes.
    ASSERT_LE(largest, allocation_bound(input.size())) << hex(input);
}

TEST(Robustness, PseudoRandomBytes) {
    Inputs gen(0x70726f746f01);
    Totals totals;
    for (int i = 0; i < 60000 && !HasFatalFailure(); ++i) feed(gen.random_bytes(), totals);
    EXPECT_GT(totals.outcome.rejected, 0u);
}

TEST(Robustness, RandomFieldSequences) {
    Inputs gen(0x70726f746f02);
    Totals totals;
    for (int i = 0; i < 80000 && !HasFatalFailure(); ++i) feed(gen.structured(), totals);
    // The generator must reach past the first key often enough to matter.
    EXPECT_GT(totals.outcome.decoded, totals.inputs);
    EXPECT_GT(totals.outcome.rejected, totals.inputs);
}

TEST(Robustness, MutatedValidMessages) {
    Inputs gen(0x70726f746f03);
    const auto& samples = all_samples();
    Totals totals;
    for (int i = 0; i < 160000 && !HasFatalFailure(); ++i) {
        const Bytes& valid = samples[gen.below(samples.size())].encoded;
        const Bytes& other = samples[gen.below(samples.size())].encoded;
        feed(gen.mutated(valid, other), totals);
    }
    EXPECT_GT(totals.outcome.decoded, totals.inputs);
}

// Declared lengths far beyond the input in every place a length can stand:
// each fails as a buffer underflow without allocating anything near it.
TEST(Robustness, HugeDeclaredLengthsAllocateNothing) {
    // 2^31 is one more than a signed 32-bit integer holds, and 2^63 + 5 is negative when read as
    // signed 64-bit. With 2^64 - 1, an end computed as position plus length would wrap to just
    // before the position.
    const std::uint64_t lengths[] = {std::uint64_t{1} << 31, std::uint64_t{1} << 40, (std::uint64_t{1} << 63) + 5,
                                     ~std::uint64_t{0}};
    for (auto len : lengths) {
        auto huge = [&](std::uint32_t number) { return Wire().key(number, WT::LengthDelimited).varint(len).raw("abc"); };
        // decode_text is a callable so that the decoding happens later, inside the probe's scope.
        // Building the input happens there too and counts towards the limit.
        struct Case {
            const char* what;
            std::function<std::string()> decode_text;
            std::string expected;
        };
        const Case cases[] = {
            {"string", [&] { return decode_error_text<SessionDeleteRequest>(huge(1)); },
             "SessionDeleteRequest.session_id: buffer underflow"},
            {"repeated string", [&] { return decode_error_text<IceServer>(huge(1)); }, "IceServer.urls: buffer underflow"},
            {"repeated message", [&] { return decode_error_text<SessionCreateRequest>(huge(4)); },
             "SessionCreateRequest.ice_servers: buffer underflow"},
            {"oneof message", [&] { return decode_error_text<SessionMessage>(huge(1)); }, "SessionMessage.msg: buffer underflow"},
            {"nested string",
             [&] { return decode_error_text<SessionMessage>(Wire().ld(2, Wire().raw(huge(1).bytes()))); },
             "RemoteIce.session_id: SessionMessage.msg: buffer underflow"},
            {"unknown field", [&] { return decode_error_text<SessionStartRequest>(huge(9)); }, "buffer underflow"},
            {"bytes", [&] { return decode_error_text<AllKinds>(huge(15)); }, "AllKinds.by: buffer underflow"},
            {"packed", [&] { return decode_error_text<AllKinds>(huge(20)); }, "AllKinds.packed_i32: buffer underflow"},
            {"map", [&] { return decode_error_text<AllKinds>(huge(26)); }, "AllKinds.str_map: buffer underflow"},
            {"map value", [&] { return decode_error_text<AllKinds>(Wire().ld(44, Wire().raw(huge(2).bytes()))); },
             "AllKinds.blob_map: buffer underflow"},
        };
        for (const auto& c : cases) {
            std::string text;
            std::size_t largest = 0;
            {
                AllocationProbe probe;
                text = c.decode_text();
                largest = probe.largest();
            }
            EXPECT_EQ(text, std::string(kPrefix) + c.expected) << c.what << " " << len;
            // The limit does not grow with len: even the smallest length, 2^31, is about two
            // million times larger.
            EXPECT_LT(largest, 1024u) << c.what << " " << len;
        }
    }
}

}  // namespace
}  // namespace torvex_proto::test
