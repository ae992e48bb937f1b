#include "store/db/sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora::test {
namespace {

// Shared statement text joins at compile time into one fixed text.
TEST(SqlText, pieces_join_at_compile_time) {
  static constexpr core::sql::ConstText filter = " WHERE phase<>'writer_committed'";
  static constexpr auto joined = "SELECT operation_id FROM remote_apply_checkpoints" + filter + " LIMIT 1";
  static_assert(std::string_view(joined) ==
                "SELECT operation_id FROM remote_apply_checkpoints WHERE phase<>'writer_committed' LIMIT 1");
  static_assert(joined.view().size() == joined.chars.size() - 1 && joined.chars.back() == '\0');
  static constexpr auto twice = filter + filter;
  EXPECT_EQ(std::string_view(twice), std::string(filter.view()) + std::string(filter.view()));
}

}  // namespace
}  // namespace velmora::test
