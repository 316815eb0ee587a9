#include "torvex_compute_core/docker/construction.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "torvex_base/error.hpp"
#include "torvex_base/log.hpp"
#include "torvex_base/rt_blocking.hpp"
#include "torvex_base/rt_channel.hpp"
#include "torvex_base/text.hpp"
#include "torvex_compute_core/disk/quota.hpp"
#include "torvex_compute_core/disk/enforce.hpp"
#include "torvex_compute_core/docker/disk_monitor.hpp"
#include "torvex_compute_core/docker/hardening.hpp"
#include "torvex_compute_core/docker/labels.hpp"
#include "torvex_compute_core/docker/provenance.hpp"
#include "torvex_compute_core/docker/runtime_pins.hpp"
#include "torvex_compute_core/docker/seccomp.hpp"

namespace torvex_compute_core::docker {

namespace log = torvex_base::log;
namespace tb = torvex_base;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvVariable = "TORVEX_COMPUTE_CONTAINER_ENV";
constexpr const char* kGpuVariable = "TORVEX_COMPUTE_CONTAINER_GPU";
constexpr const char* kKvmVariable = "TORVEX_COMPUTE_CONTAINER_KVM";
constexpr const char* kShmVariable = "TORVEX_COMPUTE_CONTAINER_SHM_SIZE";
constexpr const char* kDiskFloorVariable = "TORVEX_COMPUTE_DISK_FLOOR";
constexpr const char* kVolumeBudgetVariable = "TORVEX_COMPUTE_VOLUME_BUDGET";
constexpr const char* kLayerBudgetVariable = "TORVEX_COMPUTE_LAYER_BUDGET";
constexpr const char* kDefaultBudgetsVariable = "TORVEX_COMPUTE_DEFAULT_BUDGETS";

std::string lower_trimmed(std::string_view value) {
    std::string out(torvex_base::trim_white_space(value));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value in double quotes with backslash escapes, as the refusal texts show it.
std::string debug_quoted(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string_view gpu_text(GpuOffer gpu) {
    switch (gpu) {
        case GpuOffer::Auto: return "Auto";
        case GpuOffer::None: return "None";
        case GpuOffer::Nvidia: return "Nvidia";
        case GpuOffer::Intel: return "Intel";
    }
    return "Auto";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

void attach_disk_limits(DockerExecutorSettings& executor, const DiskSettings& settings) {
    auto [requests_tx, requests_rx] = tb::rt::channel<std::monostate>(1);
    executor.disk_guard = std::make_shared<disk::DiskGuard>(settings.floor, std::move(requests_tx));
    executor.disk_usage = std::make_shared<disk::DiskUsageState>();
    auto sampler = std::make_shared<disk::SamplerContext>();
    sampler->volume_override = settings.volume_budget;
    sampler->layer_override = settings.layer_budget;
    sampler->floor_policy = settings.floor;
    sampler->default_budgets = settings.default_budgets;
    sampler->readings = executor.disk_guard->readings();
    sampler->roots = std::make_shared<disk::WatchedRoots>();
    sampler->quota = disk::linux_quota_backend();
    sampler->layer_verdicts = std::make_shared<disk::LayerVerdictCache>();
    executor.sampler = sampler;
    executor.disk_monitor = std::make_shared<DiskMonitor>(DiskMonitor::Parts{
        .engine = executor.engine,
        .compute_id = executor.compute_id,
        .guard = executor.disk_guard,
        .usage = executor.disk_usage,
        .sampler = sampler,
        .records_dir = executor.volume_records_dir,
        .requests = std::move(requests_rx),
    });
}

std::string hardware_offer_text(const HardwareOffer& offer) {
    return "HardwareOffer { gpu: " + std::string(gpu_text(offer.gpu)) +
           ", kvm: " + (offer.kvm == KvmOffer::None ? "None" : "Auto") + ", shm_size_bytes: " +
           (offer.shm_size_bytes ? "Some(" + std::to_string(*offer.shm_size_bytes) + ")" : "None") + " }";
}

ConfiguredEnvironment parse_extra_environment(std::string_view value) {
    ConfiguredEnvironment pairs;
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view piece = torvex_base::trim_white_space(value.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            log::warn(kSettingsLogTarget, "TORVEX_COMPUTE_CONTAINER_ENV expects KEY=VALUE; ignoring this entry",
                      {{"pair", std::string(piece)}});
            continue;
        }
        pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        keys.emplace_back(piece.substr(0, eq));
    }
    // Values may be secrets: only the keys are logged.
    if (!pairs.empty())
        log::info(kSettingsLogTarget, "passing extra environment to spawned workload containers",
                  {{"keys", "[" + joined(keys) + "]"}});
    return pairs;
}

torvex_base::Result<GpuOffer, std::string> parse_gpu_offer(std::string_view value) {
    const std::string v = lower_trimmed(value);
    if (v == "auto") return GpuOffer::Auto;
    if (v == "none") return GpuOffer::None;
    if (v == "nvidia") return GpuOffer::Nvidia;
    if (v == "intel") return GpuOffer::Intel;
    return torvex_base::unexpected("unknown GPU offer " + debug_quoted(v) + "; expected auto, none, nvidia, or intel");
}

torvex_base::Result<KvmOffer, std::string> parse_kvm_offer(std::string_view value) {
    const std::string v = lower_trimmed(value);
    if (v == "auto") return KvmOffer::Auto;
    if (v == "none") return KvmOffer::None;
    return torvex_base::unexpected("unknown KVM offer " + debug_quoted(v) + "; expected auto or none");
}

torvex_base::Result<std::uint64_t, std::string> parse_shm_size(std::string_view value) {
    const auto unreadable = [&] {
        return torvex_base::unexpected("cannot read " + debug_quoted(value) + " as a size; try 2g, 512m, or a byte count");
    };
    std::string v = lower_trimmed(value);
    if (v.ends_with('b')) v.pop_back();
    std::int64_t unit = 1;
    if (!v.empty() && (v.back() == 'g' || v.back() == 'm' || v.back() == 'k')) {
        const char letter = v.back();
        unit = letter == 'g' ? 1073741824 : letter == 'm' ? 1048576 : 1024;
        while (!v.empty() && v.back() == letter) v.pop_back();
    }
    std::string_view digits = v;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return unreadable();
    // Accumulated negatively so that the most negative 64-bit value fits.
    std::int64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return unreadable();
        const int d = c - '0';
        if (number < (std::numeric_limits<std::int64_t>::min() + d) / 10) return unreadable();
        number = number * 10 - d;
    }
    if (!negative) {
        if (number == std::numeric_limits<std::int64_t>::min()) return unreadable();
        number = -number;
    }
    if (number <= 0) return torvex_base::unexpected("size " + debug_quoted(value) + " must be greater than zero");
    if (number > std::numeric_limits<std::int64_t>::max() / unit) return unreadable();
    return static_cast<std::uint64_t>(number * unit);
}

namespace {

// "5%" or "2.5%" as per mille of the filesystem: at most one decimal, at most 100 %.
std::optional<std::uint16_t> per_mille_text(std::string_view v) {
    if (!v.ends_with('%')) return std::nullopt;
    v.remove_suffix(1);
    unsigned whole = 0, tenth = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        whole = whole * 10 + static_cast<unsigned>(v[i] - '0');
        if (whole > 100) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    if (i < v.size()) {
        if (v[i] != '.' || i + 2 != v.size() || v[i + 1] < '0' || v[i + 1] > '9') return std::nullopt;
        tenth = static_cast<unsigned>(v[i + 1] - '0');
    }
    const unsigned p = whole * 10 + tenth;
    if (p > 1000) return std::nullopt;
    return static_cast<std::uint16_t>(p);
}

// The forms a floor and a budget share; `off_words` name the Off variant.
torvex_base::Result<disk::DiskFloor, std::string> parse_disk_amount(std::string_view value,
                                                                     std::initializer_list<std::string_view> off_words,
                                                                     std::string_view expected) {
    const std::string v = lower_trimmed(value);
    if (v == "default") return disk::DiskFloor::default_floor();
    for (auto w : off_words)
        if (v == w) return disk::DiskFloor::off();
    if (auto p = per_mille_text(v)) return disk::DiskFloor::per_mille(*p);
    if (auto bytes = parse_shm_size(v)) return disk::DiskFloor::absolute(*bytes);
    return torvex_base::unexpected("cannot read " + debug_quoted(value) + " as " + std::string(expected));
}

}  // namespace

torvex_base::Result<disk::DiskFloor, std::string> parse_disk_floor(std::string_view value) {
    return parse_disk_amount(value, {"0", "off"}, "a disk floor; try default, 0, 20g, or 5%");
}

torvex_base::Result<disk::DiskFloor, std::string> parse_disk_budget(std::string_view value) {
    return parse_disk_amount(value, {"0", "unlimited"}, "a disk budget; try default, unlimited, 20g, or 25%");
}

ContainerSettings read_container_settings(const EnvironmentLookup& getenv) {
    const auto read = [&](const char* name) -> std::optional<std::string> {
        auto value = getenv(name);
        if (value && !torvex_base::is_utf8(*value)) return std::nullopt;
        return value;
    };
    ContainerSettings settings;
    if (auto env = read(kEnvVariable)) settings.extra_env = parse_extra_environment(*env);
    if (auto gpu = read(kGpuVariable)) {
        if (auto parsed = parse_gpu_offer(*gpu)) {
            settings.offer.gpu = *parsed;
        } else {
            log::warn(kSettingsLogTarget, "unreadable compute setting; using the default",
                      {{"error", parsed.error()}, {"variable", kGpuVariable}});
        }
    }
    if (auto kvm = read(kKvmVariable)) {
        if (auto parsed = parse_kvm_offer(*kvm)) {
            settings.offer.kvm = *parsed;
        } else {
            log::warn(kSettingsLogTarget, "unreadable compute setting; using the default",
                      {{"error", parsed.error()}, {"variable", kKvmVariable}});
        }
    }
    if (auto shm = read(kShmVariable)) {
        if (auto parsed = parse_shm_size(*shm)) {
            settings.offer.shm_size_bytes = *parsed;
        } else {
            log::warn(kSettingsLogTarget, "TORVEX_COMPUTE_CONTAINER_SHM_SIZE is not a size; leaving the default",
                      {{"error", parsed.error()}});
        }
    }
    const auto amount = [&](const char* variable, auto parse, disk::DiskFloor& into) {
        auto value = read(variable);
        if (!value) return;
        if (auto parsed = parse(*value)) {
            into = *parsed;
        } else {
            log::warn(kSettingsLogTarget, "unreadable compute setting; using the default",
                      {{"error", parsed.error()}, {"variable", variable}});
        }
    };
    amount(kDiskFloorVariable, &parse_disk_floor, settings.disk.floor);
    amount(kVolumeBudgetVariable, &parse_disk_budget, settings.disk.volume_budget);
    amount(kLayerBudgetVariable, &parse_disk_budget, settings.disk.layer_budget);
    if (auto value = read(kDefaultBudgetsVariable)) {
        const std::string v = lower_trimmed(*value);
        if (v == "on" || v == "off") {
            settings.disk.default_budgets = v == "on";
        } else {
            log::warn(kSettingsLogTarget, "unreadable compute setting; using the default",
                      {{"error", "unknown budget switch " + debug_quoted(v) + "; expected on or off"},
                       {"variable", kDefaultBudgetsVariable}});
        }
    }
    return settings;
}

ContainerSettings read_container_settings() {
    return read_container_settings([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

torvex_base::Result<void, std::string> check_executor_identity(std::string_view compute_id,
                                                               std::string_view workspace_id,
                                                               const ConfiguredEnvironment& extra_env) {
    if (compute_id.empty()) return torvex_base::unexpected(std::string("cannot build a container executor without a compute id"));
    if (workspace_id.empty())
        return torvex_base::unexpected(std::string("cannot build a container executor without a workspace id"));
    return check_configured_environment(extra_env);
}

fs::path volume_records_dir_of_key(const fs::path& key_file) {
    constexpr std::string_view kKeySuffix = ".provenance.key";
    const std::string name = key_file.filename().string();
    const auto at = name.rfind(kKeySuffix);
    const std::string stem = at == std::string::npos ? std::string("compute-state") : name.substr(0, at);
    return key_file.parent_path() / (stem + ".volumes");
}

Async<tb::Result<DockerExecutorSettings, std::string>> construct_docker_executor(DockerBuilderInputs inputs,
                                                                                  ContainerSettings settings) {
    if (auto checked = check_executor_identity(inputs.compute_id, inputs.workspace_id, settings.extra_env); !checked)
        co_return tb::unexpected(std::move(checked.error()));

    // The address always begins "unix://"; the client connects on first use,
    // so only a socket path that is not there refuses the construction.
    const std::string address = hardening::engine_address();
    const fs::path socket = address.substr(std::string_view("unix://").size());
    torvex_engine::ClientOptions options;
    options.socket = socket;
    auto io = co_await boost::asio::this_coro::executor;
    auto engine = torvex_engine::Client::create(std::move(io), std::move(options));
    if (!engine) co_return tb::unexpected("cannot connect to Docker: " + engine.error().to_string());
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0) {
        const int err = errno;
        co_return tb::unexpected("cannot connect to Docker: " + socket.string() + ": " +
                                 tb::Error::from_errno(err).to_string());
    }

    const LendableDevices found = co_await detect_lendable_devices(*engine);
    // The lending rule as a desk gets it; services are lent nothing anyway.
    const LentDevices lent = lend_devices(settings.offer, found, InstanceKind::desk);
    log::info(kLogTarget, "workload containers get this hardware",
              {{"offer", hardware_offer_text(settings.offer)},
               {"nvidia", lent.nvidia},
               {"dri", lent.dri},
               {"kvm", lent.kvm}});

    DockerExecutorSettings made;
    made.engine = std::move(*engine);
    made.compute_id = std::move(inputs.compute_id);
    made.workspace_id = std::move(inputs.workspace_id);
    made.api_origin = std::move(inputs.api_origin);
    made.configured_env = std::move(settings.extra_env);
    made.port_pool = inputs.port_pool;
    made.advertised_address = inputs.advertised_address;
    made.advertise = inputs.advertise;
    made.offer = settings.offer;
    made.policy = std::move(inputs.policy);
    attach_disk_limits(made, settings.disk);
    co_return made;
}

Async<void> attach_provenance_key(DockerExecutorSettings& executor, fs::path key_file) {
    executor.volume_records_dir = volume_records_dir_of_key(key_file);
    executor.runtime_pins_dir = runtime_pins::runtime_pins_path(key_file);
    executor.seccomp_profile_file = seccomp::profile_file_of_key(key_file);
    if (executor.disk_monitor) executor.disk_monitor->set_records_dir(*executor.volume_records_dir);
    auto loaded = co_await tb::rt::spawn_blocking(&provenance::load_provenance_key, key_file);
    provenance::ProvenanceKeyState state =
        loaded ? std::move(*loaded)
               : provenance::ProvenanceKeyState{
                     provenance::Failed{"loading the provenance key failed: " + loaded.error().to_string()}};
    if (const auto* failed = std::get_if<provenance::Failed>(&state))
        log::warn(kLogTarget, "provenance key: holding creates", {{"why", failed->text}});
    executor.provenance_key = std::move(state);
}

Async<std::shared_ptr<InstanceExecutor>> build_docker_executor(DockerBuilderInputs inputs) {
    // Read afresh on every run, warnings and all.
    ContainerSettings settings = read_container_settings();
    fs::path key_file = inputs.provenance_key_file;
    auto made = co_await construct_docker_executor(std::move(inputs), std::move(settings));
    if (!made) {
        log::debug(kSettingsLogTarget, "no container runtime yet", {{"error", made.error()}});
        co_return nullptr;
    }
    co_await attach_provenance_key(*made, std::move(key_file));
    auto monitor = made->disk_monitor;
    auto executor = std::make_shared<DockerExecutor>(std::move(*made));
    // Measured from now on, so that the first create finds a reading.
    if (monitor) monitor->start(co_await boost::asio::this_coro::executor);
    co_return executor;
}

}  // namespace torvex_compute_core::docker
