#include "store/observations/terminal_absence_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

class TerminalAbsenceValidation : public WrittenRowsStoreTest {
 protected:
  std::expected<void, StoreError> validate() {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_only);
    EXPECT_TRUE(c);
    return validate_terminal_absences(*c);
  }
};

// The object in `lifecycle`/`dirty`, its facts at sequence 3 (clean 1,
// digest of 0x61 bytes) and an absence of scan-1 as given.
std::string rows(const std::string& lifecycle, const std::string& dirty, const std::string& absence_values) {
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 2) + ",X'564C574B01010000" + std::string(48, '0') +
         "',2,100,NULL,NULL,'file','" + lifecycle + "','" + dirty + "','item-1','scope-1'," + placement("a.txt") +
         ",5,0,3,NULL,NULL,NULL,NULL,'ev-del',0,1);"
         "INSERT INTO local_terminal_deletion_facts(root_key,local_object_id,deletion_sequence,preterminal_clean,"
         "preterminal_lifecycle,preterminal_dirty_state,preterminal_identity_generation,preterminal_placement,"
         "preterminal_facts_digest) VALUES ('root-a'," + blob(32, 2) + ",3,1,'present','clean',2," +
         placement("a.txt") + "," + blob(32, 0x61) + ");"
         "INSERT INTO local_terminal_absences VALUES ('root-a'," + absence_values + ");";
}
std::string good_absence(const std::string& scan = "scan-1") {
  return "'" + scan + "'," + blob(32, 2) + ",3,1," + blob(32, 0x61);
}
const std::string lane_of_scan_1 = "INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, 2) + "," +
                                   blob(32, 5) + ",'scan-1');";

// The completed delete proposal p-1 (sequence 3), whose "deleted" entry is
// the object's latest and whose delete echo came back at revision `echoed`.
std::string completed_delete(int echoed) {
  return "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
         "local_object_id,sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,"
         "deadline_unix_ms,operation_id) VALUES ('root-a','p-1'," + blob(32, 1) + ",'ev-del'," + blob(32, 2) +
         ",3,'delete'," + placement("a.txt") + ",'accepted','completed',1000,3000,'del-1');"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a',"
         "'ev-del'," + blob(32, 2) + ",3,'cfapi','deleted',X'564C574B01010000" + std::string(48, '0') +
         "',2,100,5,0,'settled',0,1,zeroblob(32));"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
         "'del-1'," + blob(32, 3) + "," + blob(32, 2) + ",3,'delete','file','item-1',4,'responded','observed',"
         "'echoed'," + std::to_string(echoed) + ",0);" +
         replaced(item_runtime_row("root-a", "item-1"), "'s1'", "'scope-1'") + ";";
}

TEST_F(TerminalAbsenceValidation, an_absence_agrees_with_its_facts_and_its_object_is_explained) {
  const std::string proposal_scan = "preoperation-delete-absence:p-1";
  struct Case {
    const char* name;
    std::string sql;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"delete still pending", rows("missing", "delete_pending", good_absence()), true},
      {"replaced by the lane that ended it", rows("replaced", "clean", good_absence()) + lane_of_scan_1, true},
      {"replaced without a lane", rows("replaced", "clean", good_absence()), false},
      {"replaced by a lane of another scan", rows("replaced", "clean", good_absence("scan-2")) + lane_of_scan_1,
       false},
      {"missing and clean after the completed, echoed delete proposal",
       rows("missing", "clean", good_absence(proposal_scan)) + completed_delete(5), true},
      {"delete proposal echoed at its expected revision",
       rows("missing", "clean", good_absence(proposal_scan)) + completed_delete(4), false},
      {"delete proposal of another scan", rows("missing", "clean", good_absence()) + completed_delete(5), false},
      {"missing and clean alone", rows("missing", "clean", good_absence()), false},
      {"present object", rows("present", "clean", good_absence()), false},
      {"replaced and dirty", rows("replaced", "dirty", good_absence()) + lane_of_scan_1, false},
      {"another deletion sequence",
       rows("missing", "delete_pending", "'scan-1'," + blob(32, 2) + ",4,1," + blob(32, 0x61)), false},
      {"another clean flag",
       rows("missing", "delete_pending", "'scan-1'," + blob(32, 2) + ",3,0," + blob(32, 0x61)), false},
      {"another digest", rows("missing", "delete_pending", "'scan-1'," + blob(32, 2) + ",3,1," + blob(32, 0x62)),
       false},
      {"blank scan id", rows("missing", "delete_pending", good_absence("")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.sql);
    auto r = validate();
    if (c.valid) {
      EXPECT_TRUE(r) << r.error().describe();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, StoreOperation::migration);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
