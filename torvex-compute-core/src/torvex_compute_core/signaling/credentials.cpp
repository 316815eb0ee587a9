/*
 * Asks the platform for signalling credentials and turns its answer into a typed value. The fetch
 * sends one POST through the shared identity request and passes the whole answer, failure
 * included, to the shared answer decoder. That decoder receives the body reader defined here,
 * which can also be called alone on a body already at hand.
 */
#include "torvex_compute_core/signaling/credentials.hpp"

#include "torvex_base/json.hpp"
#include "torvex_compute_core/identity/platform_json.hpp"

namespace torvex_compute_core::signaling {

namespace json = torvex_base::json;

torvex_base::Result<TargetSignalingCredentials> decode_signaling_credentials(std::string_view body) {
    // The body is limited to 1 << 20 = 1,048,576 bytes. Each TORVEX_TRY returns its error at once,
    // so a partly filled value does not reach the caller.
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 1 << 20}));
    auto r = TORVEX_TRY(doc.object("TargetSignalingCredentials", json::Unknown::skip));
    TargetSignalingCredentials c;
    c.nats_url = TORVEX_TRY(r.get<std::string>("natsUrl"));
    c.nats_user_jwt = torvex_base::Secret<std::string>(TORVEX_TRY(r.get<std::string>("natsUserJwt")));
    c.nats_expires_at_unix_ms = TORVEX_TRY(r.get<std::int64_t>("natsExpiresAtUnixMs"));
    c.compute_id = TORVEX_TRY(r.get<std::string>("computeId"));
    TORVEX_TRY(r.finish());
    return c;
}

boost::asio::awaitable<torvex_base::Result<TargetSignalingCredentials, MachineIdentityError>>
fetch_signaling_credentials(torvex_client_core::PlatformClient platform, torvex_base::Secret<std::string> token) {
    auto answer = co_await request_platform_json(std::move(platform), "POST", kSignalingCredentialsRoute,
                                                 std::optional<torvex_base::Secret<std::string>>(std::move(token)));
    co_return decode_platform_answer<TargetSignalingCredentials>(std::move(answer), decode_signaling_credentials);
}

}  // namespace torvex_compute_core::signaling
