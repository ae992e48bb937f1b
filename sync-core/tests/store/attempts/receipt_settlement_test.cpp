#include "store/attempts/receipt_settlement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/echo/plan_dispatch_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::x;

// Item, parent, revision, fingerprint and size an echo of `kind` expects.
std::string expected_values(const std::string& kind) {
  if (kind == "file_create") return "NULL,'sroot',NULL,'newhash',6";
  if (kind == "file_update") return "'item-1','sroot',7,'newhash',6";
  return "'item-1','sroot',7,NULL,NULL";
}

// The linked file "item-1" echoed at revision 9 (size 6, hash "newhash")
// after its local object took the base (7, 5, "fp", 3); operation "op-1"
// expects an echo of `kind` and holds an acknowledged receipt with
// `content_version`; its journal entry "ev-1" is planned.
std::string echoed_rows(const std::string& kind, const std::string& content_version,
                        const std::string& tombstone = "0", const std::string& payload = "{}") {
  return test::dispatch_root_rows() +
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','sroot','scope-1','file','b.txt',9,0," + tombstone +
         ",1,6,'newhash');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "base_revision,base_content_version,base_content_fingerprint,pending_revision) VALUES ('root-a','item-1',"
         "'scope-1',7,'active','present','online_only','clean','metadata','none','unspecified',7,3,'fp',9);"
         "INSERT INTO local_objects VALUES ('root-a'," + x(test::object_id_hex) + "," + x(test::file_key_hex) +
         ",2,100,X'0102030405060709',480,'file','present','awaiting_remote_echo','item-1','scope-1','" +
         test::after_name + "',5,0,2,7,5,'fp',3,'ev-1',0,1);"
         "INSERT INTO operation_tasks VALUES ('root-a','op-1','plan-1',1,'rename_remote_item','mutation',"
         "'p3_user_mutation','[\"ev-1\"]','[\"item-1\"]',7,'[]','" + payload + "','op-1',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','op-1',0,'blocked',NULL,NULL,NULL,NULL,0,"
         "'reconcile_mutation',0);" +
         test::with_plan_id(test::journal_row("ev-1", 2, "renamed", test::quoted_text(test::before_name),
                                              test::quoted_text(test::after_name)),
                            "op-1") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
         "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
         "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'op-1'," + x(test::hex(32, 0x31)) + "," +
         x(test::object_id_hex) + ",2,'" + kind + "','file'," + expected_values(kind) + ",'" + test::after_name +
         "','responded','pending','echoed',9,0);"
         "INSERT INTO mutation_receipts VALUES ('root-a','op-1','" + test::hex(32, 0x31) + "','fp-req','acknowledged',"
         "'item-1',9," + content_version + ",NULL,NULL);";
}

class ReceiptSettlementTest : public test::LocalObjectStoreTest {
 protected:
  std::expected<void, StoreError> settle() {
    return settle_receipt_after_echo(store(), test::as_root("root-a"), test::as_operation("op-1"),
                                     test::as_operation("op-1"), LocalObjectId(filled()), "item-1", 9);
  }
  static LocalObjectId::Bytes filled() {
    LocalObjectId::Bytes id{};
    id.fill(0x0a);
    return id;
  }
  std::string object_base() {
    return text("SELECT COALESCE(base_remote_revision,'-')||'|'||COALESCE(base_content_size,'-')||'|'||"
                "COALESCE(base_fingerprint,'-')||'|'||COALESCE(base_content_version,'-') FROM local_objects");
  }
  std::string runtime_base() {
    return text("SELECT applied_revision||'|'||COALESCE(base_revision,'-')||'|'||COALESCE(base_content_version,'-')"
                "||'|'||COALESCE(base_content_fingerprint,'-')||'|'||pending_remote_action||'|'||"
                "COALESCE(pending_revision,'-')||'|'||local_mutation_state FROM item_runtime_states");
  }
};

TEST_F(ReceiptSettlementTest, the_echo_decides_the_base_the_object_and_runtime_take) {
  struct Case {
    std::string name;
    std::string rows;
    std::string object;
    std::string runtime;
  };
  const std::vector<Case> cases = {
      {"a rename keeps the content base", echoed_rows("rename", "4"), "9|5|fp|3", "9|9|3|fp|none|-|clean"},
      {"a content echo takes the tree's content", echoed_rows("file_update", "4"), "9|6|newhash|4",
       "9|9|4|newhash|none|-|clean"},
      {"an unknown content version clears the base", echoed_rows("file_update", "NULL"), "-|-|-|-",
       "9|-|-|-|none|-|clean"},
      {"a tombstone clears the base", echoed_rows("file_update", "4", "1"), "-|-|-|-", "9|-|-|-|none|-|clean"},
      {"a file create never takes the tree's base", echoed_rows("file_create", "4"), "-|-|-|-",
       "9|-|-|-|none|-|clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    run(c.rows);
    auto settled = settle();
    ASSERT_TRUE(settled.has_value()) << settled.error().describe();
    EXPECT_EQ(object_base(), c.object);
    EXPECT_EQ(runtime_base(), c.runtime);
    EXPECT_EQ(text("SELECT state||'|'||authoritative_echo_revision FROM mutation_receipts"), "reconciled|9");
    EXPECT_EQ(text("SELECT status FROM local_observation_journal"), "settled");
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(ReceiptSettlementTest, entries_of_an_unlinked_file_create_stay_planned) {
  run(echoed_rows("file_create", "4", "0", "{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":true}}}"));
  ASSERT_TRUE(settle().has_value());
  EXPECT_EQ(text("SELECT status FROM local_observation_journal"), "planned");
}

TEST_F(ReceiptSettlementTest, an_already_reconciled_receipt_keeps_its_revision) {
  run(echoed_rows("rename", "4") + "UPDATE mutation_receipts SET state='reconciled',authoritative_echo_revision=8;");
  ASSERT_TRUE(settle().has_value());
  EXPECT_EQ(text("SELECT state||'|'||authoritative_echo_revision FROM mutation_receipts"), "reconciled|8");
}

TEST_F(ReceiptSettlementTest, a_missing_tree_revision_is_a_write_failure) {
  run(echoed_rows("file_update", "4") + "UPDATE sync_tree_items SET revision=10 WHERE item_id='item-1';");
  auto settled = settle();
  ASSERT_FALSE(settled.has_value());
  ASSERT_TRUE(settled.error().is_database());
  EXPECT_EQ(settled.error().database.operation, StoreOperation::write);
}

TEST_F(ReceiptSettlementTest, a_file_update_not_yet_echoed_and_responded_is_left_alone) {
  const std::string echoed = "'responded','pending','echoed',9,0";
  for (const std::string& states : {std::string("'responded','pending','pending',NULL,0"),
                                    std::string("'pending','pending','echoed',9,0")}) {
    SCOPED_TRACE(states);
    std::string rows = echoed_rows("file_update", "4");
    rows.replace(rows.find(echoed), echoed.size(), states);
    run("SAVEPOINT fresh");
    run(rows);
    const std::string before = snapshot();
    auto settled = settle_file_update_receipt(store(), test::as_root("root-a"), test::as_operation("op-1"));
    ASSERT_TRUE(settled.has_value()) << settled.error().describe();
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(ReceiptSettlementTest, completion_finishes_the_waiting_attempt_and_settles_the_plan_entries) {
  run(echoed_rows("rename", "4"));
  const std::string before = snapshot();
  auto negative = complete_reconciled_mutation_guarded(store(), test::as_root("root-a"), "op-1", -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().database.operation, StoreOperation::write);
  EXPECT_EQ(snapshot(), before);

  auto done = complete_reconciled_mutation_guarded(store(), test::as_root("root-a"), "op-1",
                                                   reconciled_completion_value);
  ASSERT_TRUE(done.has_value()) << done.error().describe();
  EXPECT_EQ(text("SELECT state||'|'||finished_unix_ms||'|'||COALESCE(failure_category,'-') FROM operation_attempts"),
            "succeeded|0|-");
  EXPECT_EQ(text("SELECT status FROM local_observation_journal"), "settled");
  // Nothing waits any more: a second completion is refused.
  auto again = complete_reconciled_mutation_guarded(store(), test::as_root("root-a"), "op-1", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().journal_category, "invalid_transition");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
