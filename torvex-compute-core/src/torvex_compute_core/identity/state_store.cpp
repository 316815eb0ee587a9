/*
 * Keeps the compute state in two places, a JSON file and the keyring seed, and joins them into one
 * PersistedComputeState on load. The coroutine methods hand their *_blocking twins to the blocking
 * pool, and from_pool folds the pool's own failure into the store's error type. Load, save and
 * clear run under one mutex because they share the file, the seed last known to be in the keyring
 * and the sweep flag. load_when_keyring_ready wraps the load in a retry loop for start-up, and
 * export_identity_state assembles a fresh state and saves it.
 */
#include "torvex_compute_core/identity/state_store.hpp"

#include <system_error>

#include <fmt/format.h>

#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"

namespace torvex_compute_core {

namespace rt = torvex_base::rt;
using torvex_base::unexpected;

namespace {

constexpr std::size_t kStateMaxBytes = 1 << 20;

// The false marks the error as not transient, so load_when_keyring_ready gives up on it at once
// instead of waiting for the keyring.
ComputeStateError backend(std::string text) { return ComputeStateError::Backend{std::move(text), false}; }

// The state file is read as the record files are: a regular file of this
// user's alone (no link followed, no group or other bit, one hard link),
// bounded in size. Anything else is refused rather than parsed.
Result<std::optional<std::string>, ComputeStateError> read_state_file(const std::filesystem::path& path) {
    auto text = torvex_base::read_bounded_record(path, kStateMaxBytes);
    if (!text) {
        if (text.error().is(torvex_base::FileError::RecordGrewWhileRead))
            return unexpected(ComputeStateError(ComputeStateError::Corrupt{"the state file is too large"}));
        return unexpected(backend(fmt::format("cannot read {}: {}", path.string(), text.error().to_string())));
    }
    return std::move(*text);
}

// Two layers of result come back from the pool: the outer one says whether the job ran to its end,
// the inner one is the job's own answer. An outer failure becomes a Backend error that carries
// just `what`.
template <class T>
Result<T, ComputeStateError> from_pool(Result<Result<T, ComputeStateError>, torvex_base::Error> r, const char* what) {
    if (!r) return unexpected(backend(what));
    return std::move(*r);
}

}  // namespace

ComputeStateStore::ComputeStateStore(std::filesystem::path state_file, std::shared_ptr<MachineSeedStore> seeds)
    : state_file_(std::move(state_file)), seeds_(std::move(seeds)) {}

LoadedState ComputeStateStore::load_blocking() {
    std::lock_guard lock(mutex_);
    // The first load (at start, before this store saves anything) removes the
    // temporary that a save killed mid-write left beside the state file.
    if (!swept_) {
        std::filesystem::path dir = state_file_.parent_path();
        // A bare file name has an empty parent path, which stands for the current directory.
        if (dir.empty()) dir = ".";
        auto swept = torvex_base::remove_stale_temporaries(dir, nullptr, {state_file_.filename().string()});
        // A failed sweep is logged and does not fail the load; the flag stays false, so the next
        // load tries the sweep again.
        swept_ = bool(swept);
        if (!swept) {
            torvex_base::log::warn("torvex_compute_core::identity", "cannot remove the temporary of an earlier save",
                                   {{"path", state_file_.string()}, {"error", swept.error().to_string()}});
        }
    }
    auto text = read_state_file(state_file_);
    if (!text) return unexpected(std::move(text).error());
    // Without a state file the keyring is not asked at all, so a machine that was never enrolled
    // loads as "none" even while its keyring is locked.
    if (!*text) return std::optional<PersistedComputeState>();
    auto state = decode_persisted_state(**text);
    if (!state) return unexpected(ComputeStateError(ComputeStateError::Corrupt{state.error().to_string()}));
    // Only the version this program writes is read back.
    if (state->version != kPersistedStateVersion)
        return unexpected(ComputeStateError(
            ComputeStateError::Corrupt{fmt::format("unsupported compute state file version {}", state->version)}));
    auto seed = seeds_->load();
    if (!seed) return unexpected(std::move(seed).error());
    if (!*seed) {
        state->nkey_seed = Secret<std::string>();
        return unexpected(ComputeStateError(ComputeStateError::MachineKeyMissing{
            fmt::format("compute metadata exists at {} but the OS keyring holds no machine NKey seed (service {}, user {})",
                        state_file_.string(), kApplicationIdentifier, kSeedEntry),
            std::move(*state)}));
    }
    // Copy first, then move: the state needs its own seed before the loaded one is moved into
    // known_seed_. Remembering it here spares the next save a keyring write if the seed is
    // unchanged.
    state->nkey_seed = **seed;
    known_seed_ = std::move(**seed);
    return std::optional<PersistedComputeState>(std::move(*state));
}

Result<void, ComputeStateError> ComputeStateStore::save_blocking(const PersistedComputeState& state) {
    std::lock_guard lock(mutex_);
    // The seed goes in before the file. If the keyring refuses, the old file stays as it was; the
    // other order could leave a new file whose seed is missing, which load reports as
    // MachineKeyMissing. An unset known_seed_, as before the first load or after a clear, forces
    // the write.
    if (!known_seed_ || !(*known_seed_ == state.nkey_seed)) {
        if (auto stored = seeds_->store(state.nkey_seed); !stored) return stored;
        known_seed_ = state.nkey_seed;
    }
    auto text = encode_persisted_state(state);
    if (!text) return unexpected(backend(fmt::format("cannot encode the state: {}", text.error().to_string())));
    if (auto written = torvex_base::write_file_atomically(state_file_, *text, 0600); !written)
        return unexpected(backend(fmt::format("cannot write {}: {}", state_file_.string(), written.error().to_string())));
    return {};
}

Result<void, ComputeStateError> ComputeStateStore::clear_blocking() {
    std::lock_guard lock(mutex_);
    // The file first, then its temporary, then the seed: a refused keyring
    // deletion fails the clear with the seed known to be still there.
    for (const auto& path : {state_file_, torvex_base::atomic_write_temp_path(state_file_)}) {
        std::error_code ec;
        // remove() sets no error for a path that does not exist, so clearing an already cleared
        // store gets past this loop.
        std::filesystem::remove(path, ec);
        if (ec) return unexpected(backend(fmt::format("cannot remove {}: {}", path.string(), ec.message())));
    }
    if (auto removed = seeds_->remove(); !removed) return removed;
    // Forgetting the seed makes the next save store it again, even when it is the same one.
    known_seed_.reset();
    return {};
}

// Takes no lock, since it touches neither the state file nor the members the mutex guards.
Result<void, ComputeStateError> ComputeStateStore::probe_blocking() { return seeds_->probe(); }

boost::asio::awaitable<LoadedState> ComputeStateStore::load() {
    auto r = co_await rt::spawn_blocking([this] { return load_blocking(); });
    co_return from_pool(std::move(r), "state load panicked");
}

boost::asio::awaitable<Result<void, ComputeStateError>> ComputeStateStore::save(PersistedComputeState state) {
    // The job owns its copy of the state but holds a plain `this`, so the store must outlive the
    // job.
    auto job = [this, state = std::move(state)] { return save_blocking(state); };
    auto r = co_await rt::spawn_blocking(std::move(job));
    co_return from_pool(std::move(r), "state save panicked");
}

boost::asio::awaitable<Result<void, ComputeStateError>> ComputeStateStore::clear() {
    auto r = co_await rt::spawn_blocking([this] { return clear_blocking(); });
    co_return from_pool(std::move(r), "state clear panicked");
}

boost::asio::awaitable<Result<void, ComputeStateError>> ComputeStateStore::probe() {
    auto r = co_await rt::spawn_blocking([this] { return probe_blocking(); });
    co_return from_pool(std::move(r), "keyring probe panicked");
}

boost::asio::awaitable<LoadedState> load_when_keyring_ready(ComputeStateStore& store, KeyringWait wait,
                                                            KeyringWaitObserver observer) {
    // The loader refers to the store, which must therefore live until this coroutine has finished.
    StateLoader load = [&store] { return store.load(); };
    co_return co_await load_when_keyring_ready(std::move(load), wait, std::move(observer));
}

boost::asio::awaitable<LoadedState> load_when_keyring_ready(StateLoader load, KeyringWait wait,
                                                            KeyringWaitObserver observer) {
    auto pause = wait.first_delay;
    for (int attempt = 1;; ++attempt) {
        auto loaded = co_await load();
        const auto* failed = loaded ? nullptr : loaded.error().get<ComputeStateError::Backend>();
        // The count is checked after the load, so at least one load runs even if `attempts` is
        // zero or less, and no pause follows the last one.
        if (!failed || !failed->transient || attempt >= wait.attempts) co_return loaded;
        torvex_base::log::warn("torvex_compute_core::identity", "the OS keyring is not ready; trying again",
                               {{"attempt", attempt}, {"wait_ms", pause.count()}, {"error", failed->text}});
        if (observer) observer(attempt, pause, loaded.error());
        co_await rt::sleep(pause);
        // With the default settings the seven pauses are 1, 2, 4, 8, 16, 30 and 30 seconds, 91 in
        // all.
        pause = std::min(pause * 2, wait.max_delay);
    }
}

boost::asio::awaitable<Result<PersistedComputeState, IdentityError>> export_identity_state(
    ComputeStateStore& store, std::string api_origin, const torvex_base::NKeyPair& key,
    std::optional<std::string> owner_user_id, const CredentialBundle& bundle) {
    auto seed = key.seed();
    if (!seed) co_return unexpected(IdentityError(IdentityError::SeedExport{seed.error().to_string()}));
    PersistedComputeState state;
    state.version = kPersistedStateVersion;
    state.api_public_origin = std::move(api_origin);
    state.nkey_seed = Secret<std::string>(std::move(*seed));
    state.owner_user_id = std::move(owner_user_id);
    update_persisted_state(state, bundle);
    // The state is passed as a copy because the caller gets it back, seed included, once the save
    // has succeeded.
    auto saved = co_await store.save(state);
    if (!saved) co_return unexpected(IdentityError(IdentityError::State{std::move(saved).error()}));
    co_return state;
}

}  // namespace torvex_compute_core
