#pragma once
// Populated values of every message type, with their encodings, for round-trip,
// cross-check and robustness tests.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "torvex_proto/message.hpp"

namespace torvex_proto::test {

struct Sample {
    std::string name;       // what the value shows
    std::string full_type;  // the message's full protocol-buffer name
    Bytes encoded;
    // Decodes bytes as the sample's type; true when the result equals the sample.
    std::function<bool(std::span<const std::uint8_t>)> decodes_to_sample;
};

template <Message T>
Sample make_sample(std::string name, std::string full_type, T value) {
    Sample s{std::move(name), std::move(full_type), encode(value), {}};
    s.decodes_to_sample = [value = std::move(value)](std::span<const std::uint8_t> bytes) {
        auto d = decode<T>(bytes);
        return d && *d == value;
    };
    return s;
}

const std::vector<Sample>& all_samples();

}  // namespace torvex_proto::test
