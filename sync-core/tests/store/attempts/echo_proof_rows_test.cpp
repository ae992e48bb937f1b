#include "store/attempts/echo_proof_rows.h"

#include <gtest/gtest.h>

#include <array>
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

const std::array<std::uint8_t, 32> object_bytes = [] {
  std::array<std::uint8_t, 32> out{};
  out.fill(0x0a);
  return out;
}();

// The file 0x0a at sequence 2 (size 10, journal 0102..08 at USN 400).
std::string file_object() {
  return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,current_placement,current_size,"
         "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES "
         "('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",1,100,X'0102030405060708',400,'file','present',"
         "'awaiting_remote_echo','" + object_placement(false) + "',10,0,2,'ev-2',0,1);";
}

std::string echo(const std::string& op, const std::string& kind, int sequence, const std::string& state,
                 const std::string& item = "NULL", const std::string& fingerprint = "'5d5d'",
                 const std::string& size = "10") {
  return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "expected_fingerprint,expected_size,response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'" +
         op + "'," + blob(32, 0xe0) + "," + x(object_id_hex) + "," + std::to_string(sequence) + ",'" + kind +
         "','file'," + item + "," + (item == "NULL" ? "NULL" : "7") + "," + fingerprint + "," + size +
         ",'responded','observed','" + state + "',0);";
}

std::string snapshot(int sequence, const std::string& state = "stable") {
  return "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
         "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
         "observed_usn,snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(object_id_hex) + "," +
         std::to_string(sequence) + "," + x(file_key_hex) + ",1,10,'md5'," + blob(16, 0x5d) +
         ",100,0,X'0102030405060708',400,'" + state + "',0);";
}

class EchoProofRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows());
  }
  core::sql::Result<core::CreateEchoSnapshotRow> create_row(int sequence = 2) {
    return core::read_create_echo_snapshot_row(conn(), "root-a", "create-1", object_bytes, sequence);
  }
};

TEST_F(EchoProofRows, an_echoed_create_reads_the_snapshot_it_was_made_from) {
  exec(loose(file_object() + echo("create-1", "file_create", 2, "echoed") + snapshot(2)));
  auto row = create_row();
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->expected_fingerprint, "5d5d");
  EXPECT_EQ(row->expected_size, 10);
  EXPECT_EQ(row->checksum, core::sql::Bytes(16, 0x5d));
  EXPECT_EQ(row->platform_identity_generation, 1);
  EXPECT_EQ(row->size, 10);
  EXPECT_EQ(row->creation_evidence, 100);
  EXPECT_EQ(row->journal_id, (core::sql::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(row->observed_usn, std::optional<std::int64_t>(400));
  EXPECT_EQ(row->snapshot_state, "stable");

  // Captured without journal facts: matches an object that has none either.
  SetUp();
  exec(loose(replaced(file_object(), "X'0102030405060708',400,'file'", "NULL,NULL,'file'") +
             echo("create-1", "file_create", 2, "echoed") +
             replaced(snapshot(2), "X'0102030405060708',400,'stable'", "NULL,NULL,'stable'")));
  auto bare = create_row();
  ASSERT_TRUE(bare) << bare.error().describe();
  EXPECT_FALSE(bare->journal_id);
  EXPECT_FALSE(bare->observed_usn);
}

TEST_F(EchoProofRows, a_create_that_does_not_match_its_snapshot_gives_no_row) {
  // Rows of these tables never change: each case is written as it stands.
  const std::string object = file_object();
  const std::string echoed = echo("create-1", "file_create", 2, "echoed");
  const std::string stable = snapshot(2);
  struct Case {
    const char* name;
    std::string rows;
    int sequence;
  };
  const std::vector<Case> cases = {
      {"another sequence", object + echoed + stable, 3},
      {"echo still pending", object + echo("create-1", "file_create", 2, "pending") + stable, 2},
      {"snapshot superseded", object + echoed + snapshot(2, "superseded"), 2},
      {"object grew", replaced(object, "',10,0,2,'ev-2'", "',11,0,2,'ev-2'") + echoed + stable, 2},
      {"object without journal facts, snapshot with",
       replaced(object, "X'0102030405060708',400,'file'", "NULL,NULL,'file'") + echoed + stable, 2},
      {"object at another USN", replaced(object, ",400,'file'", ",401,'file'") + echoed + stable, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto row = create_row(c.sequence);
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
  }
}

// plan-1 planned the settled content change ev-2 of the file at sequence 2;
// up-1 uploads it (made from ev-2 alone, depending on plan-1) and expects
// revision 7 of item-1.
std::string planned_update(const std::string& source_events = "[\"ev-2\"]", const std::string& source = "watcher_scan") {
  return file_object() +
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-2'," +
         x(object_id_hex) + ",2,'" + source + "','content_modified'," + x(file_key_hex) +
         ",1,100,10,0,'plan-1','settled',0,1,zeroblob(32));"
         "INSERT INTO operation_tasks VALUES ('root-a','plan-1','p',1,'reconcile_local_observation','metadata',"
         "'p4_background','[\"ev-2\"]','[]',NULL,'[]','{}','idem-plan-1',0);"
         "INSERT INTO operation_tasks VALUES ('root-a','up-1','p',1,'upload_content','transfer','p3_user_mutation','" +
         source_events + "','[\"item-1\"]',7,'[]','{}','idem-up-1',1);"
         "INSERT INTO operation_dependencies VALUES ('root-a','up-1','plan-1');" +
         echo("up-1", "file_update", 2, "pending", "'item-1'");
}

TEST_F(EchoProofRows, a_settled_content_change_reads_the_upload_planned_for_it) {
  const core::ContentUpdateUploadKey key{"root-a", "plan-1", object_bytes, 2, "item-1"};
  exec(loose(planned_update()));
  auto row = core::read_content_update_upload_pair(conn(), key);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->operation_id, "up-1");
  EXPECT_EQ(row->expected_revision, 7);

  struct Case {
    const char* name;
    std::string rows;
    core::ContentUpdateUploadKey key;
  };
  core::ContentUpdateUploadKey other_item = key;
  other_item.item_id = "item-2";
  core::ContentUpdateUploadKey other_planner = key;
  other_planner.planning_operation_id = "up-1";
  const std::vector<Case> cases = {
      {"upload made from two entries", planned_update("[\"ev-2\",\"ev-1\"]"), key},
      {"change seen by the platform callback", planned_update("[\"ev-2\"]", "cfapi"), key},
      {"echo of another item", planned_update(), other_item},
      {"not the planning operation", planned_update(), other_planner},
      {"entry not settled yet", replaced(planned_update(), "'plan-1','settled'", "'plan-1','planned'"), key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    auto none = core::read_content_update_upload_pair(conn(), c.key);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_no_rows()) << none.error().describe();
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
