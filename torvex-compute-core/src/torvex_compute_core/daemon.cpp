/*
 * Runs the compute daemon from taking the instance lock to its last publication, and sorts its
 * failures for whoever started it. run_compute_daemon prepares the key, the platform client and
 * the executors, then run_daemon races the connection epochs against the reachability watchdog.
 * Each epoch refreshes the session, saves the state, connects CONTROL and hands over to
 * daemon::run_epoch, whose answer decides whether another epoch follows. A connection still open
 * at a stop travels back up to run_daemon, so that the disconnect presence goes out after the
 * executors have shut down.
 */
#include "torvex_compute_core/daemon.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"
#include "torvex_base/log.hpp"
#include "torvex_compute_core/composite.hpp"
#include "torvex_compute_core/control/publications.hpp"
#include "torvex_compute_core/daemon/instance_lock.hpp"
#include "torvex_compute_core/daemon/settings.hpp"
#include "torvex_compute_core/identity/proof.hpp"
#include "torvex_compute_core/networking.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;

// Gives a status only for a denied request whose body is a JSON object with a string "code" at the
// top. A different error, or a body that does not parse within 64 KiB, gives nothing.
std::optional<ApiErrorStatus> api_error_status(const MachineIdentityError& e) {
    const auto* denied = e.get<MachineIdentityError::Denied>();
    if (!denied) return std::nullopt;
    auto body = json::parse(denied->body, {.max_bytes = 1 << 16});
    if (!body || !body->is_object()) return std::nullopt;
    auto code = body->find("code");
    if (code == body->end() || !code->is_string()) return std::nullopt;
    return ApiErrorStatus{denied->status, code->get<std::string>()};
}

bool is_organization_suspended(const MachineIdentityError& e) {
    const auto* denied = e.get<MachineIdentityError::Denied>();
    // The status is tested before the body is parsed: the same code under another status than 403
    // does not count as a suspension.
    if (!denied || denied->status != 403) return false;
    auto body = json::parse(denied->body, {.max_bytes = 1 << 16});
    if (!body || !body->is_object()) return false;
    // The platform has written the code both at the top of the body and inside
    // its "error" object; either one names the suspension.
    auto names_suspension = [](const nlohmann::json& object) {
        // Checks presence and type before reading, since get would throw on a code that is not a
        // string.
        auto code = object.find("code");
        return code != object.end() && code->is_string() && code->get<std::string>() == "organization_suspended";
    };
    if (names_suspension(*body)) return true;
    auto error = body->find("error");
    return error != body->end() && error->is_object() && names_suspension(*error);
}

}  // namespace torvex_compute_core

namespace torvex_compute_core {

namespace {

namespace rt = torvex_base::rt;
namespace log = torvex_base::log;
using torvex_base::NKeyPair;
using torvex_base::Secret;
using torvex_base::unexpected;
using daemon::EpochEnd;

constexpr std::string_view kTarget = "torvex_compute_core::daemon";
constexpr std::string_view kSupervisorTarget = "torvex_desktop_core::supervisor";
constexpr std::string_view kJwksRoute = "/api/signaling/platform-jwks";

Result<std::shared_ptr<const NKeyPair>, IdentityError> machine_key(const PersistedComputeState& state) {
    auto key = NKeyPair::from_seed(state.nkey_seed.expose());
    if (!key) return unexpected(IdentityError(IdentityError::SeedUnusable{key.error().to_string()}));
    // A seed can parse and still belong to another type of key; it is refused here, before
    // anything is signed with it.
    if (key->type() != torvex_base::NKeyType::User)
        return unexpected(IdentityError(IdentityError::SeedUnusable{"the seed is not of a user key"}));
    return std::shared_ptr<const NKeyPair>(std::make_shared<NKeyPair>(std::move(*key)));
}

// Whether the failed status asks for a recovery.
bool needs_recovery(const IdentityError& error) {
    // An unusable seed asks for recovery, and so does a denied refresh, except when the denial
    // says the organization is suspended. Other errors do not.
    if (error.get<IdentityError::SeedUnusable>()) return true;
    if (const auto* denied = error.get<IdentityError::RefreshDenied>()) return !is_organization_suspended(denied->error);
    return false;
}

void publish_failed(const DaemonInputs& in, DaemonFailure failure) {
    if (in.publish_failed) in.publish_failed(failure);
}

void publish_error(const DaemonInputs& in, const IdentityError& error) {
    publish_failed(in, DaemonFailure{error, {}, needs_recovery(error)});
}

// Carries over only the kind of setting; the address itself reaches the builder later, through
// SettledAddress. Whatever is neither fixed nor disabled counts as automatic.
docker::AdvertiseMode advertise_mode(const daemon::AdvertiseSetting& setting) {
    if (std::holds_alternative<daemon::AdvertiseSetting::Fixed>(setting.value)) return docker::AdvertiseMode::Address;
    if (std::holds_alternative<daemon::AdvertiseSetting::Disabled>(setting.value)) return docker::AdvertiseMode::None;
    return docker::AdvertiseMode::Auto;
}

// The daemon's run once its executors stand: the epochs beside the
// watchdog, then the executors' shutdown, the disconnect presence of a stop
// inside an epoch, and the reachability reset.
boost::asio::awaitable<Result<void, IdentityError>> run_daemon(DaemonInputs& in,
                                                               std::shared_ptr<InstanceExecutor> composite,
                                                               const rt::CancellationToken& stop) {
    start_reachability(in.reachability);
    // Named before the co_await: GCC 12 destroys an aggregate temporary of
    // a full-expression holding co_await twice.
    EpochRunInputs epochs{in, composite, stop};
    // Index 0 is the end of the epochs, index 1 the end of the watchdog. Whichever finishes first
    // decides the result, and the shutdown below follows in both cases.
    auto raced = co_await rt::select(run_connection_epochs(epochs),
                                     run_reachability_watchdog(in.reachability, in.timing.lease));
    Result<void, IdentityError> result;
    std::optional<control::ControlConnection> farewell;
    if (raced.index() == 0) {
        auto& ended = std::get<0>(raced);
        if (ended) {
            // Filled only when the stop came inside an epoch. A stop before CONTROL was connected
            // brings no connection, and then there is no farewell to send.
            farewell = std::move(ended->farewell);
        } else {
            result = unexpected(std::move(ended).error());
        }
    } else {
        // The watchdog is not expected to finish while the daemon runs, so its end is reported as
        // a failure and not as an ordinary stop.
        result = unexpected(IdentityError(IdentityError::Identity{
            protocol_error("the reachability watchdog ended while the daemon ran")}));
    }
    co_await composite->shutdown();
    // The last word on CONTROL comes after everything the executors served
    // has stopped.
    if (farewell) {
        // Must come before the close, since it publishes on this same client. It has its own time
        // limit and returns no error, so the close and the reset after it are still reached.
        co_await control::publish_disconnect_presence(*farewell);
        co_await farewell->client.close();
    }
    reset_reachability(in.reachability);
    co_return result;
}

// The address workload containers advertise, once it is settled. Only the
// container-engine member needs it: on a machine with nothing but loopback
// the search takes its whole minute, and host access and the running status
// do not wait for it.
struct SettledAddress {
    std::mutex mu;
    // Tells "not known yet" from "known, and there is none": a finished search may leave the
    // address empty, and the container executor may then be built without one.
    bool settled = false;
    std::optional<boost::asio::ip::address> address;

    void set(std::optional<boost::asio::ip::address> a) {
        std::lock_guard lock(mu);
        settled = true;
        address = std::move(a);
    }
};

// A search that outlives its daemon is stopped with it.
struct SearchTask {
    std::optional<rt::JoinHandle<void>> task;
    // Runs on every way out of run_compute_daemon, early returns and exceptions included, because
    // the task is held in a local there.
    ~SearchTask() {
        if (task) task->abort();
    }
};

boost::asio::awaitable<void> settle_into(std::shared_ptr<SettledAddress> into, daemon::AdvertiseSetting setting,
                                         daemon::PortPool pool, rt::Clock::duration search) {
    // The shared pointer is taken by value, so the record stays alive for this coroutine even if
    // the frame that started it goes first.
    into->set(co_await networking::settle_advertised_address(setting, pool, search));
}

// The composite asks again on its next need while the search still runs.
Async<std::shared_ptr<InstanceExecutor>> build_once_settled(ContainerExecutorFactory build,
                                                            docker::DockerBuilderInputs inputs,
                                                            std::shared_ptr<SettledAddress> settled) {
    {
        // The lock covers only the copy of the address. The block ends before the co_await, so the
        // mutex is not held while the build is suspended.
        std::lock_guard lock(settled->mu);
        // A null executor means "not this time", which leaves the composite free to ask again.
        if (!settled->settled) co_return nullptr;
        inputs.advertised_address = settled->address;
    }
    co_return co_await build(std::move(inputs));
}

// Closes a connection that a stop has left without a use.
boost::asio::awaitable<void> close_unused(Result<control::ConnectOutcome, IdentityError>& connected) {
    // Neither an error nor a reached deadline holds a connection, so in those cases there is
    // nothing to close.
    if (!connected) co_return;
    if (auto* unused = std::get_if<control::ControlConnection>(&*connected)) co_await unused->client.close();
}

// Rethrows the stored exception because its type can only be examined by catching it. Only the
// operation_aborted code counts as an abort; other system errors are treated as a panic.
bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Gives the exception's own text, or a fixed phrase when what was thrown does not derive from
// std::exception.
std::string panic_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "non-string panic payload";
    }
}

}  // namespace

boost::asio::awaitable<void> run_compute_daemon(DaemonInputs in, rt::CancellationToken stop) {
    // Locking: nothing else starts while another process serves this identity.
    std::optional<std::filesystem::path> state_path;
    if (in.store && !in.store->state_file().empty()) state_path = in.store->state_file();
    // Held in a local until the coroutine ends, so the identity stays locked through the shutdown
    // and the last call to leave_executors.
    auto lock = daemon::take_instance_lock(state_path);
    if (!lock) {
        publish_failed(in, DaemonFailure{std::nullopt, lock.error(), false});
        co_return;
    }

    if (in.reset_machine_description) co_await in.reset_machine_description();

    // Checked before any executor is built, so that an unusable seed is reported at once and with
    // a request for recovery.
    auto key = machine_key(in.state);
    if (!key) {
        publish_error(in, key.error());
        co_return;
    }
    const auto& origin = in.state.api_public_origin;
    auto executor = co_await boost::asio::this_coro::executor;
    auto client = identity_platform_client(origin, executor, in.http);
    if (!client) {
        publish_error(in, IdentityError(IdentityError::Identity{std::move(client).error()}));
        co_return;
    }
    // Both factories are needed, though build_sync is first called in run_connection_epochs;
    // testing it here makes the failure show before host access has been built.
    if (!in.build_host_access || !in.build_sync) {
        publish_failed(in, DaemonFailure{std::nullopt, "the compute daemon was started without its executors", false});
        co_return;
    }
    auto host_access = in.build_host_access(HostAccessBuild{*client, origin + std::string(kJwksRoute), *key});
    if (!host_access) {
        publish_error(in, host_access.error());
        co_return;
    }

    const auto advertise = daemon::read_advertise_setting();
    const auto pool = daemon::read_port_pool();
    auto advertised = std::make_shared<SettledAddress>();
    SearchTask search;
    // Only an automatic setting with no routable address at the first look is searched for in the
    // background. The other cases are awaited below, so the address is already settled when the
    // first container build asks for it.
    if (std::holds_alternative<daemon::AdvertiseSetting::Auto>(advertise.value) &&
        !networking::routable_source_address()) {
        search.task.emplace(rt::spawn(executor, settle_into(advertised, advertise, pool, in.timing.address_search)));
    } else {
        // Settled at once: a fixed or disabled setting, or an address found
        // by the first look.
        co_await settle_into(advertised, advertise, pool, in.timing.address_search);
    }

    docker::DockerBuilderInputs builder_inputs;
    builder_inputs.compute_id = in.state.compute_id;
    builder_inputs.workspace_id = in.state.workspace_id;
    builder_inputs.api_origin = origin;
    // An explicit path wins. Otherwise the key file sits beside the state file, with the last
    // extension replaced: "compute.json" gives "compute.provenance.key".
    if (!in.provenance_key_file.empty())
        builder_inputs.provenance_key_file = in.provenance_key_file;
    else if (state_path)
        builder_inputs.provenance_key_file = std::filesystem::path(*state_path).replace_extension(".provenance.key");
    builder_inputs.policy = in.policy;
    builder_inputs.port_pool = pool;
    builder_inputs.advertise = advertise_mode(advertise);
    ContainerExecutorFactory build = in.build_container_executor;
    // The Docker executor is the default; a factory in the inputs takes its place.
    if (!build) build = [](docker::DockerBuilderInputs i) { return docker::build_docker_executor(std::move(i)); };
    // The builder may be called more than once, so it keeps its own copies and passes a fresh one
    // to each build. The settled address is shared instead, which lets a later call see what the
    // search has found since.
    ContainerBuilder container_builder = [build = std::move(build), builder_inputs, advertised]() {
        return build_once_settled(build, builder_inputs, advertised);
    };
    // Host access is the only member at the start, so the composite can serve it before a
    // container engine has answered.
    auto composite = std::make_shared<CompositeExecutor>(std::vector<std::shared_ptr<InstanceExecutor>>{*host_access},
                                                         std::move(container_builder));

    // The executors are handed out before the running status is published, so whoever reacts to
    // that status can already have them. The call with two nulls at the end takes them back.
    if (in.leave_executors) co_await in.leave_executors(*host_access, composite);
    if (in.publish_running)
        in.publish_running(ComputeIdentity{in.state.compute_id, in.state.org_id, in.state.workspace_id,
                                           in.state.public_nkey, origin});

    std::exception_ptr panic;
    Result<void, IdentityError> outcome;
    try {
        outcome = co_await run_daemon(in, composite, stop);
    } catch (...) {
        // The exception is stored and not handled here, because a co_await is not allowed inside a
        // catch block and the shutdown below needs one.
        panic = std::current_exception();
    }
    // The task itself was aborted: nothing of the ending is ours to run.
    if (panic && is_abort(panic)) std::rethrow_exception(panic);

    // An exception can leave run_daemon before its own shutdown and reset, so both are done here.
    // On the other paths run_daemon has already done them.
    if (panic) {
        co_await composite->shutdown();
        reset_reachability(in.reachability);
        auto message = panic_text(panic);
        log::error(kSupervisorTarget, "compute daemon panicked", {{"message", message}});
        // Reported without an identity error and without asking for recovery, unlike the failures
        // that go through publish_error.
        publish_failed(in, DaemonFailure{std::nullopt, "the compute daemon panicked: " + message, false});
    } else if (!outcome) {
        log::error(kSupervisorTarget, "compute daemon stopped", {{"error", identity_error_text(outcome.error())}});
        publish_error(in, outcome.error());
    }
    if (in.leave_executors) co_await in.leave_executors(nullptr, nullptr);
    // The instance lock closes with `lock`, a search still running ends with `search`.
}

// Loops over connection epochs until a stop or an error that ends the daemon. The persisted state,
// the engine's answer, the access token cell and the sync object outlive a single epoch; the
// bundle and the CONTROL connection are made anew in each pass.
boost::asio::awaitable<Result<EpochsStopped, IdentityError>> run_connection_epochs(EpochRunInputs& run) {
    auto& in = run.daemon;
    auto key = machine_key(in.state);
    if (!key) co_return unexpected(key.error());
    auto client = identity_platform_client(in.state.api_public_origin, co_await boost::asio::this_coro::executor, in.http);
    if (!client) co_return unexpected(IdentityError(IdentityError::Identity{std::move(client).error()}));
    log::info(kTarget, "daemon starting for enrolled compute", {{"compute_id", in.state.compute_id}});

    auto& executor = *run.executor;
    PersistedComputeState& state = in.state;
    // One shared cell for the API token. The sync object gets a function that reads it on each
    // call, so it sees the token of the current epoch without being built again.
    auto access_token = std::make_shared<Secret<std::string>>();
    auto sync = in.build_sync(EpochSyncContext{*client, run.executor, in.policy,
                                               [access_token] { return *access_token; }});
    // Kept across epochs: whether an engine answers.
    daemon::EngineAnswers engine = daemon::EngineAnswers::Undecided;
    // Passed to the next refresh after an epoch has ended in a suspension, and cleared once a
    // refresh has brought a new bundle.
    bool suspended = false;

    for (;;) {
        auto refreshed = co_await daemon::refresh_session_cancellable(*client, **key, state, executor, in.status_hook,
                                                                      true, suspended, run.stop,
                                                                      in.timing.refresh_sleep);
        if (!refreshed) co_return unexpected(std::move(refreshed).error());
        // A successful but empty answer means that the stop came first; it is not an error, and no
        // connection exists yet to say farewell on.
        if (!*refreshed) {
            log::info(kTarget, "shutting down before a connection epoch was established");
            co_return EpochsStopped{};
        }
        CredentialBundle bundle = std::move(**refreshed);
        suspended = false;

        // The next epoch should be one above the saved one; the largest value stays as it is and
        // does not wrap to 0. With 7 saved, a bundle with 8 passes silently and one with 10 logs
        // the warning.
        const auto expected = state.connection_epoch == std::numeric_limits<std::uint64_t>::max()
                                  ? state.connection_epoch
                                  : state.connection_epoch + 1;
        if (expected < bundle.connection_epoch)
            log::warn(kTarget,
                      "connection epoch resynced: the API was ahead of this machine (a lost rotation answer, or a "
                      "second process holding this identity)",
                      {{"from", state.connection_epoch}, {"to", bundle.connection_epoch}});

        // Must follow the comparison above, which needs the old epoch. The changed state is saved
        // before the new credentials are used, and a failed save ends the daemon instead of going
        // on with a state that exists only in memory.
        if (update_persisted_state(state, bundle)) {
            auto saved = co_await in.store->save(state);
            if (!saved) co_return unexpected(IdentityError(IdentityError::State{std::move(saved).error()}));
        }
        if (in.status_hook) in.status_hook(std::nullopt);

        *access_token = bundle.api_access_token;
        // The API token and the CONTROL credentials expire separately, so each gets its own
        // deadline. The CONTROL one also limits how long connect_control keeps trying.
        auto api_deadline = in.timing.deadline_of(daemon::CredentialKind::ApiAccess, bundle.api_access_expires_at_unix_ms);
        co_await executor.set_access_token(*access_token);
        const auto control_deadline = in.timing.deadline_of(daemon::CredentialKind::Control, bundle.nats_expires_at_unix_ms);
        log::info(kTarget, "connection epoch established", {{"epoch", bundle.connection_epoch}});

        auto connecting = co_await rt::select(
            run.stop.cancelled(),
            control::connect_control(control_deadline, bundle, *key, [&in] { mark_contact(in.reachability); }));
        // A stop that came together with the connection wins, as it does
        // over the refresh's answer: nothing is published on it.
        if (connecting.index() == 0 || run.stop.is_cancelled()) {
            // Index 1 with the stop set means that the connect finished as well; a connection it
            // made is closed here because nobody else will use it.
            if (connecting.index() == 1) co_await close_unused(std::get<1>(connecting));
            log::info(kTarget, "shutting down before a CONTROL connection was established");
            co_return EpochsStopped{};
        }
        auto& connected = std::get<1>(connecting);
        if (!connected) co_return unexpected(std::move(connected).error());
        auto* control = std::get_if<control::ControlConnection>(&*connected);
        if (!control) {
            log::warn(kTarget, "CONTROL credentials expired before the broker became reachable");
            // Goes back to the refresh, which asks for a new bundle; the expired one is not tried
            // again.
            continue;
        }

        // Sent before run_epoch takes over. A failure is logged and does not end the epoch, but
        // only a success counts as a contact.
        auto first = co_await control::publish_presence(*control, control::PresenceStatus::Regular);
        if (first) {
            mark_contact(in.reachability);
        } else {
            log::warn(kTarget, "first presence publish failed", {{"error", control::control_error_text(first.error())}});
        }

        daemon::EpochInputs epoch{*control,         executor,     *in.store, in.status_hook, *client,
                                  **key,            state,        *access_token, api_deadline, control_deadline,
                                  in.reachability, run.stop,     in.policy, engine,        *sync,
                                  bundle,           in.timing};
        auto ended = co_await daemon::run_epoch(epoch);
        if (!ended) {
            // On an error the connection is closed without a disconnect presence; the error then
            // ends the loop and reaches run_daemon.
            co_await control->client.close();
            co_return unexpected(std::move(ended).error());
        }
        switch (*ended) {
            case EpochEnd::Stop:
                // Moves the connection out still open, because run_daemon has to shut the
                // executors down before it publishes the disconnect.
                co_return EpochsStopped{std::move(*control)};
            case EpochEnd::NewEpoch:
                co_await control->client.close();
                break;
            case EpochEnd::Suspended:
                // The disconnect goes out at once, since the daemon itself keeps running and may
                // stay without a connection for a while. The loop then returns to the refresh with
                // the suspended flag set.
                co_await control::publish_disconnect_presence(*control);
                suspended = true;
                co_await control->client.close();
                break;
        }
    }
}

}  // namespace torvex_compute_core
