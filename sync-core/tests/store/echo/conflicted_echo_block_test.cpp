// A conflicted echo blocks its local object and the journal entries that
// would otherwise go on, whether or not the expectation was still pending.

#include <gtest/gtest.h>

#include <string>

#include "store/echo/conflicted_echo_block.h"
#include "store/echo/echo_receipt_facts.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

class ConflictedEchoBlock : public FreshStoreTest {
 protected:
  static std::string object_bytes(char c) { return "x'" + std::string(64, c) + "'"; }

  // Object `o` (dirty state `dirty`) with an echo of "op-1" in `echo_state`
  // and six journal entries of which the first three are the ones to block.
  void seed(const std::string& echo_state, const std::string& dirty) {
    const std::string o = object_bytes('a');
    const std::string other = object_bytes('b');
    int durable_order = 0;
    auto entry = [&](const std::string& id, const std::string& object, int sequence, const std::string& planned,
                     const std::string& status) {
      ++durable_order;
      return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
             "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
             "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,"
             "replay_facts_digest) VALUES('r','" + id + "'," + object + "," + std::to_string(sequence) +
             ",'watcher_scan','content_modified'," + o + ",1,0,0,0," + planned + ",'" + status + "',0," +
             std::to_string(durable_order) + "," + o + ");";
    };
    exec(loose(
        "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,current_modified_100ns,"
        "local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES('r'," + o + "," + o +
        ",1,0,'file','present','" + dirty + "','{}',0,0,6,'ev-6',0,6),('r'," + other + "," + other +
        ",1,0,'file','present','dirty','{}',0,0,1,'ev-x',0,7);" +
        entry("ev-1", o, 1, "'op-1'", "planned") + entry("ev-2", o, 2, "NULL", "pending") +
        entry("ev-3", o, 3, "NULL", "coalesced") + entry("ev-4", o, 4, "NULL", "settled") +
        entry("ev-5", o, 5, "'op-2'", "planned") + entry("ev-x", other, 1, "NULL", "pending") +
        "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
        "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,echo_state,"
        "authoritative_echo_revision,created_unix_ms) VALUES('r',1,'op-1'," + o + "," + o +
        ",1,'file_update','file','responded','pending','" + echo_state + "'," +
        (echo_state == "pending" ? "NULL" : "3") + ",0);"
        "INSERT INTO operation_tasks VALUES ('r','op-1','plan',1,'upload_content','transfer','p3_user_mutation',"
        "'[]','[]',NULL,'[]','{}','op-1',1);"
        "INSERT INTO operation_attempts VALUES ('r','op-1',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);"));
  }

  std::string statuses() {
    std::string out;
    auto rows = conn().query_rows("SELECT event_id||'='||status FROM local_observation_journal ORDER BY event_id", {},
                                  [](const sql::Row& row) { return row.text(0); });
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out += r + " ";
    return out;
  }
  std::string one_text(const std::string& sql) {
    auto v = conn().query_single_row(sql, {}, [](const sql::Row& row) { return row.text(0); });
    EXPECT_TRUE(v) << v.error().describe();
    return v ? *v : std::string();
  }
};

TEST_F(ConflictedEchoBlock, blocks_the_object_and_its_open_entries_whatever_the_echo_state) {
  struct Case {
    const char* echo_state;
    const char* dirty;
    const char* echo_after;
    const char* dirty_after;
  };
  const Case cases[] = {
      {"pending", "dirty", "conflicted/9", "blocked"},
      {"pending", "awaiting_remote_echo", "conflicted/9", "blocked"},
      // An echo already accepted stays so, yet the object is still stopped.
      {"echoed", "dirty", "echoed/3", "blocked"},
      {"pending", "clean", "conflicted/9", "clean"},
  };
  const auto root = RootKey::from("r").value();
  const auto operation = OperationId::from("op-1").value();
  const auto object = LocalObjectId::from_bytes(std::vector<std::uint8_t>(32, 0xaa)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.echo_state) + " " + c.dirty);
    SetUp();
    seed(c.echo_state, c.dirty);
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto blocked = block_conflicted_echo(store(), root, operation, object, 9);
    ASSERT_TRUE(blocked) << blocked.error().describe();
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(one_text("SELECT echo_state||'/'||authoritative_echo_revision FROM mutation_echo_expectations"),
              c.echo_after);
    EXPECT_EQ(one_text("SELECT dirty_state FROM local_objects WHERE last_event_id='ev-6'"), c.dirty_after);
    EXPECT_EQ(one_text("SELECT dirty_state FROM local_objects WHERE last_event_id='ev-x'"), "dirty");
    EXPECT_EQ(statuses(), "ev-1=blocked ev-2=blocked ev-3=blocked ev-4=settled ev-5=planned ev-x=pending ");
  }
}

TEST_F(ConflictedEchoBlock, a_second_block_changes_nothing_more) {
  seed("pending", "dirty");
  const auto root = RootKey::from("r").value();
  const auto operation = OperationId::from("op-1").value();
  const auto object = LocalObjectId::from_bytes(std::vector<std::uint8_t>(32, 0xaa)).value();
  ASSERT_TRUE(block_conflicted_echo(store(), root, operation, object, 9));
  const std::string once = tables();
  ASSERT_TRUE(block_conflicted_echo(store(), root, operation, object, 12));
  EXPECT_EQ(tables(), once);
}

// Without a settled-echo proof an upload's echo facts are only given out for
// a satisfied bind obligation; the row itself needs every column.
TEST_F(ConflictedEchoBlock, echo_receipt_facts_need_a_proof_and_a_whole_row) {
  seed("echoed", "clean");
  const auto root = RootKey::from("r").value();
  const auto operation = OperationId::from("op-1").value();
  auto unproven = load_echo_receipt_facts(store(), root, operation, false);
  ASSERT_TRUE(unproven) << unproven.error().describe();
  EXPECT_FALSE(*unproven);

  auto shape = conn().describe_statement(echo_receipt_row_sql);
  ASSERT_TRUE(shape) << shape.error().describe();
  EXPECT_EQ(shape->parameter_count, 2);
  EXPECT_EQ(shape->column_count, 5);
  EXPECT_EQ(shape->trailing_text, "");

  auto row = conn().query_single_row("SELECT " + object_bytes('a') + ",'item',1,3,4", {}, &read_echo_receipt_row);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(*row, (EchoReceiptFacts{sql::Bytes(32, 0xaa), "item", 1, 3, 4}));
  auto broken = conn().query_single_row("SELECT " + object_bytes('a') + ",'item',1,NULL,4", {}, &read_echo_receipt_row);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(broken.error().column, 3);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
