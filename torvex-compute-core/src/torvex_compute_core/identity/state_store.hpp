#pragma once
// ComputeStateStore: the persisted compute state. "compute-state.json" holds
// everything but the seed, which lives in the OS keyring through the
// MachineSeedStore; a save writes the seed only when it changed, then the
// file atomically (0600) with "nkey_seed" empty. Every operation runs on the
// runtime's blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/nkey.hpp"
#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"
#include "torvex_compute_core/identity/seed_store.hpp"

namespace torvex_compute_core {

inline constexpr std::string_view kStateFileName = "compute-state.json";

using LoadedState = Result<std::optional<PersistedComputeState>, ComputeStateError>;

class ComputeStateStore {
public:
    ComputeStateStore(std::filesystem::path state_file, std::shared_ptr<MachineSeedStore> seeds);

    const std::filesystem::path& state_file() const { return state_file_; }

    // No state file: none. A file whose seed the keyring does not hold:
    // MachineKeyMissing with the state that loaded. Otherwise the state with
    // its seed.
    boost::asio::awaitable<LoadedState> load();
    boost::asio::awaitable<Result<void, ComputeStateError>> save(PersistedComputeState state);
    // Removes the seed and the state file (sign-out).
    boost::asio::awaitable<Result<void, ComputeStateError>> clear();
    // The keyring write probe; NotStorable when it fails.
    boost::asio::awaitable<Result<void, ComputeStateError>> probe();

    // The same calls for a thread that may block.
    LoadedState load_blocking();
    Result<void, ComputeStateError> save_blocking(const PersistedComputeState& state);
    Result<void, ComputeStateError> clear_blocking();
    Result<void, ComputeStateError> probe_blocking();

private:
    std::filesystem::path state_file_;
    std::shared_ptr<MachineSeedStore> seeds_;
    std::mutex mutex_;
    // The seed last loaded from or stored into the keyring.
    std::optional<Secret<std::string>> known_seed_;
    // Whether a load removed what an interrupted save left.
    bool swept_ = false;
};

// How long a start-up load waits for a keyring that is locked or not yet
// running: `attempts` loads in all, the pause doubling from `first_delay`
// up to `max_delay`.
struct KeyringWait {
    int attempts = 8;
    std::chrono::milliseconds first_delay{std::chrono::seconds(1)};
    std::chrono::milliseconds max_delay{std::chrono::seconds(30)};
};

// Told before each pause: the failed attempt (from 1), the pause, and the
// keyring's error.
using KeyringWaitObserver =
    std::function<void(int attempt, std::chrono::milliseconds pause, const ComputeStateError& error)>;

// `load`, tried again while the keyring is only not ready (a transient
// Backend error); the last error once the attempts are used up. Any other
// outcome, a missing seed included, is returned at once.
using StateLoader = std::function<boost::asio::awaitable<LoadedState>()>;
boost::asio::awaitable<LoadedState> load_when_keyring_ready(StateLoader load, KeyringWait wait,
                                                            KeyringWaitObserver observer = {});
boost::asio::awaitable<LoadedState> load_when_keyring_ready(ComputeStateStore& store, KeyringWait wait,
                                                            KeyringWaitObserver observer = {});

// Builds the persisted state of a newly enrolled or recovered machine (the
// key's seed, the origin, the owner and the bundle's fields) and saves it.
boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> export_identity_state(
    ComputeStateStore& store, std::string api_origin, const torvex_base::NKeyPair& key,
    std::optional<std::string> owner_user_id, const CredentialBundle& bundle);

}  // namespace torvex_compute_core
