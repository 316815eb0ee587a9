#pragma once
// Records the largest single heap allocation made by the current thread while
// a probe is active (this test executable replaces the global operator new).

#include <cstddef>

namespace torvex_proto::test {

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
};

}  // namespace torvex_proto::test
