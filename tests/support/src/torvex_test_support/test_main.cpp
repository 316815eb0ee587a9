// The main of the test executables that share their directory's compiled test
// files (torvex_pool_tests in the top-level CMakeLists.txt). Each such
// executable links every test of its directory but owns only the files it
// was given; this main leaves the others' tests out of every listing and run,
// so the executable lists and runs exactly what it would on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

// The default printer, shown the filter the run was given: it prints a
// filter that is not the universal one as a note before the tests, and the
// others' tests added to it would make that note hundreds of names long.
class GivenFilterPrinter final : public testing::TestEventListener {
public:
    GivenFilterPrinter(testing::TestEventListener* printer, std::string given)
        : printer_(printer), given_(std::move(given)) {}
    ~GivenFilterPrinter() override { delete printer_; }

    void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
        // The tests to run were chosen before the first iteration starts.
        const std::string effective = GTEST_FLAG_GET(filter);
        GTEST_FLAG_SET(filter, given_);
        printer_->OnTestIterationStart(unit, iteration);
        GTEST_FLAG_SET(filter, effective);
    }
    void OnTestProgramStart(const testing::UnitTest& u) override { printer_->OnTestProgramStart(u); }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override { printer_->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override { printer_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
    void OnTestStart(const testing::TestInfo& t) override { printer_->OnTestStart(t); }
    void OnTestDisabled(const testing::TestInfo& t) override { printer_->OnTestDisabled(t); }
    void OnTestPartResult(const testing::TestPartResult& r) override { printer_->OnTestPartResult(r); }
    void OnTestEnd(const testing::TestInfo& t) override { printer_->OnTestEnd(t); }
    void OnTestSuiteEnd(const testing::TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseStart(const testing::TestCase& c) override { printer_->OnTestCaseStart(c); }
    void OnTestCaseEnd(const testing::TestCase& c) override { printer_->OnTestCaseEnd(c); }
#endif
    void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override { printer_->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override { printer_->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const testing::UnitTest& u, int i) override { printer_->OnTestIterationEnd(u, i); }
    void OnTestProgramEnd(const testing::UnitTest& u) override { printer_->OnTestProgramEnd(u); }

private:
    testing::TestEventListener* printer_;
    std::string given_;
};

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
    const std::string given = GTEST_FLAG_GET(filter);
    GTEST_FLAG_SET(filter, without_others(given, others));
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    if (testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
        listeners.Append(new GivenFilterPrinter(printer, given));
    return RUN_ALL_TESTS();
}
