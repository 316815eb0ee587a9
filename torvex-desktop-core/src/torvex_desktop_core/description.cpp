#include "torvex_desktop_core/description.hpp"

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/identity/platform_json.hpp"
#include "torvex_desktop_core/host_access/state.hpp"

namespace torvex_desktop_core::description {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
namespace json = torvex_base::json;
using torvex_base::Result;
using torvex_base::unexpected;

namespace {

rt::WatchSender<std::optional<MachineDescription>> empty_value() {
    return rt::watch<std::optional<MachineDescription>>(std::nullopt).first;
}

Result<NamedRef> read_named(json::FieldReader& parent, std::string_view key) {
    auto r = parent.get<json::FieldReader>(key);
    if (!r) return unexpected(std::move(r).error());
    auto id = r->get<std::string>("id");
    if (!id) return unexpected(std::move(id).error());
    auto name = r->get<std::string>("name");
    if (!name) return unexpected(std::move(name).error());
    return NamedRef{std::move(*id), std::move(*name)};
}

}  // namespace

Result<MachineDescription> decode_machine_description(std::string_view body) {
    auto document = json::read(body, json::Limits{1 << 20});
    if (!document) return unexpected(std::move(document).error());
    auto top = document->object("MachineDescription", json::Unknown::skip);
    if (!top) return unexpected(std::move(top).error());
    MachineDescription d;
    auto compute = read_named(*top, "compute");
    if (!compute) return unexpected(std::move(compute).error());
    auto organization = read_named(*top, "organization");
    if (!organization) return unexpected(std::move(organization).error());
    auto workspace = read_named(*top, "workspace");
    if (!workspace) return unexpected(std::move(workspace).error());
    auto owner = top->optional<json::FieldReader>("owner");
    if (!owner) return unexpected(std::move(owner).error());
    if (*owner) {
        auto& o = **owner;
        auto user_id = o.get<std::string>("userId");
        if (!user_id) return unexpected(std::move(user_id).error());
        auto display_name = o.get<std::string>("displayName");
        if (!display_name) return unexpected(std::move(display_name).error());
        auto email = o.get<std::string>("email");
        if (!email) return unexpected(std::move(email).error());
        d.owner = MachineOwner{std::move(*user_id), std::move(*display_name), std::move(*email)};
    }
    d.compute = std::move(*compute);
    d.organization = std::move(*organization);
    d.workspace = std::move(*workspace);
    return d;
}

MachineDescriptionBroker::MachineDescriptionBroker() : value_(empty_value()) {}

rt::asio::awaitable<void> fetch_machine_description(std::shared_ptr<host_access::HostAccessState> state,
                                                    torvex_base::Secret<std::string> token) {
    auto& broker = *state->machine;
    auto one_at_a_time = co_await broker.fetching.lock();
    std::uint64_t clears = 0;
    {
        auto guard = co_await broker.fetch_lock.lock();
        clears = broker.clears();
    }
    auto answer = co_await torvex_compute_core::request_platform_json(state->platform, "GET", kIdentityRoute,
                                                                      std::move(token));
    auto description = torvex_compute_core::decode_platform_answer<MachineDescription>(std::move(answer),
                                                                                      decode_machine_description);
    if (!description) {
        log::debug(kLogTarget, "could not read this machine's name; retrying on the next token",
                   {{"error", torvex_compute_core::machine_identity_error_text(description.error())}});
        co_return;
    }
    auto guard = co_await broker.fetch_lock.lock();
    // Cleared meanwhile (a sign-out, a new daemon): this answer is stale.
    if (broker.clears() != clears) co_return;
    broker.publish(std::move(*description));
}

}  // namespace torvex_desktop_core::description
