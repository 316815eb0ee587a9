#pragma once
// What no input may break in the compute agent's readers of the platform's
// answers, of its state file and of its provenance key: each either accepts
// or refuses with a text that says why; the state file and the key file that
// are accepted survive their writer and a second read unchanged; and the key
// file's reader takes from a real file what its text reader takes from the
// text (within the file's bound, and when it is UTF-8). Shared by the
// libFuzzer target and the regular robustness test.
//
// The first input byte picks the reader; the rest is its input:
//   0  the runtime contract (GET "/api/compute/instances")
//   1  the runtime report's answer
//   2  the placement answer
//   3  the console update's answer
//   4  the inventory acceptance
//   5  an enrollment or recovery answer
//   6  a credential bundle (the session refresh's answer)
//   7  a session challenge
//   8  the signalling credentials
//   9  a registry pull token
//  10  the create-time exchange
//  11  the state file ("compute-state.json")
//  12  the provenance key file's text
//  13  the provenance key file, read from a file of its own

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "torvex_base/text.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/identity/credentials.hpp"
#include "torvex_compute_core/identity/persisted_state.hpp"
#include "torvex_compute_core/inventory_report.hpp"
#include "torvex_compute_core/net/session_refresh.hpp"
#include "torvex_compute_core/runtime/console_update.hpp"
#include "torvex_compute_core/runtime/contract.hpp"
#include "torvex_compute_core/runtime/report.hpp"
#include "torvex_compute_core/runtime/sweeps.hpp"
#include "torvex_compute_core/signaling/credentials.hpp"
#include "torvex_compute_core/workload_platform.hpp"
#include "torvex_test_support/fuzz_checks.hpp"

namespace torvex_compute_core::answer_fuzz {

using torvex_test::Outcome;
using torvex_test::scratch_dir;
using torvex_test::tally;

inline std::string check_state_file(std::string_view text, Outcome& outcome) {
    auto state = decode_persisted_state(text);
    if (auto broke = tally(state, outcome); !broke.empty() || !state) return broke;
    auto written = encode_persisted_state(*state);
    // The writer escapes what the reader took raw, so a file near the bound
    // may come out over it.
    if (!written && written.error().is(torvex_base::json::JsonError::too_large)) return {};
    if (!written) return "accepted state does not write: " + written.error().to_string();
    auto again = decode_persisted_state(*written);
    if (!again) return "written state does not read back: " + again.error().to_string();
    // The file form never carries the seed.
    if (!again->nkey_seed.expose().empty()) return "written state carries a seed";
    auto expected = std::move(*state);
    expected.nkey_seed = Secret<std::string>(std::string());
    if (!(*again == expected)) return "written state reads back another value";
    return {};
}

inline std::string check_provenance_key(std::string_view text, Outcome& outcome) {
    namespace pv = docker::provenance;
    auto key = pv::parse_provenance_key(text);
    if (auto broke = tally(key, outcome); !broke.empty() || !key) return broke;
    auto again = pv::parse_provenance_key(pv::format_provenance_key(*key));
    if (!again) return "written key does not read back";
    if (again->key != key->key || again->created_at != key->created_at) return "written key reads back another value";
    return {};
}

// The key file's reader over `bytes` put in an owner-only file, against the
// text reader over the same bytes.
inline std::string check_provenance_key_file(std::string_view bytes, Outcome& outcome) {
    namespace pv = docker::provenance;
    const auto path = scratch_dir() / "provenance.key";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "cannot open the scratch file";
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!whole) return "cannot write the scratch file";
    auto read = pv::read_provenance_key(path);
    auto parsed = pv::parse_provenance_key(bytes);
    if (!read) {
        ++outcome.refused;
        if (read.error().to_string().empty()) return "key file refused without a reason";
        // The file is bounded at 64 KiB and must be UTF-8; within those the
        // two readers agree.
        if (parsed && bytes.size() <= 64 * 1024 && torvex_base::is_utf8(bytes))
            return "key file refused whose text is a key: " + read.error().to_string();
        return {};
    }
    ++outcome.accepted;
    if (!*read) return "an existing key file read as none";
    if (!parsed) return "key file accepted whose text is no key";
    if ((*read)->key != parsed->key || (*read)->created_at != parsed->created_at)
        return "key file reads another key than its text";
    return {};
}

// An empty text when every check held, else what broke.
inline std::string check_answer_readers(std::span<const std::uint8_t> input, Outcome& outcome) {
    if (input.empty()) return {};
    const std::string_view text(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
    switch (input[0] % 14) {
        case 0: return tally(decode_runtime_contract(text), outcome);
        case 1: return tally(decode_runtime_report_response(text), outcome);
        case 2: return tally(decode_placement_response(text), outcome);
        case 3: return tally(decode_update_answer(text), outcome);
        case 4: return tally(decode_inventory_accepted(text), outcome);
        case 5: return tally(decode_identity_response(text), outcome);
        case 6: return tally(decode_credential_bundle(text), outcome);
        case 7: return tally(net::decode_session_challenge_response(text), outcome);
        case 8: return tally(signaling::decode_signaling_credentials(text), outcome);
        case 9: return tally(decode_registry_pull_token(text), outcome);
        case 10: return tally(decode_create_exchange(text), outcome);
        case 11: return check_state_file(text, outcome);
        case 12: return check_provenance_key(text, outcome);
        default: return check_provenance_key_file(text, outcome);
    }
}

}  // namespace torvex_compute_core::answer_fuzz
