#include "store/attempts/durable_preservation_checkpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "model/operation/payload.h"
#include "store/attempts/created_file_plan.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/byte_arrays.h"
#include "store/open/store_file_openers.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/fresh_store.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string destination_hex = key_hex(core::PlatformKeyKind::file, 0x61);

// The recovered file's create plan, as the conflict's upload.
std::string create_plan_document() { return stored_document(core::OperationPayload(created_file_plan())); }

// Conflict "c-1" of "item-1", generation 1: its local copy was preserved by
// "pres-1" (revision 5) at the destination file key 0x61, "apply-1" applies
// the remote original and "up-c" is the copy's upload. `taken_over` writes
// the second shape: the recovered file found, its create planned after the
// apply, the apply released and the synthetic upload "up-s" cancelled.
std::string durable_family(bool taken_over) {
  const std::string state = taken_over ? "'copy_upload_pending'" : "'local_copy_durable'";
  // Until the copy is taken over nothing has planned its creation yet.
  const std::string upload_task =
      taken_over ? "'reconcile_local_observation','metadata','p4_background','[\"ev-r\"]','[]',NULL,'[]','" +
                       create_plan_document() + "'"
                 : std::string("'upload_content','transfer','p3_user_mutation','[]','[]',NULL,'[]','{}'");
  std::string s = root_authority_rows() + scope_folder_rows() +
      "INSERT INTO operation_tasks VALUES "
      "('root-a','pres-1','plan-c',1,'preserve_conflict_copy','conflict','p2_safety','[]','[\"item-1\",\"copy-1\"]',"
      "NULL,'[]','{}','idem-pres-1',1),"
      "('root-a','apply-1','plan-c',1,'apply_remote_content','remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]',"
      "'{}','idem-apply-1',2),"
      "('root-a','up-c','plan-c',1," + upload_task + ",'idem-up-c',3);"
      "INSERT INTO operation_attempts VALUES ('root-a','pres-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0),"
      "('root-a','pres-1',1,'succeeded',1,NULL,10,20,0,NULL,0),"
      "('root-a','apply-1',0," + (taken_over ? "'runnable'" : "'pending'") + ",NULL,NULL,NULL,NULL,0,NULL,0),"
      "('root-a','up-c',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);"
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,preservation_operation_id,apply_operation_id,upload_operation_id,active_tail_generation)"
      " VALUES ('c-1','root-a','item-1','scope-1','content'," + state + ",'[]','pres-1','apply-1','up-c',1);"
      "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
      "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
      "apply_operation_id,upload_operation_id) VALUES ('root-a','c-1','item-1',1,6," + state + ",X'564C4F4401" +
      hex(32, 0x33) + "',5,'pres-1','apply-1','up-c');"
      "INSERT INTO preservation_checkpoints(root_key,operation_id,attempt_number,attempt_identity,family_id,"
      "family_generation,operation_revision,lease_generation,frozen_local_sequence,frozen_source_identity,"
      "frozen_fingerprint,operation_creation_token,temporary_component,destination_parent_identity,"
      "destination_identity,destination_fingerprint,new_local_object_identity,phase,checkpoint_order) VALUES "
      "('root-a','pres-1',1," + x(hex(37, 1)) + ",'c-1',1,5,1,6," + x(file_key_hex) + ",'fp'," + x(hex(32, 4)) +
      ",'tmp'," + x(root_dir_hex) + "," + x(destination_hex) + ",'fp'," + x(destination_hex) +
      ",'local_copy_durable',0);"
      "INSERT INTO recovery_records(recovery_id,root_key,conflict_id,family_generation,operation_id,"
      "operation_revision,record_kind,destination_identity,new_local_object_identity,notification_state,"
      "link_validity,resolution_state) VALUES ('rec-1','root-a','c-1',1,'pres-1',5,'ordinary'," +
      x(destination_hex) + "," + x(destination_hex) + ",'visible','valid','durable');"
      "INSERT INTO preservation_work_items VALUES (" + x(hex(32, 1)) + ",'finalization'," +
      (taken_over ? "'committed'" : "'eligible'") + ",0,'root-a',1," + x(hex(32, 9)) +
      ",1,CAST('pres-1' AS BLOB),0,1);";
  if (!taken_over) return s;
  return s +
         "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0xc1)) + "," + x(destination_hex) +
         ",1,0,NULL,NULL,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
         "',10,0,1,NULL,NULL,NULL,NULL,'ev-r',0,1);"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','ev-r'," + x(hex(32, 0xc1)) + ",1,'recovery_inspection','created'," +
         x(destination_hex) + ",1,0,10,0,'up-c','planned',0,1,zeroblob(32));"
         "INSERT INTO operation_dependencies VALUES ('root-a','up-c','apply-1');"
         "INSERT INTO operation_tasks VALUES ('root-a','up-s','plan-c',1,'upload_content','transfer',"
         "'p3_user_mutation','[]','[\"item-1\",\"copy-1\"]',NULL,'[]','{}','idem-up-s',4);"
         "INSERT INTO operation_attempts VALUES ('root-a','up-s',0,'cancelled',NULL,NULL,NULL,0,0,NULL,0);";
}

class DurablePreservationTest : public FreshStoreTest {
 protected:
  // The check's answer on the rows of `sql`, written into a fresh store.
  std::expected<void, core::StoreError> check(const std::string& sql) {
    FreshStoreTest::SetUp();
    exec(sql);
    return core::validate_durable_preservation_checkpoints(conn());
  }

  static bool refused(const std::expected<void, core::StoreError>& r) {
    return !r.has_value() && r.error().is_database() &&
           r.error().database.kind == core::StoreErrorKind::incompatible_schema;
  }

};

TEST_F(DurablePreservationTest, both_accepted_shapes_and_a_store_without_checkpoints_pass) {
  EXPECT_TRUE(check(root_authority_rows()).has_value());
  auto waiting = check(durable_family(false));
  EXPECT_TRUE(waiting.has_value()) << waiting.error().describe();
  auto pending = check(durable_family(true));
  EXPECT_TRUE(pending.has_value()) << pending.error().describe();
  // Checkpoints short of durable are not this check's to judge.
  EXPECT_TRUE(check(durable_family(false) + "UPDATE preservation_checkpoints SET phase='platform_acknowledged';")
                  .has_value());
}

TEST_F(DurablePreservationTest, every_other_shape_is_refused) {
  struct Case {
    const char* name;
    bool taken_over;
    std::string change;
  };
  const Case cases[] = {
      {"apply already running before the copy was taken over", false,
       "UPDATE operation_attempts SET state='runnable' WHERE operation_id='apply-1';"},
      {"apply leased before the copy was taken over", false,
       "UPDATE operation_attempts SET lease_generation=0 WHERE operation_id='apply-1';"},
      {"generation state behind the conflict", false,
       "UPDATE conflict_generations SET generation_state='preserving_local';"},
      {"finalization already committed", false, "UPDATE preservation_work_items SET eligibility_state='committed';"},
      {"finalization of another revision", false, "UPDATE preservation_work_items SET work_revision=2;"},
      {"no recovery record", false, "DELETE FROM recovery_records;"},
      {"recovered file found before the take-over", false,
       "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0xc1)) + "," + x(destination_hex) +
           ",1,0,NULL,NULL,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
           "',10,0,1,NULL,NULL,NULL,NULL,'ev-r',0,1);"},
      {"recovery-only copy with a trace at its destination", false,
       "UPDATE recovery_records SET record_kind='recovery_only';"
       "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0xc1)) + "," + x(destination_hex) +
           ",1,0,NULL,NULL,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
           "',10,0,1,NULL,NULL,NULL,NULL,'ev-r',0,1);"},
      {"two synthetic uploads", true,
       "INSERT INTO operation_tasks VALUES ('root-a','up-t','plan-c',1,'upload_content','transfer',"
       "'p3_user_mutation','[]','[\"item-1\",\"copy-1\"]',NULL,'[]','{}','idem-up-t',5);"
       "INSERT INTO operation_attempts VALUES ('root-a','up-t',0,'cancelled',NULL,NULL,NULL,0,0,NULL,0);"},
      {"synthetic upload not cancelled", true,
       "UPDATE operation_attempts SET state='pending',finished_unix_ms=NULL WHERE operation_id='up-s';"},
      {"create plan not after the apply", true, "DELETE FROM operation_dependencies;"},
      {"apply still pending after the take-over", true,
       "UPDATE operation_attempts SET state='pending' WHERE operation_id='apply-1';"},
      {"recovered file linked", true,
       "UPDATE local_objects SET dirty_state='clean' WHERE local_object_id=" + x(hex(32, 0xc1)) + ";"},
      {"another tail generation", true, "UPDATE conflict_records SET active_tail_generation=2;"},
      {"recovery record resolved", true, "UPDATE recovery_records SET resolution_state='resolved';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(durable_family(c.taken_over) + c.change);
    EXPECT_TRUE(refused(r)) << (r ? "accepted" : r.error().describe());
  }
}

TEST_F(DurablePreservationTest, a_store_in_the_first_shape_opens_and_a_refused_one_is_left_untouched) {
  exec(durable_family(false));
  store_.reset();
  {
    auto opened = core::open_state_store_file(path());
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  }
  {
    auto reopened = core::open_state_store_file(path());
    ASSERT_TRUE(reopened.has_value());
    ASSERT_TRUE(reopened->connection()
                    .execute_batch("UPDATE operation_attempts SET state='runnable' WHERE operation_id='apply-1';")
                    .has_value());
  }
  const auto before = file_bytes(path());
  auto refused_open = core::open_state_store_file(path());
  ASSERT_FALSE(refused_open.has_value());
  ASSERT_TRUE(refused_open.error().is_database());
  const core::StoreError& e = *refused_open.error().database();
  EXPECT_EQ(e.database.operation, core::StoreOperation::migration);
  EXPECT_EQ(e.database.kind, core::StoreErrorKind::incompatible_schema);
  auto fields = core::log_fields(e);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->validation_stage, "conflict_copy_materialization");
  EXPECT_EQ(file_bytes(path()), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
