#include "store/placeholders/ready_resident_binds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::string task_row(std::string_view id, int order, std::string_view mode) {
  return "INSERT INTO operation_tasks VALUES ('root-a', '" + std::string(id) +
         "', 'plan', 0, 'create_placeholder', 'platform', 'p4_background', '[]', '[\"item\"]', 4, '[]',"
         " '{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{\"CreatePlaceholder\":{\"materialization_mode\":\"" +
         std::string(mode) + "\"}}}}}', 'key-" + std::string(id) + "', " + std::to_string(order) + ");"
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state)"
         " VALUES ('root-a', '" + std::string(id) + "', 0, 'runnable');";
}

std::string upload_row(std::string_view id, std::uint8_t mutation, std::string_view echo_state,
                       std::string_view attempt_state) {
  return "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state)"
         " VALUES ('root-a', '" + std::string(id) + "', 1, '" + std::string(attempt_state) + "');"
         "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id,"
         " local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_fingerprint, expected_size,"
         " expected_placement, response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms)"
         " VALUES ('root-a', 1, '" + std::string(id) + "', " + blob(32, mutation) + ", " + blob(32, mutation) +
         ", 1, 'file_create', 'file', 'fp', 10, " + test::placement("a.txt") + ", 'responded', 'observed', '" +
         std::string(echo_state) + "', " + (echo_state == "echoed" ? "4" : "NULL") + ", 0);";
}

std::string depends(std::string_view task, std::string_view on) {
  return "INSERT INTO operation_dependencies VALUES ('root-a', '" + std::string(task) + "', '" + std::string(on) + "');";
}

// bind-1 and bind-4 are ready (bind-4's upload was handed off to a mutation
// that succeeded); bind-2 has two dependencies, bind-3 waits for its echo,
// and hydrate-5 is not a resident bind.
class ReadyResidentBindsTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked("INSERT INTO sync_roots(root_key) VALUES ('root-a');" +
                   task_row("bind-1", 1, "BindExistingResident") + task_row("bind-2", 2, "BindExistingResident") +
                   task_row("bind-3", 3, "BindExistingResident") + task_row("bind-4", 4, "BindExistingResident") +
                   task_row("create-5", 5, "CreateIfMissing") + upload_row("up-1", 1, "echoed", "succeeded") +
                   upload_row("up-2", 2, "echoed", "succeeded") + upload_row("up-3", 3, "pending", "succeeded") +
                   upload_row("up-4", 4, "echoed", "blocked") +
                   "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state)"
                   " VALUES ('root-a', 'mut-4', 1, 'succeeded');"
                   "INSERT INTO mutation_echo_handoffs VALUES ('root-a', 1, 'up-4', 'mut-4', 0);" +
                   depends("bind-1", "up-1") + depends("bind-2", "up-1") + depends("bind-2", "up-2") +
                   depends("bind-3", "up-3") + depends("bind-4", "up-4") + depends("create-5", "up-1"));
  }
  std::vector<std::string> listed(const std::optional<ResidentBindCursor>& cursor, std::size_t limit) {
    auto r = list_ready_bind_existing_resident_tasks(store(), as_root("root-a"), 7, 1000, cursor, limit);
    EXPECT_TRUE(r) << r.error().describe();
    std::vector<std::string> ids;
    if (r)
      for (const auto& t : *r) {
        EXPECT_EQ(t.dispatch_value, 7u);
        ids.push_back(t.operation_id);
      }
    return ids;
  }
};

TEST_F(ReadyResidentBindsTest, only_binds_whose_single_creation_echoed_and_settled_are_listed_page_by_page) {
  EXPECT_EQ(listed(std::nullopt, 512), (std::vector<std::string>{"bind-1", "bind-4"}));
  EXPECT_EQ(listed(std::nullopt, 1), std::vector<std::string>{"bind-1"});
  EXPECT_EQ(listed(ResidentBindCursor{1, "bind-1"}, 1), std::vector<std::string>{"bind-4"});
  EXPECT_TRUE(listed(ResidentBindCursor{4, "bind-4"}, 1).empty());

  exec("UPDATE operation_attempts SET state='waiting_retry', not_before_unix_ms=2000 WHERE operation_id='bind-1'");
  EXPECT_EQ(listed(std::nullopt, 512), std::vector<std::string>{"bind-4"}) << "not due before 2000";
}

TEST_F(ReadyResidentBindsTest, arguments_out_of_range_fail_as_an_unusable_load) {
  struct Case {
    const char* name;
    std::uint64_t dispatch;
    std::int64_t now;
    std::size_t limit;
  };
  for (const Case& c : {Case{"limit 0", 7, 0, 0}, Case{"limit 513", 7, 0, 513}, Case{"negative time", 7, -1, 1},
                        Case{"dispatch value 0", 0, 0, 1}}) {
    SCOPED_TRACE(c.name);
    auto r = list_ready_bind_existing_resident_tasks(store(), as_root("root-a"), c.dispatch, c.now, std::nullopt,
                                                     c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database,
              (StoreDatabaseFailure{std::nullopt, StoreOperation::load, StoreErrorKind::invalid_stored_data,
                                    std::nullopt}));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
