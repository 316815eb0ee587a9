#include "torvex_desktop_core/commands.hpp"

#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "torvex_base/json.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_desktop_core/onboarding.hpp"
#include "torvex_desktop_core/supervisor.hpp"

namespace torvex_desktop_core {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;

std::string_view error_text(CommandError e) {
    switch (e) {
        case CommandError::unknown_command: return "unknown command";
        case CommandError::invalid_arguments: return "invalid arguments";
        case CommandError::no_state: return "state not managed";
        case CommandError::failed: return "the command ended without an answer";
    }
    return "command error";
}

namespace {

// Front-end arguments are small; anything larger is no call of ours.
constexpr json::Limits kArgumentLimits{.max_bytes = 1 << 16};

Error argument_error(std::string_view command, const Error& cause) {
    return Error(CommandError::invalid_arguments,
                 fmt::format("invalid arguments for command {}: {}", command, cause.to_string()));
}

template <class T>
asio::awaitable<CommandAnswer> answer(asio::awaitable<T> body) {
    co_return CommandAnswer(co_await std::move(body));
}

}  // namespace

asio::awaitable<torvex_base::Result<CommandAnswer>> invoke_handler(std::string command, std::string arguments,
                                                                  std::shared_ptr<ComputeSupervisor> supervisor,
                                                                  UrlOpener& opener) {
    auto doc = json::read(arguments.empty() ? std::string_view("{}") : std::string_view(arguments), kArgumentLimits);
    if (!doc) co_return unexpected(argument_error(command, doc.error()));
    auto args = doc->object("arguments", json::Unknown::skip);
    if (!args) co_return unexpected(argument_error(command, args.error()));

    // Decode first, so that a refused call runs nothing.
    std::optional<asio::awaitable<CommandAnswer>> body;
    if (command == "begin_sign_in" || command == "sign_in_prompt" || command == "cancel_sign_in" ||
        command == "complete_sign_in" || command == "enroll_in_workspace" || command == "enroll_with_grant" ||
        command == "restore_with_grant" || command == "recover") {
        if (!supervisor)
            co_return unexpected(Error(CommandError::no_state, fmt::format("state not managed for command {}", command)));
    } else {
        co_return unexpected(Error(CommandError::unknown_command, fmt::format("unknown command {}", command)));
    }

    if (command == "begin_sign_in") {
        auto origin = args->optional<std::string>("apiOrigin");
        if (!origin) co_return unexpected(argument_error(command, origin.error()));
        body.emplace(commands::begin_sign_in(supervisor, opener, std::move(*origin)));
    } else if (command == "sign_in_prompt") {
        body.emplace(answer(commands::sign_in_prompt(supervisor)));
    } else if (command == "cancel_sign_in") {
        body.emplace(answer(commands::cancel_sign_in(supervisor)));
    } else if (command == "complete_sign_in") {
        body.emplace(commands::complete_sign_in(supervisor));
    } else if (command == "enroll_with_grant" || command == "restore_with_grant" || command == "recover") {
        auto grant = args->get<std::string>("grant");
        if (!grant) co_return unexpected(argument_error(command, grant.error()));
        Secret<std::string> secret(std::move(*grant));
        if (command == "enroll_with_grant")
            body.emplace(commands::enroll_with_grant(supervisor, std::move(secret)));
        else if (command == "restore_with_grant")
            body.emplace(commands::restore_with_grant(supervisor, std::move(secret)));
        else
            body.emplace(commands::recover(supervisor, std::move(secret)));
    } else {
        auto org_id = args->get<std::string>("orgId");
        if (!org_id) co_return unexpected(argument_error(command, org_id.error()));
        auto workspace_id = args->get<std::string>("workspaceId");
        if (!workspace_id) co_return unexpected(argument_error(command, workspace_id.error()));
        auto machine_name = args->get<std::string>("machineName");
        if (!machine_name) co_return unexpected(argument_error(command, machine_name.error()));
        body.emplace(commands::enroll_in_workspace(supervisor, std::move(*org_id), std::move(*workspace_id),
                                                   std::move(*machine_name)));
    }

    // Each call is a task of its own: a completion that waits for the person
    // holds up no other command.
    auto task = rt::spawn(co_await asio::this_coro::executor, std::move(*body));
    std::optional<rt::JoinHandle<CommandAnswer>::Outcome> outcome;
    try {
        outcome.emplace(co_await task.join());
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    if (!outcome) {
        // The call was cancelled: its body goes with it, and is gone before
        // the call ends.
        task.abort();
        co_await asio::this_coro::reset_cancellation_state();
        (void)co_await task.join();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!*outcome) co_return unexpected(Error(CommandError::failed, outcome->error().to_string()));
    co_return std::move(**outcome);
}

}  // namespace torvex_desktop_core
