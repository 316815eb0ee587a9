#include "torvex_engine/stream_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex_engine {
namespace {

std::vector<std::string> split_all(JsonSequence& seq) {
    std::vector<std::string> out;
    while (auto item = seq.next()) out.push_back(*item);
    return out;
}

TEST(JsonSequence, CutsObjectsWhereverTheChunksBreak) {
    // Braces and quotes inside strings, escapes, nested arrays, both separators.
    const std::string body =
        "{\"status\":\"a}b{\",\"id\":\"x\\\"}\"}\r\n"
        "{\"Type\":\"container\",\"Actor\":{\"Attributes\":{\"k\":\"[{\\\\\"}},\"list\":[1,[2],{\"x\":[]}]}\n"
        "  {}\n";
    const std::vector<std::string> expected = {
        "{\"status\":\"a}b{\",\"id\":\"x\\\"}\"}",
        "{\"Type\":\"container\",\"Actor\":{\"Attributes\":{\"k\":\"[{\\\\\"}},\"list\":[1,[2],{\"x\":[]}]}",
        "{}",
    };
    for (std::size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= body.size(); cut2 += 7) {
            JsonSequence seq(1024);
            std::vector<std::string> got;
            for (auto part : {body.substr(0, cut1), body.substr(cut1, cut2 - cut1), body.substr(cut2)}) {
                ASSERT_TRUE(seq.feed(part));
                for (auto& item : split_all(seq)) got.push_back(item);
            }
            EXPECT_TRUE(seq.finish());
            ASSERT_EQ(got, expected) << "cuts at " << cut1 << ", " << cut2;
        }
    }
}

TEST(JsonSequence, RefusesWhatIsNotASequenceOfObjects) {
    for (const char* body : {"[1,2]", "{\"a\":1} x", "\"text\"", "null", "{\"a\":1}}"}) {
        JsonSequence seq(1024);
        EXPECT_FALSE(seq.feed(body)) << body;
    }
}

TEST(JsonSequence, BoundsTheSizeOfOneItem) {
    JsonSequence seq(16);
    EXPECT_FALSE(seq.feed("{\"a\":\"0123456789\"}"));  // 18 bytes, even in one piece
    JsonSequence fits(18);
    ASSERT_TRUE(fits.feed("{\"a\":\"0123456789\"}"));
    EXPECT_TRUE(fits.next());

    JsonSequence growing(64);
    ASSERT_TRUE(growing.feed("{\"a\":\""));
    std::string filler(40, 'x');
    ASSERT_TRUE(growing.feed(filler));
    auto r = growing.feed(filler);  // an unending item is cut off, not buffered
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EngineErrc::unreadable);
}

TEST(JsonSequence, EndInsideAnItemIsAnError) {
    JsonSequence seq(1024);
    ASSERT_TRUE(seq.feed("{\"a\":1}\n{\"b\":"));
    EXPECT_TRUE(seq.next());
    EXPECT_FALSE(seq.next());
    EXPECT_FALSE(seq.finish());
    JsonSequence clean(1024);
    ASSERT_TRUE(clean.feed("{\"a\":1}\n  \r\n"));
    EXPECT_TRUE(clean.finish());
}

std::string frame(char stream, std::string_view payload) {
    std::string h(8, '\0');
    h[0] = stream;
    auto n = static_cast<std::uint32_t>(payload.size());
    h[4] = static_cast<char>(n >> 24);
    h[5] = static_cast<char>(n >> 16);
    h[6] = static_cast<char>(n >> 8);
    h[7] = static_cast<char>(n);
    return h + std::string(payload);
}

TEST(LogDemuxer, SplitsFramesWhereverTheChunksBreak) {
    std::string big(70000, 'b');  // longer than 16 bits of length
    const std::string body = frame(1, "out line\n") + frame(2, "err line\n") + frame(1, "") + frame(1, big);
    for (std::size_t cut = 0; cut <= 40; ++cut) {
        LogDemuxer d(false, 1 << 20);
        std::vector<LogFrame> frames;
        ASSERT_TRUE(d.feed(body.substr(0, cut), frames));
        ASSERT_TRUE(d.feed(body.substr(cut), frames));
        EXPECT_TRUE(d.finish());
        ASSERT_EQ(frames.size(), 4u) << cut;
        EXPECT_EQ(frames[0].stream, LogStream::stdout_stream);
        EXPECT_EQ(frames[0].data, "out line\n");
        EXPECT_EQ(frames[1].stream, LogStream::stderr_stream);
        EXPECT_EQ(frames[1].data, "err line\n");
        EXPECT_EQ(frames[2].data, "");
        EXPECT_EQ(frames[3].data, big);
    }
    Logs logs;
    LogDemuxer d(false, 1 << 20);
    ASSERT_TRUE(d.feed(frame(1, "a") + frame(2, "b") + frame(1, "c"), logs.frames));
    EXPECT_EQ(logs.text(LogStream::stdout_stream), "ac");
    EXPECT_EQ(logs.text(LogStream::stderr_stream), "b");
    EXPECT_EQ(logs.all(), "abc");
}

TEST(LogDemuxer, RawStreamWithATerminal) {
    LogDemuxer d(true, 1 << 20);
    std::vector<LogFrame> frames;
    const std::string first("\x01\0\0\0 not a header", 17);
    ASSERT_TRUE(d.feed(first, frames));
    ASSERT_TRUE(d.feed(" more", frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].stream, LogStream::raw);
    EXPECT_EQ(frames[0].data, first + " more");
}

TEST(LogDemuxer, RefusesBadHeadersAndCutFrames) {
    std::vector<LogFrame> frames;
    LogDemuxer bad(false, 1 << 20);
    EXPECT_FALSE(bad.feed("plain text output", frames));
    LogDemuxer cut(false, 1 << 20);
    ASSERT_TRUE(cut.feed(frame(1, "whole").substr(0, 10), frames));
    EXPECT_FALSE(cut.finish());
}

TEST(LogDemuxer, StopsAtTheOutputLimitCountingPayloadOnly) {
    const std::string body = frame(1, "hello-") + frame(2, "from-") + frame(1, "the-container");
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        LogDemuxer d(false, 10);
        std::vector<LogFrame> frames;
        auto first = d.feed(body.substr(0, cut), frames);
        ASSERT_TRUE(first);
        bool full = *first;
        if (!full) {
            auto second = d.feed(body.substr(cut), frames);
            ASSERT_TRUE(second);
            full = *second;
        }
        ASSERT_TRUE(full) << cut;
        Logs logs{frames, true};
        EXPECT_EQ(logs.all(), "hello-from") << cut;
        EXPECT_EQ(logs.text(LogStream::stderr_stream), "from");
    }
    // Exactly at the limit with nothing more: not cut.
    LogDemuxer exact(false, 6);
    std::vector<LogFrame> frames;
    auto r = exact.feed(frame(1, "hello-"), frames);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(exact.finish());

    LogDemuxer tty(true, 4);
    frames.clear();
    auto t = tty.feed("abcdef", frames);
    ASSERT_TRUE(t);
    EXPECT_TRUE(*t);
    EXPECT_EQ(frames.at(0).data, "abcd");
}

}  // namespace
}  // namespace torvex_engine
