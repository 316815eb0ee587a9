/*
 * Answers read-only questions about Instances: the digest a container runs, the client version a
 * desk runs or could move to, and what the runtime fill offers. The free functions hold the logic
 * and take their inputs as arguments, while the DockerExecutor methods at the end feed them the
 * executor's own state. A failed lookup and a plain absence both come back as an empty optional,
 * so a caller cannot tell the two apart.
 */
#include "torvex_compute_core/docker/observation.hpp"

#include "torvex_base/overloaded.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/capabilities.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_compute_core/docker/summaries.hpp"

namespace torvex_compute_core::docker {

namespace rp = runtime_pins;

boost::asio::awaitable<std::optional<std::string>> running_image_digest(std::shared_ptr<torvex_engine::Client> engine,
                                                                        std::shared_ptr<const provenance::ProvenanceKeyState> provenance_key,
                                                                        RuntimeContractEntry entry) {
    if (!entry.workload) co_return std::nullopt;
    auto name = instance_container_name(entry.instance_id);
    if (!name) co_return std::nullopt;
    auto container = co_await engine->inspect_container(*name);
    if (!container) co_return std::nullopt;
    auto verdict = provenance::judge_provenance(*provenance_key, *container);
    if (const auto* verified = std::get_if<provenance::Verified>(&verdict)) {
        // The pulled digest was recorded for expected_image only. If the container's image id
        // differs, that digest would describe something it does not run, so nothing is reported.
        if (container->image != verified->expected_image) co_return std::nullopt;
        co_return verified->pulled_digest;
    }
    // What remains is Predates or Refused. A refused container gets no answer, even if its image
    // has a repository digest.
    if (!std::holds_alternative<provenance::Predates>(verdict) || container->image.empty()) co_return std::nullopt;
    auto image = co_await engine->inspect_image(container->image);
    if (!image) co_return std::nullopt;
    // Repository digests name the image only on a graph-driver store.
    if (co_await storage_backend(engine) != StorageBackend::GraphDriver) co_return std::nullopt;
    co_return repo_digest_for_reference(entry.workload->oci_reference, image->repo_digests);
}

std::optional<ClientVersion> observe_desk(const std::optional<std::filesystem::path>& pin_store, const ObservedDesk& desk) {
    ClientVersion out;
    if (!pin_store) {
        out.version = desk.runtime_version;
    } else {
        auto record = rp::read_pin_record(*pin_store, desk.container_id);
        // The label stands in only when a record exists, is not pending and has no confirmed
        // version. With label 1.3 and confirmed 1.4 the answer is 1.4; with no record at all the
        // version stays empty.
        if (record && !record->pending) out.version = record->confirmed ? record->confirmed : desk.runtime_version;
        if (desk.binding_accepted) {
            auto current = rp::read_current_version(*pin_store);
            if (current) out.available = *current;
        }
    }
    // The two fields are vetted separately, so a malformed version drops only itself and the other
    // is still reported.
    if (out.version && !rp::is_plain_version(*out.version)) out.version.reset();
    if (out.available && !rp::is_plain_version(*out.available)) out.available.reset();
    if (!out.version && !out.available) return std::nullopt;
    return out;
}

std::optional<RuntimeStatus> runtime_status_of(const runtime::RuntimeVolumeState& fill) {
    // There is no catch-all handler, so a state added to the variant must be given a mapping here
    // before this compiles. A pending refill is reported as Preparing, just like a first fill.
    return std::visit(
        torvex_base::overloaded{
            [](const runtime::RuntimeNone&) -> std::optional<RuntimeStatus> { return std::nullopt; },
            [](const runtime::RuntimePreparing& s) -> std::optional<RuntimeStatus> {
                return RuntimeStatus{RuntimeStatus::Preparing{s.version}};
            },
            [](const runtime::RuntimeFilled& s) -> std::optional<RuntimeStatus> {
                return RuntimeStatus{RuntimeStatus::Ready{s.version}};
            },
            [](const runtime::RuntimeRefillPending& s) -> std::optional<RuntimeStatus> {
                return RuntimeStatus{RuntimeStatus::Preparing{s.version}};
            },
            [](const runtime::RuntimeUnavailable& s) -> std::optional<RuntimeStatus> {
                return RuntimeStatus{RuntimeStatus::Fallback{s.version, s.cause}};
            },
        },
        fill);
}

}  // namespace torvex_compute_core::docker

namespace torvex_compute_core::docker {

Async<std::optional<std::string>> DockerExecutor::running_image_digest(RuntimeContractEntry entry) {
    // The coroutine frame holds this reference, which keeps the executor alive while the engine is
    // awaited.
    auto self = shared_from_this();
    co_return co_await docker::running_image_digest(engine_, provenance_key_, std::move(entry));
}

std::optional<InstanceObservation> DockerExecutor::observe_instance(const RuntimeContractEntry& entry) const {
    std::optional<ObservedDesk> desk;
    {
        // The entry is copied out, so it stays usable when another thread changes the table after
        // the lock is released.
        std::lock_guard lock(observed_desks_.mutex);
        if (auto it = observed_desks_.entries.find(entry.instance_id); it != observed_desks_.entries.end())
            desk = it->second;
    }
    // The pin store is read after the table's lock is gone.
    if (!desk) return std::nullopt;
    return observe_desk(runtime_pins_dir_, *desk);
}

std::optional<RuntimeStatus> DockerExecutor::runtime_status() const { return runtime_status_of(*runtime_fill_.borrow()); }

}  // namespace torvex_compute_core::docker
