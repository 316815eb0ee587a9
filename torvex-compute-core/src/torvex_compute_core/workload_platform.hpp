#pragma once
// The platform calls a workload start may need, made for one Instance: the
// registry pull token for an image on the platform's own registry, and the
// create-time exchange (the bootstrap grant and the environment a new
// container receives). Both authenticate with the machine session's token and
// turn every failure into an executor error whose reason the runtime report
// carries. The tokens are secrets: they are never logged or put in a text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "torvex_base/result.hpp"
#include "torvex_base/secret.hpp"
#include "torvex_client_core/http.hpp"
#include "torvex_compute_core/executor_error.hpp"
#include "torvex_compute_core/identity/errors.hpp"
#include "torvex_compute_core/runtime_contract.hpp"

namespace torvex_compute_core {

inline constexpr std::string_view kDaemonLogTarget = "torvex_compute_core::daemon";

struct RegistryPullToken {
    std::string registry;
    std::string repository;
    torvex_base::Secret<std::string> token;
    std::int64_t expires_at_unix_ms = 0;
};

using EnvMap = std::map<std::string, std::string>;

struct CreateExchange {
    std::optional<torvex_base::Secret<std::string>> grant_token;
    EnvMap platform_env;
    EnvMap launch_env;
    // Values are the workload's secrets.
    std::map<std::string, torvex_base::Secret<std::string>> secret_env;
};

class WorkloadPlatformClient {
public:
    virtual ~WorkloadPlatformClient() = default;
    // None when the image is not on the platform's registry (no request made).
    virtual boost::asio::awaitable<torvex_base::Result<std::optional<RegistryPullToken>, ExecutorError>>
    request_pull_token() = 0;
    virtual boost::asio::awaitable<torvex_base::Result<CreateExchange, ExecutorError>> create_exchange() = 0;
};

// The one implementation: the daemon's platform client and session token,
// the Instance's entry and the contract's registry host.
class PlatformWorkloadCalls final : public WorkloadPlatformClient {
public:
    PlatformWorkloadCalls(torvex_client_core::PlatformClient platform,
                          std::optional<torvex_base::Secret<std::string>> bearer, RuntimeContractEntry entry,
                          std::optional<std::string> registry_host);

    boost::asio::awaitable<torvex_base::Result<std::optional<RegistryPullToken>, ExecutorError>> request_pull_token()
        override;
    boost::asio::awaitable<torvex_base::Result<CreateExchange, ExecutorError>> create_exchange() override;

private:
    boost::asio::awaitable<torvex_base::Result<std::string, MachineIdentityError>> post(std::string_view route_tail);

    torvex_client_core::PlatformClient platform_;
    std::optional<torvex_base::Secret<std::string>> bearer_;
    RuntimeContractEntry entry_;
    std::optional<std::string> registry_host_;
};

// The answers' readers (strict JSON: a repeated member anywhere is refused).
torvex_base::Result<RegistryPullToken> decode_registry_pull_token(std::string_view body);
torvex_base::Result<CreateExchange> decode_create_exchange(std::string_view body);

}  // namespace torvex_compute_core
