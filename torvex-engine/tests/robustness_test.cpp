// Engine answers recorded from dockerd 20.10 and Podman 4.3 (the fuzz seed
// corpus): each decodes, and each passes the fuzz checks, also when damaged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../fuzz/checks.hpp"
#include "torvex_engine/codec.hpp"
#include "torvex_engine/stream_parse.hpp"
#include "torvex_test_support/paths.hpp"

namespace torvex_engine {
namespace {

namespace fs = std::filesystem;

// Maps file names to contents. The directory is listed in no fixed order, but the map sorts the
// names, so the tests run through them the same way each time. Binary mode keeps the recorded log
// frames byte for byte.
std::map<std::string, std::string> corpus() {
    std::map<std::string, std::string> files;
    const fs::path dir = fs::path(torvex_test::paths::source_dir()) / "torvex-engine/fuzz/corpus";
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files[entry.path().filename().string()] = text.str();
    }
    return files;
}

// Both engines must pass the same checks, because the recordings were made from like-named objects
// ("seednet", "seedvol", label a=b). A new recording has to keep those names.
TEST(RecordedAnswers, DecodeOnBothEngines) {
    auto files = corpus();
    ASSERT_FALSE(files.empty());
    for (std::string engine : {"docker", "podman"}) {
        SCOPED_TRACE(engine);
        // Files are named engine, dash, answer, such as "podman-wait.json". at() throws on a
        // missing one, so an incomplete corpus fails the test and does not pass unnoticed.
        auto file = [&](const std::string& what) { return files.at(engine + "-" + what); };
        auto version = codec::decode_version(file("version.json"));
        ASSERT_TRUE(version) << version.error();
        EXPECT_EQ(version->api_version, "1.41");
        auto info = codec::decode_info(file("info.json"));
        ASSERT_TRUE(info) << info.error();
        EXPECT_FALSE(info->id.empty());
        auto inspect = codec::decode_container_inspect(file("container-inspect.json"));
        ASSERT_TRUE(inspect) << inspect.error();
        EXPECT_EQ(inspect->state.status, "exited");
        EXPECT_EQ(inspect->config.labels->at("a"), "b");
        EXPECT_EQ(inspect->host_config.cap_drop->at(0), "NET_RAW");
        EXPECT_EQ(inspect->networks.at("seednet").aliases.size() > 0, true);
        // An ASSERT, since the next line indexes the list.
        ASSERT_EQ(inspect->mounts.size(), 1u);
        EXPECT_EQ(inspect->mounts[0].name, "seedvol");
        auto list = codec::decode_container_list(file("container-list.json"));
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(list->size(), 1u);
        ASSERT_TRUE(codec::decode_created_container(file("container-create.json")));
        ASSERT_TRUE(codec::decode_wait(file("wait.json")));
        auto image = codec::decode_image_inspect(file("image-inspect.json"));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(*image->config.cmd, std::vector<std::string>{"/bin/sh"});
        ASSERT_TRUE(codec::decode_image_list(file("image-list.json")));
        ASSERT_TRUE(codec::decode_created_network(file("network-create.json")));
        auto network = codec::decode_network_inspect(file("network-inspect.json"));
        ASSERT_TRUE(network) << network.error();
        EXPECT_EQ(network->labels->at("a"), "b");
        auto volume = codec::decode_volume(file("volume.json"));
        ASSERT_TRUE(volume) << volume.error();
        EXPECT_EQ(volume->labels->at("a"), "b");
        ASSERT_TRUE(codec::decode_volume_list(file("volume-list.json")));
        EXPECT_FALSE(codec::error_message(file("error.json")).empty());

        JsonSequence events(1 << 20);
        // The recording goes in as one piece. finish() then confirms that it does not stop in the
        // middle of an item, and the items can still be taken out afterwards.
        ASSERT_TRUE(events.feed(file("events.jsonl")));
        ASSERT_TRUE(events.finish());
        int count = 0;
        while (auto item = events.next()) {
            auto e = codec::decode_event(*item);
            ASSERT_TRUE(e) << e.error();
            EXPECT_FALSE(e->action.empty());
            ++count;
        }
        // Without this an empty recording would pass, as the loop body would never run.
        EXPECT_GT(count, 0);

        JsonSequence pull(1 << 20);
        ASSERT_TRUE(pull.feed(file("pull-error.json")));
        // A decoded item is either progress or a StreamFailure, and the failure may come after
        // ordinary progress, so all the items are read before judging.
        bool failure = false;
        while (auto item = pull.next()) {
            auto p = codec::decode_progress(*item);
            ASSERT_TRUE(p) << p.error();
            failure = failure || std::holds_alternative<codec::StreamFailure>(*p);
        }
        // dockerd refuses with an error status instead (its body is the error object).
        EXPECT_EQ(failure, engine == "podman");

        LogDemuxer logs(false, 1 << 20);
        // feed() puts the decoded frames into this vector. The recording holds one write to each
        // stream, with stdout first.
        std::vector<LogFrame> frames;
        ASSERT_TRUE(logs.feed(file("logs.bin"), frames));
        ASSERT_TRUE(logs.finish());
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].data, "out\n");
        EXPECT_EQ(frames[1].stream, LogStream::stderr_stream);
    }
}

// Damaged input may be rejected or decoded to something odd, but the fuzz checks must hold either
// way. An empty string from check_all means that they did.
TEST(RecordedAnswers, SurviveTruncationAndByteDamage) {
    for (const auto& [name, text] : corpus()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(fuzz::check_all(text), "");
        // The step limits the work to about 32 cuts for a long file: 3200 bytes give a step of 101
        // and cuts at 0, 101, up to 3131. Files under 32 bytes are cut at every position. The
        // added 1 keeps the step from being zero, which would loop forever.
        for (std::size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 32) {
            ASSERT_EQ(fuzz::check_all(text.substr(0, cut)), "") << "cut at " << cut;
        }
        for (std::size_t at = 0; at < text.size(); at += 1 + text.size() / 32) {
            // These bytes hit the parsers where it matters: a null, the characters that open and
            // close JSON strings and objects, the escape character, a byte that is never valid in
            // UTF-8, and a digit that can alter a number or a length.
            for (char c : {'\0', '"', '{', '}', '\\', '\xff', '9'}) {
                // A fresh copy for each replacement, so no more than one byte ever differs from
                // the recording and a failure points to a single position.
                std::string damaged = text;
                damaged[at] = c;
                ASSERT_EQ(fuzz::check_all(damaged), "") << "byte " << at;
            }
        }
    }
}

}  // namespace
}  // namespace torvex_engine
