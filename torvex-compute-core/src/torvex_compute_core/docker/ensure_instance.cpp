// ensure_instance up to the create: admission, the existing container, the
// desk runtime volume, the disk guard gate, the network, the slug, the data
// and agent volumes, the pull token and the image. The create itself is in
// create_workload.cpp. Nothing here rolls back: what a failed call made
// stays, and the next pass goes on from it.

#include <array>
#include <chrono>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/capabilities.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/ensure_admission.hpp"
#include "torvex_compute_core/docker/managed_containers.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_compute_core/docker/summaries.hpp"
#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"
#include "torvex_compute_core/workload_platform.hpp"

namespace torvex_compute_core::docker {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
namespace te = torvex_engine;
namespace log = torvex_base::log;
using namespace std::chrono_literals;

namespace {

tb::Unexpected<ExecutorError> fail(std::string message, std::optional<ErrorReason> reason = std::nullopt) {
    return tb::unexpected(ExecutorError(std::move(message), reason));
}

constexpr std::string_view kRuntimeBeingFilled =
    "this Compute's runtime volume is still being filled; the desk is created with it on a later pass";

std::optional<ErrorReason> pull_reason(te::PullErrorKind kind) {
    switch (kind) {
        case te::PullErrorKind::Unauthorized: return ErrorReason::unauthorized;
        case te::PullErrorKind::NotFound: return ErrorReason::not_found;
        case te::PullErrorKind::Unreachable: return ErrorReason::registry_unreachable;
        case te::PullErrorKind::Failed: return std::nullopt;
    }
    return std::nullopt;
}

bool has_label(const std::optional<Labels>& labels, std::string_view key) {
    return labels && labels->contains(std::string(key));
}

}  // namespace

Labels DockerExecutor::with_common_labels(Labels labels) const {
    for (const auto& [k, v] : common_labels_) labels.emplace(k, v);
    return labels;
}

Async<ExecResult<void>> DockerExecutor::ensure_instance(RuntimeContractEntry entry,
                                                        std::shared_ptr<WorkloadPlatformClient> platform,
                                                        ContainerObservation observation) {
    auto self = shared_from_this();
    auto admitted = admit_instance(entry, observation, *provenance_key_);
    if (!admitted) co_return tb::unexpected(std::move(admitted.error()));
    if (std::holds_alternative<KeepRunning>(*admitted)) co_return ExecResult<void>{};
    // The id goes into every engine object name and request path from here on.
    const auto container_name = instance_container_name(entry.instance_id);
    if (!container_name) co_return fail("the Instance id names no engine object");
    if (std::holds_alternative<StartExisting>(*admitted))
        co_return co_await prepare_runtime_start(entry.instance_id, *container_name);
    const auto reason = std::get<CreateNew>(*admitted).rebuild_reason;
    const bool desk = entry.kind == InstanceKind::desk;

    if (desk) {
        auto fill = runtime_fill_.borrow();
        if (!runtime_start::runtime_fill_settled(*fill)) co_return fail(std::string(kRuntimeBeingFilled));
        if (const auto* filled = std::get_if<runtime::RuntimeFilled>(fill.get())) {
            auto state = co_await inspect_runtime_volume(filled->volume);
            if (const auto* lost = std::get_if<runtime_start::RuntimeVolumeLost>(&state)) {
                runtime::log_runtime_volume_lost(runtime_fill_, *filled, lost->reason);
                co_return fail("this Compute's runtime volume was lost (" + lost->reason +
                               "); it is filled again and the desk is created with it on a later pass");
            }
        }
    }

    if (auto gate = co_await pass_disk_guard_gate(); !gate) co_return tb::unexpected(std::move(gate.error()));

    if (reason) {
        log::warn(kLogTarget, "rebuilding the container of instance " + entry.instance_id + ": " + *reason,
                  {{"instance", entry.instance_id}});
    }

    std::string network;
    if (entry.isolated) {
        auto made = co_await networks_.ensure_instance_network(entry.instance_id);
        if (!made) co_return tb::unexpected(std::move(made.error()));
        network = networks::own_network_of(entry.instance_id);
    } else {
        auto made = co_await networks_.ensure_workspace_network();
        if (!made) co_return tb::unexpected(std::move(made.error()));
        network = networks_.workspace_network_name();
    }
    if (entry.slug && !entry.isolated) {
        if (auto free = co_await check_slug_holder(entry); !free) co_return tb::unexpected(std::move(free.error()));
    }

    auto data_volume = co_await ensure_data_volume(entry);
    if (!data_volume) co_return tb::unexpected(std::move(data_volume.error()));
    auto agent_volume = co_await ensure_agent_volume(entry);
    if (!agent_volume) co_return tb::unexpected(std::move(agent_volume.error()));

    std::optional<PullCredentials> credentials;
    if (platform) {
        auto token = co_await platform->request_pull_token();
        if (!token) co_return tb::unexpected(std::move(token.error()));
        if (*token) credentials = PullCredentials{(*token)->registry, std::move((*token)->token)};
    }

    // The entry is the call's: it goes when the call ends, however it ends.
    StartProgressGuard progress(start_progress_, entry.instance_id);
    runtime::set_start_progress(*start_progress_, entry.instance_id, runtime::StartProgress{});
    auto image = co_await resolve_image(entry, std::move(credentials));
    if (!image) co_return tb::unexpected(std::move(image.error()));
    runtime::mark_start_creating(*start_progress_, entry.instance_id);

    std::optional<runtime::RuntimeFilled> runtime_volume;
    if (desk) {
        auto fill = runtime_fill_.borrow();
        // The fill may have begun again since it was looked at above.
        if (!runtime_start::runtime_fill_settled(*fill)) co_return fail(std::string(kRuntimeBeingFilled));
        if (const auto* filled = std::get_if<runtime::RuntimeFilled>(fill.get())) runtime_volume = *filled;
    }

    CreatePlan plan;
    if (entry.data_volume) plan.executor_mount_paths.push_back(*entry.data_volume);
    if (entry.agent_volume) plan.executor_mount_paths.push_back(*entry.agent_volume);
    if (runtime_volume) plan.executor_mount_paths.emplace_back(kRuntimeMountPath);
    plan.entry = std::move(entry);
    plan.platform = std::move(platform);
    plan.observed = container_observed(observation);
    plan.container_name = *container_name;
    plan.network = std::move(network);
    plan.image = std::move(*image);
    plan.data_volume = std::move(*data_volume);
    plan.agent_volume = std::move(*agent_volume);
    plan.runtime = std::move(runtime_volume);
    co_return co_await create_workload(std::move(plan));
}

Async<ExecResult<void>> DockerExecutor::pass_disk_guard_gate() {
    if (!disk_guard_ || disk_guard_->policy().tag == disk::DiskFloor::Tag::Off) co_return ExecResult<void>{};
    // Subscribed before the request, so that the answer cannot slip past.
    auto changes = disk_guard_->subscribe_changes();
    if (disk_guard_->request_measurement()) {
        // A timeout, a closed channel and a fresh snapshot all go on alike.
        (void)co_await rt::select(changes.changed(), rt::sleep(2s));
    }
    const bool paused =
        disk_guard_->readings()->with([](disk::ReadingsHolder::State& s) { return !s.paused.empty(); });
    if (paused) co_return tb::unexpected(disk_low_error());
    co_return ExecResult<void>{};
}

Async<ExecResult<void>> DockerExecutor::check_slug_holder(const RuntimeContractEntry& entry) {
    te::ContainerListOptions options;
    options.filters["label"] = {managed_filter(), std::string(kLabelSlug) + "=" + *entry.slug};
    options.filters["network"] = {networks_.workspace_network_name()};
    options.filters["status"] = {"running"};
    auto listed = co_await engine_->list_containers(std::move(options));
    if (!listed) co_return fail("cannot list alias holders: " + listed.error().to_string());
    for (const auto& c : *listed) {
        auto it = c.labels.find(std::string(kLabelInstanceId));
        if (it == c.labels.end() || it->second == entry.instance_id) continue;
        co_return fail("slug " + *entry.slug + " is held on " + networks_.workspace_network_name() +
                           " by the running container of instance " + it->second +
                           ", which only its own Compute may remove; waiting for that",
                       ErrorReason::slug_held);
    }
    co_return ExecResult<void>{};
}

Async<ExecResult<std::optional<std::string>>> DockerExecutor::ensure_data_volume(const RuntimeContractEntry& entry) {
    using Out = ExecResult<std::optional<std::string>>;
    if (!entry.data_volume) co_return Out{std::nullopt};
    if (!entry.slug) co_return fail("a data volume needs the entry's slug", ErrorReason::create_refused);
    // The slug comes from the platform and becomes part of a volume name.
    if (!is_safe_object_id(*entry.slug) || !is_safe_object_id(compute_id_))
        co_return fail("the entry's slug names no engine object", ErrorReason::create_refused);
    const std::string name = "torvex-data-" + compute_id_ + "-" + *entry.slug;
    auto found = co_await engine_->inspect_volume(name);
    if (found) {
        // Kept across Instances of the slug; only the managed mark is asked for.
        if (!has_label(found->labels, kLabelManaged))
            co_return fail("volume " + name + " exists on this host and was not created by torvex; remove or rename it",
                           ErrorReason::create_refused);
        co_return Out{name};
    }
    if (!found.error().not_found())
        co_return fail("inspect volume " + name + " failed: " + found.error().to_string());
    te::VolumeCreate create;
    create.name = name;
    create.driver = "local";
    Labels labels{{std::string(kLabelManaged), "true"},
                  {std::string(kLabelComputeId), compute_id_},
                  {std::string(kLabelSlug), *entry.slug}};
    create.labels = with_common_labels(std::move(labels));
    auto created = co_await engine_->create_volume(std::move(create));
    if (!created) co_return fail("create volume " + name + " failed: " + created.error().to_string());
    log::info(kLogTarget, "created the data volume", {{"volume", name}});
    co_return Out{name};
}

Async<ExecResult<std::optional<std::string>>> DockerExecutor::ensure_agent_volume(const RuntimeContractEntry& entry) {
    using Out = ExecResult<std::optional<std::string>>;
    if (!entry.agent_volume) co_return Out{std::nullopt};
    const auto name = agent_volume_name(entry.instance_id);
    if (!name) co_return fail("the Instance id names no engine object");
    auto found = co_await engine_->inspect_volume(*name);
    if (found) {
        if (!is_instances_object(compute_id_, found->labels, entry.instance_id))
            co_return fail("volume " + *name +
                               " exists on this host and is not this Instance's agent volume; remove or rename it",
                           ErrorReason::create_refused);
        co_return Out{*name};
    }
    if (!found.error().not_found())
        co_return fail("inspect volume " + *name + " failed: " + found.error().to_string());
    te::VolumeCreate create;
    create.name = *name;
    create.driver = "local";
    Labels labels{{std::string(kLabelManaged), "true"},
                  {std::string(kLabelComputeId), compute_id_},
                  {std::string(kLabelInstanceId), entry.instance_id}};
    create.labels = with_common_labels(std::move(labels));
    auto created = co_await engine_->create_volume(std::move(create));
    if (!created) co_return fail("create volume " + *name + " failed: " + created.error().to_string());
    log::info(kLogTarget, "created the agent volume", {{"volume", *name}});
    // Its outcome is the tagging's own to log; it never stops the create.
    co_await volumes::run_volume_tagging(volume_context_, entry.instance_id, *name, created->mountpoint);
    co_return Out{*name};
}

Async<ExecResult<ResolvedImage>> DockerExecutor::resolve_image(const RuntimeContractEntry& entry,
                                                               std::optional<PullCredentials> credentials) {
    const WorkloadSpawn& workload = *entry.workload;
    const bool pinned = workload.digest.has_value();
    const std::string reference = pinned ? workload.oci_reference + "@" + *workload.digest : workload.oci_reference;
    auto resolved = [&](const te::ImageInspect& image,
                        std::optional<std::string> digest) -> ExecResult<ResolvedImage> {
        auto id = image_id_of(reference, image.id);
        if (!id) return fail(id.error().message());
        return ResolvedImage{reference, std::move(id->id), std::move(digest)};
    };

    if (pinned) {
        auto held = co_await engine_->inspect_image(reference);
        if (held) co_return resolved(*held, std::nullopt);
    }

    static constexpr std::array<std::chrono::seconds, 2> kRetryDelays{2s, 5s};
    te::PullResult pulled = tb::unexpected(te::PullError{});
    for (std::size_t attempt = 0;; ++attempt) {
        ProgressTarget target{start_progress_, entry.instance_id};
        pulled = co_await pull_image(engine_, reference, std::move(target), credentials);
        if (pulled || pulled.error().kind != te::PullErrorKind::Unreachable || attempt == kRetryDelays.size()) break;
        const auto delay = kRetryDelays[attempt];
        log::warn(kLogTarget, "pull failed on the network; retrying",
                  {{"image", reference}, {"error", pulled.error().to_string()}, {"delay", std::to_string(delay.count()) + "s"}});
        co_await rt::sleep(delay);
    }

    if (!pulled) {
        if (!pinned) {
            // An image this engine holds that never came from a registry
            // cannot be pulled through; it runs as it is.
            auto held = co_await engine_->inspect_image(reference);
            bool from_no_registry = held && held->repo_digests.empty();
            if (from_no_registry) {
                const auto store = co_await docker::storage_backend(engine_);
                from_no_registry = store == StorageBackend::GraphDriver;
            }
            if (from_no_registry) {
                log::warn(kLogTarget, "pull-through failed and the held image came from no registry; running it unpinned",
                          {{"image", reference}});
                co_return resolved(*held, std::nullopt);
            }
        }
        co_return fail("pull " + reference + " failed: " + pulled.error().to_string(), pull_reason(pulled.error().kind));
    }

    auto inspected = co_await engine_->inspect_image(reference);
    if (!inspected) co_return fail("inspect " + reference + " after its pull: " + inspected.error().to_string());
    std::optional<std::string> digest;
    // Kept only when the image now held under the reference is the one pulled.
    if (!pinned && *pulled && repo_digest_for_reference(reference, inspected->repo_digests) == **pulled)
        digest = **pulled;
    co_return resolved(*inspected, std::move(digest));
}

}  // namespace torvex_compute_core::docker
