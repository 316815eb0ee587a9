#include "torvex_engine/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvex_base/encoding.hpp"

namespace torvex_engine {
namespace {

using nlohmann::ordered_json;

TEST(Encode, ContainerCreateWritesOnlyWhatIsSet) {
    ContainerCreate c;
    c.config.image = "local/busybox:latest";
    c.config.cmd = std::vector<std::string>{"sh", "-c", "echo hi"};
    c.config.env = std::vector<std::string>{"FOO=bar"};
    c.config.labels = Labels{{"torvex.managed", "true"}};
    c.config.exposed_ports = std::vector<std::string>{"8080/tcp"};
    c.host_config.cap_drop = std::vector<std::string>{};  // empty, not absent
    c.host_config.security_opt = std::vector<std::string>{"no-new-privileges:true"};
    c.host_config.sysctls = StringMap{{"net.ipv4.ip_forward", "0"}};
    c.host_config.port_bindings = std::map<std::string, std::vector<PortBinding>>{{"8080/tcp", {{"127.0.0.1", "18091"}}}};
    c.host_config.devices = std::vector<DeviceMapping>{{"/dev/kvm", "/dev/kvm", "rwm"}};
    c.host_config.device_requests = std::vector<DeviceRequest>{{"nvidia", -1, std::nullopt, std::vector<std::vector<std::string>>{{"gpu"}}, std::nullopt}};
    c.host_config.mounts = std::vector<Mount>{{.type = "volume", .source = "vol", .target = "/data"}};
    c.host_config.ulimits = std::vector<Ulimit>{{"nofile", 4096, 8192}};
    c.host_config.memory = 268435456;
    c.endpoints = std::map<std::string, EndpointSettings>{{"net", EndpointSettings{.aliases = std::vector<std::string>{"a"}}}};

    auto j = ordered_json::parse(codec::encode_container_create(c));
    EXPECT_EQ(j["Image"], "local/busybox:latest");
    EXPECT_EQ(j["Cmd"], ordered_json::parse(R"(["sh","-c","echo hi"])"));
    EXPECT_EQ(j["ExposedPorts"], ordered_json::parse(R"({"8080/tcp":{}})"));
    EXPECT_EQ(j["Labels"]["torvex.managed"], "true");
    EXPECT_FALSE(j.contains("Entrypoint"));
    EXPECT_FALSE(j.contains("Tty"));
    const auto& h = j["HostConfig"];
    EXPECT_EQ(h["CapDrop"], ordered_json::array());
    EXPECT_FALSE(h.contains("CapAdd"));
    EXPECT_FALSE(h.contains("Binds"));
    EXPECT_EQ(h["SecurityOpt"][0], "no-new-privileges:true");
    EXPECT_EQ(h["Sysctls"]["net.ipv4.ip_forward"], "0");
    EXPECT_EQ(h["PortBindings"], ordered_json::parse(R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"18091"}]})"));
    EXPECT_EQ(h["Devices"], ordered_json::parse(R"([{"PathOnHost":"/dev/kvm","PathInContainer":"/dev/kvm","CgroupPermissions":"rwm"}])"));
    EXPECT_EQ(h["DeviceRequests"], ordered_json::parse(R"([{"Driver":"nvidia","Count":-1,"Capabilities":[["gpu"]]}])"));
    EXPECT_EQ(h["Mounts"], ordered_json::parse(R"([{"Target":"/data","Source":"vol","Type":"volume"}])"));
    EXPECT_EQ(h["Ulimits"], ordered_json::parse(R"([{"Name":"nofile","Soft":4096,"Hard":8192}])"));
    EXPECT_EQ(h["Memory"], 268435456);
    EXPECT_EQ(j["NetworkingConfig"], ordered_json::parse(R"({"EndpointsConfig":{"net":{"Aliases":["a"]}}})"));
}

TEST(Encode, NetworkBodies) {
    NetworkCreate n;
    n.name = "torvex-inst-i1";
    n.driver = "bridge";
    n.enable_ipv4 = true;
    n.enable_ipv6 = false;
    n.options = StringMap{{"com.docker.network.bridge.enable_icc", "true"}};
    n.labels = Labels{{"torvex.managed", "true"}};
    EXPECT_EQ(codec::encode_network_create(n),
              R"({"Name":"torvex-inst-i1","CheckDuplicate":true,"Driver":"bridge","EnableIPv4":true,"EnableIPv6":false,)"
              R"("Options":{"com.docker.network.bridge.enable_icc":"true"},"Labels":{"torvex.managed":"true"}})");

    EXPECT_EQ(codec::encode_network_connect({"c1", std::nullopt}), R"({"Container":"c1","EndpointConfig":{}})");
    EXPECT_EQ(codec::encode_network_connect({"c1", EndpointSettings{.aliases = std::vector<std::string>{"db"}}}),
              R"({"Container":"c1","EndpointConfig":{"Aliases":["db"]}})");
    EXPECT_EQ(codec::encode_network_disconnect("c1", false), R"({"Container":"c1","Force":false})");
    EXPECT_EQ(codec::encode_volume_create({"v", std::nullopt, std::nullopt, Labels{{"a", "b"}}}),
              R"({"Name":"v","Labels":{"a":"b"}})");
    EXPECT_EQ(codec::encode_filters({{"label", {"torvex.managed=true", "torvex.instance_id"}}, {"type", {"container"}}}),
              R"({"label":["torvex.managed=true","torvex.instance_id"],"type":["container"]})");
}

TEST(Encode, RegistryAuthIsTheSevenKeyDocumentInUrlSafeBase64) {
    RegistryAuth a;
    a.server_address = "registry.example.com";
    // A token whose document would hold both "+" and "/" in the standard
    // alphabet: the engine reads only the URL-safe one.
    a.registry_token = torvex_base::Secret<std::string>("tok-A~~~?");
    const std::string document = R"({"username":null,"password":null,"auth":null,"email":null,)"
                                 R"("serveraddress":"registry.example.com","identitytoken":null,"registrytoken":"tok-A~~~?"})";
    const std::string standard = torvex_base::encode_base64(torvex_base::as_bytes(document));
    ASSERT_NE(standard.find('+'), std::string::npos);
    ASSERT_NE(standard.find('/'), std::string::npos);

    auto encoded = codec::encode_registry_auth(a);
    ASSERT_TRUE(encoded) << encoded.error();
    const std::string header = *encoded;
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos) << header;
    auto decoded = torvex_base::decode_base64(header, torvex_base::Base64Alphabet::Url, torvex_base::Padding::Padded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(torvex_base::bytes_to_string(*decoded), document);
}

// JSON holds only UTF-8: a credential that is not would travel as U+FFFD
// replacement characters and fail at the registry as wrong credentials.
TEST(Encode, RegistryAuthRefusesACredentialThatIsNotUtf8ByNameNotValue) {
    using Secret = torvex_base::Secret<std::string>;
    struct Case {
        const char* field;
        void (*set)(RegistryAuth&, std::string);
    } cases[] = {
        {"password", [](RegistryAuth& a, std::string v) { a.password = Secret(std::move(v)); }},
        {"auth", [](RegistryAuth& a, std::string v) { a.auth = Secret(std::move(v)); }},
        {"identity token", [](RegistryAuth& a, std::string v) { a.identity_token = Secret(std::move(v)); }},
        {"registry token", [](RegistryAuth& a, std::string v) { a.registry_token = Secret(std::move(v)); }},
        {"username", [](RegistryAuth& a, std::string v) { a.username = std::move(v); }},
        {"email", [](RegistryAuth& a, std::string v) { a.email = std::move(v); }},
        {"server address", [](RegistryAuth& a, std::string v) { a.server_address = std::move(v); }},
    };
    for (const auto& c : cases) {
        RegistryAuth a;
        a.username = "robot";
        c.set(a, "pa\xFFss-s3cret");
        auto refused = codec::encode_registry_auth(a);
        ASSERT_FALSE(refused) << c.field;
        EXPECT_TRUE(refused.error().refused()) << refused.error();
        EXPECT_EQ(refused.error().message, std::string("registry ") + c.field + " is not valid UTF-8");
        EXPECT_EQ(refused.error().to_string().find("s3cret"), std::string::npos);

        // Well-formed text outside ASCII is sent as it is.
        c.set(a, "p\xC3\xA4ss");
        auto encoded = codec::encode_registry_auth(a);
        ASSERT_TRUE(encoded) << c.field << ": " << encoded.error();
        auto document = torvex_base::decode_base64(*encoded, torvex_base::Base64Alphabet::Url);
        ASSERT_TRUE(document);
        EXPECT_NE(torvex_base::bytes_to_string(*document).find("p\xC3\xA4ss"), std::string::npos) << c.field;
    }
}

TEST(Decode, ErrorMessageOfTheEngine) {
    EXPECT_EQ(codec::error_message(R"({"message":"No such container: x"})"), "No such container: x");
    // Podman's extra keys are ignored.
    EXPECT_EQ(codec::error_message(R"({"cause":"no such container","message":"no container with name or ID \"x\" found","response":404})"),
              "no container with name or ID \"x\" found");
    EXPECT_EQ(codec::error_message("404 page not found\n"), "404 page not found");
    EXPECT_EQ(codec::error_message(std::string(2000, 'x')).size(), 515u);
}

TEST(Decode, ContainerInspectWithNullsAndAbsentFields) {
    auto r = codec::decode_container_inspect(R"({
      "Id": "abc", "Name": "/torvex-instance-1", "Created": "2026-01-01T00:00:00Z", "Image": "sha256:img",
      "State": {"Status": "exited", "Running": false, "ExitCode": 3, "Pid": 0, "Error": "",
                "StartedAt": "s", "FinishedAt": "f", "Health": {"Status": "unhealthy", "FailingStreak": 2}},
      "Config": {"Image": "local/busybox:latest", "Labels": {"torvex.managed": "true"}, "Env": ["A=1"],
                 "Cmd": null, "ExposedPorts": {"8080/tcp": {}}, "Tty": false},
      "HostConfig": {"CapDrop": null, "CapAdd": ["SYS_ADMIN"], "SecurityOpt": [], "Sysctls": {"net.ipv4.ip_forward": "0"},
                     "Devices": [{"PathOnHost": "/dev/dri", "PathInContainer": "/dev/dri", "CgroupPermissions": "rwm"}],
                     "DeviceRequests": [{"Driver": "nvidia", "Count": -1, "DeviceIDs": null, "Capabilities": [["gpu"]], "Options": {}}],
                     "PortBindings": {"8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "18091"}]},
                     "Memory": 268435456, "PidsLimit": null, "NanoCpus": 1.0e9, "Ulimits": null, "RestartPolicy": {"Name": "no", "MaximumRetryCount": 0}},
      "Mounts": [{"Type": "volume", "Name": "v", "Source": "/var/lib/x", "Destination": "/data", "Driver": "local", "Mode": "z", "RW": true, "Propagation": ""}],
      "NetworkSettings": {"Networks": {"n1": {"NetworkID": "nid", "IPAddress": "10.0.0.2", "Aliases": null}},
                          "Ports": {"8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "18091"}], "9090/tcp": null}},
      "GraphDriver": {"Name": "overlay2", "Data": {"MergedDir": "/m"}},
      "SomethingNew": {"x": [1, 2]}
    })");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, "abc");
    EXPECT_EQ(r->name, "/torvex-instance-1");
    EXPECT_EQ(r->state.status, "exited");
    EXPECT_EQ(r->state.exit_code, 3);
    ASSERT_TRUE(r->state.health);
    EXPECT_EQ(r->state.health->failing_streak, 2);
    EXPECT_EQ(r->config.labels->at("torvex.managed"), "true");
    EXPECT_FALSE(r->config.cmd);
    EXPECT_EQ(*r->config.exposed_ports, std::vector<std::string>{"8080/tcp"});
    EXPECT_FALSE(r->host_config.cap_drop);  // null: absent
    ASSERT_TRUE(r->host_config.security_opt);
    EXPECT_TRUE(r->host_config.security_opt->empty());  // []: present and empty
    EXPECT_EQ(r->host_config.sysctls->at("net.ipv4.ip_forward"), "0");
    EXPECT_EQ(r->host_config.devices->at(0).path_on_host, "/dev/dri");
    EXPECT_EQ(r->host_config.device_requests->at(0).driver, "nvidia");
    EXPECT_EQ(r->host_config.device_requests->at(0).capabilities->at(0).at(0), "gpu");
    EXPECT_EQ(r->host_config.nano_cpus, 1000000000);
    EXPECT_FALSE(r->host_config.pids_limit);
    EXPECT_EQ(r->host_config.restart_policy->name, "no");
    EXPECT_EQ(r->host_config.port_bindings->at("8080/tcp").at(0).host_port, "18091");
    ASSERT_EQ(r->mounts.size(), 1u);
    EXPECT_EQ(r->mounts[0].name, "v");
    EXPECT_EQ(r->mounts[0].rw, true);
    EXPECT_EQ(r->networks.at("n1").ip_address, "10.0.0.2");
    EXPECT_TRUE(r->ports.at("9090/tcp").empty());
    EXPECT_EQ(r->graph_driver->data.at("MergedDir"), "/m");
    EXPECT_NE(r->raw.find("SomethingNew"), std::string::npos);
}

TEST(Decode, AMountWithoutItsReadWriteFlagIsNeitherReadWriteNorReadOnly) {
    auto r = codec::decode_container_inspect(
        R"({"Id":"abc","Mounts":[{"Type":"volume","Name":"a","Destination":"/a","RW":false},)"
        R"({"Type":"volume","Name":"b","Destination":"/b"},{"Type":"volume","Name":"c","Destination":"/c","RW":null}]})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->mounts.size(), 3u);
    EXPECT_EQ(r->mounts[0].rw, false);
    EXPECT_EQ(r->mounts[1].rw, std::nullopt);
    EXPECT_EQ(r->mounts[2].rw, std::nullopt);
}

TEST(Decode, WrongTypesMakeTheAnswerUnreadable) {
    struct Case {
        const char* body;
        const char* where;
    };
    const Case cases[] = {
        {R"({"Id":"a","State":{"Running":"yes"}})", "State.Running"},
        {R"({"Id":"a","Config":{"Labels":{"k":1}}})", "Config.Labels.k"},
        {R"({"Id":"a","HostConfig":{"CapDrop":"NET_RAW"}})", "HostConfig.CapDrop"},
        {R"({"Id":"a","HostConfig":{"Devices":[1]}})", "HostConfig.Devices[0]"},
        {R"({"Id":"a","State":{"ExitCode":1.5}})", "State.ExitCode"},
        {R"({"Id":"a","State":{"Pid":18446744073709551615}})", "State.Pid"},
        {R"({"Id":"a","Mounts":{}})", "Mounts"},
        {R"(["not an object"])", "expected an object"},
        {R"({"Id":"a"} trailing)", "invalid JSON"},
        {R"({"Id":"a","State":{"Pid":1,"Pid":2}})", "repeated"},
        {R"({"Name":"no id"})", "Id: missing"},
    };
    for (const auto& c : cases) {
        auto r = codec::decode_container_inspect(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().code, EngineErrc::unreadable);
        EXPECT_NE(r.error().message.find(c.where), std::string::npos) << c.body << " -> " << r.error().message;
    }
}

TEST(Decode, ListsVolumesNetworksAndSystem) {
    auto list = codec::decode_container_list(R"([{"Id":"a","Names":["/x"],"Labels":{"k":"v"},"State":"running",
        "Ports":[{"IP":"127.0.0.1","PrivatePort":8080,"PublicPort":18091,"Type":"tcp"}],"Mounts":[],
        "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"10.213.0.2"}}}}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).names.at(0), "/x");
    EXPECT_EQ(list->at(0).ports.at(0).public_port, 18091);
    EXPECT_EQ(list->at(0).networks.at("bridge").ip_address, "10.213.0.2");
    EXPECT_TRUE(codec::decode_container_list("null")->empty());
    EXPECT_FALSE(codec::decode_container_list(R"({"Id":"a"})"));
    // The writable layer's size comes only with a sized listing.
    EXPECT_FALSE(list->at(0).size_rw);
    auto sized = codec::decode_container_list(R"([{"Id":"a","SizeRw":12288,"SizeRootFs":7000000},{"Id":"b","SizeRw":null}])");
    ASSERT_TRUE(sized) << sized.error();
    EXPECT_EQ(sized->at(0).size_rw, 12288);
    EXPECT_FALSE(sized->at(1).size_rw);

    auto vols = codec::decode_volume_list(R"({"Volumes":null,"Warnings":null})");
    ASSERT_TRUE(vols);
    EXPECT_TRUE(vols->volumes.empty());
    auto vol = codec::decode_volume(R"({"Name":"v","Driver":"local","Mountpoint":"/m","Labels":null,"Scope":"local"})");
    ASSERT_TRUE(vol);
    EXPECT_FALSE(vol->labels);

    auto net = codec::decode_network_inspect(R"({"Name":"n","Id":"nid","Driver":"bridge","Labels":{},
        "IPAM":{"Driver":"default","Config":[{"Subnet":"10.214.0.0/24","Gateway":"10.214.0.1"}]},
        "Containers":{"cid":{"Name":"c","IPv4Address":"10.214.0.2/24"}}})");
    ASSERT_TRUE(net) << net.error();
    ASSERT_TRUE(net->labels);
    EXPECT_TRUE(net->labels->empty());
    EXPECT_EQ(net->ipam.config->at(0).subnet, "10.214.0.0/24");
    EXPECT_EQ(net->containers.at("cid").name, "c");

    auto info = codec::decode_info(R"({"ID":"GGAJ","Name":"host","Driver":"overlay2",
        "DriverStatus":[["Backing Filesystem","extfs"]],"Runtimes":{"runc":{"path":"runc"},"io.containerd.runc.v2":{}},
        "DefaultRuntime":"runc","SecurityOptions":["name=seccomp,profile=default"],"NCPU":8,"CgroupVersion":"1"})");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->driver_status.at(0), (std::vector<std::string>{"Backing Filesystem", "extfs"}));
    ASSERT_EQ(info->runtimes.size(), 2u);
    EXPECT_EQ(info->ncpu, 8);
    // An entry of one text is kept as it is (a caller asks whether it has a second).
    auto single = codec::decode_info(R"({"DriverStatus":[["driver-type"],[]]})");
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(single->driver_status, (std::vector<std::vector<std::string>>{{"driver-type"}, {}}));
    EXPECT_TRUE(codec::decode_info(R"({"DriverStatus":null})"));
    EXPECT_FALSE(codec::decode_info(R"({"DriverStatus":[["a",1]]})"));
    EXPECT_FALSE(codec::decode_info(R"({"DriverStatus":["a"]})"));

    auto version = codec::decode_version(R"({"Version":"20.10.24","ApiVersion":"1.41","MinAPIVersion":"1.12",
        "Components":[{"Name":"Engine","Version":"20.10.24"}]})");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->min_api_version, "1.12");
    EXPECT_EQ(version->components.at(0).name, "Engine");
}

TEST(Decode, ImageInspectWithVolumePaths) {
    auto image = codec::decode_image_inspect(R"({"Id":"sha256:ab","RepoDigests":null,
        "Config":{"Volumes":{"/data":{},"/var/lib/app":{}},"Cmd":["/bin/sh"]},"RootFS":{"Layers":["sha256:l1"]}})");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->config.volumes, (std::vector<std::string>{"/data", "/var/lib/app"}));
    EXPECT_TRUE(image->repo_digests.empty());
    auto none = codec::decode_image_inspect(R"({"Id":"sha256:ab","Config":{"Volumes":null}})");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->config.volumes);
    EXPECT_FALSE(codec::decode_image_inspect(R"({"Id":"sha256:ab","Config":{"Volumes":["/data"]}})"));
}

TEST(Decode, ProgressItemsAndTheirErrors) {
    auto p = codec::decode_progress(R"({"status":"Downloading","progressDetail":{"current":100,"total":2000},"id":"abc"})");
    ASSERT_TRUE(p);
    auto* progress = std::get_if<PullProgress>(&*p);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->id, "abc");
    EXPECT_EQ(progress->current, 100);
    EXPECT_EQ(progress->total, 2000);

    auto empty_detail = codec::decode_progress(R"({"status":"Pulling from x","progressDetail":{}})");
    ASSERT_TRUE(empty_detail);
    EXPECT_FALSE(std::get<PullProgress>(*empty_detail).current);

    auto failure = codec::decode_progress(R"({"errorDetail":{"message":"manifest unknown"},"error":"other text"})");
    ASSERT_TRUE(failure);
    EXPECT_EQ(std::get<codec::StreamFailure>(*failure).message, "manifest unknown");
    auto only_error = codec::decode_progress(R"({"error":"denied"})");
    ASSERT_TRUE(only_error);
    EXPECT_EQ(std::get<codec::StreamFailure>(*only_error).message, "denied");
    EXPECT_FALSE(codec::decode_progress(R"({"status":5})"));
}

TEST(Decode, EventsWaitAndPathStat) {
    auto e = codec::decode_event(R"({"status":"die","id":"cid","Type":"container","Action":"die",
        "Actor":{"ID":"cid","Attributes":{"exitCode":"0","torvex.managed":"true"}},"scope":"local","time":1,"timeNano":1000000001})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->type, "container");
    EXPECT_EQ(e->action, "die");
    EXPECT_EQ(e->actor.attributes.at("exitCode"), "0");
    EXPECT_EQ(e->time_nano, 1000000001);

    auto w = codec::decode_wait(R"({"StatusCode":137,"Error":null})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status_code, 137);
    EXPECT_FALSE(w->error);
    auto w2 = codec::decode_wait(R"({"StatusCode":0,"Error":{"Message":"boom"}})");
    ASSERT_TRUE(w2);
    EXPECT_EQ(w2->error, "boom");

    auto s = codec::decode_path_stat(R"({"name":"etc","size":4096,"mode":2147484141,"mtime":"t","linkTarget":""})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->is_dir());
    EXPECT_FALSE(s->is_symlink());
    EXPECT_EQ(s->mode & 0777u, 0755u);
}

}  // namespace
}  // namespace torvex_engine
