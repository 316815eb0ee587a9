#pragma once
// The compute daemon's reading of the platform's refusals.

#include "torvex_compute_core/identity.hpp"

namespace torvex_compute_core {

// True only for a refusal with HTTP status 403 whose body is the platform's
// error object with the code "organization_suspended".
bool is_organization_suspended(const MachineIdentityError& e);

}  // namespace torvex_compute_core
