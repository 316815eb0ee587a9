#pragma once
// The Docker Engine API client: containers, images, networks, volumes,
// archives, the event stream and the engine's system information, over the
// engine's Unix-domain socket (Docker, or Podman's compatible service).
//
//   auto socket = TORVEX_TRY(engine_socket_path("unix:///var/run/docker.sock"));
//   auto engine = TORVEX_TRY(Client::create(executor, {.socket = socket}));
//   auto created = co_await engine->create_container(create, "torvex-instance-1");
//   if (!created && created.error().conflict()) …
//
// The API version is negotiated once, from GET /version, before the first
// versioned request: the highest version both this client and the engine know
// (see api_version.hpp). A failed negotiation is tried again by the next call.
//
// Every id, name and reference that goes into a request's path or query is
// checked and percent-encoded (request_path.hpp); a request with one that
// does not pass fails with EngineErrc::invalid_argument before anything is sent.
//
// Each call is one request, except the first versioned one, which negotiates.
// An ordinary answer must arrive within ClientOptions::request_timeout; waits
// for a container to stop and the streams (events, pull progress) have no
// time limit. Every operation ends at once when the awaiting coroutine's
// cancellation slot is signalled, as every runtime wait does: the co_await
// throws boost::system::system_error(operation_aborted). A stream whose read
// was cancelled stays ended (EngineErrc::cancelled); it also ends when
// dropped. Nothing here logs, and no error text carries a request's
// credentials.
//
// A Client is shared (std::shared_ptr) and may be used from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "torvex_engine/api_version.hpp"
#include "torvex_engine/error.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_engine {

template <class T>
using Task = boost::asio::awaitable<EngineResult<T>>;

// The engine's usual address: "unix://" followed by the socket's path.
inline constexpr std::string_view kDefaultEngineAddress = "unix:///var/run/docker.sock";

// The socket path of an engine address "unix://PATH". Any other form (another
// scheme, upper-case "UNIX://", an empty path, a NUL byte) is refused with
// EngineErrc::invalid_argument: this client speaks only to a local socket.
EngineResult<std::filesystem::path> engine_socket_path(std::string_view address);

struct ClientOptions {
    // Path of the engine's Unix-domain socket.
    std::filesystem::path socket{"/var/run/docker.sock"};
    // Limit on each ordinary answer (not on waits and streams).
    std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Chunks of a streamed body that may wait unread before the transfer is
    // paused: with the size of one partial item, the bound on a stream's memory.
    std::size_t stream_queue_chunks = 16;
    // Largest single event or progress item accepted from a stream.
    std::size_t max_stream_item_bytes = 1u << 20;
};

class Client;
struct StreamState;

// The engine's event stream (GET /events): one Event at a time. The body is
// read as it is polled, so an unread stream holds at most the client's queue
// of chunks and pauses the engine's sending when that is full.
class EventStream {
public:
    EventStream(EventStream&&) noexcept;
    EventStream& operator=(EventStream&&) noexcept;
    ~EventStream();

    // The next event; nothing when the engine ended the stream cleanly
    // between events; an error when it broke off, sent something that is not
    // an event, or an earlier read was cancelled (a cancelled read throws).
    // After the end or an error every call answers the same.
    Task<std::optional<Event>> next();

private:
    friend class Client;
    explicit EventStream(std::unique_ptr<StreamState> state);
    std::unique_ptr<StreamState> state_;
};

// A pull's progress stream (POST /images/create). An error that the engine
// reports inside the stream (`errorDetail`) ends it as EngineErrc::stream with
// the engine's message; the pull has then failed.
class PullStream {
public:
    PullStream(PullStream&&) noexcept;
    PullStream& operator=(PullStream&&) noexcept;
    ~PullStream();

    // The next progress item; nothing once the pull has finished.
    Task<std::optional<PullProgress>> next();

private:
    friend class Client;
    explicit PullStream(std::unique_ptr<StreamState> state);
    std::unique_ptr<StreamState> state_;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    struct Impl;

    // Connects nothing yet: the first request opens the socket.
    static EngineResult<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& options() const;

    // --- System
    // GET /_ping.
    Task<void> ping();
    // GET /version (not versioned).
    Task<Version> version();
    // The negotiated API version; negotiates when none is yet.
    Task<ApiVersion> api_version();
    // GET /info.
    Task<SystemInfo> info();

    // --- Containers
    // POST /containers/create; `name` and `platform` go into the query when given.
    Task<CreatedContainer> create_container(ContainerCreate create, std::optional<std::string> name = {},
                                            std::optional<std::string> platform = {});
    Task<ContainerInspect> inspect_container(std::string id);
    Task<std::vector<ContainerSummary>> list_containers(ContainerListOptions options = {});
    // 304 when it runs already.
    Task<void> start_container(std::string id);
    // `timeout` is the seconds the engine waits before it kills the
    // container (the engine's default when absent); 304 when it was not running.
    Task<void> stop_container(std::string id, std::optional<int> timeout = {});
    Task<void> restart_container(std::string id, std::optional<int> timeout = {});
    // `signal` by name ("SIGTERM", "HUP") or number; the engine's SIGKILL when absent.
    Task<void> kill_container(std::string id, std::optional<std::string> signal = {});
    // Waits (without a time limit) until the condition holds.
    Task<WaitResult> wait_container(std::string id, WaitCondition condition = WaitCondition::not_running);
    Task<void> remove_container(std::string id, RemoveContainerOptions options = {});
    // The output so far (no following), at most options.max_bytes of it.
    Task<Logs> container_logs(std::string id, LogsOptions options = {});
    // PUT /containers/{id}/archive: unpacks the tar `archive` under the
    // absolute directory `path` of the container.
    Task<void> put_archive(std::string id, std::string path, std::string archive, PutArchiveOptions options = {});
    // HEAD /containers/{id}/archive: the status of `path` in the container;
    // 404 when the container or the path does not exist.
    Task<PathStat> stat_path(std::string id, std::string path);

    // --- Images
    Task<ImageInspect> inspect_image(std::string reference);
    Task<std::vector<ImageSummary>> list_images(ImageListOptions options = {});
    // POST /images/create?fromImage={reference}&platform={platform}. The
    // reference carries its own tag or digest. `auth` goes into X-Registry-Auth.
    // Completes once the engine has accepted the pull (an error status, such
    // as 404 for an image the registry does not have, comes back here);
    // the progress follows through the stream.
    Task<PullStream> pull_image(std::string reference, std::optional<RegistryAuth> auth = {},
                                std::string platform = {});
    // POST /images/create?fromSrc=-: a root file system (a tar archive) as
    // the image repository:tag. Gives the engine's last status (the image id).
    Task<std::string> import_image(std::string archive, ImportOptions options);
    Task<std::vector<ImageDeleteItem>> remove_image(std::string reference, RemoveImageOptions options = {});

    // --- Networks
    Task<CreatedNetwork> create_network(NetworkCreate create);
    Task<NetworkInspect> inspect_network(std::string id);
    Task<std::vector<NetworkInspect>> list_networks(Filters filters = {});
    Task<void> connect_network(std::string network, NetworkConnect connect);
    Task<void> disconnect_network(std::string network, std::string container, bool force = false);
    Task<void> remove_network(std::string id);

    // --- Volumes
    Task<Volume> create_volume(VolumeCreate create);
    Task<Volume> inspect_volume(std::string name);
    Task<VolumeList> list_volumes(Filters filters = {});
    // `force` is sent only when set.
    Task<void> remove_volume(std::string name, bool force = false);

    // --- Events
    // GET /events. Completes once the engine has answered the request.
    Task<EventStream> events(EventOptions options = {});

    explicit Client(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace torvex_engine
