// Cross-checks against protoc: what the codec writes, protoc reads as the
// declared messages, and what protoc writes, the codec reads back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "samples.hpp"
#include "torvex_proto/remote_desktop.hpp"
#include "torvex_proto/session.hpp"
#include "torvex_test_support/paths.hpp"
#include "wire_builder.hpp"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that protoc
// inherits the test's environment.
extern char** environ;

namespace torvex_proto::test {
namespace {

namespace fs = std::filesystem;

// Tries the PATH directories in order and returns the first executable match. An unset PATH counts
// as empty, and an empty result makes SetUp skip the test.
std::string find_protoc() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // The shell reads an empty PATH entry as the current directory; here it is passed over.
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / "protoc";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Reads all bytes unchanged, zeros included. A file that can't be opened gives an empty string,
// not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A status of -1 means that protoc did not start or did not exit normally; otherwise it is the
// exit code.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives each test its own scratch directory and a way to run protoc in it. SetUp has to find
// protoc and create the directory before run can be used.
class Protoc : public ::testing::Test {
protected:
    void SetUp() override {
        protoc_ = find_protoc();
        if (protoc_.empty()) GTEST_SKIP() << "protoc is not installed";
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a writable
        // string and is copied to dir_ afterwards.
        std::string pattern = (fs::path(::testing::TempDir()) / "torvex-protoc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // dir_ is still empty when SetUp skipped or failed to create the directory, and there is
        // nothing to remove then.
        if (!dir_.empty()) {
            // Passing an error code keeps a failed removal from throwing and so failing a test
            // that passed.
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Runs protoc with `input` on its standard input; typed runs load the fixtures.
    RunResult run(const std::vector<std::string>& args, std::string_view input) {
        // Plain files instead of pipes mean neither side can block on a full pipe. The three names
        // are reused by the next run, so the output is copied into RunResult before returning.
        const fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
        // The temporary stream is closed at the end of this statement, so the input is flushed
        // before protoc opens it.
        std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

        std::vector<std::string> argv_storage = {
            protoc_, std::string("-I") + torvex_test::paths::source_dir() + "/torvex-proto/tests/proto"};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        // protoc accepts no proto file with --decode_raw, while the typed modes need one to look
        // up the message. The test looks at the first argument, so the mode has to come first.
        if (args.empty() || args.front() != "--decode_raw") {
            argv_storage.push_back("torvex/test/corpus.proto");
        }
        // These pointers refer into argv_storage, so nothing may be added to it from here on:
        // growing the vector could move the strings. The null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // posix_spawn returns the error number itself rather than setting errno.
        const int rc = ::posix_spawn(&pid, protoc_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        RunResult r;
        if (rc != 0) {
            r.err = "posix_spawn failed: " + std::to_string(rc);
            return r;
        }
        int status = 0;
        // A signal can interrupt the wait before protoc ends; only that case is retried.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // The length is passed explicitly, so zero bytes in the message don't cut it short.
    RunResult decode_raw(const Bytes& bytes) {
        return run({"--decode_raw"}, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    std::string protoc_;
    fs::path dir_;
};

// Without a schema protoc shows fields in wire order, so these texts pin down the order of writing
// too: the vp9 member, 12, comes right after bitrate and before codec, 9. An empty message can't
// be told from an empty string and prints as "". The -1 prints as 18446744073709551615 because it
// is sign-extended to 64 bits.
TEST_F(Protoc, DecodeRawReadsTheHostsReplies) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string expected;
    };
    SessionCreateReply refusal;
    refusal.error = "no credentials provided";
    refusal.error_code = 1;
    EncoderConf vp9;
    vp9.bitrate = 1000;
    vp9.encoder.emplace<EncoderConf::Encoder::Vp9>();
    vp9.codec = VideoCodec::Vp9;
    const Case cases[] = {
        {"ended", encode(SessionEnded{"s1", 2, "max age"}), "1: \"s1\"\n2: 2\n3: \"max age\"\n"},
        {"negative code", encode(SessionEnded{"", -1, ""}), "2: 18446744073709551615\n"},
        {"refusal", encode_session_create_reply(refusal), "9: \"no credentials provided\"\n10: 1\n"},
        {"encoder member after bitrate", encode(vp9), "1: 1000\n12: \"\"\n9: 3\n"},
        {"configure reply", encode(ConfigureScreenReply{true, "e", 30, true}), "1: 1\n2: \"e\"\n3: 30\n4: 1\n"},
        {"viewport reply", encode(SetViewportReply{ScreenConf{}, {{0, ScreenSize{}}, {2, ScreenSize{640, 480, {{0, 60}}}}}}),
         "1: \"\"\n2: \"\"\n2 {\n  1: 2\n  2 {\n    1: 640\n    2: 480\n    3 {\n      2: 60\n    }\n  }\n}\n"},
    };
    for (const auto& c : cases) {
        const auto r = decode_raw(c.bytes);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.expected) << c.what;
    }
}

// With the schema protoc fills in what the bytes leave out: the rates entry with key 0 prints
// "key: 0" although default keys are not written. Plain zeros such as the monitor's y stay absent,
// while the empty username is printed because it was set explicitly.
TEST_F(Protoc, TypedDecodeOfTheCreateReply) {
    SessionCreateReply r;
    r.session_id = "s";
    r.sizes = {{1, ScreenSize{1280, 720, {{0, 30}, {1, 60}}}}};
    r.screen_conf = ScreenConf{1, 30};
    r.encoders.push_back(EncoderConf{});
    r.encoders.back().bitrate = 4000;
    r.encoders.back().encoder.emplace<EncoderConf::Encoder::Openh264>().usage_type = "screen";
    r.encoders.back().codec = VideoCodec::H264;
    r.monitors = {Monitor{true, 1280, 720, -1280, 0, 0}};
    r.ice_servers = {IceServer{{"turn:t"}, "", std::nullopt}};
    r.platform = "linux";
    r.ok = true;
    const Bytes bytes = encode(r);
    const auto out = run({"--decode=torvex.session.v1.SessionCreateReply"},
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out,
              "session_id: \"s\"\n"
              "sizes {\n  key: 1\n  value {\n    width: 1280\n    height: 720\n"
              "    rates {\n      key: 0\n      value: 30\n    }\n    rates {\n      key: 1\n      value: 60\n    }\n  }\n}\n"
              "screen_conf {\n  index: 1\n  rate: 30\n}\n"
              "encoders {\n  bitrate: 4000\n  openh264 {\n    usage_type: \"screen\"\n  }\n  codec: H264\n}\n"
              "monitors {\n  primary: true\n  width: 1280\n  height: 720\n  x: -1280\n}\n"
              "ice_servers {\n  urls: \"turn:t\"\n  username: \"\"\n}\n"
              "platform: \"linux\"\n"
              "ok: true\n");
}

// The field of torvex.test.Corpus that carries samples of a type.
std::uint32_t corpus_field(const std::string& full_type) {
    // The position in this list plus one is the field number in Corpus: IceServer is 1 and
    // AllKinds is 25. The order must match the proto file, so a new type goes at the end.
    static const char* const kTypes[] = {
        "torvex.session.v1.IceServer", "torvex.session.v1.SessionCreateRequest",
        "torvex.session.v1.SessionStartRequest", "torvex.session.v1.RemoteIce", "torvex.session.v1.SetViewport",
        "torvex.session.v1.SessionMessage", "torvex.session.v1.SessionDeleteRequest", "torvex.session.v1.SessionAck",
        "torvex.session.v1.SessionEnded", "torvex.session.v1.Monitor", "torvex.session.v1.SessionCreateReply",
        "torvex.remote_desktop.v1.ScreenConf", "torvex.remote_desktop.v1.ScreenSize",
        "torvex.remote_desktop.v1.Nvh264encEncoderConf", "torvex.remote_desktop.v1.OpenH264encEncoderConf",
        "torvex.remote_desktop.v1.VtencH264EncoderConf", "torvex.remote_desktop.v1.Mfh264encEncoderConf",
        "torvex.remote_desktop.v1.Av1encEncoderConf", "torvex.remote_desktop.v1.Vah264encEncoderConf",
        "torvex.remote_desktop.v1.Vp9encEncoderConf", "torvex.remote_desktop.v1.EncoderConf",
        "torvex.remote_desktop.v1.ConfigureScreen", "torvex.remote_desktop.v1.ConfigureScreenReply",
        "torvex.remote_desktop.v1.SetViewportReply", "torvex.test.AllKinds",
    };
    for (std::uint32_t i = 0; i < std::size(kTypes); ++i)
        if (full_type == kTypes[i]) return i + 1;
    // This marks the test as failed but does not stop it; 0 is no valid field number.
    ADD_FAILURE() << "no corpus field for " << full_type;
    return 0;
}

// Every sample: protoc reads our bytes as its declared type, writes them
// again in its own way (oneof members at their own numbers, map entries with
// both fields, explicit zeros), and the codec reads that back to the same
// value. All samples travel in one Corpus message, one repeated field per type.
TEST_F(Protoc, EverySampleSurvivesARoundTripThroughProtoc) {
    const auto& samples = all_samples();
    Wire corpus;
    std::map<std::uint32_t, std::vector<const Sample*>> by_field;
    for (const auto& s : samples) {
        const std::uint32_t number = corpus_field(s.full_type);
        // Writing the same key once per sample makes a repeated field, and recording the sample
        // under that number keeps the same order for the comparison below.
        corpus.key(number, WireType::LengthDelimited).varint(s.encoded.size()).raw(s.encoded);
        by_field[number].push_back(&s);
    }
    const auto& bytes = corpus.bytes();
    const auto text = run({"--decode=torvex.test.Corpus"},
                          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ASSERT_EQ(text.status, 0) << text.err;
    // Warnings on standard error fail the test too, even when protoc exits with 0.
    EXPECT_EQ(text.err, "");
    const auto binary = run({"--encode=torvex.test.Corpus"}, text.out);
    ASSERT_EQ(binary.status, 0) << binary.err;

    // protoc writes the fields in number order, each repeated field in its own order.
    const Bytes back(binary.out.begin(), binary.out.end());
    Reader in(back);
    std::map<std::uint32_t, std::size_t> seen;
    std::size_t checked = 0;
    while (!in.empty()) {
        auto key = decode_key(in);
        ASSERT_TRUE(key && key->wire_type == WireType::LengthDelimited);
        auto len = decode_length(in);
        ASSERT_TRUE(len);
        // The span must be taken before advance, while the position still points at the payload's
        // first byte.
        const std::span<const std::uint8_t> one(in.position(), *len);
        in.advance(*len);
        auto& list = by_field[key->number];
        // Gives the running count of this field number, from 0: the third occurrence of field 25
        // is compared with the third AllKinds sample. An unexpected number gets an empty list, and
        // the check below then fails.
        const std::size_t index = seen[key->number]++;
        ASSERT_LT(index, list.size()) << key->number;
        const Sample& s = *list[index];
        // Compares decoded values, not bytes, since protoc may encode the same message
        // differently. Both byte strings are printed to help when they disagree.
        EXPECT_TRUE(s.decodes_to_sample(one)) << s.name << "\nprotoc: " << hex(one) << "\nours:   " << hex(s.encoded);
        ++checked;
    }
    // The loop alone would not notice samples missing from protoc's output.
    EXPECT_EQ(checked, samples.size()) << text.out;
}

// Here the input is text written by hand, so the bytes come from protoc alone and don't depend on
// this codec's encoder.
TEST_F(Protoc, ProtocsEncodingOfARequestDecodes) {
    const auto binary = run({"--encode=torvex.session.v1.SessionCreateRequest"},
                            "username: \"ann\"\n"
                            "session_grant: \"g.r.ant\"\n"
                            "ice_servers { urls: \"stun:a\" urls: \"stun:b\" }\n"
                            "ice_servers { urls: \"turn:c\" username: \"\" credential: \"pw\" }\n");
    ASSERT_EQ(binary.status, 0) << binary.err;
    const auto r = decode<SessionCreateRequest>(std::string_view(binary.out));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->username, "ann");
    // Has to stop the test on a mismatch, as std::get on another member would throw.
    ASSERT_EQ(r->credentials.index(), SessionCreateRequest::Credentials::SessionGrant);
    EXPECT_EQ(std::get<SessionCreateRequest::Credentials::SessionGrant>(r->credentials), "g.r.ant");
    ASSERT_EQ(r->ice_servers.size(), 2u);
    EXPECT_EQ(r->ice_servers[0].urls, (std::vector<std::string>{"stun:a", "stun:b"}));
    EXPECT_EQ(r->ice_servers[1].username, "");
    EXPECT_EQ(r->ice_servers[1].credential, "pw");

    const auto message = run({"--encode=torvex.session.v1.SessionMessage"},
                             "configure_screen { session_id: \"s\" encoder_conf { bitrate: 9 vtenc_h264 { quality: "
                             "0.25 realtime: true } codec: Av1 } }\n");
    ASSERT_EQ(message.status, 0) << message.err;
    const auto m = decode<SessionMessage>(std::string_view(message.out));
    ASSERT_TRUE(m) << m.error().to_string();
    const auto& cs = std::get<ConfigureScreen>(m->msg);
    const auto& enc = std::get<ConfigureScreen::Config::EncoderConf>(cs.config);
    EXPECT_EQ(enc.bitrate, 9u);
    EXPECT_EQ(enc.codec, VideoCodec::Av1);
    // 0.25 is exact in binary, so plain equality is enough.
    EXPECT_EQ(std::get<EncoderConf::Encoder::VtencH264>(enc.encoder).quality, 0.25);
    EXPECT_TRUE(std::get<EncoderConf::Encoder::VtencH264>(enc.encoder).realtime);
}

}  // namespace
}  // namespace torvex_proto::test
