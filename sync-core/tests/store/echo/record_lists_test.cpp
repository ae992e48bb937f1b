#include "store/echo/record_lists.h"

#include <gtest/gtest.h>

#include <array>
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

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
