/*
 * Pins the tenant table at twelve rows, slug lookup in any letter case and index 1 as the
 * fallback, comparing addresses to show that lookups return the table's own rows.
 */
#include "main/tenant.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(TenantTable, HoldsTwelveRowsAndTheDefaultSlugSelectsItsRowInAnyCase) {
  ASSERT_EQ(tenant_table().size(), 12u);
  const TenantInfo& row = resolve_tenant(DEFAULT_TENANT_SLUG);
  EXPECT_EQ(row.slug, DEFAULT_TENANT_SLUG);
  EXPECT_EQ(resolve_tenant("TESSALY").slug, "tessaly");
  EXPECT_EQ(&resolve_tenant("TeSsAlY"), &resolve_tenant("tessaly"));
}

TEST(TenantTable, AnUnknownSlugFallsBackToTheSecondRow) {
  EXPECT_EQ(&resolve_tenant("nowhere"), &tenant_table()[1]);
  EXPECT_EQ(&resolve_tenant(""), &tenant_table()[1]);
}

}  // namespace
}  // namespace launcher
