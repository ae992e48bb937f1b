// Recovery retires an upload whose file a later upload of the same save has
// already brought to the service and whose echo came back.

#include "store/operation_store/journal_recovery_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::blob;

std::string upload_task(const std::string& id, const std::string& payload = "{}") {
  return "INSERT INTO operation_tasks VALUES ('root-a', '" + id + "', 'plan', 1, 'upload_content', 'transfer',"
         " 'p3_user_mutation', '[]', '[]', NULL, '[]', '" + payload + "', 'key-" + id + "', 0);";
}

// An update echo of item-1 (report.docx in folder-1) for `id`.
std::string update_echo(const std::string& id, int sequence, int revision, const std::string& fingerprint, int size,
                        const std::string& states, const std::string& echo_revision) {
  return "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id,"
         " local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id,"
         " expected_revision, expected_parent_item_id, expected_fingerprint, expected_size, expected_placement,"
         " response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms) VALUES ('root-a', 1, '" +
         id + "', " + blob(32, static_cast<std::uint8_t>(0xc0 + sequence)) + ", " + blob(32, 0xa1) + ", " +
         std::to_string(sequence) + ", 'file_update', 'file', 'item-1', " + std::to_string(revision) +
         ", 'folder-1', '" + fingerprint + "', " + std::to_string(size) + ", " + test::placement("report.docx") +
         ", " + states + ", " + echo_revision + ", 0);";
}

const std::string new_content(32, 'a');

// The file's first save ("upload-old", sequence 2, 10 bytes) still waits to
// be sent; its second save ("upload-new", sequence 3, 20 bytes) was sent,
// reconciled and echoed at revision 9, and the file, its item and runtime
// state all stand at that content.
class SupersededUploadRetirement : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(
        std::string(test::root_a_at_authority_1) + test::authority_generation_row("root-a", 1) + ";" +
        "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
        " modified_unix_ms, tombstone, owner_id, size, content_hash) VALUES ('root-a', 'item-1', 'folder-1',"
        " 'scope-1', 'file', 'report.docx', 9, 0, 0, 1, 20, '" + new_content + "');"
        "INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, content_version,"
        " content_bound_revision, content_fingerprint, remote_lifecycle, placeholder_presence, content_presence,"
        " local_mutation_state, pending_remote_action, conflict_state, pin_intent, base_revision,"
        " base_content_version, base_content_fingerprint, platform_identity_generation) VALUES ('root-a', 'item-1',"
        " 'scope-1', 9, 2, 9, '" + new_content + "', 'active', 'present', 'resident', 'clean', 'none', 'none',"
        " 'unspecified', 9, 2, '" + new_content + "', 1);"
        "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
        " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
        " current_placement, current_size, current_modified_100ns, local_change_sequence, base_remote_revision,"
        " base_content_size, base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order)"
        " VALUES ('root-a', " + blob(32, 0xa1) + ", " + blob(32, 0x42) + ", 1, 7, " + blob(8, 1) + ", 50, 'file',"
        " 'present', 'clean', 'item-1', 'scope-1', " + test::placement("report.docx") + ", 20, 0, 3, 9, 20, '" +
        new_content + "', 2, 'ev-3', 0, 3);" +
        upload_task("upload-old") + upload_task("upload-new") +
        update_echo("upload-old", 2, 7, std::string(32, 'b'), 10, "'pending', 'pending', 'pending'", "NULL") +
        update_echo("upload-new", 3, 7, new_content, 20, "'responded', 'pending', 'echoed'", "9") +
        "INSERT INTO operation_attempts VALUES ('root-a', 'upload-old', 0, 'pending', NULL, NULL, NULL, NULL, 0,"
        " NULL, 0);"
        "INSERT INTO operation_attempts VALUES ('root-a', 'upload-new', 1, 'succeeded', 1, NULL, 3, 5, 0, NULL, 2);"
        "INSERT INTO mutation_receipts(root_key, operation_id, client_mutation_id, request_fingerprint, state,"
        " content_version, authoritative_echo_revision) VALUES ('root-a', 'upload-new', lower(hex(" +
        blob(32, 0xc3) + ")), 'request', 'reconciled', 2, 9);");
  }
  std::string old_attempt() {
    return text("SELECT state || '/' || coalesce(failure_category, '-') FROM operation_attempts"
                " WHERE operation_id='upload-old'");
  }
};

TEST_F(SupersededUploadRetirement, an_overtaken_upload_is_retired_by_what_it_may_already_have_sent) {
  struct Case {
    const char* name;
    std::string change;
    const char* expected;
  };
  const Case cases[] = {
      {"never started", "", "cancelled/local_mutation_superseded"},
      {"interrupted after sending a part",
       "UPDATE operation_attempts SET state='waiting_retry', failure_category='interrupted', lease_generation=1,"
       " started_unix_ms=2, retry_count=1 WHERE operation_id='upload-old';"
       "INSERT INTO transfer_checkpoints VALUES ('root-a', 'upload-old', 'logical', 0, 0, 5, 5, 0, 'fp', 1);",
       "blocked/reconcile_mutation"},
      {"the old upload has a receipt",
       "INSERT INTO mutation_receipts(root_key, operation_id, client_mutation_id, request_fingerprint, state)"
       " VALUES ('root-a', 'upload-old', 'c2', 'request', 'accepted');",
       "pending/-"},
      {"the later upload is not reconciled", "UPDATE mutation_receipts SET state='accepted'", "pending/-"},
      {"the file changed again", "UPDATE local_objects SET dirty_state='dirty'", "pending/-"},
      {"the item moved on", "UPDATE item_runtime_states SET applied_revision=10", "pending/-"},
      {"a newer save builds on the old upload",
       upload_task("upload-next", "{\"payload\":{\"UploadContent\":{\"newer_save_predecessor\":\"upload-old\"}}}") +
           update_echo("upload-next", 4, 9, std::string(32, 'c'), 30, "'pending', 'pending', 'pending'", "NULL"),
       "pending/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    seed_unchecked(c.change);
    auto retired = retire_superseded_uploads(store(), test::as_root("root-a"), std::nullopt);
    ASSERT_TRUE(retired) << retired.error().describe();
    EXPECT_EQ(old_attempt(), c.expected);
    EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='upload-new'"), "succeeded");
  }
}

TEST_F(SupersededUploadRetirement, a_retirement_named_for_another_upload_leaves_this_one) {
  auto other = retire_superseded_uploads(store(), test::as_root("root-a"), OperationId::from("upload-new").value());
  ASSERT_TRUE(other) << other.error().describe();
  EXPECT_EQ(old_attempt(), "pending/-");
  auto named = retire_superseded_uploads(store(), test::as_root("root-a"), OperationId::from("upload-old").value());
  ASSERT_TRUE(named) << named.error().describe();
  EXPECT_EQ(old_attempt(), "cancelled/local_mutation_superseded");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
