#pragma once
// The host stack as the daemon starts it, for the end-to-end tests: a
// PulseAudio null sink for the desktop's sound, an X server, and host access
// reached through the composite executor the daemon holds (its host access
// member serves the instances without a workload). Headless Chromium viewers
// join through the signalling tests' viewer link.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvex_test_support/own_network.hpp"
#include "host_access/served_host.hpp"
#include "torvex_compute_core/composite.hpp"
#include "torvex_testenv/pulse_audio.hpp"

namespace torvex_test::host_access::e2e {

using Json = nlohmann::json;
using Observation = cc::ContainerObservation;

// Each test runs in a network namespace of its own: the host gathers
// candidates on every interface it has, the viewer on the namespace's veth
// end, and nothing they send leaves it.
inline constexpr const char* kInNamespace = "TORVEX_TEST_OWN_NETNS";

// Whether this is the namespaced run; otherwise runs the test there, taking
// over its result.
inline bool in_own_network(std::chrono::seconds limit = std::chrono::seconds(240)) {
    if (std::getenv(kInNamespace)) {
        if (!bring_up_namespace_links("torvexe0", "198.18.0.1/30", "198.18.0.2"))
            throw std::runtime_error("the namespace's links did not come up");
        return true;
    }
    EXPECT_EQ(run_in_own_network_namespace(kInNamespace, limit), 0);
    return false;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator replaces glibc's (whose mallinfo2 then sees
// next to nothing) and keeps freed blocks in quarantine for a while: the heap
// is measured through what it reports of itself.
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_get_ownership(const volatile void* p);
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
void __sanitizer_purge_allocator();
}
#endif

// Blocks of at least this size are counted apart from the rest of the heap
// once keep_big_blocks_apart() has run.
inline constexpr std::size_t kBigBlock = 512 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// The blocks of kBigBlock and more the sanitizer's allocator holds for the
// program, kept by its allocation hooks: they go in before the host holds a
// block that big.
struct BigBlocks {
    std::atomic<long long> bytes{0};
    std::atomic<long long> blocks{0};
    std::atomic<bool> counting{false};
};
inline BigBlocks big_blocks;
inline void big_block_allocated(const volatile void*, std::size_t size) {
    if (size < kBigBlock) return;
    big_blocks.bytes += static_cast<long long>(size);
    ++big_blocks.blocks;
}
inline void big_block_freed(const volatile void* p) {
    if (!__sanitizer_get_ownership(p)) return;
    const std::size_t size = __sanitizer_get_allocated_size(p);
    if (size < kBigBlock) return;
    big_blocks.bytes -= static_cast<long long>(size);
    --big_blocks.blocks;
}
#endif

// Makes every block of kBigBlock and more count apart from the rest of the
// heap (Resources::mapped_kib and mapped_blocks): glibc maps each of them on
// its own from here on.
inline void keep_big_blocks_apart() {
#if defined(__SANITIZE_ADDRESS__)
    if (!big_blocks.counting.exchange(true))
        __sanitizer_install_malloc_and_free_hooks(big_block_allocated, big_block_freed);
#else
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBigBlock));
#endif
}

// Has the allocator return the memory it holds unused to the system (and the
// sanitizer's drop its quarantine), so that the resident size is what the
// program holds.
inline void return_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
#endif
}

// This process's resources, which hold the whole host stack.
struct Resources {
    std::size_t threads = 0;
    std::size_t fds = 0;
    std::size_t rss_kib = 0;
    std::size_t heap_kib = 0;  // what the allocator has handed out and not had back
    // The part of heap_kib in blocks mapped on their own (at least the mmap
    // threshold each), and how many there are.
    std::size_t mapped_kib = 0;
    std::size_t mapped_blocks = 0;
    std::size_t small_heap_kib() const { return heap_kib - mapped_kib; }
};
inline Resources resources() {
    Resources r;
    r.threads = thread_count();
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++r.fds;
    }
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    r.rss_kib = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow stays resident once touched, and its allocator
    // keeps pages of every size class it has used, however much of the heap
    // is handed back (the heap is judged by what is in use, below): the
    // resident size is what lies outside both (their fixed ranges on x86-64).
    const auto sanitizer_owned = [](unsigned long long begin) {
        return (begin >= 0x7fff8000ULL && begin < 0x10007fff8000ULL) ||
               (begin >= 0x600000000000ULL && begin < 0x640000000000ULL);
    };
    std::ifstream smaps("/proc/self/smaps");
    bool owned = false;
    for (std::string line; std::getline(smaps, line);) {
        const std::string first = line.substr(0, line.find(' '));
        const bool range = first.find('-') != std::string::npos &&
                           std::all_of(first.begin(), first.end(), [](char c) {
                               return c == '-' || std::isxdigit(static_cast<unsigned char>(c));
                           });
        if (range) {
            const unsigned long long begin = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
            owned = sanitizer_owned(begin);
        } else if (owned && line.rfind("Rss:", 0) == 0) {
            const std::size_t kib = std::stoull(line.substr(4));
            r.rss_kib -= std::min(kib, r.rss_kib);
        }
    }
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks in quarantine are not counted as allocated.
    r.heap_kib = __sanitizer_get_current_allocated_bytes() / 1024;
    const long long big_bytes = big_blocks.bytes.load(), big_count = big_blocks.blocks.load();
    r.mapped_kib = static_cast<std::size_t>(std::max(big_bytes, 0LL)) / 1024;
    r.mapped_blocks = static_cast<std::size_t>(std::max(big_count, 0LL));
#else
    const struct mallinfo2 m = mallinfo2();
    r.heap_kib = (m.uordblks + m.hblkhd) / 1024;
    r.mapped_kib = m.hblkhd / 1024;
    r.mapped_blocks = m.hblks;
#endif
    return r;
}
// The resources once the thread count has held still for a second (the
// teardown of a connection ends its threads one by one), within `limit`.
inline Resources settled_resources(std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Resources r = resources();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1s);
        Resources now = resources();
        if (now.threads == r.threads) return now;
        r = now;
    }
    return r;
}
// The settled resources sampled `samples` times a second apart, each figure
// its smallest: what is freed a moment later (a connection's last
// references dropped on a runtime thread, a reply on its way out) is not
// what the host holds.
inline Resources least_settled_resources(int samples = 5) {
    Resources least = settled_resources();
    for (int i = 1; i < samples; ++i) {
        std::this_thread::sleep_for(1s);
        const Resources r = resources();
        least.threads = std::min(least.threads, r.threads);
        least.fds = std::min(least.fds, r.fds);
        least.rss_kib = std::min(least.rss_kib, r.rss_kib);
        if (r.heap_kib < least.heap_kib) {
            least.heap_kib = r.heap_kib;
            least.mapped_kib = r.mapped_kib;
            least.mapped_blocks = r.mapped_blocks;
        }
    }
    return least;
}
inline std::string describe(const Resources& r) {
    return std::to_string(r.threads) + " threads, " + std::to_string(r.fds) + " fds, " + std::to_string(r.rss_kib) +
           " KiB resident, " + std::to_string(r.heap_kib) + " KiB of heap in use (" + std::to_string(r.mapped_kib) +
           " KiB of it in " + std::to_string(r.mapped_blocks) + " blocks mapped on their own)";
}

// CPU seconds this process has used so far.
inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The host: sound, display, platform, signalling and host access, with the
// daemon's composite executor in front of the host access executor.
class E2EHost {
public:
    explicit E2EHost(std::unique_ptr<XServer> x = nullptr)
        : pulse_env_(pulse_.env()), host(std::chrono::minutes(10), std::move(x)),
          composite(std::vector<std::shared_ptr<cc::InstanceExecutor>>{host.executor}, std::nullopt) {}

    // The daemon's ensure of an instance without a workload.
    cc::ExecResult<void> ensure(const std::string& instance = kInstance) {
        return host.p.run([&]() -> rt::asio::awaitable<cc::ExecResult<void>> {
            cc::RuntimeContractEntry entry;
            entry.instance_id = instance;
            co_return co_await composite.ensure_instance(std::move(entry), nullptr, cc::ContainerObservation{});
        });
    }
    Observation reconcile(const std::string& instance = kInstance) {
        return host.p.run([&]() -> rt::asio::awaitable<Observation> {
            cc::RuntimeContractEntry entry;
            entry.instance_id = instance;
            auto r = co_await composite.reconcile_containers(std::move(entry));
            if (!r) co_return Observation{};
            co_return *r;
        });
    }
    std::vector<std::string> served() {
        return host.p.run([&]() -> rt::asio::awaitable<std::vector<std::string>> {
            auto r = co_await composite.list_managed_instances();
            co_return r ? *r : std::vector<std::string>{};
        });
    }
    // A session created with the owner's grant and admitted.
    ::testing::AssertionResult admit(const std::string& id) {
        auto reply = host.create(id);
        if (!reply) return ::testing::AssertionFailure() << id << ": no reply";
        if (!reply->ok) return ::testing::AssertionFailure() << id << ": " << reply->error;
        return ::testing::AssertionSuccess();
    }
    // `link`'s viewer joined to a session created for it with the owner's
    // grant. A created session expires unless started soon: the browser is
    // up before the session is created (a reused one already is).
    ::testing::AssertionResult join(Link& link, const std::string& id) {
        if (!eventually([&] { return link.viewer.browser_pid() > 0; }, 90s))
            return ::testing::AssertionFailure() << id << ": the browser never came up\n" << link.viewer.transcript();
        auto admitted = admit(id);
        if (!admitted) return admitted;
        link.start({"inputs"});
        return ::testing::AssertionSuccess();
    }
    // The viewer's delete of its session and the host's acknowledgement.
    std::optional<proto::SessionAck> delete_session(const std::string& id) {
        proto::SessionDeleteRequest del;
        del.session_id = id;
        auto m = host.side->request("session." + id + ".delete." + std::string(kCompute) + "." + kInstance,
                                    proto::encode(del), 10s);
        if (!m) return std::nullopt;
        auto ack = proto::decode<proto::SessionAck>(m->data);
        if (!ack) return std::nullopt;
        return *ack;
    }
    // A session message of `id`'s viewer and the host's reply to it.
    std::optional<proto::ConfigureScreenReply> configure(const std::string& id, proto::ConfigureScreen cs,
                                                         std::chrono::milliseconds timeout = 40s) {
        cs.session_id = id;
        proto::SessionMessage m;
        m.msg = cs;
        auto reply = host.side->request("session." + id + ".msg." + std::string(kCompute) + "." + kInstance,
                                        proto::encode(m), timeout);
        if (!reply) return std::nullopt;
        auto decoded = proto::decode<proto::ConfigureScreenReply>(reply->data);
        if (!decoded) return std::nullopt;
        return *decoded;
    }
    bool has_session(const std::string& id) {
        for (const auto& s : host.sessions->list())
            if (s.session_id == id) return true;
        return false;
    }
    std::size_t sessions_named(const std::string& id) {
        std::size_t n = 0;
        for (const auto& s : host.sessions->list())
            if (s.session_id == id) ++n;
        return n;
    }

private:
    torvex_testenv::PulseAudio pulse_;
    torvex_testenv::ScopedEnv pulse_env_;

public:
    ServedHost host;
    cc::CompositeExecutor composite;
};

using torvex_test::signalling::decoded;

// A browser that served one viewer made ready for the next: its connection
// closed (the page says when), then its events forgotten, so that nothing of
// the earlier connection answers a later wait.
inline ::testing::AssertionResult reuse(Viewer& browser) {
    browser.send({{"cmd", "close"}});
    if (!browser.wait_for("closed", 10s))
        return ::testing::AssertionFailure() << "the page never closed its connection\n" << browser.transcript();
    browser.forget_events();
    return ::testing::AssertionSuccess();
}

// A viewer joined to a session created for it: connected and decoding.
inline ::testing::AssertionResult streams(Link& link, std::chrono::seconds limit = 40s) {
    if (!link.connected(limit)) return ::testing::AssertionFailure() << "never connected\n" << link.viewer.transcript();
    if (!link.viewer.wait_for("first-frame", limit))
        return ::testing::AssertionFailure() << "no frame decoded\n" << link.viewer.transcript();
    return ::testing::AssertionSuccess();
}

// Frames keep being decoded: `more` beyond what the viewer had, within `limit`.
inline bool keeps_decoding(Link& link, std::int64_t more = 10, std::chrono::milliseconds limit = 15s) {
    const auto before = decoded(link).frames;
    return eventually([&] { return decoded(link).frames > before + more; }, limit);
}

}  // namespace torvex_test::host_access::e2e
