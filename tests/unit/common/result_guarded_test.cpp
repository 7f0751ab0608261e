/*
 * Checks that Result holds either a value or an error, also when the value type is void, and that
 * Guarded stops serving its value once an update throws. The Guarded test is one sequence: its
 * later steps rely on the throwing update before them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/guarded.h"
#include "common/result.h"

namespace launcher {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return unexpected(std::string("odd"));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);

  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> failed = unexpected(std::string("no"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

TEST(Guarded, AnExceptionInsideAnUpdatePoisonsItAndLaterChangesAreSkipped) {
  Guarded<int> g(1);
  EXPECT_TRUE(g.update([](int& v) { v = 2; }));
  EXPECT_THROW(g.update([](int& v) {
    v = 3;
    throw std::runtime_error("died holding the lock");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  // The caller goes on: the change is skipped and reads give nothing.
  EXPECT_FALSE(g.update([](int& v) { v = 4; }));
  EXPECT_FALSE(g.copy().has_value());
  int seen = 0;
  g.update_even_if_poisoned([&](int& v) { seen = v; });
  // The 3 was written before the throw and is not rolled back; the skipped update would have left
  // 4.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace launcher
