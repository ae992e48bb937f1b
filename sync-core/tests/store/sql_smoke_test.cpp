#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/sql.h"
#include "support/temp_dir.h"

namespace velmora::core::sql {
namespace {

TEST(Sqlite, library_is_the_pinned_amalgamation) {
  static_assert(SQLITE_VERSION_NUMBER >= 3049000);
  EXPECT_GE(sqlite3_libversion_number(), 3049000);
}

}  // namespace
}  // namespace velmora::core::sql
