// The main of the test executables that share their directory's compiled test
// files (torvex_pool_tests in the top-level CMakeLists.txt). Each such
// executable links every test of its directory but owns only the files it
// was given; this main leaves the others' tests out of every listing and run,
// so the executable lists and runs exactly what it would on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace torvex_test {
// Generated for each executable: its own files, relative to the top of the
// tree, ending with a null pointer.
extern const char* const own_test_files[];
}  // namespace torvex_test

namespace {

// A test's file is the one its TEST macro was expanded in: relative to the
// top of the tree when the build maps __FILE__ so, absolute otherwise.
bool is_own(std::string_view file) {
    for (const char* const* own = torvex_test::own_test_files; *own != nullptr; ++own) {
        const std::string_view rel(*own);
        if (file == rel) return true;
        if (file.size() > rel.size() && file.substr(file.size() - rel.size()) == rel &&
            file[file.size() - rel.size() - 1] == '/')
            return true;
    }
    return false;
}

// The filter the run was given, with the tests of other executables added to
// its negative patterns (GoogleTest's filter: positive patterns, then '-' and
// the negative ones, each list separated by ':').
std::string without_others(std::string filter, const std::string& others) {
    if (others.empty()) return filter;
    if (filter.find('-') == std::string::npos) return filter + "-" + others;
    return filter + ":" + others;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::string others;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            if (is_own(test.file())) continue;
            if (!others.empty()) others += ':';
            others += suite.name();
            others += '.';
            others += test.name();
        }
    }
    GTEST_FLAG_SET(filter, without_others(GTEST_FLAG_GET(filter), others));
    return RUN_ALL_TESTS();
}
