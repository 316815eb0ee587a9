#pragma once
// PersistedComputeState: what "compute-state.json" holds of an enrolled
// machine. The seed text is only ever in memory and in the OS keyring: the
// file form always carries an empty "nkey_seed".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"

namespace torvex_compute_core {

using torvex_base::Result;
using torvex_base::Secret;

inline constexpr std::uint32_t kPersistedStateVersion = 2;

struct PersistedComputeState {
    std::uint32_t version = kPersistedStateVersion;
    std::string api_public_origin;
    Secret<std::string> nkey_seed;
    std::optional<std::string> owner_user_id;
    std::string compute_id;
    std::string org_id;
    std::string workspace_id;
    std::string public_nkey;
    std::string session_id;
    std::vector<std::string> nats_servers;
    std::uint64_t connection_epoch = 0;
    std::uint64_t inventory_revision = 0;
    std::uint32_t control_protocol_version = 0;

    bool operator==(const PersistedComputeState&) const = default;
};

// The file's JSON: two-space pretty form, keys in declaration order, one
// server a line, "nkey_seed" always "", no line end after the brace.
Result<std::string> encode_persisted_state(const PersistedComputeState& state);
// Reads the file's JSON strictly: every key present but owner_user_id
// (missing or null: no owner), no key twice; keys the file does not define
// are skipped. The thirteen values as one array in declaration order read
// the same. The seed read is whatever the file holds (empty for files this
// agent wrote).
Result<PersistedComputeState> decode_persisted_state(std::string_view text);

}  // namespace torvex_compute_core
