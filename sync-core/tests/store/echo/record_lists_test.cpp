#include "store/echo/record_lists.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

core::LocalObjectId object_id(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return core::LocalObjectId(bytes);
}

std::string object_row(std::uint8_t b) {
  return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,current_modified_100ns,"
         "local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," + blob(32, b) + "," +
         blob(32, b) + ",1,1,'file','present','dirty','{}',0,0,1,'ev',0," + std::to_string(b) + ");";
}

std::string echo_row(std::uint8_t object, int sequence, const std::string& kind) {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,echo_state,"
         "created_unix_ms) VALUES ('root-a',1,'op-" + std::to_string(object) + "-" + std::to_string(sequence) + "'," +
         blob(32, static_cast<std::uint8_t>(object == 0x0a ? sequence : 200 + sequence)) + "," + blob(32, object) +
         "," + std::to_string(sequence) +
         ",'" + kind + "','file','pending','pending','pending',0);";
}

std::string journal_row(const std::string& event, int sequence, const std::string& status,
                        const std::string& planned) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" + event +
         "'," + blob(32, 0x0a) + "," + std::to_string(sequence) + ",'watcher_scan','created'," + blob(32, 0x0a) +
         ",1,1,0,0," + planned + ",'" + status + "',0," + std::to_string(sequence) + "," + blob(32, 1) + ");";
}

class RecordLists : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(loose("INSERT INTO sync_roots(root_key) VALUES ('root-a');" + object_row(0x0a) + object_row(0x0b)));
  }
};

TEST_F(RecordLists, an_objects_echoes_come_by_sequence_up_to_thirty_three) {
  std::string rows;
  for (int s = 40; s >= 1; --s) rows += echo_row(0x0a, s, s % 2 ? "rename" : "file_update");
  rows += echo_row(0x0b, 1, "delete");
  exec(loose(rows));
  auto echoes = core::list_echo_operation_kinds(conn(), as_root("root-a"), object_id(0x0a));
  ASSERT_TRUE(echoes) << echoes.error().describe();
  ASSERT_EQ(echoes->size(), core::echo_operation_kind_limit);
  EXPECT_EQ(echoes->front(), (core::EchoOperationKind{"op-10-1", "rename"}));
  EXPECT_EQ(echoes->back(), (core::EchoOperationKind{"op-10-33", "rename"}));
  EXPECT_EQ((*echoes)[1].expected_mutation_kind, "file_update");

  auto none = core::list_echo_operation_kinds(conn(), as_root("root-a"), object_id(0x0c));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RecordLists, listed_journal_entries_come_once_each_by_sequence) {
  exec(loose(journal_row("ev-3", 3, "planned", "'op-1'") + journal_row("ev-1", 1, "pending", "NULL") +
             journal_row("ev-2", 2, "settled", "NULL")));
  auto entries = core::list_journal_event_states(conn(), as_root("root-a"), R"(["ev-3","ev-1","ev-3","ev-9"])");
  ASSERT_TRUE(entries) << entries.error().describe();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (core::JournalEventState{core::sql::Bytes(32, 0x0a), 1, "pending", std::nullopt}));
  EXPECT_EQ((*entries)[1], (core::JournalEventState{core::sql::Bytes(32, 0x0a), 3, "planned", "op-1"}));

  auto broken = core::list_journal_event_states(conn(), as_root("root-a"), "not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, core::sql::DatabaseErrorKind::sqlite_failure);

  // A bad column fails the whole list.
  exec(loose(std::string(recorded_facts_unlocked) +
             "UPDATE local_observation_journal SET status=X'00' WHERE event_id='ev-3';"));
  auto failed = core::list_journal_event_states(conn(), as_root("root-a"), R"(["ev-1","ev-3"])");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::sql::DatabaseErrorKind::invalid_column_type);
}

std::string tree_row(const std::string& item, const std::string& parent, int revision, int tombstone = 0) {
  return "INSERT INTO sync_tree_items VALUES ('root-a','" + item + "'," + (parent.empty() ? "NULL" : "'" + parent + "'") +
         ",'scope-1','folder','" + item + "'," + std::to_string(revision) + ",7," + std::to_string(tombstone) +
         ",1,NULL,NULL);";
}

TEST_F(RecordLists, a_subtree_is_read_in_pages_by_item_id) {
  // top holds a (with a1, a2) and b (removed); other is outside.
  exec(loose(tree_row("top", "", 1) + tree_row("a", "top", 2) + tree_row("a1", "a", 3) + tree_row("a2", "a", 4) +
             tree_row("b", "top", 5, 1) + tree_row("other", "", 6)));
  const auto ids = [&](std::string_view item, const std::optional<std::string>& after) {
    auto rows = core::list_subtree_item_revisions(conn(), as_root("root-a"), item, after);
    EXPECT_TRUE(rows) << rows.error().describe();
    std::string out;
    if (rows) {
      for (const auto& r : *rows) out += r.item_id + "@" + std::to_string(r.revision) + (r.tombstone ? "x " : " ");
    }
    return out;
  };
  EXPECT_EQ(ids("top", std::nullopt), "a@2 a1@3 a2@4 b@5x top@1 ");
  EXPECT_EQ(ids("top", "a2"), "b@5x top@1 ");
  EXPECT_EQ(ids("a", std::nullopt), "a@2 a1@3 a2@4 ");
  EXPECT_EQ(ids("missing", std::nullopt), "");

  // A page holds 128 items; the next one starts after its last.
  std::string many;
  for (int i = 0; i < 130; ++i) many += tree_row("c" + std::to_string(1000 + i), "other", 1);
  exec(loose(many));
  auto first = core::list_subtree_item_revisions(conn(), as_root("root-a"), "other", std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), core::subtree_item_page_size);
  auto second = core::list_subtree_item_revisions(conn(), as_root("root-a"), "other", first->back().item_id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 3u) << "two children and the item itself";
}

// Object `b` (platform key fill `key`) linked to item-1 at placement "P",
// journal 0102..08, change sequence 3, base 8/2/10/"fp".
std::string lane_object(std::uint8_t b, std::uint8_t key, const std::string& lifecycle) {
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, b) + "," + blob(32, key) +
         ",1,100,X'0102030405060708',500,'file','" + lifecycle + "','dirty','item-1','scope-1','P',10,0,3,8,10,'fp',"
         "2,'ev',0," + std::to_string(b) + ");";
}

TEST_F(RecordLists, a_replaced_file_tells_whether_its_successor_kept_its_base) {
  const std::string scene =
      lane_object(0x1a, 0x2a, "replaced") + lane_object(0x1b, 0x2b, "present") +
      "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
      "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
      "created_unix_ms,deadline_unix_ms) VALUES ('root-a','p-1'," + blob(32, 1) + ",'ev-p'," + blob(32, 0x1a) +
      ",4,'rename','P','Q','accepted','completed',0,1);"
      "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES ('root-a'," +
      blob(32, 0x1a) + "," + blob(32, 0x1b) + ");";
  struct Case {
    const char* name;
    std::string change;
    std::string expected;
  };
  const Case cases[] = {
      {"the same base", "", "1"},
      {"a successor without a base fingerprint", "UPDATE local_objects SET base_fingerprint=NULL WHERE last_order=27;",
       "0"},
      {"another base revision", "UPDATE local_objects SET base_remote_revision=9 WHERE last_order=27;", "0"},
      {"a proposal still pending", "UPDATE preoperation_proposals SET completion_state='pending';", "none"},
      {"a proposal bound to an operation", "UPDATE preoperation_proposals SET operation_id='op-1';", "none"},
      {"a successor under the same platform key",
       "UPDATE local_objects SET platform_key=" + blob(32, 0x2a) + ",platform_identity_generation=2 WHERE last_order=27;", "none"},
      {"a successor elsewhere", "UPDATE local_objects SET current_placement='R' WHERE last_order=27;", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(std::string(recorded_facts_unlocked) + "DROP TRIGGER preoperation_proposals_immutable;" + scene + c.change));
    std::array<std::uint8_t, 32> key{};
    key.fill(0x2a);
    auto rows = core::list_replacement_base_matches(conn(), as_root("root-a"), core::PlatformKey(key), 100);
    ASSERT_TRUE(rows) << rows.error().describe();
    if (c.expected == "none") {
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().local_object_id, core::sql::Bytes(32, 0x1a));
    EXPECT_EQ(rows->front().same_base ? "1" : "0", c.expected);
  }
}

TEST_F(RecordLists, an_objects_pending_rename_is_read_with_its_placements) {
  const std::string scene =
      lane_object(0x1a, 0x2a, "present") +
      "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
      "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
      "created_unix_ms,deadline_unix_ms) VALUES ('root-a','p-1'," + blob(32, 1) + ",'ev-p'," + blob(32, 0x1a) +
      ",4,'rename','P','Q','accepted','pending',0,1);";
  std::array<std::uint8_t, 32> key{};
  key.fill(0x2a);
  const auto read = [&] {
    auto rows = core::list_pending_rename_proposals(conn(), as_root("root-a"), core::PlatformKey(key), 100);
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<core::PendingRenameProposalRow>{};
  };
  exec(loose(std::string(recorded_facts_unlocked) + "DROP TRIGGER preoperation_proposals_immutable;" + scene));
  auto rows = read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front(), (core::PendingRenameProposalRow{core::sql::Bytes(32, 0x1a), 1, 100, "item-1", "scope-1", "P",
                                                          "Q", 3, core::sql::Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 500, "p-1"}));

  exec(loose("UPDATE local_objects SET journal_id=NULL,observed_usn=NULL WHERE last_order=26;"));
  rows = read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows.front().journal_id);
  EXPECT_FALSE(rows.front().observed_usn);

  for (const char* change : {"UPDATE preoperation_proposals SET completion_state='completed';",
                             "UPDATE preoperation_proposals SET sequence=5;",
                             "UPDATE preoperation_proposals SET sealed_upload_operation_id='up-1';",
                             "UPDATE local_objects SET dirty_state='clean' WHERE last_order=26;"}) {
    SCOPED_TRACE(change);
    SetUp();
    exec(loose(std::string(recorded_facts_unlocked) + "DROP TRIGGER preoperation_proposals_immutable;" + scene + change));
    EXPECT_TRUE(read().empty());
  }
}

TEST_F(RecordLists, the_plans_superseding_an_operation_come_two_at_most) {
  const auto plan = [](const std::string& op, const std::string& intent, const std::string& source) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','plan',1,'" + intent + "','metadata',"
           "'p3_user_mutation','[\"ev-" + op + "\"]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":"
           "{\"supersession\":{\"source_operation_id\":\"" + source + "\"}}}}','" + op + "',0);";
  };
  exec(loose(plan("p-3", "reconcile_local_observation", "op-old") + plan("p-1", "reconcile_local_observation", "op-old") +
             plan("p-2", "upsert_metadata", "op-old") + plan("p-4", "reconcile_local_observation", "op-other")));
  auto one = core::list_supersession_plan_tasks(conn(), as_root("root-a"), "op-other");
  ASSERT_TRUE(one) << one.error().describe();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().operation_id, "p-4");
  EXPECT_EQ(one->front().source_event_ids, "[\"ev-p-4\"]");

  exec(loose(plan("p-0", "reconcile_local_observation", "op-old")));
  auto two = core::list_supersession_plan_tasks(conn(), as_root("root-a"), "op-old");
  ASSERT_TRUE(two) << two.error().describe();
  ASSERT_EQ(two->size(), 2u) << "one past the one a caller wants";
  EXPECT_EQ(two->front().operation_id, "p-0");
  EXPECT_EQ(two->back().operation_id, "p-1");
}

// The update up-1 of item-1 at "P", expected at revision 8 and echoed at 9,
// reconciled as content version 3, carried from object 0x1a on to 0x1b.
std::string bind_target_scene() {
  return "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
         "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
         "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
         "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state) VALUES ('root-a','item-1','scope-1',"
         "'up-1',9,1," + blob(32, 0x1a) + "," + blob(32, 0x2a) + ",1,1," + blob(32, 0x1b) + "," + blob(32, 0x2b) +
         ",1,1,1,X'0102030405060708',1,1,'f','completed');"
         "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) VALUES ('root-a'," +
         blob(32, 0x1a) + "," + blob(32, 0x1b) + ");"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_placement,"
         "expected_revision,response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES "
         "('root-a',1,'up-1'," + blob(32, 0x31) + "," + blob(32, 0x1a) + ",4,'file_update','file','item-1','P',8,"
         "'responded','observed','echoed',9,0);"
         "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state,"
         "content_version,authoritative_echo_revision) VALUES ('root-a','up-1','31','rf','reconciled',3,9);";
}

TEST_F(RecordLists, a_bind_target_carries_a_settled_update_on_to_the_new_object) {
  struct Case {
    const char* name;
    std::string change;
    bool found;
  };
  const Case cases[] = {
      {"the settled update", "", true},
      {"an obligation still pending", "UPDATE local_replacement_bind_obligations SET state='pending';", false},
      {"no lane between the two objects", "DELETE FROM local_replacement_lanes;", false},
      {"an echo not above its revision",
       "UPDATE mutation_echo_expectations SET authoritative_echo_revision=8;", false},
      {"a receipt not reconciled", "UPDATE mutation_receipts SET state='acknowledged';", false},
  };
  std::array<std::uint8_t, 32> old_object{};
  old_object.fill(0x1a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(std::string(recorded_facts_unlocked) + "DROP TRIGGER local_replacement_bind_obligation_immutable;" +
               bind_target_scene() + c.change));
    auto rows = core::list_file_update_echo_bind_targets(conn(), as_root("root-a"), core::LocalObjectId(old_object),
                                                         "item-1", "P", 8);
    ASSERT_TRUE(rows) << rows.error().describe();
    if (!c.found) {
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), (core::FileUpdateEchoBindTarget{"up-1", core::sql::Bytes(32, 0x1b), 4, 9, 3}));
    auto elsewhere = core::list_file_update_echo_bind_targets(conn(), as_root("root-a"),
                                                              core::LocalObjectId(old_object), "item-1", "R", 8);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->empty()) << "another placement";
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
