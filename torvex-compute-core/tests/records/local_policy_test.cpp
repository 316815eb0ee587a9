// The local policy file: round trips, every damaged form falling back to
// blocked host access, and saves that publish before they write.

#include "record_test_files.hpp"
#include "torvex_testenv/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "torvex_compute_core/local_policy.hpp"

namespace lp = torvex_compute_core::local_policy;
namespace fs = std::filesystem;
using PV = lp::PolicyValue;

namespace {

using TempDir = torvex_testenv::TempDir;

using records_test::put;
using records_test::slurp;
}  // namespace

// The file is taken whole or not at all: one bad field discards the valid ones too.
TEST(RecordsLocalPolicy, FileFormsTable) {
    TempDir dir;
    const fs::path file = dir.path() / "local-policy.json";
    // The fallback blocks host access but still allows containers, so a damaged file cannot widen
    // host access.
    const lp::LocalPolicy fallback{PV::blocked, PV::allowed};
    struct Case {
        const char* what;
        std::string text;
        lp::LocalPolicy expected;
    };
    // In the missing-key row, host access is validly "allowed" and the result is still blocked,
    // which shows that fields are not merged with the fallback one by one. Unknown keys are
    // skipped, but a repeated key is refused even when both values agree. The array form needs
    // exactly two elements, host access first.
    const Case cases[] = {
        {"both allowed", R"({"host_access":"allowed","container_execution":"allowed"})", {PV::allowed, PV::allowed}},
        {"third key skipped", R"({"host_access":"allowed","x":1,"container_execution":"blocked"})",
         {PV::allowed, PV::blocked}},
        {"array in field order", R"(["allowed","blocked"])", {PV::allowed, PV::blocked}},
        {"empty object", "{}", fallback},
        {"null", "null", fallback},
        {"capital letter", R"({"host_access":"Allowed","container_execution":"allowed"})", fallback},
        {"missing key", R"({"host_access":"allowed"})", fallback},
        {"repeated key", R"({"host_access":"allowed","host_access":"allowed","container_execution":"allowed"})",
         fallback},
        {"number value", R"({"host_access":1,"container_execution":"allowed"})", fallback},
        {"trailing content", R"({"host_access":"allowed","container_execution":"allowed"} x)", fallback},
        {"three-element array", R"(["allowed","allowed","allowed"])", fallback},
        {"not JSON", "{", fallback},
        {"empty file", "", fallback},
        {"not UTF-8", "{\"host_access\":\"allowed\xff\",\"container_execution\":\"allowed\"}", fallback},
    };
    for (const auto& c : cases) {
        // Each row overwrites the same path, so loading must read the file afresh every time.
        put(file, c.text);
        EXPECT_EQ(lp::load_local_policy(file), c.expected) << c.what;
        // A damaged file is left for the owner to see, never rewritten at start-up.
        EXPECT_EQ(slurp(file), c.text) << c.what;
    }
    fs::remove(file);
    // A missing file gives the same answer as a damaged one, and loading does not create it.
    EXPECT_EQ(lp::load_local_policy(file), fallback);
    EXPECT_FALSE(fs::exists(file));
}

TEST(RecordsLocalPolicy, FileOthersCanWriteIsNotTrusted) {
    TempDir dir;
    const fs::path file = dir.path() / "local-policy.json";
    // The content is valid and would allow host access, so only the 0666 mode can explain the
    // blocked result.
    put(file, R"({"host_access":"allowed","container_execution":"allowed"})", 0666);
    EXPECT_EQ(lp::load_local_policy(file).host_access, PV::blocked);
    const fs::path target = dir.path() / "elsewhere.json";
    put(target, R"({"host_access":"allowed","container_execution":"allowed"})");
    // The link can't be created while a file still has its name.
    fs::remove(file);
    fs::create_symlink(target, file);
    // The target has the default mode and content that loads normally when opened directly. The
    // refusal is thus due to the link itself.
    EXPECT_EQ(lp::load_local_policy(file).host_access, PV::blocked);
}

TEST(RecordsLocalPolicy, SaveRoundTrips) {
    TempDir dir;
    const fs::path file = dir.path() / "local-policy.json";
    // Saving goes through the sender, and the watcher stands for the parts of the program that
    // follow the live policy.
    auto [live, watcher] = torvex_base::rt::watch(lp::kFallbackPolicy);
    ASSERT_TRUE(lp::save_local_policy(live, file, PV::allowed, PV::allowed));
    EXPECT_EQ(*watcher.borrow(), (lp::LocalPolicy{PV::allowed, PV::allowed}));
    const std::string text = slurp(file);
    // The exact text is fixed, including the two-space indentation and the absence of a final
    // newline.
    EXPECT_EQ(text, "{\n  \"host_access\": \"allowed\",\n  \"container_execution\": \"allowed\"\n}");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits. Loading refuses a file that others can write, so the
    // saved mode is part of what makes the round trip work.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lp::load_local_policy(file), (lp::LocalPolicy{PV::allowed, PV::allowed}));
    // A second save must replace an existing file, not merely create a new one.
    ASSERT_TRUE(lp::save_local_policy(live, file, PV::blocked, PV::blocked));
    EXPECT_EQ(lp::load_local_policy(file), (lp::LocalPolicy{PV::blocked, PV::blocked}));
}

TEST(RecordsLocalPolicy, FailedSaveStillTakesEffect) {
    TempDir dir;
    // The target's place is a directory: the rename over it fails.
    const fs::path file = dir.path() / "local-policy.json";
    fs::create_directory(file);
    // The entry inside keeps the directory from being empty, so nothing can quietly replace it.
    fs::create_directory(file / "keep");
    auto [live, watcher] = torvex_base::rt::watch(lp::kFallbackPolicy);
    auto r = lp::save_local_policy(live, file, PV::allowed, PV::blocked);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // The new policy is already live when the write fails. The error therefore means that the
    // choice was not stored, not that it was not applied, and a later load will not find it.
    EXPECT_EQ(*watcher.borrow(), (lp::LocalPolicy{PV::allowed, PV::blocked}));
    // Borrowing the value above did not mark it as seen, so the change is still reported to a
    // waiting reader.
    EXPECT_TRUE(watcher.has_changed());
}
