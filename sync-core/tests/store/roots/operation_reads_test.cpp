#include "store/roots/operation_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using OperationReads = FreshStoreTest;

TEST_F(OperationReads, dependencies_come_in_byte_order_up_to_the_limit) {
  const auto root = as_root("root-a");
  // 200 prerequisites written out of order, with ids whose byte order
  // differs from any case-folding order.
  std::string rows = "INSERT INTO sync_roots(root_key) VALUES ('root-a');";
  std::vector<std::string> ids;
  for (int i = 199; i >= 0; --i) {
    std::string id = (i % 2 ? "B-" : "a-") + std::to_string(1000 + i);
    ids.push_back(id);
    rows += "INSERT INTO operation_dependencies(root_key,operation_id,depends_on_operation_id) VALUES ('root-a',"
            "'op-1','" + id + "');";
  }
  exec(loose(rows));
  std::sort(ids.begin(), ids.end());

  auto first = list_operation_dependencies(conn(), root, "op-1", 129);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(*first, std::vector<std::string>(ids.begin(), ids.begin() + 129));

  auto all = list_all_operation_dependencies(conn(), root, "op-1");
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(*all, ids);

  auto none = list_operation_dependencies(conn(), root, "op-2", 129);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(OperationReads, payload_of_a_missing_task_is_no_row_and_the_clock_has_its_form) {
  const auto root = as_root("root-a");
  exec(loose("INSERT INTO operation_tasks VALUES ('root-a','op-1','p',1,'reconcile_local_observation','metadata',"
             "'p4_background','[]','[]',NULL,'[]','{\"payload\":\"Noop\"}','idem-1',1);"));
  auto payload = load_operation_payload(conn(), root, "op-1");
  ASSERT_TRUE(payload) << payload.error().describe();
  EXPECT_EQ(*payload, "{\"payload\":\"Noop\"}");

  auto missing = load_operation_payload(conn(), root, "op-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);

  auto clock = read_store_clock(conn());
  ASSERT_TRUE(clock) << clock.error().describe();
  ASSERT_EQ(clock->size(), 19u);
  for (std::size_t i = 0; i < clock->size(); ++i) {
    SCOPED_TRACE(i);
    const char c = (*clock)[i];
    if (i == 4 || i == 7) EXPECT_EQ(c, '-');
    else if (i == 10) EXPECT_EQ(c, ' ');
    else if (i == 13 || i == 16) EXPECT_EQ(c, ':');
    else EXPECT_TRUE(c >= '0' && c <= '9');
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
