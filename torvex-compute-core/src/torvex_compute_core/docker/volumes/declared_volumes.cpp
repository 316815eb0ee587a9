/*
 * Chooses the volume behind each path an image declares, creates the volumes that do not exist yet
 * and keeps the choice in the Instance's volume record. plan_declared_volumes drives the work: it
 * first gathers the image's paths, the predecessor's mounts, the record and the labelled volumes,
 * then decides path by path, and only after that creates volumes and replaces the record. Engine
 * calls are awaited, while record and quota work runs as blocking jobs. Errors take two forms: a
 * message when a step could not be carried out, and a VolumeRefusal when the state found does not
 * allow the create.
 */
#include "torvex_compute_core/docker/volumes/declared_volumes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "torvex_base/crypto.hpp"
#include "torvex_base/encoding.hpp"
#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/docker/volumes/declared_paths.hpp"
#include "torvex_compute_core/docker/volumes/record_jobs.hpp"

namespace torvex_compute_core::docker::volumes {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
namespace te = torvex_engine;

namespace {

// A trial record carries this in place of creation times not known yet: it
// is as long as a real one.
constexpr std::string_view kPlaceholderCreatedAt = "2026-01-01T00:00:00.000000000Z";

tb::Unexpected<ExecutorError> fail(std::string message) { return tb::unexpected(ExecutorError(std::move(message))); }
tb::Unexpected<ExecutorError> refuse(VolumeRefusal r) { return tb::unexpected(ExecutorError::refusal(r)); }

// The first 12 hexadecimal digits stand for 6 bytes of the hash, a short key of fixed length for a
// path of any length.
std::string path_digest12(std::string_view path) {
    auto digest = tb::sha256(tb::as_bytes(path));
    std::string hex = digest ? tb::encode_hex(tb::ByteView(digest->data(), digest->size())) : std::string(64, '0');
    return hex.substr(0, 12);
}

// Gives null both when there are no labels and when the key is absent. The pointer refers into the
// map, so it must not outlive `labels`.
const std::string* label_of(const std::optional<Labels>& labels, std::string_view key) {
    if (!labels) return nullptr;
    auto it = labels->find(std::string(key));
    return it == labels->end() ? nullptr : &it->second;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// What is learned about the replaced container before any decision is made. Its id also tells its
// own hold on a volume from other containers' holds, and id and image become the Origin of an
// adopted mapping.
struct Predecessor {
    std::string id;
    std::string image;
    std::vector<PredecessorMount> mounts;
    // Only a container that is provably this Compute's gives up its volumes.
    bool ours = false;
};

// The state of one recorded volume on the engine.
struct RecordedState {
    bool present = false;
    // Empty when no creation time could be read; a managed mapping then fails the comparison in
    // the plan and is refused.
    std::optional<std::string> created_at;
};

// Writes down the inputs of the decision, since the refusal alone does not tell which path caused
// it. Mappings appear as path=volume and mounts as destination:type:name, with an empty name for a
// mount that has none.
void log_refusal(const PlanRequest& req, VolumeRefusal refusal, const std::vector<std::string>& declared,
                 const Record& record, const std::optional<Predecessor>& pred) {
    std::vector<std::string> recorded, mounts;
    for (const auto& m : record.mappings) recorded.push_back(m.path + "=" + m.volume);
    if (pred) {
        for (const auto& m : pred->mounts) mounts.push_back(m.destination + ":" + m.type + ":" + m.name.value_or(""));
    }
    tb::log::warn(kLogTarget, "refused a create for a declared volume",
                  {{"instance", req.instance_id},
                   {"refusal", volume_refusal_text(refusal)},
                   {"declared", join(declared, ",")},
                   {"recorded", join(recorded, ",")},
                   {"predecessor", join(mounts, ",")}});
}

std::string now_in_record_form() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    Instant t;
    t.unix_seconds = ns / 1000000000;
    // The remainder is below 1000000000 and fits 32 bits: 1500000000 ns becomes 1 second and
    // 500000000 nanoseconds.
    t.nanos = static_cast<std::uint32_t>(ns % 1000000000);
    return format_rfc3339_nanos(t);
}

// Stricter than is_instance_data_mount, which only says that a mount may hold data. A mount that
// passes there but fails here leads to a refusal instead of a silent fresh volume. Whether the
// container itself is ours is tested separately by the caller.
bool adoptable(const PredecessorMount& m) {
    return m.type == "volume" && m.driver && *m.driver == "local" && m.name && is_anonymous_volume_name(*m.name) &&
           m.created_at && !m.carries_torvex_label && !m.held_elsewhere;
}

// A failing engine call ends the whole inspection, so the plan does not decide on a half-filled
// predecessor.
VolumeTask<Predecessor> inspect_predecessor(const VolumeContext& ctx, std::string name) {
    auto inspected = co_await ctx.engine->inspect_container(name);
    if (!inspected) co_return fail("inspect " + name + " failed: " + inspected.error().to_string());
    Predecessor pred;
    pred.id = inspected->id;
    pred.image = inspected->image;
    // Without provenance the container counts as not ours, and its anonymous volumes cannot be
    // adopted.
    pred.ours = ctx.provenance && provenance::may_act_destructively(*ctx.provenance, *inspected);
    for (const auto& mp : inspected->mounts) {
        PredecessorMount m;
        m.destination = mp.destination;
        m.type = mp.type;
        // Empty texts become absent values, so later code has a single test for "no name" or "no
        // driver".
        if (!mp.name.empty()) m.name = mp.name;
        if (!mp.driver.empty()) m.driver = mp.driver;
        // For other mounts the two flags keep their default of false without having been checked.
        // They mean something only for a named volume, which adoptable tests first.
        if (m.type == "volume" && m.name) {
            auto volume = co_await ctx.engine->inspect_volume(*m.name);
            if (!volume) co_return fail("inspect volume " + *m.name + " failed: " + volume.error().to_string());
            m.carries_torvex_label = has_torvex_label(volume->labels);
            m.created_at = volume_created_at(*volume);
            te::ContainerListOptions holders;
            // Stopped containers hold their volumes too, so they have to be listed as well.
            holders.all = true;
            holders.filters["volume"] = {*m.name};
            auto listed = co_await ctx.engine->list_containers(holders);
            if (!listed) co_return fail("list the holders of " + *m.name + " failed: " + listed.error().to_string());
            m.held_elsewhere = std::any_of(listed->begin(), listed->end(), [&](const te::ContainerSummary& c) {
                // A holder without an id cannot be told from the predecessor, so it counts as
                // another one and prevents adoption.
                return c.id.empty() || c.id != pred.id;
            });
        }
        pred.mounts.push_back(std::move(m));
    }
    co_return pred;
}


// A new declared volume: made when absent, then proved the Instance's own.
// Gives its creation time in the record's form.
VolumeTask<std::string> ensure_declared_volume(const VolumeContext& ctx, const std::string& instance_id,
                                               const std::string& path, const std::string& name) {
    auto existing = co_await ctx.engine->inspect_volume(name);
    te::Volume volume;
    bool created = false;
    if (existing) {
        // A volume that already exists takes the same check below as a new one; its name alone
        // proves nothing.
        volume = std::move(*existing);
    } else if (existing.error().not_found()) {
        te::VolumeCreate create;
        create.name = name;
        create.labels = volume_label_map(ctx.compute_id, instance_id, path);
        create.labels->emplace(std::string(kLabelCreatedAt), now_in_record_form());
        // emplace keeps a key that is already there, so a common label cannot replace the identity
        // labels or the creation time set above.
        for (const auto& [k, v] : ctx.common_labels) create.labels->emplace(k, v);
        auto made = co_await ctx.engine->create_volume(std::move(create));
        if (!made) co_return fail("create volume " + name + " failed: " + made.error().to_string());
        volume = std::move(*made);
        created = true;
    } else {
        co_return fail("inspect volume " + name + " failed: " + existing.error().to_string());
    }
    // The check also covers a volume just created: Docker answers a create for an existing name
    // with that existing volume, so one made by someone else since the inspection would come back
    // here.
    auto checked = check_declared_volume(ctx.compute_id, volume, instance_id, name, path);
    if (!checked) co_return refuse(checked.error());
    // Only a volume made by this call is tagged, and the tagging is awaited before the volume is
    // handed on.
    if (created) {
        tb::log::info(kLogTarget, "created a declared volume", {{"volume", name}, {"path", path}});
        co_await run_volume_tagging(ctx, instance_id, name, volume.mountpoint);
    }
    co_return std::move(*checked);
}

}  // namespace

// The id goes to both the reading and the replacing of the record. An engine that answers with an
// empty id is treated like one that does not answer.
VolumeTask<std::string> engine_identity(const VolumeContext& ctx) {
    auto info = co_await ctx.engine->info();
    if (!info || info->id.empty()) co_return fail("the engine does not name itself");
    co_return info->id;
}

// These are the labels list_instance_declared_volumes filters by. A label changed on one side only
// would make existing volumes impossible to find.
Labels volume_label_map(std::string_view compute_id, std::string_view instance_id, std::string_view path) {
    return Labels{{std::string(kLabelManaged), "true"},
                  {std::string(kLabelComputeId), std::string(compute_id)},
                  {std::string(kLabelInstanceId), std::string(instance_id)},
                  {std::string(kLabelVolumePath), std::string(path)}};
}

// The texts are taken by value so that the coroutine owns them across its suspension; `ctx` is a
// reference and must outlive the call.
boost::asio::awaitable<void> run_volume_tagging(const VolumeContext& ctx, std::string instance_id, std::string volume,
                                                std::string mountpoint) {
    if (!ctx.quota || !ctx.records_dir) co_return;
    // The job captures copies of the texts and the directory, so it does not reach into `ctx` from
    // the blocking thread.
    auto job = [quota = ctx.quota, dir = *ctx.records_dir, instance_id, volume, mountpoint] {
        quota->tag_new_volume(instance_id, volume, mountpoint, dir);
    };
    // The job logs its own outcome; a failed one leaves the volume usable without a limit.
    (void)co_await rt::spawn_blocking(std::move(job));
}

std::vector<std::string> adopted_volume_entries(const std::vector<DeclaredMount>& mounts) {
    std::vector<std::string> out;
    for (const auto& m : mounts) {
        // Volumes with a name derived from Instance and path are left out; only those taken over
        // under an engine-made name need to be listed.
        if (is_anonymous_volume_name(m.volume)) out.push_back(path_digest12(m.path) + "=" + m.volume);
    }
    return out;
}

VolumeTask<std::vector<LabelledVolume>> list_instance_declared_volumes(const VolumeContext& ctx,
                                                                      std::string instance_id) {
    te::Filters filters;
    // The last filter names a label key without a value, so it matches volumes with any path.
    filters["label"] = {managed_filter(), compute_filter(ctx.compute_id), instance_filter(instance_id),
                        std::string(kLabelVolumePath)};
    auto listed = co_await ctx.engine->list_volumes(filters);
    if (!listed) co_return fail("list volumes failed: " + listed.error().to_string());
    std::vector<LabelledVolume> out;
    for (const auto& v : listed->volumes) {
        const std::string* path = label_of(v.labels, kLabelVolumePath);
        // The labels alone are not enough: the name must also be the one computed from the
        // Instance and the labelled path, so a volume that merely carries copied labels is passed
        // over.
        if (!path || v.name != declared_volume_name(instance_id, *path)) continue;
        out.push_back(LabelledVolume{v.name, *path, volume_created_at(v).value_or("")});
    }
    co_return out;
}

// On success gives one mount for each declared path the executor does not mount itself, in
// ascending path order. The order of the phases matters: everything that can be decided from
// existing state is decided before the first volume is created.
VolumeTask<std::vector<DeclaredMount>> plan_declared_volumes(const VolumeContext& ctx, PlanRequest req) {
    if (!ctx.records_dir) co_return fail("declared volumes need this Compute's state directory");
    const std::filesystem::path dir = *ctx.records_dir;
    const std::string& instance = req.instance_id;

    // Declared paths.
    auto image = co_await ctx.engine->inspect_image(req.image_id);
    if (!image) co_return fail("inspect image " + req.image_id + " failed: " + image.error().to_string());
    std::vector<std::string> raw = image->config.volumes.value_or(std::vector<std::string>{});
    std::sort(raw.begin(), raw.end());
    raw.erase(std::unique(raw.begin(), raw.end()), raw.end());

    // Predecessor.
    std::optional<Predecessor> pred;
    if (req.predecessor_observed) {
        auto p = co_await inspect_predecessor(ctx, req.predecessor_name);
        if (!p) co_return tb::unexpected(std::move(p).error());
        pred = std::move(*p);
    }

    // Short cut: nothing declared, nothing held, nothing recorded.
    if (!(pred && holds_instance_volume_mount(instance, pred->mounts)) && raw.empty()) {
        // A record has to be read even when the image declares nothing, because its paths may be
        // the ones the new image would drop. Without one the plan ends here, before the engine is
        // asked for its id.
        auto exists = volume_record_exists(dir, instance);
        if (!exists) co_return refuse(exists.error());
        if (!*exists) co_return std::vector<DeclaredMount>{};
    }

    auto engine = co_await engine_identity(ctx);
    if (!engine) co_return tb::unexpected(std::move(engine).error());

    auto read = co_await rt::spawn_blocking(&read_volume_record_locked, dir, instance, ctx.compute_id, *engine);
    // There are two layers of failure: the outer one means the job could not be done, the inner
    // one is a refusal by the record code.
    if (!read) co_return fail("reading the volume record failed: " + read.error().to_string());
    if (!*read) co_return refuse(read->error());
    const Record record = std::move(**read);

    auto labelled = co_await list_instance_declared_volumes(ctx, instance);
    if (!labelled) co_return tb::unexpected(std::move(labelled).error());

    std::map<std::string, RecordedState> recorded_state;
    for (const auto& m : record.mappings) {
        auto v = co_await ctx.engine->inspect_volume(m.volume);
        RecordedState state;
        if (v) {
            state.present = true;
            state.created_at = volume_created_at(*v);
        } else if (!v.error().not_found()) {
            co_return fail("inspect volume " + m.volume + " failed: " + v.error().to_string());
        }
        recorded_state[m.volume] = std::move(state);
    }

    // Used once all inputs are gathered, so that these refusals are logged with the full picture.
    auto refused = [&](VolumeRefusal r) {
        log_refusal(req, r, raw, record, pred);
        return refuse(r);
    };

    DeclaredPaths declared = declared_paths_of_image(raw);
    if (declared.refusal) co_return refused(*declared.refusal);
    // The set removes paths that became equal through normalization, such as "/a" and "/a/", so a
    // path gets one mount.
    const std::set<std::string> D(declared.paths.begin(), declared.paths.end());
    std::set<std::string> M;
    for (const auto& p : req.executor_mount_paths) {
        // The executor's paths are brought to the same normal form because they are compared with
        // D as texts. A path without a normal form is skipped.
        if (auto n = volume_path_components(p)) M.insert(*n);
    }

    // Data that the new image would leave behind.
    std::vector<std::string> recorded_paths, labelled_paths;
    for (const auto& m : record.mappings) recorded_paths.push_back(m.path);
    for (const auto& l : *labelled) labelled_paths.push_back(l.path);
    const std::vector<PredecessorMount> no_mounts;
    for (const auto& p : undeclared_data_paths(recorded_paths, labelled_paths, pred ? pred->mounts : no_mounts,
                                               instance, D)) {
        // With data recorded at "/data" and an image that declares only "/cache", the create is
        // refused, unless the executor itself mounts something at "/data".
        if (!M.contains(p)) co_return refused(VolumeRefusal::PathDropped);
    }

    // Each declared path's volume.
    std::vector<DeclaredMount> mounts;
    std::vector<Mapping> added;
    std::vector<std::pair<std::string, std::string>> fresh;  // (path, name) to create
    // The sources are tried in a fixed order: the record, then a predecessor mount under the
    // declared name, then another mount of the predecessor at this path, then a labelled volume,
    // and last a new one. An earlier source that fails its check ends in a refusal and does not
    // fall through to the next.
    for (const auto& d : D) {
        if (M.contains(d)) continue;
        const std::string n = declared_volume_name(instance, d);
        auto mapping = std::find_if(record.mappings.begin(), record.mappings.end(),
                                    [&](const Mapping& m) { return m.path == d; });
        std::vector<const PredecessorMount*> at_d;
        if (pred) {
            for (const auto& m : pred->mounts) {
                if (m.destination == d) at_d.push_back(&m);
            }
        }
        auto entry = std::find_if(labelled->begin(), labelled->end(), [&](const LabelledVolume& l) { return l.name == n; });
        if (mapping != record.mappings.end()) {
            const RecordedState& state = recorded_state[mapping->volume];
            // An adopted volume carries no creation label, and the engine's
            // time of it moves with its use: its engine-made random name is
            // what identifies it.
            bool same = state.present && (mapping->kind == MappingKind::adopted ||
                                          (state.created_at && *state.created_at == mapping->created_at));
            // If the predecessor has a mount at this path, it must be the recorded volume;
            // otherwise the record and the container disagree about where the data is.
            for (const auto* m : at_d) same = same && m->name && *m->name == mapping->volume;
            if (!same) co_return refused(VolumeRefusal::Missing);
            mounts.push_back(DeclaredMount{mapping->volume, d});
        } else if (std::any_of(at_d.begin(), at_d.end(), [&](const PredecessorMount* m) { return m->name == n; })) {
            // The matching name is not enough: the volume must also be in the labelled list with
            // exactly this path.
            if (entry == labelled->end() || entry->path != d) co_return refused(VolumeRefusal::NotAdoptable);
            mounts.push_back(DeclaredMount{n, d});
            added.push_back(Mapping{d, n, MappingKind::managed, entry->created_at, std::nullopt});
        } else if (!at_d.empty()) {
            const PredecessorMount& m = *at_d.front();
            // Passing adoptable also guarantees that the name and the creation time are set, which
            // the two lines below dereference.
            if (!adoptable(m) || !pred->ours) co_return refused(VolumeRefusal::NotAdoptable);
            mounts.push_back(DeclaredMount{*m.name, d});
            added.push_back(Mapping{d, *m.name, MappingKind::adopted, *m.created_at, Origin{pred->id, pred->image}});
        } else {
            // Applies only to a path with no recorded volume and no predecessor mount. If the
            // executor mounts "/data", a declared "/data/sub" is refused here.
            for (const auto& own : M) {
                if (path_inside(d, own)) co_return refused(VolumeRefusal::Nested);
            }
            mounts.push_back(DeclaredMount{n, d});
            // A labelled volume without a mapping can be left by a plan that created it and ended
            // before the record was written. It is taken up again with its own creation time.
            if (entry != labelled->end()) {
                if (entry->path != d) co_return refused(VolumeRefusal::Missing);
                added.push_back(Mapping{d, n, MappingKind::managed, entry->created_at, std::nullopt});
            } else {
                // Creation is put off until each path has been decided, so a refusal for a later
                // path leaves no new volume behind.
                fresh.emplace_back(d, n);
            }
        }
    }

    // Bound the record before anything is created.
    Record next = record;
    next.mappings.insert(next.mappings.end(), added.begin(), added.end());
    {
        // The trial holds the mappings still to be created, with placeholder times of the real
        // length, so its serialized size can be tested in advance. Exactly kMaxMappings mappings
        // or tb::kRecordMaxBytes bytes still pass.
        Record trial = next;
        for (const auto& [d, n] : fresh) {
            trial.mappings.push_back(Mapping{d, n, MappingKind::managed, std::string(kPlaceholderCreatedAt), std::nullopt});
        }
        if (trial.mappings.size() > kMaxMappings || serialize_volume_record(trial).size() > tb::kRecordMaxBytes)
            co_return refused(VolumeRefusal::TooMany);
    }

    // If one creation fails, the volumes made before it stay on the engine; the next plan can find
    // them by their labels.
    for (const auto& [d, n] : fresh) {
        auto created = co_await ensure_declared_volume(ctx, instance, d, n);
        if (!created) co_return tb::unexpected(std::move(created).error());
        next.mappings.push_back(Mapping{d, n, MappingKind::managed, std::move(*created), std::nullopt});
    }

    // When each mapping came from the record nothing has changed and no write is made. Otherwise
    // the record this plan was based on is passed along with its successor.
    if (next != record) {
        auto replaced =
            co_await rt::spawn_blocking(&replace_volume_record_locked, dir, instance, ctx.compute_id, *engine, record, next);
        if (!replaced) co_return fail("writing the volume record failed: " + replaced.error().to_string());
        if (!*replaced) co_return refuse(replaced->error());
    }
    // Reached only once the record matches the mounts, so the caller does not get a volume whose
    // mapping failed to be stored.
    co_return mounts;
}

}  // namespace torvex_compute_core::docker::volumes
