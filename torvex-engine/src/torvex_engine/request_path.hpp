#pragma once
// Building request targets from outside input. Every id, name and image
// reference that goes into a path or a query passes one of the checks here and
// is percent-encoded, so that no input can address another endpoint: the
// engine decodes "%2F" back into "/" before routing and cleans "..", so
// encoding alone is not enough; characters outside each kind's grammar are
// refused before any request is made.
//
//   object names and ids (containers, networks, volumes):
//       [A-Za-z0-9][A-Za-z0-9_.-]*, at most 255 bytes
//   image references: [domain/]path[:tag][@algorithm:hex], with Docker's
//       grammar for each part (lower-case path components, a tag of at most
//       128 word characters, dots and dashes, a digest of at least 32 hex
//       digits), or a bare image id

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvex_engine/error.hpp"

namespace torvex_engine {

enum class ObjectKind { container, network, volume };

std::string_view object_kind_name(ObjectKind kind);

inline constexpr std::size_t kMaxObjectName = 255;
inline constexpr std::size_t kMaxImageName = 255;
inline constexpr std::size_t kMaxTag = 128;

// Checks a container, network or volume id or name.
EngineResult<void> validate_object_name(ObjectKind kind, std::string_view name);

// Checks an image reference (or image id) for a path or a query.
EngineResult<void> validate_image_reference(std::string_view reference);

// Checks a repository name without tag or digest (the `repo` of an import).
EngineResult<void> validate_repository(std::string_view repository);

// Checks a tag alone.
EngineResult<void> validate_tag(std::string_view tag);

// The path segment for an object: validated, then encoded.
EngineResult<std::string> object_segment(ObjectKind kind, std::string_view name);

// The path part for an image (its slashes are part of the engine's route).
EngineResult<std::string> image_segment(std::string_view reference);

// A query string built in order, each key and value form-encoded.
class Query {
public:
    Query& add(std::string_view key, std::string_view value);
    // "1" or "0", as the engine reads flags.
    Query& flag(std::string_view key, bool value) { return add(key, value ? "1" : "0"); }
    Query& number(std::string_view key, long long value);

    bool empty() const { return items_.empty(); }
    // "" when empty, else "?k=v&k=v".
    std::string str() const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace torvex_engine
