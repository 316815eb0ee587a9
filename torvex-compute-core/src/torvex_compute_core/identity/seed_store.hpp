#pragma once
// The machine's NKey seed in the OS keyring (the Secret Service on the
// session bus). Two entries, addressed by (service, user name): the seed
// under "machine-nkey-seed" and, only while a probe runs, "probe" under
// "machine-nkey-seed-probe". The keyring implementation holds no state:
// every call opens the entry afresh. Calls block on D-Bus; run them on the
// blocking pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/identity/errors.hpp"

namespace torvex_compute_core {

// The application's reverse-domain identifier: the service of the entries.
inline constexpr std::string_view kApplicationIdentifier = "io.torvex.desktop";
inline constexpr std::string_view kSeedEntry = "machine-nkey-seed";
inline constexpr std::string_view kSeedProbeEntry = "machine-nkey-seed-probe";

class MachineSeedStore {
public:
    virtual ~MachineSeedStore() = default;
    // The seed text, or none when the entry does not exist. A keyring that
    // is locked or cannot be reached is an error (Backend, marked
    // transient), never "none".
    virtual Result<std::optional<Secret<std::string>>, ComputeStateError> load() = 0;
    virtual Result<void, ComputeStateError> store(const Secret<std::string>& seed) = 0;
    // Removing an entry that does not exist succeeds.
    virtual Result<void, ComputeStateError> remove() = 0;
    // Writes and deletes the probe entry: proves the keyring takes writes.
    virtual Result<void, ComputeStateError> probe() = 0;
};

// The Secret Service implementation. `service` is the entries' service name.
std::shared_ptr<MachineSeedStore> make_keyring_seed_store(std::string service = std::string(kApplicationIdentifier));

}  // namespace torvex_compute_core
