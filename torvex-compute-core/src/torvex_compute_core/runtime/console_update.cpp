/*
 * Builds and sends the status of a console-requested update, reads the platform's yes or no, and
 * judges whether a target version may replace the running one. A claim goes from the body writer
 * through the compute API call to the strict boolean decoder, and comes back either as the granted
 * flag or as the call's error. The version test is separate from the exchange: it touches no
 * network and keeps no state.
 */
#include "torvex_compute_core/runtime/console_update.hpp"

#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/semver.hpp"
#include "torvex_compute_core/net/compute_api.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
using torvex_base::Result;

std::string software_update_status_body(std::string_view request_id, std::string_view status,
                                        const std::optional<std::string>& error) {
    json::ObjectWriter body;
    body.set("error", error)
        .set("protocolVersion", std::uint32_t{1})
        .set("requestId", request_id)
        .set("status", status);
    auto text = body.dump();
    return text ? *text : std::string();
}

Result<bool> decode_update_answer(std::string_view body) {
    // The answer may take at most 4096 bytes (1 << 12). Text such as "true" in quotes, a number or
    // null is refused as the wrong type, not converted.
    auto doc = TORVEX_TRY(json::read(body, {.max_bytes = 1 << 12}));
    if (doc.kind() != json::Kind::boolean)
        return torvex_base::unexpected(torvex_base::Error(json::JsonError::wrong_type, "expected a boolean"));
    return doc.value().get<bool>();
}

namespace {
struct UpdateAnswer {
    bool granted = false;
};
Result<UpdateAnswer> decode_answer(std::string_view body) {
    auto granted = TORVEX_TRY(decode_update_answer(body));
    return UpdateAnswer{granted};
}
}  // namespace

// The client is held by reference across the suspension, so it must outlive the awaited call. The
// other arguments are taken by value and belong to the coroutine.
boost::asio::awaitable<Result<bool, MachineIdentityError>> claim_software_update(
    const torvex_client_core::PlatformClient& client, std::optional<torvex_base::Secret<std::string>> token,
    std::string request_id, std::string status, std::optional<std::string> error) {
    std::string body = software_update_status_body(request_id, status, error);
    auto answer = co_await net::compute_api_call<UpdateAnswer>(client, "PUT", "/api/compute/software-update",
                                                               std::move(token), std::move(body), decode_answer,
                                                               std::nullopt);
    if (!answer) co_return torvex_base::unexpected(std::move(answer).error());
    co_return answer->granted;
}

bool is_newer_stable_release(std::string_view target, std::string_view own) {
    auto t = torvex_base::SemVer::parse(target);
    auto o = torvex_base::SemVer::parse(own);
    if (!t || !o) return false;
    if (t->is_pre_release() || !t->build.empty()) return false;
    // Equal versions give false. A release ranks above its own pre-release, so target 1.3.0 is
    // newer than own 1.3.0-rc.1.
    return (*t <=> *o) == std::weak_ordering::greater;
}

}  // namespace torvex_compute_core
