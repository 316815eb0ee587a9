#pragma once
// Splitting the engine's streamed bodies into items (internal to the library).
//
// The event stream and the pull and import progress streams are sequences of
// JSON objects separated by white space ("\n" from dockerd, "\r\n" in pull
// progress). JsonSequence cuts them out as they arrive, holding at most one
// partial item, of bounded size, besides the items of the last chunk.
//
// A container's log output without a terminal is multiplexed: each frame is
// an 8-byte header (stream number, three zero bytes, big-endian length) and
// that many bytes; with a terminal it is one raw stream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_engine/error.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_engine {

class JsonSequence {
public:
    explicit JsonSequence(std::size_t max_item_bytes) : max_item_bytes_(max_item_bytes) {}

    // Adds the next bytes of the body. Fails on anything but white space
    // between objects, and on an item larger than the bound.
    EngineResult<void> feed(std::string_view chunk);
    // The next whole item, in order.
    std::optional<std::string> next();
    // At the end of the body: fails when it ended inside an item.
    EngineResult<void> finish() const;

private:
    std::size_t max_item_bytes_;
    std::string partial_;
    std::deque<std::string> ready_;
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

class LogDemuxer {
public:
    // Output beyond `max_bytes` (payload bytes, headers not counted) is not kept.
    LogDemuxer(bool tty, std::size_t max_bytes) : tty_(tty), max_bytes_(max_bytes) {}

    // Appends the frames completed by `chunk` to `out`. Gives true once
    // `max_bytes` of output have been taken: the frame being read is then
    // appended as far as it got, and the rest is to be dropped.
    EngineResult<bool> feed(std::string_view chunk, std::vector<LogFrame>& out);
    // At the end of the body: fails when it ended inside a frame.
    EngineResult<void> finish() const;

private:
    void emit(std::vector<LogFrame>& out);

    bool tty_;
    std::size_t max_bytes_;
    std::size_t taken_ = 0;
    std::string header_;
    LogStream stream_ = LogStream::raw;
    std::uint32_t remaining_ = 0;
    bool in_payload_ = false;
    std::string payload_;
};

}  // namespace torvex_engine
