// ensure_instance's create path: declared volumes, the disk budget and the
// writable-layer probe, the create-time exchange, the replaced container's
// removal, the container's specification and UDP port slice, the create,
// the checks on what was created, and the start (with a move to the next
// slice when a port of this one is held on the host).

#include <algorithm>
#include <random>

#include "torvex_base/encoding.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/container_spec.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/managed_containers.hpp"
#include "torvex_compute_core/docker/primitives.hpp"
#include "torvex_compute_core/docker/runtime_start.hpp"
#include "torvex_compute_core/docker/seccomp.hpp"
#include "torvex_compute_core/docker/summaries.hpp"
#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"
#include "torvex_compute_core/workload_platform.hpp"

namespace torvex_compute_core::docker {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
namespace te = torvex_engine;
namespace log = torvex_base::log;

namespace {

tb::Unexpected<ExecutorError> fail(std::string message, std::optional<ErrorReason> reason = std::nullopt) {
    return tb::unexpected(ExecutorError(std::move(message), reason));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whether a start failed because a port of the slice is held on the host.
bool names_port_conflict(std::string_view text) {
    const std::string lower = ascii_lower(text);
    return lower.find("address already in use") != std::string::npos ||
           lower.find("only one usage of each socket address") != std::string::npos ||
           lower.find("forbidden by its access permissions") != std::string::npos;
}

std::string random_hex(std::size_t bytes) {
    std::random_device device;
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(device()) & 0xFFu;
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string slice_text(const PortSlice& s) { return port_range_text(s.first, s.last); }

}  // namespace

Async<std::optional<std::uint64_t>> DockerExecutor::decide_layer_limit(const disk::DiskBudget& budget,
                                                                       const std::string& image) {
    if (budget.layer.tag != disk::BudgetLimit::Tag::Limit || !sampler_) co_return std::nullopt;
    const std::uint64_t limit = budget.layer.bytes;
    auto info = co_await engine_->info();
    if (!info) co_return std::nullopt;
    std::string key = disk::layer_verdict_key(info->id, info->driver, info->docker_root_dir);
    disk::LayerVerdictCache& layer_verdicts = sampler_->layer_verdicts ? *sampler_->layer_verdicts : layer_verdicts_;
    if (auto verdict = layer_verdicts.cached_layer_verdict(key)) {
        if (*verdict) co_return limit;
        co_return std::nullopt;
    }

    const std::string probe = "torvex-probe-" + compute_id_ + "-" + random_hex(16);
    te::ContainerCreate create;
    create.config.image = image;
    create.config.labels = Labels{{std::string(kLabelManaged), "true"},
                                  {std::string(kLabelComputeId), compute_id_},
                                  {"torvex.probe", "true"}};
    create.host_config.network_mode = "none";
    create.host_config.storage_opt = te::StringMap{{"size", std::to_string(limit)}};
    auto created = co_await engine_->create_container(std::move(create), probe);
    if (created) {
        te::RemoveContainerOptions options;
        options.force = true;
        options.volumes = true;
        auto removed = co_await engine_->remove_container(probe, options);
        if (!removed) {
            log::warn(kLogTarget, "disk limits: the layer probe was not removed; this create is unlimited",
                      {{"error", removed.error().to_string()}, {"probe", probe}});
            co_return std::nullopt;
        }
        layer_verdicts.store_layer_verdict(std::move(key), 1);
        co_return limit;
    }
    const auto& error = created.error();
    if (error.code == te::EngineErrc::status && error.status != 404 && error.status != 409) {
        log::info(kLogTarget, "disk limits: the engine takes no writable-layer limit; layers are counted only",
                  {{"status_code", error.status}, {"message", error.message}});
        layer_verdicts.store_layer_verdict(std::move(key), 0);
        co_return std::nullopt;
    }
    log::warn(kLogTarget, "disk limits: the layer probe had no answer; this create is unlimited",
              {{"error", error.to_string()}});
    co_return std::nullopt;
}

Async<ExecResult<void>> DockerExecutor::remove_replaced_container(const std::string& instance_id,
                                                                  const std::string& name) {
    // Replaced only when it still proves to be ours, and removed by the id
    // that proof was read from, so that nothing put in its place meanwhile
    // is taken down instead.
    auto inspected = co_await engine_->inspect_container(name);
    if (!inspected) {
        if (inspected.error().not_found()) co_return ExecResult<void>{};
        co_return fail("remove " + name + " failed: " + inspected.error().to_string());
    }
    const auto verdict = provenance::judge_provenance(*provenance_key_, *inspected);
    const bool ours = is_instances_object(compute_id_, inspected->config.labels, instance_id) &&
                      !std::holds_alternative<provenance::Refused>(verdict);
    if (!ours) {
        log::warn(kLogTarget, "not replacing a container this compute did not make", {{"container", name}});
        co_return fail("the container of instance " + instance_id +
                       " is held: it is not what this Compute created it as (see the daemon log), so it is neither "
                       "started nor removed until a person looks");
    }
    auto removed = co_await remove_container(engine_, inspected->id);
    if (!removed) {
        std::string why = removed.error().message;
        const std::string prefix = "remove " + inspected->id + " failed: ";
        if (why.starts_with(prefix)) why.erase(0, prefix.size());
        co_return fail("remove " + name + " failed: " + why);
    }
    co_return ExecResult<void>{};
}

Async<ExecResult<std::set<std::uint32_t>>> DockerExecutor::claimed_port_slices() {
    std::vector<std::string> filters{managed_filter()};
    auto listed = co_await list_managed_containers(engine_, std::move(filters));
    if (!listed) co_return fail(listed.error());
    // Inspected all at once; one that cannot be inspected is passed over.
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<te::EngineResult<te::ContainerInspect>>> inspections;
    inspections.reserve(listed->size());
    for (const auto& c : *listed) inspections.push_back(rt::spawn(ex, engine_->inspect_container(c.id)));
    std::vector<std::optional<te::ContainerInspect>> inspected;
    for (auto& handle : inspections) {
        auto outcome = co_await handle.join();
        if (outcome && *outcome) inspected.emplace_back(std::move(**outcome));
    }
    std::set<std::uint32_t> claimed;
    for (auto index : held_port_slices(inspected, port_pool_.first, port_pool_.last)) claimed.insert(index);
    co_return claimed;
}

Async<ExecResult<std::string>> DockerExecutor::seccomp_option(const std::string& container_name) {
    const auto kind = co_await engine_kind();
    // Docker takes the profile inline and Podman only as a file: with the
    // engine unknown neither is sent.
    if (!kind)
        co_return fail("create " + container_name +
                       " refused: the container engine did not say which engine it is (its version cannot be read), so "
                       "the seccomp profile cannot be given in its form");
    if (*kind != hardening::EngineKind::podman) co_return seccomp::seccomp_security_option();
    // Podman refuses a profile in the option and reads the named file when it
    // creates the container.
    if (!seccomp_profile_file_)
        co_return fail("create " + container_name +
                       " refused: this engine takes the seccomp profile only as a file, and this Compute has no "
                       "state directory to write it to");
    auto write = [path = *seccomp_profile_file_] { return seccomp::write_profile_file(path); };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (!written || !*written) {
        const std::string why = !written ? written.error().to_string() : written->error().to_string();
        co_return fail("create " + container_name + " refused: the seccomp profile cannot be written to " +
                       seccomp_profile_file_->string() + ": " + why);
    }
    co_return seccomp::seccomp_file_security_option(*seccomp_profile_file_);
}

Async<ExecResult<void>> DockerExecutor::create_workload(CreatePlan plan) {
    const RuntimeContractEntry& entry = plan.entry;
    const std::string& id = entry.instance_id;
    const std::string& name = plan.container_name;
    const bool desk = entry.kind == InstanceKind::desk;

    volumes::PlanRequest request;
    request.instance_id = id;
    request.predecessor_name = name;
    request.predecessor_observed = plan.observed;
    request.image_id = plan.image.image_id;
    request.executor_mount_paths = plan.executor_mount_paths;
    auto declared = co_await volumes::plan_declared_volumes(volume_context_, std::move(request));
    if (!declared) co_return tb::unexpected(std::move(declared.error()));

    std::optional<disk::DiskBudget> budget;
    if (sampler_) {
        auto job = [ctx = sampler_] { return disk::sample_disk(*ctx); };
        auto sampled = co_await rt::spawn_blocking(std::move(job));
        // A job that failed or panicked gives no budget.
        if (sampled) budget = std::move(*sampled);
    }
    std::optional<std::uint64_t> layer_limit;
    if (budget) layer_limit = co_await decide_layer_limit(*budget, plan.image.reference);

    std::optional<CreateExchange> exchange;
    if (plan.platform) {
        auto exchanged = co_await plan.platform->create_exchange();
        if (!exchanged) co_return tb::unexpected(std::move(exchanged.error()));
        std::string outside;
        for (const auto& [key, value] : exchanged->platform_env) {
            if (key.size() >= kPlatformEnvPrefix.size() && key.starts_with(kPlatformEnvPrefix)) continue;
            outside += (outside.empty() ? "" : ", ") + key;
        }
        if (!outside.empty())
            co_return fail("the platform sent " + outside + ", outside its own " + std::string(kPlatformEnvPrefix) +
                           "* namespace; refusing the spawn rather than letting it overwrite a value this machine owns");
        exchange = std::move(*exchanged);
    }

    if (plan.observed) {
        if (auto removed = co_await remove_replaced_container(id, name); !removed)
            co_return tb::unexpected(std::move(removed.error()));
    }

    LentDevices lent;
    if (desk) {
        const auto host = co_await detect_lendable_devices(engine_);
        lent = lend_devices(offer_, host, entry.kind);
    }

    // --- What the container is made of: labels, environment, host configuration.
    Labels labels{{std::string(kLabelManaged), "true"},
                  {std::string(kLabelInstanceId), id},
                  {std::string(kLabelComputeId), compute_id_},
                  {std::string(kLabelKind), desk ? "desk" : "service"}};
    if (entry.slug) labels.emplace(std::string(kLabelSlug), *entry.slug);
    if (entry.env_revision) labels.emplace(std::string(kLabelEnvRevision), *entry.env_revision);
    labels = with_common_labels(std::move(labels));
    std::string adopted;
    for (const auto& e : volumes::adopted_volume_entries(*declared)) adopted += (adopted.empty() ? "" : ",") + e;
    if (!adopted.empty()) labels[std::string(kLabelAdopted)] = adopted;
    if (plan.runtime) labels[std::string(kLabelRuntimeVersion)] = plan.runtime->version;
    const std::string pulled = plan.image.pulled_digest.value_or("");
    const auto* key = std::get_if<provenance::ProvenanceKey>(provenance_key_.get());
    if (!key) co_return tb::unexpected(creates_held_error("this Compute's provenance key is not loaded"));
    auto signature = provenance::provenance_label(*key, name, plan.image.image_id, pulled);
    if (!signature) co_return fail("the provenance of " + name + " cannot be signed: " + signature.error().to_string());
    labels[std::string(kLabelExpectedImage)] = plan.image.image_id;
    labels[std::string(kLabelPulledDigest)] = pulled;
    labels[std::string(kLabelProvenance)] = std::move(*signature);

    EnvMap env;
    te::HostConfig host;
    std::vector<std::string> exposed;
    if (desk) {
        env = desk_runtime_environment(api_origin_, configured_env_, id, exchange);
        env = insert_environment_pairs(std::move(env), nvidia_environment(lent.nvidia));
        host = hardening::drop_net_raw(base_host_config(lent));
    } else {
        env = base_environment(configured_env_, exchange);
        host = base_host_config(LentDevices{});
        if (!entry.host_ports.empty()) {
            host.port_bindings = published_port_bindings(entry.host_ports);
            exposed = exposed_port_keys(entry.host_ports);
        }
    }
    if (entry.hardened) host = hardening::harden_host_config(std::move(host));

    std::vector<te::Mount> mounts;
    auto volume_mount = [](const std::string& source, const std::string& target, bool read_only) {
        te::Mount m;
        m.type = "volume";
        m.source = source;
        m.target = target;
        if (read_only) m.read_only = true;
        return m;
    };
    if (plan.data_volume) mounts.push_back(volume_mount(*plan.data_volume, *entry.data_volume, false));
    if (plan.agent_volume) mounts.push_back(volume_mount(*plan.agent_volume, *entry.agent_volume, false));
    if (plan.runtime) mounts.push_back(volume_mount(plan.runtime->volume, std::string(kRuntimeMountPath), true));
    for (const auto& m : *declared) mounts.push_back(volume_mount(m.volume, m.path, false));
    if (!mounts.empty()) host.mounts = std::move(mounts);

    if (plan.runtime) env["TORVEX_RUNTIME_VERSION"] = plan.runtime->version;
    if (!lent.nvidia) env["NVIDIA_VISIBLE_DEVICES"] = "void";

    const bool volumes_limited =
        budget && budget->volume.tag == disk::BudgetLimit::Tag::Limit && budget->enforces;
    if (volumes_limited || layer_limit) {
        auto option = co_await seccomp_option(name);
        if (!option) co_return tb::unexpected(std::move(option.error()));
        labels[std::string(kLabelDiskPolicy)] = seccomp::disk_policy_label(layer_limit);
        if (!host.security_opt) host.security_opt.emplace();
        host.security_opt->push_back(std::move(*option));
        if (layer_limit) host = set_layer_size_option(std::move(host), *layer_limit);
    } else {
        labels[std::string(kLabelDiskPolicy)] = "none";
    }

    // --- The port slice: desks only.
    std::set<std::uint32_t> claimed;
    std::optional<PortSlice> slice;
    if (desk) {
        auto held = co_await claimed_port_slices();
        if (!held) co_return tb::unexpected(std::move(held.error()));
        claimed = std::move(*held);
        auto found = find_port_slice(port_pool_.first, port_pool_.last, claimed);
        if (!found) co_return fail(found.error());
        slice = *found;
    }

    for (;;) {
        EnvMap slice_env = env;
        te::HostConfig slice_host = host;
        std::vector<std::string> slice_exposed = exposed;
        if (slice) {
            slice_env["UDP_PORT_MIN"] = std::to_string(slice->first);
            slice_env["UDP_PORT_MAX"] = std::to_string(slice->last);
            if (advertised_address_) {
                slice_env["ENABLE_NAT_1TO1"] = "1";
                slice_env["NAT_1TO1_IPS"] = advertised_address_->to_string();
                slice_env["ICE_CANDIDATE_TYPE"] = "srflx";
            }
            auto bound = udp_slice_bindings(slice->first, slice->last);
            if (!slice_host.port_bindings) slice_host.port_bindings.emplace();
            for (auto& [port, bindings] : bound.bindings) (*slice_host.port_bindings)[port] = std::move(bindings);
            slice_exposed.insert(slice_exposed.end(), bound.exposed.begin(), bound.exposed.end());
            log::info(kLogTarget, "allocated the port slice", {{"instance", id}, {"udp_ports", slice_text(*slice)}});
        }

        te::ContainerCreate create;
        create.config.image = plan.image.reference;
        if (entry.slug) create.config.hostname = *entry.slug;
        create.config.env = environment_entries(slice_env);
        create.config.labels = labels;
        if (!slice_exposed.empty()) create.config.exposed_ports = std::move(slice_exposed);
        create.host_config = std::move(slice_host);
        te::EndpointSettings endpoint;
        if (entry.slug) endpoint.aliases = std::vector<std::string>{*entry.slug};
        create.endpoints = std::map<std::string, te::EndpointSettings>{{plan.network, std::move(endpoint)}};
        auto created = co_await engine_->create_container(std::move(create), name);
        if (!created) {
            const bool refused = created.error().has_status(400) || created.error().has_status(409);
            co_return fail("create " + name + " failed: " + created.error().to_string(),
                           refused ? std::optional(ErrorReason::create_refused) : std::nullopt);
        }

        auto inspected = co_await engine_->inspect_container(created->id);
        if (!inspected) co_return fail("inspect " + name + " after its create: " + inspected.error().to_string());
        // The reference may have moved to another image since it was resolved.
        if (inspected->image != plan.image.image_id) {
            auto removed = co_await remove_container_with_retries(engine_, created->id);
            std::string outcome = "removed before it started";
            if (!removed) {
                log::warn(kLogTarget,
                          "a container created from another image could not be removed; it stays refused until it is",
                          {{"container", name}, {"error", removed.error().message}});
                outcome = "not removed (" + removed.error().message + "), and refused until it is";
            }
            co_return fail(name + " was created from another image than " + plan.image.image_id + " (" +
                           inspected->image + "); " + outcome);
        }
        if (plan.runtime) {
            std::optional<std::string> cause;
            auto state = co_await inspect_runtime_volume(plan.runtime->volume);
            if (const auto* lost = std::get_if<runtime_start::RuntimeVolumeLost>(&state)) {
                cause = lost->reason;
            } else {
                auto fill = runtime_fill_.borrow();
                const auto* filled = std::get_if<runtime::RuntimeFilled>(fill.get());
                if (!filled || *filled != *plan.runtime) cause = "a refill began after the desk read it";
            }
            if (cause) {
                runtime::log_runtime_volume_lost(runtime_fill_, *plan.runtime, *cause);
                auto removed = co_await remove_container_with_retries(engine_, created->id);
                if (!removed) {
                    log::warn(kLogTarget, "a desk created on a lost runtime volume could not be removed",
                              {{"container", name}, {"error", removed.error().message}});
                    co_return fail(name + " was created on a runtime volume that was lost (" + *cause +
                                   ") and could not be removed: " + removed.error().message);
                }
                co_return fail("this Compute's runtime volume was lost (" + *cause +
                               "); it is filled again and the desk is created with it on a later pass");
            }
        }

        // The advertised address is named only when there is one.
        const auto log_created = [&](const auto&... advertised) {
            log::info(kLogTarget, "created workload container",
                      {{"instance", id},
                       {"kind", desk ? "desk" : "service"},
                       {"slug", entry.slug.value_or("")},
                       {"network", plan.network},
                       {"hardened", entry.hardened},
                       {"nvidia", lent.nvidia},
                       {"dri", lent.dri},
                       advertised...});
        };
        if (advertised_address_) {
            log_created(log::Field{"advertised", advertised_address_->to_string()});
        } else {
            log_created();
        }
        runtime::set_start_progress(*start_progress_, id, runtime::StartProgress{runtime::StartStage::starting, {}, {}, {}, {}});
        auto started = co_await start_container(engine_, name);
        if (started) co_return ExecResult<void>{};
        if (!slice || !names_port_conflict(started.error().message)) co_return tb::unexpected(std::move(started.error()));

        // A port of this slice is held by another program on the host.
        const std::uint32_t whole = port_slice_count(port_pool_.first, port_pool_.last);
        if (slice->first >= port_pool_.first) {
            const std::uint32_t index = (slice->first - port_pool_.first) / kPortSliceSize;
            if (index < whole) claimed.insert(index);
        }
        auto next = find_port_slice(port_pool_.first, port_pool_.last, claimed);
        if (!next) {
            const auto busy = runtime::find_busy_port(started.error().message, slice->first, slice->last);
            co_return fail("UDP port " + (busy ? port_range_text(*busy) : slice_text(*slice)) +
                               " is held by another program on this host, and no other slice of the pool " +
                               port_range_text(port_pool_.first, port_pool_.last) +
                               " is free: free the port, or set --container-port-pool "
                               "(TORVEX_COMPUTE_CONTAINER_PORT_POOL) to a range nothing else holds (" +
                               started.error().message + ")",
                           ErrorReason::start_failed);
        }
        log::warn(kLogTarget, "a port of the slice is held on this host; trying the next slice",
                  {{"instance", id}, {"udp_ports", slice_text(*slice)}, {"error", started.error().message}});
        if (auto removed = co_await remove_container(engine_, name); !removed)
            co_return tb::unexpected(std::move(removed.error()));
        slice = *next;
    }
}

}  // namespace torvex_compute_core::docker
