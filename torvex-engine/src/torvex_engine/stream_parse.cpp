#include "torvex_engine/stream_parse.hpp"

#include <fmt/format.h>

namespace torvex_engine {

namespace {

EngineError unreadable(std::string what) { return EngineError{EngineErrc::unreadable, 0, std::move(what)}; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

EngineResult<void> JsonSequence::feed(std::string_view chunk) {
    std::size_t begin = 0;  // start of the current item's bytes within chunk
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        char c = chunk[i];
        if (depth_ == 0) {
            if (is_space(c)) {
                begin = i + 1;
                continue;
            }
            if (c != '{') return torvex_base::unexpected(unreadable("stream item is not a JSON object"));
            depth_ = 1;
            begin = i;
            continue;
        }
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
                std::size_t length = i + 1 - begin;
                if (partial_.size() + length > max_item_bytes_)
                    return torvex_base::unexpected(unreadable(fmt::format("stream item larger than {} bytes", max_item_bytes_)));
                partial_.append(chunk.substr(begin, length));
                ready_.push_back(std::move(partial_));
                partial_.clear();
                begin = i + 1;
            }
        }
    }
    if (depth_ > 0) {
        std::string_view rest = chunk.substr(begin);
        if (partial_.size() + rest.size() > max_item_bytes_)
            return torvex_base::unexpected(unreadable(fmt::format("stream item larger than {} bytes", max_item_bytes_)));
        partial_.append(rest);
    }
    return {};
}

std::optional<std::string> JsonSequence::next() {
    if (ready_.empty()) return std::nullopt;
    std::string item = std::move(ready_.front());
    ready_.pop_front();
    return item;
}

EngineResult<void> JsonSequence::finish() const {
    if (depth_ > 0) return torvex_base::unexpected(unreadable("stream ended inside an item"));
    return {};
}

EngineResult<bool> LogDemuxer::feed(std::string_view chunk, std::vector<LogFrame>& out) {
    if (tty_) {
        std::string_view take = chunk.substr(0, max_bytes_ - taken_);
        if (!take.empty()) {
            if (out.empty() || out.back().stream != LogStream::raw) out.push_back(LogFrame{LogStream::raw, {}});
            out.back().data.append(take);
            taken_ += take.size();
        }
        return taken_ == max_bytes_ && take.size() < chunk.size();
    }
    std::size_t i = 0;
    while (i < chunk.size()) {
        if (!in_payload_) {
            std::size_t take = std::min<std::size_t>(8 - header_.size(), chunk.size() - i);
            header_.append(chunk.substr(i, take));
            i += take;
            if (header_.size() < 8) break;
            auto b = [&](int k) { return static_cast<unsigned char>(header_[static_cast<std::size_t>(k)]); };
            if (b(0) > 2 || b(1) != 0 || b(2) != 0 || b(3) != 0)
                return torvex_base::unexpected(unreadable("log output is not a multiplexed stream"));
            stream_ = b(0) == 0 ? LogStream::stdin_stream : b(0) == 1 ? LogStream::stdout_stream : LogStream::stderr_stream;
            remaining_ = (std::uint32_t(b(4)) << 24) | (std::uint32_t(b(5)) << 16) | (std::uint32_t(b(6)) << 8) | b(7);
            header_.clear();
            in_payload_ = true;
            payload_.clear();
        }
        std::size_t take = std::min<std::size_t>(remaining_, chunk.size() - i);
        bool cut = false;
        if (take > max_bytes_ - taken_) {
            take = max_bytes_ - taken_;
            cut = true;
        }
        payload_.append(chunk.substr(i, take));
        i += take;
        taken_ += take;
        remaining_ -= static_cast<std::uint32_t>(take);
        if (cut) {
            if (!payload_.empty()) emit(out);
            return true;
        }
        if (remaining_ == 0) emit(out);
    }
    return false;
}

void LogDemuxer::emit(std::vector<LogFrame>& out) {
    out.push_back(LogFrame{stream_, std::move(payload_)});
    payload_.clear();
    in_payload_ = false;
}

EngineResult<void> LogDemuxer::finish() const {
    if (in_payload_ || !header_.empty()) return torvex_base::unexpected(unreadable("log output ended inside a frame"));
    return {};
}

}  // namespace torvex_engine
