#include "torvex_desktop_app_lib/logging.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "torvex_testenv/temp_dir.hpp"

namespace torvex_desktop_app_lib {
namespace {

namespace log = torvex_base::log;

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LogLine, FourBracketedFieldsInUtc) {
    // 2025-01-31 08:05:09 UTC
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1738310709));
    EXPECT_EQ(format_log_line(when, "torvex_desktop_app_lib::updater", log::Level::warn, "update check failed: x"),
              "[2025-01-31][08:05:09][torvex_desktop_app_lib::updater][WARN] update check failed: x\n");
    struct Case {
        log::Level level;
        const char* word;
    };
    for (auto c : {Case{log::Level::error, "ERROR"}, Case{log::Level::info, "INFO"}, Case{log::Level::debug, "DEBUG"},
                   Case{log::Level::trace, "TRACE"}}) {
        EXPECT_EQ(format_log_line(when, "panic", c.level, "m"), std::string("[2025-01-31][08:05:09][panic][") + c.word + "] m\n");
    }
}

class LogFile : public ::testing::Test {
protected:
    void TearDown() override { log::reset_sinks(); }
    std::filesystem::path install(bool bwe_debug = false) {
        LoggingOptions o;
        o.directory = dir_.path() / "io.torvex.desktop" / "logs";
        o.product_name = "Torvex";
        o.bwe_debug = bwe_debug;
        o.to_stdout = false;
        auto r = install_logging(o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return o.directory / "Torvex.log";
    }
    void prefill(std::size_t bytes) {
        auto d = dir_.path() / "io.torvex.desktop" / "logs";
        std::filesystem::create_directories(d);
        std::ofstream(d / "Torvex.log", std::ios::binary) << std::string(bytes, 'x');
    }
    torvex_testenv::TempDir dir_;
};

TEST_F(LogFile, OwnerOnlyFolderAndFile) {
    auto file = install();
    log::info("torvex_desktop_app_lib", "hello");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto text = read_all(file);
    EXPECT_NE(text.find("][torvex_desktop_app_lib][INFO] hello\n"), std::string::npos) << text;
}

TEST_F(LogFile, AFileBelowTheCapIsAppendedToUntilALineWouldPassIt) {
    prefill(4'999'990);
    auto file = install();
    EXPECT_EQ(std::filesystem::file_size(file), 4'999'990u);
    log::info("t", "0123456789012345678901234567890123456789");
    auto text = read_all(file);
    EXPECT_TRUE(text.starts_with("[")) << "the file was not begun anew";
    EXPECT_NE(text.find("[t][INFO] 0123456789"), std::string::npos);
    EXPECT_LT(text.size(), 200u);
}

TEST_F(LogFile, AFileAtTheCapIsBegunAnewAtStart) {
    prefill(5'000'000);
    auto file = install();
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(LogFile, AFileJustBelowTheCapKeepsALineThatFits) {
    prefill(4'999'000);
    auto file = install();
    log::info("t", "short");
    EXPECT_GT(std::filesystem::file_size(file), 4'999'000u);
    EXPECT_LE(std::filesystem::file_size(file), 5'000'000u);
}

TEST_F(LogFile, ALineLongerThanTheCapIsWrittenWholeAndTheNextReplacesIt) {
    auto file = install();
    log::info("t", std::string(5'000'100, 'y'));
    EXPECT_GT(std::filesystem::file_size(file), 5'000'100u);
    log::info("t", "after");
    auto text = read_all(file);
    EXPECT_TRUE(text.starts_with("[")) << text.substr(0, 40);
    EXPECT_NE(text.find("[t][INFO] after\n"), std::string::npos);
    EXPECT_LT(text.size(), 100u);
    // No older file survives under another name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(LogFile, BandwidthDebugRecordsOnlyWhenAsked) {
    for (bool asked : {false, true}) {
        auto file = install(asked);
        log::debug("torvex_bwe", "estimate");
        log::debug("torvex_server::connection", "other debug");
        auto text = read_all(file);
        EXPECT_EQ(text.find("[torvex_bwe][DEBUG] estimate") != std::string::npos, asked) << text;
        EXPECT_EQ(text.find("other debug"), std::string::npos);
        log::reset_sinks();
        log::set_target_level("torvex_bwe", log::Level::info);
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace torvex_desktop_app_lib
