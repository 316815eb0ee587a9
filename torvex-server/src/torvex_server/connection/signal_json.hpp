#pragma once
// The JSON forms of signalling: session descriptions (offer and answer) and
// ICE candidate objects, read strictly and bounded in size before parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_server::connection {

// A viewer's offer larger than this is refused unread (browsers send a few KiB).
inline constexpr std::size_t kMaxDescriptionJsonBytes = 256 * 1024;
// One candidate object larger than this is refused unread.
inline constexpr std::size_t kMaxCandidateJsonBytes = 4096;

enum class SdpType : std::uint8_t { Unspecified, Offer, Pranswer, Answer, Rollback };
std::string_view sdp_type_name(SdpType t);

struct SessionDescription {
    SdpType type = SdpType::Unspecified;
    std::string sdp;
};

struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    std::optional<std::string> url;
};

// {"type": ..., "sdp": ...} or [type, sdp]; unknown keys are skipped.
torvex_base::Result<SessionDescription> parse_session_description(std::string_view text);
// Compact {"type":...,"sdp":...}; refused (JsonError::too_large) when longer
// than kMaxDescriptionJsonBytes, which the reader would refuse.
torvex_base::Result<std::string> write_session_description(const SessionDescription& d);

// {"candidate": ..., "sdpMid": ..., "sdpMLineIndex": ..., "usernameFragment": ..., "url": ...}
// or the same five values as an array; only "candidate" is required.
torvex_base::Result<CandidateInit> parse_candidate_init(std::string_view text);
// Compact, with "candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"
// (null when absent) and "url" only when present; refused
// (JsonError::too_large) when longer than kMaxCandidateJsonBytes, which the
// reader would refuse.
torvex_base::Result<std::string> write_candidate_init(const CandidateInit& c);

}  // namespace torvex_server::connection
