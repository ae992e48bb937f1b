#include "store/local_objects/folder_create_pending.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::string event_row(std::string_view id, int sequence, std::string_view kind, std::string_view status,
                      std::string_view planned) {
  return "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
         " observed_platform_key, observed_generation, observed_creation_evidence, observed_size,"
         " observed_modified_100ns, planned_operation_id, status, observed_unix_ms, durable_order,"
         " replay_facts_digest) VALUES ('root-a', '" + std::string(id) + "', " + blob(32, 0xa1) + ", " +
         std::to_string(sequence) + ", 'watcher_scan', '" + std::string(kind) + "', " + blob(32, 0x42) +
         ", 1, 0, 0, 0, " + std::string(planned) + ", '" + std::string(status) + "', 0, " + std::to_string(sequence) +
         ", " + blob(32, 0) + ");";
}

// A folder created locally (object 0xa1, event ev-1 still pending).
class FolderCreatePendingTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(
        "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
        " creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size, current_modified_100ns,"
        " local_change_sequence, last_event_id, last_event_unix_ms, last_order) VALUES ('root-a', " +
        blob(32, 0xa1) + ", " + blob(32, 0x42) + ", 1, 0, 'folder', 'present', 'dirty', " + test::placement("New") +
        ", 0, 0, 1, 'ev-1', 0, 1);" + event_row("ev-1", 1, "created", "pending", "NULL"));
  }
  bool pending(std::string_view event = "ev-1") {
    std::array<std::uint8_t, 32> id{};
    id.fill(0xa1);
    auto r = local_folder_create_pending(store(), as_root("root-a"), LocalObjectId(id), event);
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }
};

TEST_F(FolderCreatePendingTest, a_new_folder_is_pending_until_anything_takes_it_up) {
  EXPECT_TRUE(pending());
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"linked to an item", "UPDATE local_objects SET linked_item_id='item-1', linked_scope_id='s1'"},
      {"its event planned", "UPDATE local_observation_journal SET status='planned', planned_operation_id='other'"},
      {"an echo expectation names it",
       "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id,"
       " local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_size, expected_placement,"
       " response_state, scan_state, echo_state, created_unix_ms) VALUES ('root-a', 1, 'mk-1', " + blob(32, 1) +
           ", " + blob(32, 0xa1) + ", 1, 'folder_create', 'folder', 0, " + test::placement("New") +
           ", 'pending', 'pending', 'pending', 0)"},
      {"a create_remote_folder task names its event",
       "INSERT INTO operation_tasks VALUES ('root-a', 'mk-1', 'plan', 0, 'create_remote_folder', 'metadata',"
       " 'p3_user_mutation', '[\"ev-1\"]', '[]', NULL, '[]', '{}', 'key-mk-1', 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_unchecked("SAVEPOINT c;" + c.change);
    EXPECT_FALSE(pending());
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(FolderCreatePendingTest, only_a_creation_planned_as_a_folder_create_keeps_a_later_event_pending) {
  for (const auto& [intent, expected] : {std::pair{"create_folder", true}, std::pair{"update_content", false}}) {
    SCOPED_TRACE(intent);
    remove_store_file();
    SetUp();
    seed_unchecked(
        "UPDATE local_observation_journal SET status='planned', planned_operation_id='plan-1';"
        "INSERT INTO operation_tasks VALUES ('root-a', 'plan-1', 'plan', 0, 'reconcile_local_observation',"
        " 'metadata', 'p3_user_mutation', '[\"ev-1\"]', '[]', NULL, '[]',"
        " '{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":\"" + std::string(intent) +
        "\"}}}', 'key-plan-1', 1);" + event_row("ev-2", 2, "metadata_modified", "pending", "NULL"));
    EXPECT_EQ(pending("ev-2"), expected);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
