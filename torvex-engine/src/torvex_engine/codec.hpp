#pragma once
// JSON forms of the engine API's requests and answers (internal to the
// library: its .cpp files alone include it). Requests are written with their
// keys in the API's order, absent optional fields left out. Answers are read
// leniently where the API is lenient (unknown keys are skipped, null stands for
// absent) and strictly where it is not: a field of the wrong type makes the
// whole answer unreadable rather than silently empty.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvex_engine/error.hpp"
#include "torvex_engine/models.hpp"

namespace torvex_engine::codec {

// Upper bound of one answer or stream item that is parsed as JSON.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

std::string encode_container_create(const ContainerCreate& create);
std::string encode_network_create(const NetworkCreate& create);
std::string encode_network_connect(const NetworkConnect& connect);
std::string encode_network_disconnect(std::string_view container, bool force);
std::string encode_volume_create(const VolumeCreate& create);
// {"key":["value",…],…}
std::string encode_filters(const Filters& filters);
// The X-Registry-Auth header value: the seven-key document in base64 with the
// URL-safe alphabet and "=" padding. A credential that is not UTF-8 is refused
// (invalid_argument, naming the field only).
EngineResult<std::string> encode_registry_auth(const RegistryAuth& auth);

// The engine's `message` from an error answer's body; the body itself (cut
// short) when it is not the API's error object.
std::string error_message(std::string_view body);

EngineResult<Version> decode_version(std::string_view body);
EngineResult<SystemInfo> decode_info(std::string_view body);
EngineResult<CreatedContainer> decode_created_container(std::string_view body);
EngineResult<ContainerInspect> decode_container_inspect(std::string_view body);
EngineResult<std::vector<ContainerSummary>> decode_container_list(std::string_view body);
EngineResult<WaitResult> decode_wait(std::string_view body);
EngineResult<PathStat> decode_path_stat(std::string_view json);
EngineResult<ImageInspect> decode_image_inspect(std::string_view body);
EngineResult<std::vector<ImageSummary>> decode_image_list(std::string_view body);
EngineResult<std::vector<ImageDeleteItem>> decode_image_delete(std::string_view body);
EngineResult<CreatedNetwork> decode_created_network(std::string_view body);
EngineResult<NetworkInspect> decode_network_inspect(std::string_view body);
EngineResult<std::vector<NetworkInspect>> decode_network_list(std::string_view body);
EngineResult<Volume> decode_volume(std::string_view body);
EngineResult<VolumeList> decode_volume_list(std::string_view body);
EngineResult<Event> decode_event(std::string_view item);

// One item of a pull or import progress stream: progress, or the error the
// engine reports in it (`errorDetail.message`, else `error`).
struct StreamFailure {
    std::string message;
};
EngineResult<std::variant<PullProgress, StreamFailure>> decode_progress(std::string_view item);

}  // namespace torvex_engine::codec
