#pragma once
// Tar archives for the engine's archive endpoint (PUT /containers/{id}/archive),
// which takes a tar stream and unpacks it under a directory of the container.

#include <cstdint>
#include <string>
#include <string_view>

#include "torvex_base/result.hpp"

namespace torvex_engine {

struct TarMember {
    // Path inside the archive, relative ("marker", "etc/app.conf"); no "."
    // or ".." components, no empty components, no NUL.
    std::string name;
    std::string content;
    std::uint32_t mode = 0644;  // permission bits only
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
};

// A tar archive holding exactly one regular file. The result ends right after
// the two closing zero blocks (no padding to a tape block).
torvex_base::Result<std::string> make_tar(const TarMember& member);

}  // namespace torvex_engine
