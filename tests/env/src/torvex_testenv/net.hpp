#pragma once
// Free loopback TCP ports for services started by tests.

#include <cstdint>

namespace torvex_testenv {

// A TCP port on 127.0.0.1 that was free a moment ago: the kernel's pick for
// a bind to port 0, released before returning. Never the same port twice in
// one process, so two services started side by side in one test do not get
// the same one.
//
// Between this call and the service's own bind another process may take the
// port. The launchers cover that: they check that what answers is their own
// server (not merely that something listens) and start again on a new port
// when the service fails to bind.
std::uint16_t free_loopback_port();

}  // namespace torvex_testenv
