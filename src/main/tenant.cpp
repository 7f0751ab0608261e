/*
 * Finds a tenant by linear scan, first match winning; the fallback needs at least two rows.
 */
#include "main/tenant.h"

#include "common/text.h"

namespace launcher {

const TenantInfo& resolve_tenant(std::string_view slug) {
  const auto table = tenant_table();
  for (const TenantInfo& row : table) {
    if (ascii_iequals(row.slug, slug)) return row;
  }
  return table[1];
}

}  // namespace launcher
