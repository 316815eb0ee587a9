#pragma once
// What the host is: the parts of the host inventory other subsystems read.

#include <string>
#include <string_view>

namespace torvex_compute_core {

// The host's name (gethostname), trimmed of white space; "unknown" when it
// cannot be read, is not UTF-8 or is empty once trimmed. Never fails.
std::string local_host_name();

// The rules of local_host_name applied to a name as the system hands it
// over (cut at the first NUL).
std::string host_name_from(std::string_view raw);

}  // namespace torvex_compute_core
