#pragma once
// What the synchronisation tests share: a runtime, the fake platform with its
// synchronisation routes, and a platform client for it.

#include <gtest/gtest.h>

#include "torvex_base/rt.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_fakes/fake_compute_sync.hpp"
#include "torvex_fakes/fake_platform.hpp"
#include "torvex_test_support/run_within.hpp"

namespace torvex_compute_core::testing {

class SyncFixture : public ::testing::Test {
public:
    using Route = torvex_fakes::FakeComputeSync::Route;

    SyncFixture() { runtime.start(); }

    torvex_client_core::PlatformClient client() {
        torvex_client_core::HttpClientSettings s;
        s.ca_file = platform.ca().ca_file();
        return torvex_client_core::PlatformClient::create(platform.origin(), runtime.executor(), s).value();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return torvex_test::run_within(runtime, std::move(task), limit);
    }

    torvex_base::rt::Runtime runtime;
    torvex_fakes::FakePlatform platform;
    torvex_fakes::FakeComputeSync sync{platform.server()};
};

}  // namespace torvex_compute_core::testing
