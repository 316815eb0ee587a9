#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace torvex_testenv_tests {

// True once no process `pid` exists any more.
inline bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace torvex_testenv_tests
