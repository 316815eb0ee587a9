/*
 * Removal works in two stages: remove_instance takes away the container and agent volume, and
 * remove_declared_volumes later deletes the declared volumes and finally the record. Each object
 * is inspected and matched against labels, provenance or the record before it is deleted, and one
 * that doesn't match is logged and left. An object already gone counts as success, so a call that
 * failed halfway can be repeated. The record goes last, because it is what tells a later call
 * which volumes remain.
 */
#include "torvex_compute_core/docker/volumes/removal.hpp"

#include <set>

#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/volumes/declared_paths.hpp"
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"

namespace torvex_compute_core::docker::volumes {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
namespace te = torvex_engine;

namespace {

using Done = tb::Result<void, ExecutorError>;

tb::Unexpected<ExecutorError> fail(std::string message) { return tb::unexpected(ExecutorError(std::move(message))); }
tb::Unexpected<ExecutorError> refuse(VolumeRefusal r) { return tb::unexpected(ExecutorError::refusal(r)); }

// Null means the label is absent, which differs from an empty value. The pointer refers into the
// caller's map and lives no longer than it.
const std::string* label_of(const std::optional<Labels>& labels, std::string_view key) {
    if (!labels) return nullptr;
    auto it = labels->find(std::string(key));
    return it == labels->end() ? nullptr : &it->second;
}

struct Candidate {
    std::string volume;
    std::string path;
    MappingKind kind = MappingKind::managed;
    std::string created_at;
};

// Recorded mappings come first, in record order, then labelled volumes that no mapping names, such
// as one missing from the record. Matching by name keeps a volume that is in both from being tried
// twice; the recorded entry wins, with its kind and creation time.
std::vector<Candidate> removal_candidates(const Record& record, const std::vector<LabelledVolume>& labelled) {
    std::vector<Candidate> out;
    std::set<std::string> recorded;
    for (const auto& m : record.mappings) {
        out.push_back(Candidate{m.volume, m.path, m.kind, m.created_at});
        recorded.insert(m.volume);
    }
    for (const auto& l : labelled) {
        if (!recorded.contains(l.name)) out.push_back(Candidate{l.name, l.path, MappingKind::managed, l.created_at});
    }
    return out;
}

// Whether the volume found is still the one the candidate stands for.
bool still_as_recorded(const VolumeContext& ctx, std::string_view instance_id, const Candidate& c,
                       const te::Volume& v) {
    if (v.name != c.volume) return false;
    // An adopted volume has no creation label and the engine's time of it
    // moves with its use: its engine-made random name identifies it.
    if (c.kind == MappingKind::adopted) return is_anonymous_volume_name(v.name) && !has_torvex_label(v.labels);
    // A volume deleted and made again under the same name has the same name and may have the same
    // labels, but its creation time differs. When the engine gives no time, identity can't be
    // shown and the volume stays.
    auto created = volume_created_at(v);
    if (!created || *created != c.created_at) return false;
    // The name is derived again from the Instance and path, and the labels must agree with both,
    // so neither a matching name nor matching labels are enough alone.
    const std::string* path = label_of(v.labels, kLabelVolumePath);
    return v.name == declared_volume_name(instance_id, c.path) &&
           is_instances_object(ctx.compute_id, v.labels, instance_id) && path && *path == c.path;
}

}  // namespace

VolumeTask<void> remove_instance(const VolumeContext& ctx, std::string instance_id) {
    // Done before any engine call, so these entries are dropped even when a later step fails.
    // Either table may be absent.
    if (ctx.missing_devices) runtime::forget_missing_device(*ctx.missing_devices, instance_id);
    if (ctx.accepted_containers) runtime::forget_accepted_container(*ctx.accepted_containers, instance_id);
    const auto container = instance_container_name(instance_id);
    const auto agent = agent_volume_name(instance_id);
    if (!container || !agent) co_return fail("the Instance id names no engine object");

    // The container goes only when it proves to be ours; it is then stopped
    // and removed by its id, so that a container put in its place meanwhile
    // is not the one removed.
    auto inspected = co_await ctx.engine->inspect_container(*container);
    if (!inspected) {
        if (!inspected.error().not_found())
            co_return fail("inspect " + *container + " failed: " + inspected.error().to_string());
    } else if (!ctx.provenance || !provenance::may_act_destructively(*ctx.provenance, *inspected)) {
        tb::log::warn(kLogTarget, "not removing a container this compute did not make", {{"container", *container}});
    } else {
        auto stopped = co_await ctx.engine->stop_container(inspected->id);
        // "Not modified" means the container was already stopped, and "not found" that it went
        // meanwhile; neither prevents the removal that follows.
        if (!stopped && !stopped.error().not_modified() && !stopped.error().not_found())
            co_return fail("stop " + *container + " failed: " + stopped.error().to_string());
        te::RemoveContainerOptions options;
        options.force = true;
        auto removed = co_await ctx.engine->remove_container(inspected->id, options);
        if (!removed && !removed.error().not_found())
            co_return fail("remove " + *container + " failed: " + removed.error().to_string());
    }

    auto volume = co_await ctx.engine->inspect_volume(*agent);
    if (!volume) {
        if (volume.error().not_found()) co_return Done{};
        co_return fail("inspect volume " + *agent + " failed: " + volume.error().to_string());
    }
    // The agent volume's name alone doesn't prove ownership; its labels must name this Compute and
    // this Instance.
    if (!is_instances_object(ctx.compute_id, volume->labels, instance_id)) {
        tb::log::warn(kLogTarget, "not removing a volume this compute did not make", {{"volume", *agent}});
        co_return Done{};
    }
    auto deleted = co_await ctx.engine->remove_volume(*agent);
    if (deleted) {
        tb::log::info(kLogTarget, "removed the agent volume", {{"volume", *agent}});
        co_return Done{};
    }
    if (deleted.error().not_found()) co_return Done{};
    co_return fail("remove volume " + *agent + " failed: " + deleted.error().to_string());
}

VolumeTask<std::vector<std::string>> list_declared_volumes(const VolumeContext& ctx) {
    te::Filters filters;
    // Listing several labels makes the engine return only volumes that carry all of them; the last
    // two are matched by key, whatever their value.
    filters["label"] = {managed_filter(), compute_filter(ctx.compute_id), std::string(kLabelInstanceId),
                        std::string(kLabelVolumePath)};
    auto listed = co_await ctx.engine->list_volumes(filters);
    if (!listed) co_return fail("list volumes failed: " + listed.error().to_string());
    std::vector<std::string> stems;
    if (ctx.records_dir) {
        auto job = co_await rt::spawn_blocking(&list_record_stems, *ctx.records_dir);
        // The outer result tells whether the job ran on the blocking pool, the inner one whether
        // the listing itself succeeded.
        if (!job) co_return fail("listing the records failed: " + job.error().to_string());
        if (!*job) co_return fail("listing the records failed: " + job->error().to_string());
        stems = std::move(**job);
    }
    std::set<std::string> ids;
    for (const auto& v : listed->volumes) {
        const std::string* instance = label_of(v.labels, kLabelInstanceId);
        const std::string* path = label_of(v.labels, kLabelVolumePath);
        // Labels can be put on any volume, so one counts only when its name is what its own labels
        // derive.
        if (instance && path && declared_volume_name(*instance, *path) == v.name) ids.insert(*instance);
    }
    // Record stems add Instances whose volumes are already gone but whose files remain, so that
    // their records can still be released. The set sorts and removes duplicates.
    ids.insert(stems.begin(), stems.end());
    co_return std::vector<std::string>(ids.begin(), ids.end());
}

VolumeTask<std::vector<std::string>> remove_declared_volumes(const VolumeContext& ctx, std::string instance_id) {
    // Without a records directory no volume can be checked against a record, so nothing is
    // deleted.
    if (!ctx.records_dir) co_return std::vector<std::string>{};
    const std::filesystem::path dir = *ctx.records_dir;
    auto engine = co_await engine_identity(ctx);
    if (!engine) co_return tb::unexpected(std::move(engine).error());

    // The lock is held only for this read, not during the engine calls below; the copy kept here
    // is what the release later compares with the file.
    auto read = co_await rt::spawn_blocking(&read_volume_record_locked, dir, instance_id, ctx.compute_id, *engine);
    if (!read) co_return fail("reading the volume record failed: " + read.error().to_string());
    if (!*read) co_return refuse(read->error());
    const Record record = std::move(**read);

    auto labelled = co_await list_instance_declared_volumes(ctx, instance_id);
    if (!labelled) co_return tb::unexpected(std::move(labelled).error());

    std::vector<std::string> deleted;
    bool left_in_place = false;
    for (const auto& c : removal_candidates(record, *labelled)) {
        auto v = co_await ctx.engine->inspect_volume(c.volume);
        if (!v) {
            // Already gone: it neither holds back the record nor appears among the names deleted
            // by this call.
            if (v.error().not_found()) continue;
            co_return fail("inspect volume " + c.volume + " failed: " + v.error().to_string());
        }
        if (!still_as_recorded(ctx, instance_id, c, *v)) {
            tb::log::warn(kLogTarget, "not removing a declared volume that is no longer what was recorded",
                          {{"instance", instance_id}, {"path", c.path}, {"volume", c.volume}});
            left_in_place = true;
            continue;
        }
        auto removed = co_await ctx.engine->remove_volume(c.volume);
        if (removed) {
            tb::log::info(kLogTarget, "removed a declared volume of an archived Instance",
                          {{"instance", instance_id}, {"path", c.path}, {"volume", c.volume}});
            deleted.push_back(c.volume);
        } else if (!removed.error().not_found()) {
            // A failed removal, for example of a volume still in use, doesn't stop the loop; the
            // other candidates are still tried.
            tb::log::warn(kLogTarget, "a declared volume of an archived Instance is not removed yet",
                          {{"instance", instance_id},
                           {"path", c.path},
                           {"volume", c.volume},
                           {"err", removed.error().to_string()}});
            left_in_place = true;
        }
    }
    // With three candidates, one deleted, one already gone and one refused by the engine, this
    // returns the one deleted name as a success and keeps the record, so a later call can try the
    // third again.
    if (left_in_place) co_return deleted;

    // The job owns copies of what it needs, including a share of the quota object, since it runs
    // on another thread. It passes the record read at the start, so one changed since then is
    // refused and its files stay.
    auto job = [quota = ctx.quota, dir, engine = *engine, instance_id, compute = ctx.compute_id, record] {
        return release_instance_records(dir, engine, instance_id, compute, record, quota.get());
    };
    auto released = co_await rt::spawn_blocking(std::move(job));
    if (!released) co_return fail("removing the volume record failed: " + released.error().to_string());
    if (!*released) co_return refuse(released->error());
    co_return deleted;
}

}  // namespace torvex_compute_core::docker::volumes
