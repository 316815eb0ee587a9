#pragma once
// Requests and answers of the Docker Engine API (version 1.41), as plain
// values. Field names follow the API's (CapDrop is cap_drop). An optional
// field that is empty is left out of a request, so the engine applies its
// default; in answers it means the engine sent nothing or null. Lists and maps
// of a host configuration are optional too, because "absent" and "empty" are
// different things to the callers that inspect an existing container.
//
// Answers keep only the fields the system reads; each also keeps the engine's
// whole answer as text (`raw`) for anything else.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "torvex_base/secret.hpp"

namespace torvex_engine {

using Labels = std::map<std::string, std::string>;
using StringMap = std::map<std::string, std::string>;

// Filters of a listing or of the event stream: key ("label", "name", "type",
// "event", …) to the accepted values ("torvex.managed=true", …). Sent as the
// JSON object {"key": ["value", …]}.
using Filters = std::map<std::string, std::vector<std::string>>;

// ---------------------------------------------------------------------------
// System

struct VersionComponent {
    std::string name{};
    std::string version{};
};

struct Version {
    std::string version{};
    std::string api_version{};
    std::optional<std::string> min_api_version{};
    std::string os{};
    std::string arch{};
    std::string kernel_version{};
    std::vector<VersionComponent> components{};
    std::string raw{};
};

struct Runtime {
    std::string name{};
    std::optional<std::string> path{};
};

struct SystemInfo {
    std::string id{};
    std::string name{};
    std::string server_version{};
    std::string operating_system{};
    std::string os_type{};
    std::string architecture{};
    std::string kernel_version{};
    std::string driver{};
    // [["Backing Filesystem", "extfs"], ["driver-type", "…"], …]: lists of texts,
    // pairs as a rule, but an entry may hold one text only.
    std::vector<std::vector<std::string>> driver_status{};
    std::string docker_root_dir{};
    std::string cgroup_driver{};
    std::string cgroup_version{};
    std::string default_runtime{};
    std::vector<Runtime> runtimes{};
    std::vector<std::string> security_options{};
    std::int64_t ncpu = 0;
    std::int64_t mem_total = 0;
    std::int64_t containers = 0;
    std::int64_t containers_running = 0;
    std::int64_t images = 0;
    std::string raw{};
};

// ---------------------------------------------------------------------------
// Containers: creation

struct HealthConfig {
    std::vector<std::string> test{};  // ["CMD", …], ["CMD-SHELL", "…"], ["NONE"]
    std::optional<std::int64_t> interval_ns{};
    std::optional<std::int64_t> timeout_ns{};
    std::optional<std::int64_t> start_period_ns{};
    std::optional<std::int64_t> retries{};
};

// The container's `Config`.
struct ContainerConfig {
    std::string image{};
    std::optional<std::vector<std::string>> cmd{};
    std::optional<std::vector<std::string>> entrypoint{};
    std::optional<std::vector<std::string>> env{};  // "NAME=value"
    std::optional<Labels> labels{};
    std::optional<std::vector<std::string>> exposed_ports{};  // "8080/tcp"
    std::optional<std::vector<std::string>> volumes{};        // anonymous volumes: container paths
    std::optional<std::string> user{};
    std::optional<std::string> working_dir{};
    std::optional<std::string> hostname{};
    std::optional<std::string> domainname{};
    std::optional<std::string> stop_signal{};
    std::optional<std::int64_t> stop_timeout{};
    std::optional<bool> tty{};
    std::optional<bool> open_stdin{};
    std::optional<bool> attach_stdin{};
    std::optional<bool> attach_stdout{};
    std::optional<bool> attach_stderr{};
    std::optional<bool> network_disabled{};
    std::optional<HealthConfig> healthcheck{};
};

struct PortBinding {
    std::string host_ip{};
    std::string host_port{};
    friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

struct DeviceMapping {
    std::string path_on_host{};
    std::string path_in_container{};
    std::string cgroup_permissions{};  // "rwm"
};

struct DeviceRequest {
    std::optional<std::string> driver{};
    std::optional<std::int64_t> count{};  // -1: all
    std::optional<std::vector<std::string>> device_ids{};
    std::optional<std::vector<std::vector<std::string>>> capabilities{};
    std::optional<StringMap> options{};
};

struct Ulimit {
    std::string name{};
    std::int64_t soft = 0;
    std::int64_t hard = 0;
};

struct RestartPolicy {
    std::string name{};  // "", "no", "always", "unless-stopped", "on-failure"
    std::optional<std::int64_t> maximum_retry_count{};
};

struct LogConfig {
    std::string type{};
    std::optional<StringMap> config{};
};

struct Mount {
    struct BindOptions {
        std::optional<std::string> propagation{};
        std::optional<bool> non_recursive{};
    };
    struct VolumeOptions {
        std::optional<bool> no_copy{};
        std::optional<Labels> labels{};
        std::optional<std::string> driver_name{};
        std::optional<StringMap> driver_options{};
    };
    struct TmpfsOptions {
        std::optional<std::int64_t> size_bytes{};
        std::optional<std::int64_t> mode{};
    };

    std::string type{};  // "bind", "volume", "tmpfs"
    std::optional<std::string> source{};
    std::string target{};
    std::optional<bool> read_only{};
    std::optional<std::string> consistency{};
    std::optional<BindOptions> bind_options{};
    std::optional<VolumeOptions> volume_options{};
    std::optional<TmpfsOptions> tmpfs_options{};
};

// The container's `HostConfig`: what a create request sets and what an
// inspection reports.
struct HostConfig {
    std::optional<std::vector<std::string>> binds{};  // "source:target[:options]"
    std::optional<std::vector<Mount>> mounts{};
    std::optional<std::map<std::string, std::vector<PortBinding>>> port_bindings{};  // "8080/tcp" -> bindings
    std::optional<bool> publish_all_ports{};
    std::optional<std::string> network_mode{};
    std::optional<std::vector<std::string>> cap_add{};
    std::optional<std::vector<std::string>> cap_drop{};
    std::optional<std::vector<std::string>> security_opt{};
    std::optional<StringMap> sysctls{};
    std::optional<std::vector<DeviceMapping>> devices{};
    std::optional<std::vector<DeviceRequest>> device_requests{};
    std::optional<std::vector<std::string>> device_cgroup_rules{};
    std::optional<std::vector<std::string>> extra_hosts{};  // "name:address"
    std::optional<std::vector<std::string>> dns{};
    std::optional<std::vector<std::string>> dns_search{};
    std::optional<std::vector<std::string>> dns_options{};
    std::optional<std::vector<std::string>> group_add{};
    std::optional<StringMap> storage_opt{};
    std::optional<StringMap> tmpfs{};  // container path -> mount options
    std::optional<std::vector<Ulimit>> ulimits{};
    std::optional<RestartPolicy> restart_policy{};
    std::optional<LogConfig> log_config{};
    std::optional<std::int64_t> memory{};
    std::optional<std::int64_t> memory_swap{};
    std::optional<std::int64_t> memory_reservation{};
    std::optional<std::int64_t> nano_cpus{};
    std::optional<std::int64_t> cpu_shares{};
    std::optional<std::int64_t> cpu_period{};
    std::optional<std::int64_t> cpu_quota{};
    std::optional<std::string> cpuset_cpus{};
    std::optional<std::int64_t> pids_limit{};
    std::optional<std::int64_t> shm_size{};
    std::optional<std::int64_t> oom_score_adj{};
    std::optional<bool> oom_kill_disable{};
    std::optional<bool> privileged{};
    std::optional<bool> readonly_rootfs{};
    std::optional<bool> init{};
    std::optional<bool> auto_remove{};
    std::optional<std::string> ipc_mode{};
    std::optional<std::string> pid_mode{};
    std::optional<std::string> userns_mode{};
    std::optional<std::string> cgroupns_mode{};
    std::optional<std::string> cgroup_parent{};
    std::optional<std::string> runtime{};
    std::optional<std::vector<std::string>> masked_paths{};
    std::optional<std::vector<std::string>> readonly_paths{};
};

struct EndpointIpamConfig {
    std::optional<std::string> ipv4_address{};
    std::optional<std::string> ipv6_address{};
};

// An endpoint on one network: what a create or connect request asks for.
struct EndpointSettings {
    std::optional<std::vector<std::string>> aliases{};
    std::optional<EndpointIpamConfig> ipam_config{};
    std::optional<std::vector<std::string>> links{};
    std::optional<StringMap> driver_opts{};
    std::optional<std::string> mac_address{};
};

struct ContainerCreate {
    ContainerConfig config{};
    HostConfig host_config{};
    // Network name -> endpoint (the `NetworkingConfig.EndpointsConfig`).
    std::optional<std::map<std::string, EndpointSettings>> endpoints{};
};

struct CreatedContainer {
    std::string id{};
    std::vector<std::string> warnings{};
};

// ---------------------------------------------------------------------------
// Containers: inspection and listing

struct HealthState {
    std::string status{};  // "starting", "healthy", "unhealthy", "none"
    std::int64_t failing_streak = 0;
};

struct ContainerState {
    std::string status{};  // "created", "running", "paused", "restarting", "removing", "exited", "dead"
    bool running = false;
    bool paused = false;
    bool restarting = false;
    bool oom_killed = false;
    bool dead = false;
    std::int64_t pid = 0;
    std::int64_t exit_code = 0;
    std::string error{};
    std::string started_at{};
    std::string finished_at{};
    std::optional<HealthState> health{};
};

struct MountPoint {
    std::string type{};
    std::string name{};  // volume name, for volume mounts
    std::string source{};
    std::string destination{};
    std::string driver{};
    std::string mode{};
    // Absent when the engine did not report the flag: neither read-write nor
    // read-only is known then.
    std::optional<bool> rw{};
    std::string propagation{};
};

// An endpoint as the engine reports it.
struct EndpointState {
    std::string network_id{};
    std::string endpoint_id{};
    std::string gateway{};
    std::string ip_address{};
    std::int64_t ip_prefix_len = 0;
    std::string global_ipv6_address{};
    std::string mac_address{};
    std::vector<std::string> aliases{};
};

struct GraphDriver {
    std::string name{};
    StringMap data{};
};

struct ContainerInspect {
    std::string id{};
    std::string name{};  // with the engine's leading "/"
    std::string created{};
    std::string image{};  // the image id
    std::string driver{};
    std::int64_t restart_count = 0;
    ContainerState state{};
    ContainerConfig config{};
    HostConfig host_config{};
    std::vector<MountPoint> mounts{};
    std::map<std::string, EndpointState> networks{};
    // "8080/tcp" -> the bindings in force (absent for an exposed, unpublished port).
    std::map<std::string, std::vector<PortBinding>> ports{};
    std::optional<GraphDriver> graph_driver{};
    std::string raw{};
};

struct ContainerPort {
    std::string ip{};
    std::int64_t private_port = 0;
    std::int64_t public_port = 0;
    std::string type{};
};

struct ContainerSummary {
    std::string id{};
    std::vector<std::string> names{};
    std::string image{};
    std::string image_id{};
    std::string command{};
    std::int64_t created = 0;
    std::string state{};
    std::string status{};
    Labels labels{};
    std::vector<ContainerPort> ports{};
    std::vector<MountPoint> mounts{};
    std::map<std::string, EndpointState> networks{};
    // The bytes of its writable layer, answered only to a listing with `size`.
    std::optional<std::int64_t> size_rw{};
};

struct ContainerListOptions {
    bool all = false;
    std::optional<std::int64_t> limit{};
    bool size = false;
    Filters filters{};
};

struct RemoveContainerOptions {
    bool force = false;
    bool volumes = false;  // also remove its anonymous volumes
};

enum class WaitCondition { not_running, next_exit, removed };

struct WaitResult {
    std::int64_t status_code = 0;
    std::optional<std::string> error{};
};

struct LogsOptions {
    bool stdout_stream = true;
    bool stderr_stream = true;
    bool timestamps = false;
    std::optional<std::string> tail{};  // "all" or a count
    std::optional<std::int64_t> since{};
    // The container was created with a terminal: its output is one raw stream.
    bool tty = false;
    // Reading stops after this many bytes of output (Logs::truncated is set).
    std::size_t max_bytes = 16u << 20;
};

enum class LogStream { stdin_stream, stdout_stream, stderr_stream, raw };

struct LogFrame {
    LogStream stream = LogStream::raw;
    std::string data{};
};

struct Logs {
    std::vector<LogFrame> frames{};
    bool truncated = false;

    // All frames of the stream (all frames when `stream` is raw) joined.
    std::string text(LogStream stream) const;
    std::string all() const;
};

struct PutArchiveOptions {
    bool no_overwrite_dir_non_dir = false;
    bool copy_uid_gid = false;
};

// A file's status inside a container (HEAD /containers/{id}/archive).
struct PathStat {
    std::string name{};
    std::int64_t size = 0;
    std::uint32_t mode = 0;  // Go's file mode: bit 31 directory, bit 27 symbolic link, low nine bits permissions
    std::string mtime{};
    std::string link_target{};

    bool is_dir() const { return (mode & (1u << 31)) != 0; }
    bool is_symlink() const { return (mode & (1u << 27)) != 0; }
};

// ---------------------------------------------------------------------------
// Images

struct ImageConfig {
    std::optional<std::vector<std::string>> env{};
    std::optional<std::vector<std::string>> volumes{};  // the image's volume paths
    std::optional<std::vector<std::string>> cmd{};
    std::optional<std::vector<std::string>> entrypoint{};
    std::optional<Labels> labels{};
    std::optional<std::vector<std::string>> exposed_ports{};
    std::optional<std::string> working_dir{};
    std::optional<std::string> user{};
};

struct ImageInspect {
    std::string id{};
    std::vector<std::string> repo_tags{};
    std::vector<std::string> repo_digests{};
    std::string created{};
    std::int64_t size = 0;
    std::string architecture{};
    std::string os{};
    ImageConfig config{};
    std::vector<std::string> layers{};  // RootFS.Layers
    std::optional<GraphDriver> graph_driver{};
    std::string raw{};
};

struct ImageSummary {
    std::string id{};
    std::string parent_id{};
    std::vector<std::string> repo_tags{};
    std::vector<std::string> repo_digests{};
    std::int64_t created = 0;
    std::int64_t size = 0;
    Labels labels{};
};

struct ImageListOptions {
    bool all = false;
    Filters filters{};
};

// Credentials for a pull, sent as the X-Registry-Auth document: a JSON object
// with the keys username, password, auth, email, serveraddress,
// identitytoken and registrytoken in this order (null when not set), in
// URL-safe base64 with padding.
struct RegistryAuth {
    std::optional<std::string> username{};
    std::optional<torvex_base::Secret<std::string>> password{};
    std::optional<torvex_base::Secret<std::string>> auth{};
    std::optional<std::string> email{};
    std::optional<std::string> server_address{};
    std::optional<torvex_base::Secret<std::string>> identity_token{};
    std::optional<torvex_base::Secret<std::string>> registry_token{};
};

// One item of a pull's progress stream.
struct PullProgress {
    std::optional<std::string> id{};      // layer id or tag
    std::optional<std::string> status{};  // "Pulling fs layer", "Downloading", "Digest: sha256:…", …
    std::optional<std::string> progress{};
    std::optional<std::int64_t> current{};  // progressDetail
    std::optional<std::int64_t> total{};
};

struct ImportOptions {
    std::string repository{};  // "local/busybox"
    std::string tag = "latest";
    std::vector<std::string> changes{};  // Dockerfile instructions: "ENV PATH=…", "CMD [\"/bin/sh\"]"
    std::optional<std::string> message{};
};

struct ImageDeleteItem {
    std::optional<std::string> untagged{};
    std::optional<std::string> deleted{};
};

struct RemoveImageOptions {
    bool force = false;
    bool no_prune = false;
};

// ---------------------------------------------------------------------------
// Networks

struct IpamPool {
    std::optional<std::string> subnet{};
    std::optional<std::string> ip_range{};
    std::optional<std::string> gateway{};
    std::optional<StringMap> auxiliary_addresses{};
};

struct Ipam {
    std::optional<std::string> driver{};
    std::optional<std::vector<IpamPool>> config{};
    std::optional<StringMap> options{};
};

struct NetworkCreate {
    std::string name{};
    // Refuse a second network of the same name with 409 (engines before API
    // 1.44 create a duplicate otherwise).
    bool check_duplicate = true;
    std::optional<std::string> driver{};
    std::optional<std::string> scope{};
    std::optional<bool> internal{};
    std::optional<bool> attachable{};
    std::optional<bool> ingress{};
    std::optional<bool> config_only{};
    std::optional<std::string> config_from{};
    std::optional<Ipam> ipam{};
    std::optional<bool> enable_ipv4{};
    std::optional<bool> enable_ipv6{};
    std::optional<StringMap> options{};
    std::optional<Labels> labels{};
};

struct CreatedNetwork {
    std::string id{};
    std::string warning{};
};

struct NetworkContainer {
    std::string name{};
    std::string endpoint_id{};
    std::string mac_address{};
    std::string ipv4_address{};
    std::string ipv6_address{};
};

struct NetworkInspect {
    std::string name{};
    std::string id{};
    std::string created{};
    std::string scope{};
    std::string driver{};
    bool enable_ipv6 = false;
    bool internal = false;
    bool attachable = false;
    bool ingress = false;
    Ipam ipam{};
    std::map<std::string, NetworkContainer> containers{};  // container id -> endpoint
    StringMap options{};
    // Absent when the engine sent none (null): not the same as empty.
    std::optional<Labels> labels{};
    std::string raw{};
};

struct NetworkConnect {
    std::string container{};
    // Sent as "EndpointConfig"; an absent one is sent as {}.
    std::optional<EndpointSettings> endpoint_config{};
};

// ---------------------------------------------------------------------------
// Volumes

struct VolumeCreate {
    std::optional<std::string> name{};  // the engine makes one up when absent
    std::optional<std::string> driver{};
    std::optional<StringMap> driver_opts{};
    std::optional<Labels> labels{};
};

struct Volume {
    std::string name{};
    std::string driver{};
    std::string mountpoint{};
    std::string created_at{};
    std::string scope{};
    std::optional<Labels> labels{};
    std::optional<StringMap> options{};
    std::string raw{};
};

struct VolumeList {
    std::vector<Volume> volumes{};
    std::vector<std::string> warnings{};
};

// ---------------------------------------------------------------------------
// Events

struct EventActor {
    std::string id{};
    StringMap attributes{};
};

struct Event {
    std::string type{};    // "container", "network", "volume", "image", …
    std::string action{};  // "create", "start", "die", "destroy", …
    EventActor actor{};
    std::string scope{};
    std::int64_t time = 0;
    std::int64_t time_nano = 0;
};

struct EventOptions {
    Filters filters{};
    std::optional<std::string> since{};
    std::optional<std::string> until{};
};

}  // namespace torvex_engine
