#pragma once
// Polling waits for things outside the test's control (a service coming up,
// a file appearing). Timeouts are meant to be generous: a loaded 2-core
// machine running ctest -j8 is slow, and a passing wait costs nothing extra.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace torvex_testenv {

using namespace std::chrono_literals;

// How long launchers wait for a service to answer before giving up.
inline constexpr std::chrono::milliseconds service_start_timeout = 60s;

// Calls `predicate` every `poll` until it returns true (then true) or
// `timeout` has passed (then false; the predicate is tried once more at the end).
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = 20ms);

// One attempt: does a TCP connect to host:port succeed?
bool tcp_connects(std::uint16_t port, const std::string& host = "127.0.0.1");
// Waits until a TCP connect to host:port succeeds.
bool wait_for_tcp(std::uint16_t port, std::chrono::milliseconds timeout = service_start_timeout,
                  const std::string& host = "127.0.0.1");

// One attempt: does a connect to the Unix stream socket at `path` succeed?
bool unix_socket_connects(const std::filesystem::path& path);
// Waits until a connect to the Unix socket succeeds (not merely until the
// file exists: a server binds before it listens).
bool wait_for_unix_socket(const std::filesystem::path& path,
                          std::chrono::milliseconds timeout = service_start_timeout);

}  // namespace torvex_testenv
