#pragma once
// The machine's description as the platform knows it (its own name, its
// organisation, workspace and owner), fetched with the API access token and
// kept in the broker the front end follows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_base/secret.hpp"

namespace torvex_desktop_core::host_access {
class HostAccessState;
}

namespace torvex_desktop_core::description {

inline constexpr std::string_view kLogTarget = "torvex_desktop_core::description";
inline constexpr std::string_view kIdentityRoute = "/api/compute/identity";

struct NamedRef {
    std::string id;
    std::string name;
    bool operator==(const NamedRef&) const = default;
};

struct MachineOwner {
    std::string user_id;
    std::string display_name;
    std::string email;
    bool operator==(const MachineOwner&) const = default;
};

struct MachineDescription {
    NamedRef compute;
    NamedRef organization;
    NamedRef workspace;
    // None for a machine enrolled or restored without a sign-in.
    std::optional<MachineOwner> owner;
    bool operator==(const MachineDescription&) const = default;
};

// The identity answer: every member required and not null but "owner"
// (null or missing: no owner), a repeated key refused, other keys skipped.
torvex_base::Result<MachineDescription> decode_machine_description(std::string_view body);

// Empty until a fetch succeeds, then the last description read. One fetch at
// a time holds `fetching` across its platform call; `fetch_lock` is held only
// to look at or replace the value, so that a clear never waits for the
// platform.
class MachineDescriptionBroker {
public:
    MachineDescriptionBroker();

    std::optional<MachineDescription> current() const { return *value_.borrow(); }
    torvex_base::rt::WatchReceiver<std::optional<MachineDescription>> subscribe() const { return value_.subscribe(); }
    void publish(MachineDescription description) const { value_.send(std::move(description)); }
    // At each daemon start and at sign-out.
    void clear() const {
        clears_.fetch_add(1);
        value_.send(std::nullopt);
    }
    // How many clears there have been: a fetch publishes its answer only if
    // none came while it waited for the platform.
    std::uint64_t clears() const { return clears_.load(); }

    torvex_base::rt::AsyncMutex fetch_lock;
    torvex_base::rt::AsyncMutex fetching;

private:
    torvex_base::rt::WatchSender<std::optional<MachineDescription>> value_;
    mutable std::atomic<std::uint64_t> clears_{0};
};

// Reads the description with `token` and publishes it, also when the broker
// holds one already, so that a change made on the platform (a rename) shows
// with the next token; a failure is logged at debug level, keeps what the
// broker holds and is left for the next token.
torvex_base::rt::asio::awaitable<void> fetch_machine_description(std::shared_ptr<host_access::HostAccessState> state,
                                                                 torvex_base::Secret<std::string> token);

}  // namespace torvex_desktop_core::description
