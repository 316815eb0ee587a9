#pragma once

// Where a test finds the checkout, the build tree and the programs it starts.
//
// The values come from one small source file that CMake generates for each
// executable (torvex_test_paths in the top CMakeLists.txt), not from compile
// definitions: a definition holding an absolute path makes every object of
// the executable differ between two clones of the tree, and the compile cache
// then compiles all of them again for a clone at another place. Each function
// is defined only for the executables that ask for it; calling another one is
// a link error.
namespace torvex_test::paths {

const char* source_dir();            // the top of the checkout
const char* build_dir();             // the top of the build tree
const char* desktop_binary();        // torvex-desktop with the tests' hook (torvex-desktop-test)
const char* shipped_desktop_binary();  // torvex-desktop as shipped, without it
const char* fake_platform_binary();  // torvex-fake-platform
const char* screenshot_dir();        // where the shell's tests save pictures
const char* e2e_artefacts();         // where the end-to-end tests save theirs
const char* state_tool();            // torvex_identity_state_tool
const char* syscall_probe();         // torvex_syscall_probe
const char* e2e_agent();             // torvex_e2e_compute_agent
const char* fake_viewer_page();      // the viewer page torvex-fake-platform serves

}  // namespace torvex_test::paths
