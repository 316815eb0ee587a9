/*
 * Brings a stopped container up on the current runtime version by a two-step record: the version
 * is stored as pending, the marker is put into the container, and only then does pending become
 * confirmed. A crash or failure in between leaves it pending, and the next start writes it again.
 * prepare_runtime_start drives these steps under the desk lock and hands the file work to the
 * blocking pool; the decide and confirm steps each take the store lock for their own read and
 * write. The rest judges the runtime volume and its fill, and the DockerExecutor methods at the
 * end pass their state into these functions.
 */
#include "torvex_compute_core/docker/runtime_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "torvex_base/files.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt.hpp"
#include "torvex_compute_core/disk/quota.hpp"
#include "torvex_compute_core/docker/docker_executor.hpp"
#include "torvex_compute_core/docker/labels.hpp"

namespace torvex_compute_core::docker::runtime_start {

namespace tb = torvex_base;
namespace rt = torvex_base::rt;
namespace rp = runtime_pins;
namespace log = torvex_base::log;
namespace fs = std::filesystem;
namespace te = torvex_engine;

namespace {

// The desk lock is held across engine calls, including the start itself; the store lock below
// covers only a few small file operations, hence the shorter wait.
constexpr unsigned kDeskLockSeconds = 30;
constexpr unsigned kStoreLockSeconds = 5;
constexpr std::string_view kMarkerDir = "/etc/torvex";

// O_NOFOLLOW refuses a symlink as the last component only; earlier components are still followed.
int open_dir_nofollow(const fs::path& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why a directory inside the container is no place to write the marker
// through: anything but a plain directory only root may write.
std::optional<std::string> unsafe_marker_dir(std::string_view path, const te::PathStat& stat) {
    constexpr std::uint32_t kGroupOrOtherWrite = 022;
    // Mode 0755 has no bit in common with 022 and passes; 0775 leaves 020 and is refused.
    if (!stat.is_dir() || stat.is_symlink() || (stat.mode & kGroupOrOtherWrite) != 0 || !stat.link_target.empty())
        return fmt::format("{} is not a directory only root may write (mode {:o})", path, stat.mode);
    return std::nullopt;
}

// A missing label set and a missing key both give nullopt, which compares unequal to any string.
std::optional<std::string> label_value(const std::optional<Labels>& labels, std::string_view key) {
    if (!labels) return std::nullopt;
    auto it = labels->find(std::string(key));
    if (it == labels->end()) return std::nullopt;
    return it->second;
}

// Which version the stopped desk starts on; every refusal is AsIs with its why.
boost::asio::awaitable<RuntimeDecision> decide_start(const RuntimeStartContext& ctx, fs::path store, std::string id,
                                                     const te::ContainerInspect& inspection) {
    // Judged before any engine call or pin write, so a refused container gets no pending record.
    if (auto refused = provenance::judge_runtime_binding(ctx.compute_id, *ctx.provenance_key, inspection))
        co_return RuntimeDecision{RuntimeDecision::Kind::AsIs, std::move(*refused)};
    // The parent is checked as well as the directory itself: whoever can write /etc could swap the
    // directory beneath it. A directory that cannot be stated also means starting as it is.
    static constexpr std::array<std::string_view, 2> kDirs = {"/etc", kMarkerDir};
    for (std::string_view dir : kDirs) {
        std::string path(dir);
        auto stat = co_await ctx.engine->stat_path(id, path);
        if (!stat)
            co_return RuntimeDecision{RuntimeDecision::Kind::AsIs,
                                      path + " cannot be stated: " + stat.error().to_string()};
        if (auto unsafe = unsafe_marker_dir(path, *stat))
            co_return RuntimeDecision{RuntimeDecision::Kind::AsIs, std::move(*unsafe)};
    }
    auto label = label_value(inspection.config.labels, kLabelRuntimeVersion);
    // The result has two layers: the outer one tells whether the pool ran the call, the inner one
    // is decide_runtime_version's own.
    auto decided = co_await rt::spawn_blocking(&decide_runtime_version, std::move(store), std::move(id), std::move(label));
    if (!decided) co_return RuntimeDecision{RuntimeDecision::Kind::AsIs, "the runtime pins: " + decided.error().to_string()};
    if (!*decided)
        co_return RuntimeDecision{RuntimeDecision::Kind::AsIs, "the runtime pins: " + decided->error().to_string()};
    co_return std::move(**decided);
}

// Writes the marker and confirms it; a failure of either leaves the version
// pending (written again at the next start) and the desk starts anyway.
boost::asio::awaitable<void> write_marker(const RuntimeStartContext& ctx, fs::path store, std::string id,
                                          std::string version) {
    te::PutArchiveOptions options;
    // Makes the engine refuse the archive if unpacking would replace a directory with a file or
    // the reverse, so a directory named "runtime-version" fails the put.
    options.no_overwrite_dir_non_dir = true;
    auto put = co_await ctx.engine->put_archive(id, std::string(kMarkerDir), runtime_version_marker(version), options);
    if (!put) {
        log::warn(kLogTarget, "the runtime version was not written; it stays pending, and the desk starts on what it names",
                  {{"container", id}, {"version", version}, {"error", put.error().to_string()}});
        co_return;
    }
    // Reached only after the engine took the archive, so a confirmed version is one that was
    // written. The id is copied, not moved, because the warning below still needs it.
    auto confirmed = co_await rt::spawn_blocking(&confirm_runtime_version, std::move(store), id, std::move(version));
    // Three ways to stay pending: the pool call failed, the store reported an error, or the answer
    // was false.
    if (!confirmed || !*confirmed || !**confirmed)
        log::warn(kLogTarget, "the written runtime version stays pending in its record", {{"container", id}});
}

}  // namespace

tb::Result<std::optional<rp::PinLock>> take_desk_lock(const std::filesystem::path& store, std::string_view container_id) {
    // Checked first because the ID becomes part of a file name in the store.
    if (!rp::is_container_id(container_id))
        return tb::unexpected(tb::Error::from_errno(EINVAL, "runtime pins: a container ID is not 64 lowercase hex digits"));
    return rp::lock_pin_file(store, std::string(container_id) + ".lock", kDeskLockSeconds);
}

tb::Result<RuntimeDecision> decide_runtime_version(const std::filesystem::path& store, std::string_view container_id,
                                                   const std::optional<std::string>& label_version) {
    // Lives until the function returns, so reading the record, choosing and writing it back form
    // one step for other holders of the store lock.
    auto lock = rp::lock_pin_file(store, ".lock", kStoreLockSeconds);
    if (!lock) return tb::unexpected(std::move(lock).error());
    if (!*lock) return RuntimeDecision{RuntimeDecision::Kind::AsIs, "the runtime pin lock stayed held"};
    auto record = rp::read_pin_record(store, container_id);
    if (!record) return tb::unexpected(std::move(record).error());
    // A pending version wins even if the current one has moved on: with 1.3.0 pending and 1.4.0
    // current, this start writes 1.3.0, and once that is confirmed the next start moves to 1.4.0.
    if (record->pending) return RuntimeDecision{RuntimeDecision::Kind::Write, *record->pending};
    auto current = rp::read_current_version(store);
    if (!current) return tb::unexpected(std::move(current).error());
    if (!*current) return RuntimeDecision{RuntimeDecision::Kind::AsIs, "no fill has finished"};
    // The label counts only while nothing is confirmed. With neither, the empty optional differs
    // from any version, so the current one is written.
    const auto& known = record->confirmed ? record->confirmed : label_version;
    if (known == **current) return RuntimeDecision{RuntimeDecision::Kind::AsIs, ""};
    // The confirmed version stays beside it: from 1.2.0 to 1.3.0 the file reads "confirmed 1.2.0"
    // and "pending 1.3.0". This has to be stored before the marker is written, or an interrupted
    // start would leave no trace of it.
    record->pending = **current;
    if (auto written = rp::write_pin_record(store, container_id, *record); !written)
        return tb::unexpected(std::move(written).error());
    return RuntimeDecision{RuntimeDecision::Kind::Write, **current};
}

tb::Result<bool> confirm_runtime_version(const std::filesystem::path& store, std::string_view container_id,
                                         std::string_view version) {
    auto lock = rp::lock_pin_file(store, ".lock", kStoreLockSeconds);
    if (!lock) return tb::unexpected(std::move(lock).error());
    if (!*lock) return false;
    auto record = rp::read_pin_record(store, container_id);
    if (!record) return tb::unexpected(std::move(record).error());
    // Guards against confirming a version other than the one recorded; an empty slot is unequal
    // too.
    if (record->pending != version) return false;
    // One file replacement sets confirmed and drops pending, so no reader sees only half of the
    // change.
    if (auto written = rp::write_pin_record(store, container_id, rp::PinRecord{std::string(version), std::nullopt});
        !written)
        return tb::unexpected(std::move(written).error());
    return true;
}

tb::Status open_pin_store(const fs::path& store) {
    // EEXIST does not say what exists there, so an old entry goes through the same checks as a new
    // one.
    if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) return tb::unexpected(tb::Error::from_errno(errno));
    disk::UniqueFd dir(open_dir_nofollow(store));
    if (dir.get() < 0) return tb::unexpected(tb::Error::from_errno(errno));
    struct stat st;
    // Taken from the open descriptor, so the checks describe the directory that was opened even if
    // the path changes meanwhile.
    if (::fstat(dir.get(), &st) != 0) return tb::unexpected(tb::Error::from_errno(errno));
    TORVEX_TRY(rp::check_record_owner(st.st_mode, st.st_uid, store, S_IRWXU));
    fs::path parent = store.parent_path();
    // A relative store such as "pins" has an empty parent path, which cannot be opened.
    if (parent.empty()) parent = ".";
    disk::UniqueFd up(open_dir_nofollow(parent));
    if (up.get() < 0) return tb::unexpected(tb::Error::from_errno(errno));
    // Flushing the parent makes the store's own entry durable. It also runs when the directory was
    // already there, which covers an earlier call that stopped before this point.
    return tb::fsync_retrying(up.get());
}

boost::asio::awaitable<StepResult> prepare_runtime_start(RuntimeStartContext ctx, std::optional<std::string> verified_id,
                                                         std::string container_name) {
    // Without a verified ID the container is started by name, and neither locks nor pins are
    // touched.
    if (!verified_id) co_return co_await start_container(ctx.engine, std::move(container_name));
    const std::string id = std::move(*verified_id);
    if (!ctx.pin_store) co_return co_await start_container(ctx.engine, id);
    const fs::path store = *ctx.pin_store;

    // The directory's creation and flush are file work too: the pool's.
    auto opened = co_await rt::spawn_blocking(&open_pin_store, store);
    // A store that cannot be opened does not hold the desk back; it costs only the version update.
    if (!opened || !*opened) {
        log::warn(docker::kLogTarget, "the runtime pin store cannot be opened",
                  {{"path", store.string()},
                   {"error", !opened ? opened.error().to_string() : opened->error().to_string()}});
        co_return co_await start_container(ctx.engine, id);
    }

    // Held until the call ends, whatever the outcome: no two starts of one
    // container overlap, in this process or another sharing the store.
    auto lock = co_await rt::spawn_blocking(&take_desk_lock, store, id);
    // Filled with emplace because PinLock can be moved into a new object but not assigned.
    std::optional<rp::PinLock> desk_lock;
    if (!lock) {
        log::warn(kLogTarget, "a desk's runtime lock failed", {{"error", lock.error().to_string()}});
    } else if (!*lock) {
        log::warn(kLogTarget, "a desk's runtime lock failed", {{"error", lock->error().to_string()}});
    } else if (**lock) {
        desk_lock.emplace(std::move(***lock));
    }
    // An error and a timeout both end here. Unlike the store failures above this refuses the
    // start, since going on without the lock could let two starts overlap.
    if (!desk_lock) {
        co_return tb::unexpected(ExecutorError(
            container_name + "'s runtime lock was not taken (another start of it holds it); trying again on the next pass",
            ErrorReason::start_failed));
    }

    // Inspected after the lock is held, because another start may have finished during the wait.
    // In that case the status is "running" and the call succeeds with nothing left to do.
    auto inspection = co_await ctx.engine->inspect_container(id);
    if (!inspection) {
        co_return tb::unexpected(
            ExecutorError("inspect " + id + " failed: " + inspection.error().to_string(), ErrorReason::start_failed));
    }
    const std::string& status = inspection->state.status;
    if (status == "running") co_return StepResult{};
    // In any other state, such as "paused", no marker is written and the start call below gives
    // the outcome.
    if (status == "created" || status == "exited") {
        auto decision = co_await decide_start(ctx, store, id, *inspection);
        if (decision.kind == RuntimeDecision::Kind::Write) {
            // Returns normally even when the write fails, so the start below still happens.
            co_await write_marker(ctx, store, id, std::move(decision.text));
        } else if (!decision.text.empty()) {
            log::info(kLogTarget, "starting on its runtime as it is", {{"container", id}, {"why", decision.text}});
        }
    }
    // The desk lock is a local of this coroutine and is released only after the awaited start has
    // finished.
    co_return co_await start_container(ctx.engine, id);
}

// Names the two unsettled states; every other alternative, including one added later, counts as
// settled.
bool runtime_fill_settled(const runtime::RuntimeVolumeState& fill) {
    return !std::holds_alternative<runtime::RuntimePreparing>(fill) &&
           !std::holds_alternative<runtime::RuntimeRefillPending>(fill);
}

boost::asio::awaitable<RuntimeVolumeState> inspect_runtime_volume(std::shared_ptr<te::Client> engine,
                                                                  std::string compute_id, std::string volume) {
    auto inspected = co_await engine->inspect_volume(volume);
    if (!inspected) {
        // Only a not-found answer proves the loss. Other errors keep the volume, so a short engine
        // outage does not pass for a lost one.
        if (inspected.error().not_found()) co_return RuntimeVolumeLost{"it is gone from the engine"};
        log::warn(runtime::kLogTarget, "the runtime volume could not be inspected; kept",
                  {{"volume", volume}, {"error", inspected.error().to_string()}});
        co_return RuntimeVolumeKept{};
    }
    const auto& labels = inspected->labels;
    if (label_value(labels, kLabelManaged) == "true" && label_value(labels, kLabelComputeId) == compute_id)
        co_return RuntimeVolumePresent{};
    co_return RuntimeVolumeLost{"a volume of its name is not this Compute's"};
}

// For version "1.4.0" the data is 6 bytes and the size field "00000000006"; header, one padded
// data block and two zero blocks make 2048 bytes.
std::string runtime_version_marker(std::string_view version) {
    constexpr std::size_t kBlock = 512;
    // Starts as zeros, so unused fields are already valid and short strings are already
    // terminated.
    std::string header(kBlock, '\0');
    // Overwrites in place. A field has to fit its slot, or it would run into the next one.
    auto put = [&](std::size_t at, std::string_view field) { header.replace(at, field.size(), field); };
    const std::string data = std::string(version) + "\n";
    char octal[16];
    put(0, "runtime-version");
    // The length is given explicitly because a view made from the bare literal would stop before
    // the NUL.
    put(100, std::string_view("0000644\0", 8));
    put(108, std::string_view("0000000\0", 8));
    put(116, std::string_view("0000000\0", 8));
    std::snprintf(octal, sizeof octal, "%011zo", data.size());
    put(124, std::string_view(octal, 11));
    put(136, std::string_view("00000000000\0", 12));
    // The checksum is summed with its own field read as eight spaces, so they must be in place
    // before the loop.
    put(148, "        ");
    put(156, "0");
    put(257, std::string_view("ustar\0", 6));
    put(263, "00");
    put(265, "root");
    put(297, "root");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    // Six octal digits suffice: 512 bytes of 255 sum to 130560, which is 377000 in octal. A NUL
    // and a space fill the last two places.
    std::snprintf(octal, sizeof octal, "%06o", sum);
    put(148, std::string_view(octal, 6));
    header[154] = '\0';
    header[155] = ' ';
    std::string archive = header + data;
    // Rounds the data up to whole blocks: 6 bytes give (6 + 511) / 512 * 512 = 512.
    archive.resize(kBlock + (data.size() + kBlock - 1) / kBlock * kBlock, '\0');
    archive.append(2 * kBlock, '\0');
    return archive;
}

}  // namespace torvex_compute_core::docker::runtime_start

namespace torvex_compute_core::docker {

Async<ExecResult<void>> DockerExecutor::prepare_runtime_start(std::string instance_id, std::string container_name) {
    // Keeps the executor alive while the coroutine is suspended.
    auto self = shared_from_this();
    std::optional<std::string> verified;
    {
        // Held only to copy the ID and released before the first co_await. An instance without an
        // entry leaves it empty and is started by name.
        std::lock_guard lock(verified_containers_->mutex);
        if (auto it = verified_containers_->entries.find(instance_id); it != verified_containers_->entries.end())
            verified = it->second;
    }
    runtime_start::RuntimeStartContext context{engine_, compute_id_, provenance_key_, runtime_pins_dir_};
    co_return co_await runtime_start::prepare_runtime_start(std::move(context), std::move(verified),
                                                            std::move(container_name));
}

bool DockerExecutor::runtime_fill_settled() const { return runtime_start::runtime_fill_settled(*runtime_fill_.borrow()); }

Async<runtime_start::RuntimeVolumeState> DockerExecutor::inspect_runtime_volume(std::string volume) {
    auto self = shared_from_this();
    co_return co_await runtime_start::inspect_runtime_volume(engine_, compute_id_, std::move(volume));
}

}  // namespace torvex_compute_core::docker
