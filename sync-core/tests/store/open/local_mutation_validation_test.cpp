#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "store/open/open_validators.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// `n` in the last four bytes of an otherwise zero hex text of `bytes` bytes.
std::string numbered_hex(int bytes, int n) {
  char tail[9];
  std::snprintf(tail, sizeof tail, "%08x", n);
  return std::string(static_cast<std::size_t>(bytes * 2 - 8), '0') + tail;
}

// A file key ("VLWK", format 1, file) or folder key as a blob literal.
std::string key_blob(int kind, int n) {
  return "X'564C574B010" + std::to_string(kind) + "0000" + numbered_hex(24, n) + "'";
}
std::string id_blob(int n) { return "X'" + numbered_hex(32, n) + "'"; }

// Local object n of "root-a" (a file) and its one journal entry; `object`
// and `entry` replace single column values before they are written.
std::string object_sql(int n, const std::string& kind = "'file'", const std::string& key = "",
                       const std::string& usn = "NULL", const std::string& placement_sql = "") {
  return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,observed_usn,kind,lifecycle,dirty_state,current_placement,current_size,"
         "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
         id_blob(n) + "," + (key.empty() ? key_blob(1, n) : key) + ",1,7," + usn + "," + kind +
         ",'present','clean'," + (placement_sql.empty() ? placement("f" + std::to_string(n)) : placement_sql) +
         ",10,0,1,'e',0,1);";
}

class LocalMutationValidation : public WrittenRowsStoreTest {
 protected:
  std::expected<void, StoreError> validate() {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_only);
    EXPECT_TRUE(c);
    return validate_store_rows(*c);
  }
};

TEST_F(LocalMutationValidation, readable_rows_pass_across_pages) {
  EXPECT_TRUE(validate()) << "an empty store";
  std::string rows;
  for (int n = 1; n <= 257; ++n) rows += object_sql(n);
  write(rows);
  write("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
        "after_placement,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-1'," +
        id_blob(1) + ",1,'watcher_scan','content_modified'," + key_blob(1, 1) + ",1,7,10,0," + placement("f1") +
        ",'pending',0,1," + blob(32, 0xd1) + ");");
  auto r = validate();
  EXPECT_TRUE(r) << r.error().describe();
  auto opened = create_state_store_file(path());
  EXPECT_TRUE(opened) << opened.error().describe();
}

TEST_F(LocalMutationValidation, unreadable_rows_refuse_the_store_and_leave_it_alone) {
  struct Case {
    const char* name;
    std::string sql;
    // The open stage that meets the row first.
    std::string_view stage = "local_mutation";
  };
  const std::vector<Case> cases = {
      {"folder key on a file", object_sql(1, "'file'", key_blob(2, 1))},
      {"key that is not a platform key", object_sql(1, "'file'", "X'" + hex(32, 1) + "'")},
      {"usn without its journal id", object_sql(1, "'file'", "", "5")},
      {"placement that does not read", object_sql(1, "'file'", "", "NULL", "'{\"version\":1}'")},
      {"kind of another vocabulary", object_sql(1, "'link'")},
      {"size stored as text", object_sql(1) + "UPDATE local_objects SET current_size='ten';"},
      {"journal entry with a usn and no journal id",
       object_sql(1) +
           "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_usn,observed_size,"
           "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a',"
           "'ev-1'," + id_blob(1) + ",1,'watcher_scan','created'," + key_blob(1, 1) + ",1,7,5,10,0,'pending',0,1," +
           blob(32, 0xd1) + ");"},
      {"echo expectation of an authority the root never had",
       object_sql(1) +
           "PRAGMA foreign_keys=OFF;"
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_fingerprint,expected_size,"
           "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',9,'op-1'," + blob(32, 2) + "," +
           id_blob(1) + ",1,'file_create','file','fp',1,'pending','pending','pending',0);",
       "foreign_key_check"},
      {"stable snapshot of an unknown checksum algorithm",
       object_sql(1) +
           "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
           "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a',"
           "'ev-1'," + id_blob(1) + ",1,'watcher_scan','created'," + key_blob(1, 1) + ",1,7,10,0,'pending',0,1," +
           blob(32, 0xd1) + ");"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + id_blob(1) + ",1," + key_blob(1, 1) +
           ",1,10,'MD5'," + blob(16, 0x55) + ",7,0,NULL,NULL,'stable',NULL,NULL,0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.sql);
    auto r = validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema) << r.error().describe();
    EXPECT_FALSE(r.error().validation());

    const auto before = file_bytes(path());
    auto opened = create_state_store_file(path());
    ASSERT_FALSE(opened) << "store was accepted";
    ASSERT_TRUE(log_fields(opened.error()));
    EXPECT_EQ(log_fields(opened.error())->validation_stage, c.stage) << opened.error().describe();
    EXPECT_EQ(file_bytes(path()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
