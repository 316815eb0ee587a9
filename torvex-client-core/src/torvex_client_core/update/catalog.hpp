#pragma once
// The release catalog: one release of the agent and the binaries built for
// it. The catalog as a whole is not signed; each binary carries its own
// minisign signature (minisign.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvex_base/result.hpp"

namespace torvex_client_core::update {

struct CatalogArtifact {
    std::string embodiment;
    std::string platform;
    std::string arch;
    std::string url;
    // 64 lower-case hex digits.
    std::string sha256;
    // Base64 of the minisign signature file; none for releases from before signing.
    std::optional<std::string> signature;
};

struct ReleaseCatalog {
    // Without a leading "v".
    std::string version;
    // In the publisher's order.
    std::vector<CatalogArtifact> artifacts;
};

// Reads one catalog document: unknown keys are skipped, "signature": null is
// absent; a missing key fails with "missing field `{}`".
torvex_base::Result<ReleaseCatalog> decode_release_catalog(std::string_view body);

}  // namespace torvex_client_core::update
