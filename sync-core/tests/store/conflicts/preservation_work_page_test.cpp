#include "store/conflicts/preservation_work_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// A work item of root-a whose id and family key are filled with `n`.
std::string page_item(std::uint8_t n, const std::string& kind, const std::string& state, int priority = 0,
                      int generation = 1) {
  return "INSERT INTO preservation_work_items VALUES (" + blob(32, n) + ",'" + kind + "','" + state + "'," +
         std::to_string(priority) + ",'root-a'," + std::to_string(generation) + "," + blob(32, n) +
         ",0,CAST('pres-" + std::to_string(n) + "' AS BLOB),0,1);";
}

class PreservationWorkPage : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // 70 runnable items of the active generation (families 1 to 70, eligible
    // and started in turn), one finalization of a retired generation, which
    // still runs and sorts last by its priority, and three that do not run.
    std::string rows = root_authority_rows();
    for (int n = 1; n <= 70; ++n)
      rows += page_item(static_cast<std::uint8_t>(n), "preservation", n % 2 ? "eligible" : "started");
    rows += page_item(0xf2, "finalization", "eligible", 3, 2);
    rows += page_item(0xf0, "preservation", "parked");
    rows += page_item(0xf1, "preservation", "eligible", 0, 2);
    rows += page_item(0xf3, "registration", "committed");
    exec(loose(rows));
  }

  std::vector<core::PreservationWorkCandidateRow> page(const std::optional<core::PreservationWorkCandidateRow>& after,
                                                       const std::optional<core::LocalOnlyWorkScope>& scope = {}) {
    std::optional<core::PreservationWorkPosition> cursor;
    if (after) {
      cursor = core::PreservationWorkPosition{after->priority_class,         after->root_key,
                                              after->authority_generation,   after->work_family_key,
                                              after->family_generation_sort, after->operation_sort_key,
                                              after->registration_ordinal_sort, after->work_revision};
    }
    auto rows = core::select_preservation_work_page(store(), cursor, scope);
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<core::PreservationWorkCandidateRow>{};
  }
};

TEST_F(PreservationWorkPage, walks_the_runnable_work_in_order_sixty_four_at_a_time) {
  const auto first = page(std::nullopt);
  ASSERT_EQ(first.size(), core::preservation_work_page_size);
  const std::string op = "pres-1";
  EXPECT_EQ(first.front(), (core::PreservationWorkCandidateRow{core::sql::Bytes(32, 1), "preservation", 0, "root-a", 1,
                                                               core::sql::Bytes(32, 1), 0,
                                                               core::sql::Bytes(op.begin(), op.end()), 0, 1}));
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].work_id, core::sql::Bytes(32, static_cast<std::uint8_t>(i + 1)));

  const auto second = page(first.back());
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second.front().work_id, core::sql::Bytes(32, 65));
  EXPECT_EQ(second.back().work_id, core::sql::Bytes(32, 0xf2)) << "finalization work outlives its generation";
  EXPECT_EQ(second.back().work_kind, "finalization");
  EXPECT_TRUE(page(second.back()).empty());
}

TEST_F(PreservationWorkPage, a_local_only_scope_and_a_bad_row_are_told_apart) {
  // The local-only gate admits nothing yet once a root is named.
  const core::sql::Bytes registration(32, 9);
  EXPECT_TRUE(page(std::nullopt, core::LocalOnlyWorkScope{"root-a", 1, registration}).empty());

  // A work id stored as text fails the whole page.
  exec(loose("UPDATE preservation_work_items SET work_id='text' WHERE work_id=" + blob(32, 3) + ";"));
  auto rows = core::select_preservation_work_page(store(), std::nullopt, std::nullopt);
  ASSERT_FALSE(rows);
  ASSERT_TRUE(rows.error().is_database()) << rows.error().describe();
  EXPECT_EQ(rows.error().database.operation, core::StoreOperation::load);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
