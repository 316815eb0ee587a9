#pragma once
// An Instance's image pull: the engine's pull with the platform's registry
// token when there is one, its counts published as the Instance's start
// progress. The token is a secret: it goes only into the engine's
// registry-auth header, and a failure text that would quote it has it
// blanked out.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/secret.hpp"
#include "torvex_compute_core/docker/runtime.hpp"
#include "torvex_engine/pull.hpp"

namespace torvex_compute_core::docker {

// The registry's server address and the token the platform issued for it.
struct PullCredentials {
    std::string registry;
    torvex_base::Secret<std::string> token;
};

// Where a pull publishes its progress.
struct ProgressTarget {
    std::shared_ptr<runtime::StartProgressTable> table;
    std::string instance_id;
};

// Pulls `reference`; success gives the digest the engine announced.
boost::asio::awaitable<torvex_engine::PullResult> pull_image(std::shared_ptr<torvex_engine::Client> engine,
                                                             std::string reference, ProgressTarget progress,
                                                             std::optional<PullCredentials> credentials);

}  // namespace torvex_compute_core::docker
