/*
 * Makes the platform calls of one instance and translates their outcomes for the executor. Both
 * public calls go through post, which builds the request and yields either the body or an identity
 * error; the body then goes to a decoder. A failed request and an unreadable body take the same
 * route out: a local lambda logs the error with the instance id and converts it to an executor
 * error.
 */
#include "torvex_compute_core/workload_platform.hpp"

#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/daemon.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/identity/enrollment.hpp"

namespace torvex_compute_core {

namespace http = torvex_base::http;
namespace json = torvex_base::json;
namespace log = torvex_base::log;
using torvex_base::unexpected;

namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;

// Reads a member as a map of strings. A missing member gives an empty map, and that is settled
// before the raw value is dereferenced. The first value that is not a string fails the whole map,
// so callers do not see part of an environment.
torvex_base::Result<std::map<std::string, std::string>> env_map(json::FieldReader& r, std::string_view key) {
    std::map<std::string, std::string> out;
    const auto kind = r.kind(key);
    if (kind == json::Kind::absent) return out;
    auto map = json::FieldReader::of(*r.raw(key), key, json::Unknown::skip);
    if (!map) return unexpected(std::move(map).error());
    for (auto name : map->keys()) {
        auto value = map->get<std::string>(name);
        if (!value) return unexpected(std::move(value).error());
        out.insert_or_assign(std::string(name), std::move(*value));
    }
    return out;
}

}  // namespace

// The four members are required, and the first one that cannot be read decides the error. Unknown
// members are skipped, so the platform can add some without breaking this reader.
torvex_base::Result<RegistryPullToken> decode_registry_pull_token(std::string_view body) {
    auto doc = json::read(body, {.max_bytes = kMaxAnswer});
    if (!doc) return unexpected(std::move(doc).error());
    auto r = doc->object("RegistryPullToken", json::Unknown::skip);
    if (!r) return unexpected(std::move(r).error());
    auto registry = r->get<std::string>("registry");
    if (!registry) return unexpected(std::move(registry).error());
    auto repository = r->get<std::string>("repository");
    if (!repository) return unexpected(std::move(repository).error());
    auto token = r->get<std::string>("token");
    if (!token) return unexpected(std::move(token).error());
    auto expires = r->get<std::int64_t>("expiresAtUnixMs");
    if (!expires) return unexpected(std::move(expires).error());
    return RegistryPullToken{std::move(*registry), std::move(*repository), torvex_base::Secret<std::string>(std::move(*token)),
                             *expires};
}

torvex_base::Result<CreateExchange> decode_create_exchange(std::string_view body) {
    auto doc = json::read(body, {.max_bytes = kMaxAnswer});
    if (!doc) return unexpected(std::move(doc).error());
    auto r = doc->object("CreateExchange", json::Unknown::skip);
    if (!r) return unexpected(std::move(r).error());
    CreateExchange out;
    auto grant = r->optional<std::string>("grantToken");
    if (!grant) return unexpected(std::move(grant).error());
    // Two layers are unwrapped here: the result was checked above, and the optional inside it says
    // whether a grant was given. Without one, grant_token stays empty and decoding goes on.
    if (*grant) out.grant_token.emplace(std::move(**grant));
    auto platform = env_map(*r, "platformEnv");
    if (!platform) return unexpected(std::move(platform).error());
    out.platform_env = std::move(*platform);
    auto launch = env_map(*r, "launchEnv");
    if (!launch) return unexpected(std::move(launch).error());
    out.launch_env = std::move(*launch);
    auto secret = env_map(*r, "secretEnv");
    if (!secret) return unexpected(std::move(secret).error());
    // The values are read as plain strings first and moved into Secret one by one, while the names
    // stay readable.
    for (auto& [name, value] : *secret) out.secret_env.emplace(name, torvex_base::Secret<std::string>(std::move(value)));
    return out;
}

PlatformWorkloadCalls::PlatformWorkloadCalls(torvex_client_core::PlatformClient platform,
                                             std::optional<torvex_base::Secret<std::string>> bearer,
                                             RuntimeContractEntry entry, std::optional<std::string> registry_host)
    : platform_(std::move(platform)),
      bearer_(std::move(bearer)),
      entry_(std::move(entry)),
      registry_host_(std::move(registry_host)) {}

// Sends a POST without a body for this instance and returns the answer's body. An unsafe id ends
// the call before any request is built, and without a bearer the request goes out with no
// authorization header.
boost::asio::awaitable<torvex_base::Result<std::string, MachineIdentityError>> PlatformWorkloadCalls::post(
    std::string_view route_tail) {
    // The id comes from the platform and goes into a request path.
    if (!docker::is_safe_object_id(entry_.instance_id))
        co_return unexpected(protocol_error("the instance id cannot go into a request path"));
    http::Request request;
    request.method = "POST";
    request.url = platform_.url("/api/compute/instances/" + entry_.instance_id + std::string(route_tail));
    if (bearer_) request.headers.push_back(torvex_client_core::bearer(*bearer_));
    co_return read_identity_answer(co_await platform_.http()->send(std::move(request)));
}

boost::asio::awaitable<torvex_base::Result<std::optional<RegistryPullToken>, ExecutorError>>
PlatformWorkloadCalls::request_pull_token() {
    if (!entry_.workload || !registry_host_) co_return std::optional<RegistryPullToken>{};
    const auto& reference = entry_.workload->oci_reference;
    auto slash = reference.find('/');
    // The text before the first slash must equal the registry host exactly, port included. With
    // host "reg.example", "reg.example/team/app" gets a token, while "reg.example:5000/app" and
    // the slashless "app" return none without a request.
    if (slash == std::string::npos || std::string_view(reference).substr(0, slash) != *registry_host_)
        co_return std::optional<RegistryPullToken>{};

    auto answer = co_await post("/registry-pull-token");
    // Only a Denied error carries the unauthorized reason; other failures are built without one.
    // The lambda captures by reference, which holds because it is used only inside this coroutine.
    auto failure = [&](MachineIdentityError e) {
        const bool denied = e.get<MachineIdentityError::Denied>() != nullptr;
        auto text = machine_identity_error_text(e);
        log::warn(kDaemonLogTarget, denied ? "pull token refused" : "pull token request failed",
                  {{"instance", entry_.instance_id}, {"error", text}});
        return denied ? ExecutorError("the pull token was refused: " + text, ErrorReason::unauthorized)
                      : ExecutorError("the pull token request failed: " + text);
    };
    if (!answer) co_return unexpected(failure(std::move(answer).error()));
    auto token = decode_registry_pull_token(*answer);
    if (!token) co_return unexpected(failure(protocol_error(fmt::format("invalid response body: {}", token.error().to_string()))));
    co_return std::optional<RegistryPullToken>(std::move(*token));
}

boost::asio::awaitable<torvex_base::Result<CreateExchange, ExecutorError>> PlatformWorkloadCalls::create_exchange() {
    auto answer = co_await post("/bootstrap-grants");
    auto failure = [&](MachineIdentityError e) {
        auto text = machine_identity_error_text(e);
        log::warn(kDaemonLogTarget, "create-time exchange request failed", {{"instance", entry_.instance_id}, {"error", text}});
        std::optional<ErrorReason> reason;
        // Both the status and the code must match. A 409 with another code, or an error without an
        // API status, leaves the reason empty.
        if (auto status = api_error_status(e); status && status->status == 409 && status->code == "connection_unavailable")
            reason = ErrorReason::connection_unavailable;
        return ExecutorError("the create exchange failed: " + text, reason);
    };
    if (!answer) co_return unexpected(failure(std::move(answer).error()));
    auto exchange = decode_create_exchange(*answer);
    // An unreadable body is wrapped as a protocol error so that it is logged and converted like a
    // failed request.
    if (!exchange)
        co_return unexpected(failure(protocol_error(fmt::format("invalid response body: {}", exchange.error().to_string()))));
    co_return std::move(*exchange);
}

}  // namespace torvex_compute_core
