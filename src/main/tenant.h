#pragma once

#include "common/build_settings.h"

namespace launcher {

// The row whose slug equals the slug under ASCII case-insensitive comparison; the table's second
// row when none does.
const TenantInfo& resolve_tenant(std::string_view slug);

}  // namespace launcher
