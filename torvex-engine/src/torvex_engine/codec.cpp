#include "torvex_engine/codec.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/encoding.hpp"
#include "torvex_base/json.hpp"
#include "torvex_base/text.hpp"

namespace torvex_engine::codec {

namespace {

using J = nlohmann::ordered_json;

// [["a", "b"], ["c"]], as device capabilities and driver status come; none
// when the value has another shape.
std::optional<std::vector<std::vector<std::string>>> string_lists(const J& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::vector<std::string>> all;
    for (const J& set : v) {
        if (!set.is_array()) return std::nullopt;
        auto& texts = all.emplace_back();
        for (const J& t : set) {
            if (!t.is_string()) return std::nullopt;
            texts.push_back(t.get<std::string>());
        }
    }
    return all;
}

// ---------------------------------------------------------------------------
// Writing

void put(J& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}
void put(J& o, const char* key, const std::optional<bool>& v) {
    if (v) o[key] = *v;
}
void put(J& o, const char* key, const std::optional<std::int64_t>& v) {
    if (v) o[key] = *v;
}
void put(J& o, const char* key, const std::optional<std::vector<std::string>>& v) {
    if (v) o[key] = *v;
}
J string_map(const std::map<std::string, std::string>& m) {
    J o = J::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}
void put(J& o, const char* key, const std::optional<std::map<std::string, std::string>>& v) {
    if (v) o[key] = string_map(*v);
}
// A set in the API's form: {"item": {}, …}.
void put_set(J& o, const char* key, const std::optional<std::vector<std::string>>& v) {
    if (!v) return;
    J set = J::object();
    for (const auto& item : *v) set[item] = J::object();
    o[key] = std::move(set);
}

J encode_health(const HealthConfig& h) {
    J o = J::object();
    o["Test"] = h.test;
    put(o, "Interval", h.interval_ns);
    put(o, "Timeout", h.timeout_ns);
    put(o, "Retries", h.retries);
    put(o, "StartPeriod", h.start_period_ns);
    return o;
}

J encode_config(const ContainerConfig& c) {
    J o = J::object();
    put(o, "Hostname", c.hostname);
    put(o, "Domainname", c.domainname);
    put(o, "User", c.user);
    put(o, "AttachStdin", c.attach_stdin);
    put(o, "AttachStdout", c.attach_stdout);
    put(o, "AttachStderr", c.attach_stderr);
    put_set(o, "ExposedPorts", c.exposed_ports);
    put(o, "Tty", c.tty);
    put(o, "OpenStdin", c.open_stdin);
    put(o, "Env", c.env);
    put(o, "Cmd", c.cmd);
    if (c.healthcheck) o["Healthcheck"] = encode_health(*c.healthcheck);
    o["Image"] = c.image;
    put_set(o, "Volumes", c.volumes);
    put(o, "WorkingDir", c.working_dir);
    put(o, "Entrypoint", c.entrypoint);
    put(o, "NetworkDisabled", c.network_disabled);
    put(o, "Labels", c.labels);
    put(o, "StopSignal", c.stop_signal);
    put(o, "StopTimeout", c.stop_timeout);
    return o;
}

J encode_mount(const Mount& m) {
    J o = J::object();
    o["Target"] = m.target;
    put(o, "Source", m.source);
    o["Type"] = m.type;
    put(o, "ReadOnly", m.read_only);
    put(o, "Consistency", m.consistency);
    if (m.bind_options) {
        J b = J::object();
        put(b, "Propagation", m.bind_options->propagation);
        put(b, "NonRecursive", m.bind_options->non_recursive);
        o["BindOptions"] = std::move(b);
    }
    if (m.volume_options) {
        J v = J::object();
        put(v, "NoCopy", m.volume_options->no_copy);
        put(v, "Labels", m.volume_options->labels);
        if (m.volume_options->driver_name || m.volume_options->driver_options) {
            J d = J::object();
            put(d, "Name", m.volume_options->driver_name);
            put(d, "Options", m.volume_options->driver_options);
            v["DriverConfig"] = std::move(d);
        }
        o["VolumeOptions"] = std::move(v);
    }
    if (m.tmpfs_options) {
        J t = J::object();
        put(t, "SizeBytes", m.tmpfs_options->size_bytes);
        put(t, "Mode", m.tmpfs_options->mode);
        o["TmpfsOptions"] = std::move(t);
    }
    return o;
}

J encode_host_config(const HostConfig& h) {
    J o = J::object();
    put(o, "Binds", h.binds);
    if (h.log_config) {
        J l = J::object();
        l["Type"] = h.log_config->type;
        put(l, "Config", h.log_config->config);
        o["LogConfig"] = std::move(l);
    }
    put(o, "NetworkMode", h.network_mode);
    if (h.port_bindings) {
        J p = J::object();
        for (const auto& [port, bindings] : *h.port_bindings) {
            J list = J::array();
            for (const auto& b : bindings) list.push_back(J{{"HostIp", b.host_ip}, {"HostPort", b.host_port}});
            p[port] = std::move(list);
        }
        o["PortBindings"] = std::move(p);
    }
    if (h.restart_policy) {
        J r = J::object();
        r["Name"] = h.restart_policy->name;
        put(r, "MaximumRetryCount", h.restart_policy->maximum_retry_count);
        o["RestartPolicy"] = std::move(r);
    }
    put(o, "AutoRemove", h.auto_remove);
    put(o, "CapAdd", h.cap_add);
    put(o, "CapDrop", h.cap_drop);
    put(o, "CgroupnsMode", h.cgroupns_mode);
    put(o, "Dns", h.dns);
    put(o, "DnsOptions", h.dns_options);
    put(o, "DnsSearch", h.dns_search);
    put(o, "ExtraHosts", h.extra_hosts);
    put(o, "GroupAdd", h.group_add);
    put(o, "IpcMode", h.ipc_mode);
    put(o, "OomScoreAdj", h.oom_score_adj);
    put(o, "PidMode", h.pid_mode);
    put(o, "Privileged", h.privileged);
    put(o, "PublishAllPorts", h.publish_all_ports);
    put(o, "ReadonlyRootfs", h.readonly_rootfs);
    put(o, "SecurityOpt", h.security_opt);
    put(o, "StorageOpt", h.storage_opt);
    put(o, "Tmpfs", h.tmpfs);
    put(o, "UsernsMode", h.userns_mode);
    put(o, "ShmSize", h.shm_size);
    put(o, "Sysctls", h.sysctls);
    put(o, "Runtime", h.runtime);
    put(o, "CpuShares", h.cpu_shares);
    put(o, "Memory", h.memory);
    put(o, "NanoCpus", h.nano_cpus);
    put(o, "CgroupParent", h.cgroup_parent);
    put(o, "CpuPeriod", h.cpu_period);
    put(o, "CpuQuota", h.cpu_quota);
    put(o, "CpusetCpus", h.cpuset_cpus);
    if (h.devices) {
        J list = J::array();
        for (const auto& d : *h.devices) {
            list.push_back(J{{"PathOnHost", d.path_on_host},
                             {"PathInContainer", d.path_in_container},
                             {"CgroupPermissions", d.cgroup_permissions}});
        }
        o["Devices"] = std::move(list);
    }
    put(o, "DeviceCgroupRules", h.device_cgroup_rules);
    if (h.device_requests) {
        J list = J::array();
        for (const auto& r : *h.device_requests) {
            J d = J::object();
            put(d, "Driver", r.driver);
            put(d, "Count", r.count);
            put(d, "DeviceIDs", r.device_ids);
            if (r.capabilities) d["Capabilities"] = *r.capabilities;
            put(d, "Options", r.options);
            list.push_back(std::move(d));
        }
        o["DeviceRequests"] = std::move(list);
    }
    put(o, "MemoryReservation", h.memory_reservation);
    put(o, "MemorySwap", h.memory_swap);
    put(o, "OomKillDisable", h.oom_kill_disable);
    put(o, "PidsLimit", h.pids_limit);
    if (h.ulimits) {
        J list = J::array();
        for (const auto& u : *h.ulimits) list.push_back(J{{"Name", u.name}, {"Soft", u.soft}, {"Hard", u.hard}});
        o["Ulimits"] = std::move(list);
    }
    if (h.mounts) {
        J list = J::array();
        for (const auto& m : *h.mounts) list.push_back(encode_mount(m));
        o["Mounts"] = std::move(list);
    }
    put(o, "MaskedPaths", h.masked_paths);
    put(o, "ReadonlyPaths", h.readonly_paths);
    put(o, "Init", h.init);
    return o;
}

J encode_endpoint(const EndpointSettings& e) {
    J o = J::object();
    if (e.ipam_config) {
        J i = J::object();
        put(i, "IPv4Address", e.ipam_config->ipv4_address);
        put(i, "IPv6Address", e.ipam_config->ipv6_address);
        o["IPAMConfig"] = std::move(i);
    }
    put(o, "Links", e.links);
    put(o, "Aliases", e.aliases);
    put(o, "MacAddress", e.mac_address);
    put(o, "DriverOpts", e.driver_opts);
    return o;
}

// Engine texts may hold bytes that are not UTF-8; a request is written with
// them replaced rather than failing the dump.
std::string dump(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Reading

// Reads the fields of one object; the first type error is kept and makes the
// whole answer unreadable at the end. Absent keys and nulls read as absent.
class Reader {
public:
    Reader(const J* object, std::string path, std::string* error) : obj_(object), path_(std::move(path)), error_(error) {
        if (obj_ && obj_->is_null()) obj_ = nullptr;
        if (obj_ && !obj_->is_object()) {
            fail(path_, "expected an object");
            obj_ = nullptr;
        }
    }

    bool present(const char* key) const { return find(key) != nullptr; }

    std::optional<std::string> opt_str(const char* key) const {
        const J* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return fail(at(key), "expected a string"), std::nullopt;
        return v->get<std::string>();
    }
    std::string str(const char* key) const { return opt_str(key).value_or(std::string()); }

    std::optional<std::int64_t> opt_num(const char* key) const {
        const J* v = find(key);
        return v ? number(*v, at(key)) : std::nullopt;
    }
    std::int64_t num(const char* key) const { return opt_num(key).value_or(0); }

    std::optional<bool> opt_flag(const char* key) const {
        const J* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return fail(at(key), "expected a boolean"), std::nullopt;
        return v->get<bool>();
    }
    bool flag(const char* key) const { return opt_flag(key).value_or(false); }

    std::optional<std::vector<std::string>> opt_strings(const char* key) const {
        const J* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_array()) return fail(at(key), "expected an array"), std::nullopt;
        std::vector<std::string> out;
        for (std::size_t i = 0; i < v->size(); ++i) {
            const J& item = (*v)[i];
            if (!item.is_string()) return fail(fmt::format("{}[{}]", at(key), i), "expected a string"), std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    std::vector<std::string> strings(const char* key) const { return opt_strings(key).value_or(std::vector<std::string>{}); }

    // A string map; values that are not strings make the answer unreadable.
    std::optional<StringMap> opt_map(const char* key) const {
        const J* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_object()) return fail(at(key), "expected an object"), std::nullopt;
        StringMap out;
        for (const auto& [k, item] : v->items()) {
            if (!item.is_string()) return fail(fmt::format("{}.{}", at(key), k), "expected a string"), std::nullopt;
            out[k] = item.get<std::string>();
        }
        return out;
    }
    StringMap map(const char* key) const { return opt_map(key).value_or(StringMap{}); }

    // The keys of a set ({"8080/tcp": {}, …}).
    std::optional<std::vector<std::string>> opt_set(const char* key) const {
        const J* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_object()) return fail(at(key), "expected an object"), std::nullopt;
        std::vector<std::string> out;
        for (const auto& [k, item] : v->items()) out.push_back(k);
        return out;
    }

    Reader child(const char* key) const { return Reader(find(key), at(key), error_); }

    // Each element of an array as a Reader.
    template <class F>
    auto opt_list(const char* key, F each) const -> std::optional<std::vector<decltype(each(std::declval<Reader>()))>> {
        using T = decltype(each(std::declval<Reader>()));
        const J* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_array()) return fail(at(key), "expected an array"), std::nullopt;
        std::vector<T> out;
        for (std::size_t i = 0; i < v->size(); ++i) {
            const J& item = (*v)[i];
            if (!item.is_object()) return fail(fmt::format("{}[{}]", at(key), i), "expected an object"), std::nullopt;
            out.push_back(each(Reader(&item, fmt::format("{}[{}]", at(key), i), error_)));
        }
        return out;
    }
    template <class F>
    auto list(const char* key, F each) const {
        using List = typename decltype(opt_list(key, each))::value_type;
        return opt_list(key, each).value_or(List{});
    }

    // Each member of an object as a Reader, keyed by name.
    template <class F>
    auto object_map(const char* key, F each) const {
        using T = decltype(each(std::declval<Reader>()));
        std::map<std::string, T> out;
        const J* v = find(key);
        if (!v) return out;
        if (!v->is_object()) return fail(at(key), "expected an object"), out;
        for (const auto& [k, item] : v->items()) out.emplace(k, each(Reader(&item, fmt::format("{}.{}", at(key), k), error_)));
        return out;
    }

    const J* find(const char* key) const {
        if (!obj_) return nullptr;
        auto it = obj_->find(key);
        if (it == obj_->end() || it->is_null()) return nullptr;
        return &*it;
    }
    std::string at(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }

    void fail(const std::string& where, const char* what) const {
        if (error_->empty()) *error_ = fmt::format("{}: {}", where, what);
    }
    std::optional<std::int64_t> number(const J& v, const std::string& where) const {
        if (v.is_number_integer()) {
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(where, "number out of range"), std::nullopt;
            return v.get<std::int64_t>();
        }
        // Some engines write integral counts as floating point numbers.
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        }
        fail(where, "expected an integer");
        return std::nullopt;
    }

private:
    const J* obj_;
    std::string path_;
    std::string* error_;
};

EngineError unreadable(std::string what) { return EngineError{EngineErrc::unreadable, 0, std::move(what)}; }

// Engine answers go through the project's strict reader: a repeated key, a
// byte after the value or text that is not UTF-8 makes them unreadable.
EngineResult<J> parse(std::string_view body) {
    auto j = torvex_base::json::parse(body, {.max_bytes = kMaxAnswerBytes, .max_depth = 128});
    if (!j) return torvex_base::unexpected(unreadable(j.error().to_string()));
    return std::move(*j);
}

// Parses `body`, runs `read` on it and turns a kept type error into the result.
template <class F>
auto decode(std::string_view body, F read) -> EngineResult<decltype(read(std::declval<const J&>(), std::declval<std::string*>()))> {
    auto j = parse(body);
    if (!j) return torvex_base::unexpected(std::move(j).error());
    std::string error;
    auto value = read(*j, &error);
    if (!error.empty()) return torvex_base::unexpected(unreadable(std::move(error)));
    return value;
}

template <class F>
auto decode_object(std::string_view body, F read) {
    return decode(body, [&](const J& j, std::string* error) {
        if (!j.is_object()) *error = "expected an object";
        return read(Reader(&j, "", error));
    });
}

template <class F>
auto decode_array(std::string_view body, F each) {
    return decode(body, [&](const J& j, std::string* error) {
        using T = decltype(each(std::declval<Reader>()));
        std::vector<T> out;
        if (j.is_null()) return out;  // engines answer null for an empty list
        if (!j.is_array()) {
            *error = "expected an array";
            return out;
        }
        for (std::size_t i = 0; i < j.size(); ++i) out.push_back(each(Reader(&j[i], fmt::format("[{}]", i), error)));
        return out;
    });
}

HealthConfig read_health(const Reader& r) {
    HealthConfig h;
    h.test = r.strings("Test");
    h.interval_ns = r.opt_num("Interval");
    h.timeout_ns = r.opt_num("Timeout");
    h.start_period_ns = r.opt_num("StartPeriod");
    h.retries = r.opt_num("Retries");
    return h;
}

ContainerConfig read_config(const Reader& r) {
    ContainerConfig c;
    c.image = r.str("Image");
    c.cmd = r.opt_strings("Cmd");
    c.entrypoint = r.opt_strings("Entrypoint");
    c.env = r.opt_strings("Env");
    c.labels = r.opt_map("Labels");
    c.exposed_ports = r.opt_set("ExposedPorts");
    c.volumes = r.opt_set("Volumes");
    c.user = r.opt_str("User");
    c.working_dir = r.opt_str("WorkingDir");
    c.hostname = r.opt_str("Hostname");
    c.domainname = r.opt_str("Domainname");
    c.stop_signal = r.opt_str("StopSignal");
    c.stop_timeout = r.opt_num("StopTimeout");
    c.tty = r.opt_flag("Tty");
    c.open_stdin = r.opt_flag("OpenStdin");
    c.attach_stdin = r.opt_flag("AttachStdin");
    c.attach_stdout = r.opt_flag("AttachStdout");
    c.attach_stderr = r.opt_flag("AttachStderr");
    c.network_disabled = r.opt_flag("NetworkDisabled");
    if (r.present("Healthcheck")) c.healthcheck = read_health(r.child("Healthcheck"));
    return c;
}

std::vector<PortBinding> read_bindings(const J* v, const std::string& where, std::string* error) {
    std::vector<PortBinding> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
        if (error->empty()) *error = where + ": expected an array";
        return out;
    }
    for (std::size_t i = 0; i < v->size(); ++i) {
        Reader b(&(*v)[i], fmt::format("{}[{}]", where, i), error);
        out.push_back(PortBinding{b.str("HostIp"), b.str("HostPort")});
    }
    return out;
}

std::optional<std::map<std::string, std::vector<PortBinding>>> read_port_map(const Reader& r, const char* key,
                                                                              std::string* error) {
    const J* v = r.find(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) {
        r.fail(r.at(key), "expected an object");
        return std::nullopt;
    }
    std::map<std::string, std::vector<PortBinding>> out;
    for (const auto& [port, bindings] : v->items()) out[port] = read_bindings(&bindings, r.at(key) + "." + port, error);
    return out;
}

Mount read_mount(const Reader& r) {
    Mount m;
    m.type = r.str("Type");
    m.source = r.opt_str("Source");
    m.target = r.str("Target");
    m.read_only = r.opt_flag("ReadOnly");
    m.consistency = r.opt_str("Consistency");
    if (r.present("BindOptions")) {
        Reader b = r.child("BindOptions");
        m.bind_options = Mount::BindOptions{b.opt_str("Propagation"), b.opt_flag("NonRecursive")};
    }
    if (r.present("VolumeOptions")) {
        Reader v = r.child("VolumeOptions");
        Reader d = v.child("DriverConfig");
        m.volume_options = Mount::VolumeOptions{v.opt_flag("NoCopy"), v.opt_map("Labels"), d.opt_str("Name"),
                                                d.opt_map("Options")};
    }
    if (r.present("TmpfsOptions")) {
        Reader t = r.child("TmpfsOptions");
        m.tmpfs_options = Mount::TmpfsOptions{t.opt_num("SizeBytes"), t.opt_num("Mode")};
    }
    return m;
}

HostConfig read_host_config(const Reader& r, std::string* error) {
    HostConfig h;
    h.binds = r.opt_strings("Binds");
    h.mounts = r.opt_list("Mounts", read_mount);
    h.port_bindings = read_port_map(r, "PortBindings", error);
    h.publish_all_ports = r.opt_flag("PublishAllPorts");
    h.network_mode = r.opt_str("NetworkMode");
    h.cap_add = r.opt_strings("CapAdd");
    h.cap_drop = r.opt_strings("CapDrop");
    h.security_opt = r.opt_strings("SecurityOpt");
    h.sysctls = r.opt_map("Sysctls");
    h.devices = r.opt_list("Devices", [](const Reader& d) {
        return DeviceMapping{d.str("PathOnHost"), d.str("PathInContainer"), d.str("CgroupPermissions")};
    });
    h.device_requests = r.opt_list("DeviceRequests", [error](const Reader& d) {
        DeviceRequest req;
        req.driver = d.opt_str("Driver");
        req.count = d.opt_num("Count");
        req.device_ids = d.opt_strings("DeviceIDs");
        if (const J* caps = d.find("Capabilities")) {
            if (auto all = string_lists(*caps)) {
                req.capabilities = std::move(*all);
            } else if (error->empty()) {
                *error = d.at("Capabilities") + ": expected a list of string lists";
            }
        }
        req.options = d.opt_map("Options");
        return req;
    });
    h.device_cgroup_rules = r.opt_strings("DeviceCgroupRules");
    h.extra_hosts = r.opt_strings("ExtraHosts");
    h.dns = r.opt_strings("Dns");
    h.dns_search = r.opt_strings("DnsSearch");
    h.dns_options = r.opt_strings("DnsOptions");
    h.group_add = r.opt_strings("GroupAdd");
    h.storage_opt = r.opt_map("StorageOpt");
    h.tmpfs = r.opt_map("Tmpfs");
    h.ulimits = r.opt_list("Ulimits", [](const Reader& u) { return Ulimit{u.str("Name"), u.num("Soft"), u.num("Hard")}; });
    if (r.present("RestartPolicy")) {
        Reader p = r.child("RestartPolicy");
        h.restart_policy = RestartPolicy{p.str("Name"), p.opt_num("MaximumRetryCount")};
    }
    if (r.present("LogConfig")) {
        Reader l = r.child("LogConfig");
        h.log_config = LogConfig{l.str("Type"), l.opt_map("Config")};
    }
    h.memory = r.opt_num("Memory");
    h.memory_swap = r.opt_num("MemorySwap");
    h.memory_reservation = r.opt_num("MemoryReservation");
    h.nano_cpus = r.opt_num("NanoCpus");
    h.cpu_shares = r.opt_num("CpuShares");
    h.cpu_period = r.opt_num("CpuPeriod");
    h.cpu_quota = r.opt_num("CpuQuota");
    h.cpuset_cpus = r.opt_str("CpusetCpus");
    h.pids_limit = r.opt_num("PidsLimit");
    h.shm_size = r.opt_num("ShmSize");
    h.oom_score_adj = r.opt_num("OomScoreAdj");
    h.oom_kill_disable = r.opt_flag("OomKillDisable");
    h.privileged = r.opt_flag("Privileged");
    h.readonly_rootfs = r.opt_flag("ReadonlyRootfs");
    h.init = r.opt_flag("Init");
    h.auto_remove = r.opt_flag("AutoRemove");
    h.ipc_mode = r.opt_str("IpcMode");
    h.pid_mode = r.opt_str("PidMode");
    h.userns_mode = r.opt_str("UsernsMode");
    h.cgroupns_mode = r.opt_str("CgroupnsMode");
    h.cgroup_parent = r.opt_str("CgroupParent");
    h.runtime = r.opt_str("Runtime");
    h.masked_paths = r.opt_strings("MaskedPaths");
    h.readonly_paths = r.opt_strings("ReadonlyPaths");
    return h;
}

MountPoint read_mount_point(const Reader& r) {
    MountPoint m;
    m.type = r.str("Type");
    m.name = r.str("Name");
    m.source = r.str("Source");
    m.destination = r.str("Destination");
    m.driver = r.str("Driver");
    m.mode = r.str("Mode");
    m.rw = r.opt_flag("RW");
    m.propagation = r.str("Propagation");
    return m;
}

EndpointState read_endpoint(const Reader& r) {
    EndpointState e;
    e.network_id = r.str("NetworkID");
    e.endpoint_id = r.str("EndpointID");
    e.gateway = r.str("Gateway");
    e.ip_address = r.str("IPAddress");
    e.ip_prefix_len = r.num("IPPrefixLen");
    e.global_ipv6_address = r.str("GlobalIPv6Address");
    e.mac_address = r.str("MacAddress");
    e.aliases = r.strings("Aliases");
    return e;
}

std::optional<GraphDriver> read_graph_driver(const Reader& r) {
    if (!r.present("GraphDriver")) return std::nullopt;
    Reader g = r.child("GraphDriver");
    return GraphDriver{g.str("Name"), g.map("Data")};
}

Ipam read_ipam(const Reader& r) {
    Ipam i;
    i.driver = r.opt_str("Driver");
    i.config = r.opt_list("Config", [](const Reader& p) {
        return IpamPool{p.opt_str("Subnet"), p.opt_str("IPRange"), p.opt_str("Gateway"), p.opt_map("AuxiliaryAddresses")};
    });
    i.options = r.opt_map("Options");
    return i;
}

NetworkInspect read_network(const Reader& r) {
    NetworkInspect n;
    n.name = r.str("Name");
    n.id = r.str("Id");
    n.created = r.str("Created");
    n.scope = r.str("Scope");
    n.driver = r.str("Driver");
    n.enable_ipv6 = r.flag("EnableIPv6");
    n.internal = r.flag("Internal");
    n.attachable = r.flag("Attachable");
    n.ingress = r.flag("Ingress");
    n.ipam = read_ipam(r.child("IPAM"));
    n.containers = r.object_map("Containers", [](const Reader& c) {
        return NetworkContainer{c.str("Name"), c.str("EndpointID"), c.str("MacAddress"), c.str("IPv4Address"),
                                c.str("IPv6Address")};
    });
    n.options = r.map("Options");
    n.labels = r.opt_map("Labels");
    return n;
}

Volume read_volume(const Reader& r) {
    Volume v;
    v.name = r.str("Name");
    v.driver = r.str("Driver");
    v.mountpoint = r.str("Mountpoint");
    v.created_at = r.str("CreatedAt");
    v.scope = r.str("Scope");
    v.labels = r.opt_map("Labels");
    v.options = r.opt_map("Options");
    return v;
}

std::string cut(std::string_view text) {
    constexpr std::size_t kMax = 512;
    std::string out(text.substr(0, std::min(text.size(), kMax)));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    if (text.size() > kMax) out += "...";
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string encode_container_create(const ContainerCreate& create) {
    J o = encode_config(create.config);
    o["HostConfig"] = encode_host_config(create.host_config);
    if (create.endpoints) {
        J eps = J::object();
        for (const auto& [network, settings] : *create.endpoints) eps[network] = encode_endpoint(settings);
        o["NetworkingConfig"] = J{{"EndpointsConfig", std::move(eps)}};
    }
    return dump(o);
}

std::string encode_network_create(const NetworkCreate& c) {
    J o = J::object();
    o["Name"] = c.name;
    o["CheckDuplicate"] = c.check_duplicate;
    put(o, "Driver", c.driver);
    put(o, "Scope", c.scope);
    put(o, "Internal", c.internal);
    put(o, "Attachable", c.attachable);
    put(o, "Ingress", c.ingress);
    put(o, "ConfigOnly", c.config_only);
    if (c.config_from) o["ConfigFrom"] = J{{"Network", *c.config_from}};
    if (c.ipam) {
        J i = J::object();
        put(i, "Driver", c.ipam->driver);
        if (c.ipam->config) {
            J list = J::array();
            for (const auto& p : *c.ipam->config) {
                J pool = J::object();
                put(pool, "Subnet", p.subnet);
                put(pool, "IPRange", p.ip_range);
                put(pool, "Gateway", p.gateway);
                put(pool, "AuxiliaryAddresses", p.auxiliary_addresses);
                list.push_back(std::move(pool));
            }
            i["Config"] = std::move(list);
        }
        put(i, "Options", c.ipam->options);
        o["IPAM"] = std::move(i);
    }
    put(o, "EnableIPv4", c.enable_ipv4);
    put(o, "EnableIPv6", c.enable_ipv6);
    put(o, "Options", c.options);
    put(o, "Labels", c.labels);
    return dump(o);
}

std::string encode_network_connect(const NetworkConnect& c) {
    J o = J::object();
    o["Container"] = c.container;
    o["EndpointConfig"] = c.endpoint_config ? encode_endpoint(*c.endpoint_config) : J::object();
    return dump(o);
}

std::string encode_network_disconnect(std::string_view container, bool force) {
    J o = J::object();
    o["Container"] = std::string(container);
    o["Force"] = force;
    return dump(o);
}

std::string encode_volume_create(const VolumeCreate& c) {
    J o = J::object();
    put(o, "Name", c.name);
    put(o, "Driver", c.driver);
    put(o, "DriverOpts", c.driver_opts);
    put(o, "Labels", c.labels);
    return dump(o);
}

std::string encode_filters(const Filters& filters) {
    J o = J::object();
    for (const auto& [key, values] : filters) o[key] = values;
    return dump(o);
}

EngineResult<std::string> encode_registry_auth(const RegistryAuth& a) {
    // The document is JSON, which holds only UTF-8: a credential that is not
    // would reach the registry with replacement characters and fail as wrong
    // credentials. It is refused here instead, by name and never by value.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"username", &a.username}, {"email", &a.email}, {"server address", &a.server_address}};
    for (const auto& [name, value] : texts)
        if (*value && !torvex_base::is_utf8(**value))
            return torvex_base::unexpected(EngineError::invalid(fmt::format("registry {} is not valid UTF-8", name)));
    const std::pair<const char*, const std::optional<torvex_base::Secret<std::string>>*> secrets[] = {
        {"password", &a.password},
        {"auth", &a.auth},
        {"identity token", &a.identity_token},
        {"registry token", &a.registry_token}};
    for (const auto& [name, value] : secrets)
        if (*value && !torvex_base::is_utf8((*value)->expose()))
            return torvex_base::unexpected(EngineError::invalid(fmt::format("registry {} is not valid UTF-8", name)));

    auto text = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
    auto secret = [](const std::optional<torvex_base::Secret<std::string>>& v) { return v ? J(v->expose()) : J(nullptr); };
    J o = J::object();
    o["username"] = text(a.username);
    o["password"] = secret(a.password);
    o["auth"] = secret(a.auth);
    o["email"] = text(a.email);
    o["serveraddress"] = text(a.server_address);
    o["identitytoken"] = secret(a.identity_token);
    o["registrytoken"] = secret(a.registry_token);
    // The engine decodes the header with the URL-safe alphabet and treats an
    // undecodable one as no credentials at all.
    return torvex_base::encode_base64(torvex_base::as_bytes(dump(o)), torvex_base::Base64Alphabet::Url,
                                      torvex_base::Padding::Padded);
}

std::string error_message(std::string_view body) {
    if (auto j = parse(body); j && j->is_object()) {
        auto it = j->find("message");
        if (it != j->end() && it->is_string()) return it->get<std::string>();
    }
    return cut(body);
}

EngineResult<Version> decode_version(std::string_view body) {
    auto r = decode_object(body, [](const Reader& r) {
        Version v;
        v.version = r.str("Version");
        v.api_version = r.str("ApiVersion");
        v.min_api_version = r.opt_str("MinAPIVersion");
        v.os = r.str("Os");
        v.arch = r.str("Arch");
        v.kernel_version = r.str("KernelVersion");
        v.components = r.list("Components", [](const Reader& c) { return VersionComponent{c.str("Name"), c.str("Version")}; });
        return v;
    });
    if (r) r->raw = std::string(body);
    return r;
}

EngineResult<SystemInfo> decode_info(std::string_view body) {
    auto r = decode(body, [](const J& j, std::string* error) {
        Reader r(&j, "", error);
        SystemInfo i;
        i.id = r.str("ID");
        i.name = r.str("Name");
        i.server_version = r.str("ServerVersion");
        i.operating_system = r.str("OperatingSystem");
        i.os_type = r.str("OSType");
        i.architecture = r.str("Architecture");
        i.kernel_version = r.str("KernelVersion");
        i.driver = r.str("Driver");
        if (const J* status = r.find("DriverStatus")) {
            // [["Backing Filesystem", "extfs"], …]
            if (!status->is_null()) {
                if (auto all = string_lists(*status)) {
                    i.driver_status = std::move(*all);
                } else {
                    r.fail("DriverStatus", "expected lists of texts");
                }
            }
        }
        i.docker_root_dir = r.str("DockerRootDir");
        i.cgroup_driver = r.str("CgroupDriver");
        i.cgroup_version = r.str("CgroupVersion");
        i.default_runtime = r.str("DefaultRuntime");
        for (auto& [name, runtime] : r.object_map("Runtimes", [](const Reader& rt) { return rt.opt_str("path"); }))
            i.runtimes.push_back(Runtime{name, runtime});
        i.security_options = r.strings("SecurityOptions");
        i.ncpu = r.num("NCPU");
        i.mem_total = r.num("MemTotal");
        i.containers = r.num("Containers");
        i.containers_running = r.num("ContainersRunning");
        i.images = r.num("Images");
        return i;
    });
    if (r) r->raw = std::string(body);
    return r;
}

EngineResult<CreatedContainer> decode_created_container(std::string_view body) {
    auto r = decode_object(body, [](const Reader& r) { return CreatedContainer{r.str("Id"), r.strings("Warnings")}; });
    if (r && r->id.empty()) return torvex_base::unexpected(unreadable("Id: missing"));
    return r;
}

EngineResult<ContainerInspect> decode_container_inspect(std::string_view body) {
    auto r = decode(body, [](const J& j, std::string* error) {
        Reader r(&j, "", error);
        ContainerInspect c;
        c.id = r.str("Id");
        c.name = r.str("Name");
        c.created = r.str("Created");
        c.image = r.str("Image");
        c.driver = r.str("Driver");
        c.restart_count = r.num("RestartCount");
        Reader s = r.child("State");
        c.state.status = s.str("Status");
        c.state.running = s.flag("Running");
        c.state.paused = s.flag("Paused");
        c.state.restarting = s.flag("Restarting");
        c.state.oom_killed = s.flag("OOMKilled");
        c.state.dead = s.flag("Dead");
        c.state.pid = s.num("Pid");
        c.state.exit_code = s.num("ExitCode");
        c.state.error = s.str("Error");
        c.state.started_at = s.str("StartedAt");
        c.state.finished_at = s.str("FinishedAt");
        if (s.present("Health")) {
            Reader h = s.child("Health");
            c.state.health = HealthState{h.str("Status"), h.num("FailingStreak")};
        }
        c.config = read_config(r.child("Config"));
        c.host_config = read_host_config(r.child("HostConfig"), error);
        c.mounts = r.list("Mounts", read_mount_point);
        Reader net = r.child("NetworkSettings");
        c.networks = net.object_map("Networks", read_endpoint);
        c.ports = read_port_map(net, "Ports", error).value_or(std::map<std::string, std::vector<PortBinding>>{});
        c.graph_driver = read_graph_driver(r);
        return c;
    });
    if (r && r->id.empty()) return torvex_base::unexpected(unreadable("Id: missing"));
    if (r) r->raw = std::string(body);
    return r;
}

EngineResult<std::vector<ContainerSummary>> decode_container_list(std::string_view body) {
    return decode_array(body, [](const Reader& r) {
        ContainerSummary c;
        c.id = r.str("Id");
        c.names = r.strings("Names");
        c.image = r.str("Image");
        c.image_id = r.str("ImageID");
        c.command = r.str("Command");
        c.created = r.num("Created");
        c.state = r.str("State");
        c.status = r.str("Status");
        c.labels = r.map("Labels");
        c.ports = r.list("Ports", [](const Reader& p) {
            return ContainerPort{p.str("IP"), p.num("PrivatePort"), p.num("PublicPort"), p.str("Type")};
        });
        c.mounts = r.list("Mounts", read_mount_point);
        c.networks = r.child("NetworkSettings").object_map("Networks", read_endpoint);
        c.size_rw = r.opt_num("SizeRw");
        return c;
    });
}

EngineResult<WaitResult> decode_wait(std::string_view body) {
    return decode_object(body, [](const Reader& r) {
        WaitResult w;
        w.status_code = r.num("StatusCode");
        if (r.present("Error")) {
            auto message = r.child("Error").opt_str("Message");
            if (message && !message->empty()) w.error = message;
        }
        return w;
    });
}

EngineResult<PathStat> decode_path_stat(std::string_view json) {
    return decode_object(json, [](const Reader& r) {
        PathStat s;
        s.name = r.str("name");
        s.size = r.num("size");
        std::int64_t mode = r.num("mode");
        if (mode < 0 || mode > 0xffffffffLL) r.fail("mode", "out of range");
        s.mode = static_cast<std::uint32_t>(mode);
        s.mtime = r.str("mtime");
        s.link_target = r.str("linkTarget");
        return s;
    });
}

EngineResult<ImageInspect> decode_image_inspect(std::string_view body) {
    auto r = decode_object(body, [](const Reader& r) {
        ImageInspect i;
        i.id = r.str("Id");
        i.repo_tags = r.strings("RepoTags");
        i.repo_digests = r.strings("RepoDigests");
        i.created = r.str("Created");
        i.size = r.num("Size");
        i.architecture = r.str("Architecture");
        i.os = r.str("Os");
        Reader c = r.child("Config");
        i.config.env = c.opt_strings("Env");
        i.config.volumes = c.opt_set("Volumes");
        i.config.cmd = c.opt_strings("Cmd");
        i.config.entrypoint = c.opt_strings("Entrypoint");
        i.config.labels = c.opt_map("Labels");
        i.config.exposed_ports = c.opt_set("ExposedPorts");
        i.config.working_dir = c.opt_str("WorkingDir");
        i.config.user = c.opt_str("User");
        i.layers = r.child("RootFS").strings("Layers");
        i.graph_driver = read_graph_driver(r);
        return i;
    });
    if (r && r->id.empty()) return torvex_base::unexpected(unreadable("Id: missing"));
    if (r) r->raw = std::string(body);
    return r;
}

EngineResult<std::vector<ImageSummary>> decode_image_list(std::string_view body) {
    return decode_array(body, [](const Reader& r) {
        ImageSummary i;
        i.id = r.str("Id");
        i.parent_id = r.str("ParentId");
        i.repo_tags = r.strings("RepoTags");
        i.repo_digests = r.strings("RepoDigests");
        i.created = r.num("Created");
        i.size = r.num("Size");
        i.labels = r.map("Labels");
        return i;
    });
}

EngineResult<std::vector<ImageDeleteItem>> decode_image_delete(std::string_view body) {
    return decode_array(body, [](const Reader& r) { return ImageDeleteItem{r.opt_str("Untagged"), r.opt_str("Deleted")}; });
}

EngineResult<CreatedNetwork> decode_created_network(std::string_view body) {
    auto r = decode_object(body, [](const Reader& r) { return CreatedNetwork{r.str("Id"), r.str("Warning")}; });
    if (r && r->id.empty()) return torvex_base::unexpected(unreadable("Id: missing"));
    return r;
}

EngineResult<NetworkInspect> decode_network_inspect(std::string_view body) {
    auto r = decode_object(body, read_network);
    if (r) r->raw = std::string(body);
    return r;
}

EngineResult<std::vector<NetworkInspect>> decode_network_list(std::string_view body) {
    return decode_array(body, read_network);
}

EngineResult<Volume> decode_volume(std::string_view body) {
    auto r = decode_object(body, read_volume);
    if (r && r->name.empty()) return torvex_base::unexpected(unreadable("Name: missing"));
    if (r) r->raw = std::string(body);
    return r;
}

EngineResult<VolumeList> decode_volume_list(std::string_view body) {
    return decode_object(body, [](const Reader& r) {
        VolumeList l;
        l.volumes = r.list("Volumes", read_volume);
        l.warnings = r.strings("Warnings");
        return l;
    });
}

EngineResult<Event> decode_event(std::string_view item) {
    return decode_object(item, [](const Reader& r) {
        Event e;
        e.type = r.str("Type");
        e.action = r.str("Action");
        Reader actor = r.child("Actor");
        e.actor.id = actor.str("ID");
        e.actor.attributes = actor.map("Attributes");
        e.scope = r.str("scope");
        e.time = r.num("time");
        e.time_nano = r.num("timeNano");
        return e;
    });
}

EngineResult<std::variant<PullProgress, StreamFailure>> decode_progress(std::string_view item) {
    return decode_object(item, [](const Reader& r) -> std::variant<PullProgress, StreamFailure> {
        if (r.present("errorDetail") || r.present("error")) {
            auto message = r.child("errorDetail").opt_str("message");
            if (!message || message->empty()) message = r.opt_str("error");
            if (message) return StreamFailure{*message};
        }
        PullProgress p;
        p.id = r.opt_str("id");
        p.status = r.opt_str("status");
        p.progress = r.opt_str("progress");
        Reader d = r.child("progressDetail");
        p.current = d.opt_num("current");
        p.total = d.opt_num("total");
        return p;
    });
}

}  // namespace torvex_engine::codec
