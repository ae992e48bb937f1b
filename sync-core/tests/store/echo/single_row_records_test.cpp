#include "store/echo/single_row_records.h"
#include "store/attempts/file_update_echo_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::sql::Bytes;
using core::sql::DatabaseErrorKind;

// One row per record, each holding only what its read looks at.
std::string record_rows() {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-1'," + blob(32, 0x0a) +
         ",3,'watcher_scan','created'," + blob(32, 0x4b) + ",1,1,0,0,'pending',0,1," + blob(32, 0xd1) + ");"
         "INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, 0x77) + ",1);"
         "INSERT INTO preservation_checkpoints(root_key,authority_generation,operation_id,attempt_number,"
         "attempt_identity,family_id,family_generation,operation_revision,lease_generation,work_revision,"
         "frozen_local_sequence,frozen_source_identity,frozen_fingerprint,destination_identity,"
         "destination_fingerprint,phase,checkpoint_order,cleanup_revision) VALUES ('root-a',1,'pres-1',1," +
         blob(37, 1) + ",'family-1',1,5,1,4,1," + blob(32, 3) + ",'fp'," + blob(32, 0xdd) +
         ",'dfp','blocked',0,6);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,response_state,"
         "scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'up-1'," + blob(32, 0x31) + "," +
         blob(32, 0x0a) + ",3,'file_update','file','item-1','pending','pending','pending',0);"
         "INSERT INTO operation_tasks VALUES ('root-a','up-1','plan-up',2,'upload_content','transfer',"
         "'p3_user_mutation','[\"ev-1\"]','[\"item-1\"]',8,'[]','{}','idem-up-1',0);"
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,current_modified_100ns,"
         "local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," + blob(32, 0x0a) +
         "," + blob(32, 0x4b) + ",1,1,'file','present','dirty','{}',0,0,4,'ev-1',0,1);";
}

class SingleRowRecords : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(loose("INSERT INTO sync_roots(root_key) VALUES ('root-a');" + record_rows()));
  }
  const core::RootKey root = as_root("root-a");
};

TEST_F(SingleRowRecords, each_record_reads_its_row_in_column_order) {
  auto source = core::load_observation_admission_source(conn(), root, "ev-1");
  ASSERT_TRUE(source) << source.error().describe();
  EXPECT_EQ(*source, (core::ObservationAdmissionSource{Bytes(32, 0x0a), 3, Bytes(32, 0xd1)}));

  auto registration = core::load_sync_root_platform_registration(conn(), root);
  ASSERT_TRUE(registration) << registration.error().describe();
  EXPECT_EQ(*registration, (core::SyncRootPlatformRegistration{Bytes(16, 0x77), 1}));

  auto cleanup = core::load_preservation_cleanup_target(conn(), root, 1, "pres-1", 4);
  ASSERT_TRUE(cleanup) << cleanup.error().describe();
  EXPECT_EQ(*cleanup, (core::PreservationCleanupTarget{Bytes(32, 0xdd), 6}));

  auto echo = core::read_file_update_echo_task_facts(conn(), "root-a", "up-1");
  ASSERT_TRUE(echo) << echo.error().describe();
  EXPECT_EQ(*echo, (core::FileUpdateEchoTaskFacts{Bytes(32, 0x0a), 3, "item-1", "upload_content", "{}", 4}));

  auto task = core::load_operation_task_by_revision(conn(), root, "up-1", 8);
  ASSERT_TRUE(task) << task.error().describe();
  EXPECT_EQ(*task, (core::OperationTaskIdentity{"plan-up", 2, "[\"ev-1\"]", "[\"item-1\"]", "idem-up-1",
                                                "upload_content", "{}"}));
}

TEST_F(SingleRowRecords, a_missing_row_and_a_bad_column_are_told_apart) {
  struct Case {
    const char* name;
    std::string change;
    DatabaseErrorKind source, registration, cleanup, echo, task;
  };
  const auto none = DatabaseErrorKind::query_returned_no_rows;
  const auto type = DatabaseErrorKind::invalid_column_type;
  const auto range = DatabaseErrorKind::integral_value_out_of_range;
  const Case cases[] = {
      {"rows of other keys",
       "UPDATE local_observation_journal SET event_id='ev-2';UPDATE sync_root_platforms SET platform='macos';"
       "UPDATE preservation_checkpoints SET cleanup_revision=NULL;"
       "UPDATE mutation_echo_expectations SET expected_mutation_kind='rename';"
       "UPDATE operation_tasks SET expected_revision=9;",
       none, none, none, none, none},
      {"columns of another storage class",
       "UPDATE local_observation_journal SET sequence='x';UPDATE sync_root_platforms SET registration_tag='t';"
       "UPDATE preservation_checkpoints SET cleanup_revision=6.5;"
       "UPDATE local_objects SET local_change_sequence='x';UPDATE operation_tasks SET generation=-1;",
       type, type, type, type, range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(recorded_facts_unlocked + c.change));
    EXPECT_EQ(core::load_observation_admission_source(conn(), root, "ev-1").error().kind, c.source);
    EXPECT_EQ(core::load_sync_root_platform_registration(conn(), root).error().kind, c.registration);
    EXPECT_EQ(core::load_preservation_cleanup_target(conn(), root, 1, "pres-1", 4).error().kind, c.cleanup);
    EXPECT_EQ(core::read_file_update_echo_task_facts(conn(), "root-a", "up-1").error().kind, c.echo);
    EXPECT_EQ(core::load_operation_task_by_revision(conn(), root, "up-1", 8).error().kind, c.task);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
