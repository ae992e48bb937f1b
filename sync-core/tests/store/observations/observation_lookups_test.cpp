#include "store/observations/observation_lookups.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "store/conflicts/preservation_work_lookups.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using S = core::StateStore;
using Lookup = std::function<std::expected<bool, core::StoreError>(S&)>;

core::Digest32 filled(std::uint8_t byte) {
  core::Digest32 d{};
  d.fill(byte);
  return d;
}

core::LocalObjectId object(std::uint8_t byte) { return core::LocalObjectId(filled(byte)); }

// Rows whose other columns no lookup reads go in without their checks.
std::string loose(const std::string& sql) {
  return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql +
         "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
}

// A journal entry of `object_hex` at `sequence`.
std::string event(const std::string& id, const std::string& object_hex, int sequence, const std::string& kind,
                  const std::string& status, const std::string& planned = "NULL",
                  const std::string& source = "watcher_scan") {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,planned_operation_id,status,"
         "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" + id + "'," + x(object_hex) + "," +
         std::to_string(sequence) + ",'" + source + "','" + kind + "'," + x(file_key_hex) +
         ",1,100,X'0102030405060708',400,10,0,'" + placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex) +
         "','" + placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) + "'," + planned + ",'" + status +
         "',0," + std::to_string(sequence) + ",zeroblob(32));";
}

std::string task(const std::string& op, const std::string& intent, const std::string& affected = "[]",
                 int generation = 1) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + op + "','p'," + std::to_string(generation) + ",'" +
         intent + "','transfer','p4_background','[]','" + affected + "',NULL,'[]','{}','idem-" + op + "',0);";
}

std::string attempt(const std::string& op, int number, const std::string& state, const std::string& lease,
                    const std::string& started, const std::string& finished) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + op + "'," + std::to_string(number) + ",'" + state +
         "'," + lease + ",NULL," + started + "," + finished + ",0,NULL,0);";
}

// Root "root-a" at authority generation 1, scope-1 and the linked folder
// "docs" (folder-1) with its clean local object.
class ObservationLookups : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows()); }
};

TEST_F(ObservationLookups, each_lookup_answers_its_exact_question) {
  const auto root = as_root("root-a");
  const std::string file = object_id_hex;  // object 0x0a
  const std::string plain_file =
      "INSERT INTO local_objects VALUES ('root-a'," + x(file) + "," + x(file_key_hex) +
      ",1,100,X'0102030405060708',400,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
      "',10,0,1,NULL,NULL,NULL,NULL,'ev-1',0,3);";
  const auto later_events = [&](const std::string& later_status) {
    return plain_file + event("ev-1", file, 1, "created", "settled") +
           event("ev-2", file, 2, "content_modified", later_status);
  };
  const std::string planned_creation =
      plain_file + task("plan-1", "reconcile_local_observation") +
      event("ev-1", file, 1, "created", "planned", "'plan-1'");

  // up-1 uploads what src-1 planned; src-1's attempt 0 settled at once.
  const std::string source_plan =
      plain_file + task("src-1", "reconcile_local_observation") + task("up-1", "upload_content") +
      "INSERT INTO operation_dependencies VALUES ('root-a','up-1','src-1');" +
      attempt("src-1", 0, "succeeded", "NULL", "NULL", "0");
  const std::string planned_to_source = source_plan + event("ev-1", file, 1, "created", "planned", "'src-1'");
  // The settled form: up-1's file update echoed at 5, reconciled, and its
  // leased retry succeeded.
  const std::string settled_after_upload =
      source_plan + event("ev-1", file, 1, "created", "settled", "'src-1'") +
      loose("INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
            "local_object_id,sequence,expected_mutation_kind,expected_item_kind,response_state,scan_state,"
            "echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'up-1'," +
            x(hex(32, 0xe3)) + "," + x(file) + ",1,'file_update','file','responded','observed','echoed',5,0);"
            "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state,"
            "content_version,authoritative_echo_revision) VALUES ('root-a','up-1','cm','rf','reconciled',1,5);") +
      attempt("up-1", 0, "cancelled", "NULL", "NULL", "NULL") + attempt("up-1", 1, "succeeded", "1", "10", "20");
  const auto planned_source = [&](bool accept_settled) {
    return [&, accept_settled](S& s) {
      return core::observation_planned_for_source(s, root, {"src-1", object(0x0a), 1, "up-1", accept_settled});
    };
  };

  // ren-1 renamed the file a.txt -> b.txt at sequence 1; its proposal
  // completed and its observation settled.
  const auto renamed_as = [&](const std::string& status) {
    return plain_file + task("ren-1", "reconcile_local_observation") +
      event("ev-1", file, 1, "renamed", status, "'ren-1'") +
      loose("INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
            "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_placement,response_state,"
            "scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'ren-1'," + x(hex(32, 0xe4)) + "," + x(file) +
            ",1,'rename','file','" + placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) +
            "','responded','observed','echoed',0);"
            "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
            "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
            "completion_state,operation_id,created_unix_ms,deadline_unix_ms) VALUES ('root-a','proposal-1'," +
            blob(32, 0xc1) + ",'ev-1'," + x(file) + ",1,'rename','" +
            placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex) + "','" +
            placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) +
            "','accepted','completed','ren-1',0,1000);");
  };
  const std::string renamed = renamed_as("settled");
  const std::string open_other_proposal = event("ev-2", file, 2, "deleted", "pending") + loose(
      "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
      "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms) "
      "VALUES ('root-a','proposal-2'," + blob(32, 0xc2) + ",'ev-2'," + x(file) + ",2,'delete','{}','pending',"
      "'pending',0,1000);");

  // Finalization work of pres-1 (family-1, generation 1, revision 5) whose
  // copy is durable at destination D; apply-1 waits with attempt 0.
  const std::string destination = hex(32, 0xdd);
  const std::string work_id = hex(32, 0x01);
  const auto finalization = [&](const std::string& eligibility) {
    return loose(
        "INSERT INTO preservation_work_items VALUES (" + x(work_id) + ",'finalization','" + eligibility +
        "',0,'root-a',1," + blob(32, 2) + ",0,CAST('pres-1' AS BLOB),0,1);"
        "INSERT INTO preservation_checkpoints(root_key,authority_generation,operation_id,attempt_number,"
        "attempt_identity,family_id,family_generation,operation_revision,lease_generation,work_revision,"
        "frozen_local_sequence,frozen_source_identity,frozen_fingerprint,destination_identity,"
        "destination_fingerprint,phase,checkpoint_order) VALUES ('root-a',1,'pres-1',1," + blob(37, 1) +
        ",'family-1',1,5,1,1,1," + blob(32, 3) + ",'fp'," + x(destination) + ",'dfp','local_copy_durable',0);");
  };
  const std::string durable_copy =
      finalization("eligible") +
      loose("INSERT INTO recovery_records(recovery_id,root_key,authority_generation,conflict_id,family_generation,"
            "operation_id,operation_revision,record_kind,destination_identity,new_local_object_identity,"
            "notification_state,link_validity,resolution_state) VALUES ('rec-1','root-a',1,'family-1',1,'pres-1',5,"
            "'ordinary'," + x(destination) + "," + blob(32, 0xee) + ",'visible','valid','durable');"
            "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
            "source_events_json,apply_operation_id,upload_operation_id,active_tail_generation) VALUES ('family-1',"
            "'root-a','folder-1','scope-1','content','local_copy_durable','[]','apply-1','upload-1',1);"
            "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
            "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
            "apply_operation_id,upload_operation_id) VALUES ('root-a','family-1','folder-1',1,1,"
            "'local_copy_durable'," + blob(37, 0) + ",5,'pres-1','apply-1','upload-1');") +
      task("pres-1", "preserve_local_copy", "[\"folder-1\",\"copy-1\"]") + task("apply-1", "apply_remote_placement") +
      "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','apply-1',0,"
      "'pending');";
  const std::string copy_object =
      "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0c)) + "," + x(destination) +
      ",1,100,X'0102030405060708',400,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
      "',10,0,1,NULL,NULL,NULL,NULL,'ev-c',0,3);";
  // The copy inspected and planned for upload-1 after a committed
  // finalization; apply-1 is runnable again.
  const std::string copy_planned =
      test::replaced(durable_copy, "'finalization','eligible'", "'finalization','committed'") +
      "UPDATE operation_attempts SET state='runnable' WHERE operation_id='apply-1';" +
      loose(copy_object + task("upload-1", "upload_content") +
            test::replaced(event("ev-c", hex(32, 0x0c), 1, "created", "planned", "'upload-1'", "recovery_inspection"),
                           x(file_key_hex), x(destination)));
  const auto destination_bytes = filled(0xdd);
  const std::array<std::uint8_t, 8> journal_id{1, 2, 3, 4, 5, 6, 7, 8};
  const core::RecoveryCopyFacts copy_facts{"pres-1", "family-1", 1, 5, destination_bytes, "dfp", journal_id, 400,
                                           10, 0};
  core::RecoveryCopyFacts other_size = copy_facts;
  other_size.observed_size = 11;
  const std::string another_upload = task("upload-2", "upload_content", "[\"folder-1\",\"copy-1\"]") +
                                     "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) "
                                     "VALUES ('root-a','upload-2',0,'pending');";

  // item-1 (revision 8, applied 7) waits on new content; its dirty local
  // object 0x0a (generation 2) is what the refresh attempt 1 of refresh-op
  // leased, taking the link to generation 3; proposal-1 hands it to an
  // editor. `cancelled`: the attempt gave way before any effect and the link
  // kept generation 2.
  const auto office_handoff = [&](bool cancelled) {
    const std::string here = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
    return loose(
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,5,'fp');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation,base_revision,base_content_version,base_content_fingerprint) "
        "VALUES ('root-a','item-1','scope-1',7,'active','present','resident','dirty','content','none',"
        "'unspecified',8,2,7,3,'bf');"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + "," +
        (cancelled ? "2" : "3") + "," + x(file_key_hex) + ",500,'present');"
        "INSERT INTO local_objects VALUES ('root-a'," + x(file) + "," + x(file_key_hex) +
        ",2,100,X'0102030405060709',500,'file','present','dirty','item-1','scope-1','" + here +
        "',5,0,1,7,5,'bf',3,'ev-1',0,1);"
        "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
        "observed_size,observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES "
        "('root-a','ev-1'," + x(file) + ",1,'cfapi','metadata_modified'," + x(file_key_hex) +
        ",2,100,X'0102030405060709',500,5,0,'pending',0,1,zeroblob(32));" +
        task("refresh-op", "refresh_resident_content", "[\"item-1\"]") +
        "INSERT INTO operation_attempts VALUES ('root-a','refresh-op',1," +
        (cancelled ? "'cancelled',4,NULL,1000,2000,0,'local_mutation_superseded',0);"
                   : "'running',4,NULL,1000,NULL,0,NULL,0);") +
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','refresh-op','idem-refresh-op',1,'item-1',8," +
        x(token_hex) + ",3,'refresh_resident','resident','cache_committed'," +
        (cancelled ? "'pre_effect_local_editor_handoff'" : "NULL") + ",NULL);"
        "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
        "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
        "protected_component,item_kind,logical_size,modified_unix_ms) VALUES ('root-a','refresh-op',1," +
        x(file_key_hex) + ",2,3," + x(tag_hex) + ",X'00','none','a.txt','file',5,0);"
        "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
        "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
        "completion_state,office_handoff_operation_id,office_handoff_attempt_number,created_unix_ms,"
        "deadline_unix_ms) VALUES ('root-a','proposal-1'," + blob(32, 0xc1) + ",'ev-1'," + x(file) +
        ",1,'rename','" + here + "','" + placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) +
        "','pending','pending'," + (cancelled ? "NULL,NULL" : "'refresh-op',1") + ",0,1000);");
  };
  const std::string office_here = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
  const std::array<std::uint8_t, 8> office_journal{1, 2, 3, 4, 5, 6, 7, 9};
  const core::OfficeHandoffFacts office{"proposal-1", filled(0xc1), 999, 1, "refresh-op", 1,
                                        key_of(core::PlatformKeyKind::file, 0x4b), 100, office_journal, 500, 5, 0,
                                        office_here, 2, 3, false};
  core::OfficeHandoffFacts office_at_deadline = office;
  office_at_deadline.now_unix_ms = 1000;
  core::OfficeHandoffFacts office_cancelled = office;
  office_cancelled.cancelled_for_editor = true;
  core::OfficeHandoffFacts office_other_size = office;
  office_other_size.size = 6;
  const auto office_valid = [&](const core::OfficeHandoffFacts& facts) {
    return [&](S& s) { return core::office_handoff_proposal_valid(s, root, facts); };
  };

  struct Case {
    const char* name;
    std::string change;
    Lookup lookup;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"open observation after the sequence", later_events("pending"),
       [&](S& s) { return core::unsettled_later_observation_exists(s, root, object(0x0a), 1); }, true},
      {"only the observation at the sequence is open", later_events("pending"),
       [&](S& s) { return core::unsettled_later_observation_exists(s, root, object(0x0a), 2); }, false},
      {"later observation settled",
       later_events("suppressed"),
       [&](S& s) { return core::unsettled_later_observation_exists(s, root, object(0x0a), 1); }, false},
      {"earlier creation planned to the operation", planned_creation,
       [&](S& s) { return core::earlier_planned_creation_exists(s, root, object(0x0a), 2, "plan-1"); }, true},
      {"creation at the sequence", planned_creation,
       [&](S& s) { return core::earlier_planned_creation_exists(s, root, object(0x0a), 1, "plan-1"); }, false},
      {"creation planned to another operation", planned_creation + task("plan-2", "reconcile_local_observation"),
       [&](S& s) { return core::earlier_planned_creation_exists(s, root, object(0x0a), 2, "plan-2"); }, false},
      {"observation planned to the source", planned_to_source, planned_source(false), true},
      {"source that ran again", planned_to_source + attempt("src-1", 1, "running", "1", "10", "NULL"),
       planned_source(false), false},
      {"upload depending on more than the source",
       planned_to_source + task("other-1", "reconcile_local_observation") +
           "INSERT INTO operation_dependencies VALUES ('root-a','up-1','other-1');",
       planned_source(false), false},
      {"observation settled after the upload", settled_after_upload, planned_source(true), true},
      {"settled observation without the settled form", settled_after_upload, planned_source(false), false},
      {"settled before the upload's receipt reconciled",
       test::replaced(settled_after_upload, "'reconciled',1,5", "'sent',1,5"), planned_source(true), false},
      {"completed proposal settled", renamed,
       [&](S& s) { return core::completed_proposal_settled(s, root, object(0x0a), "ren-1"); }, true},
      {"completed proposal beside an open one", renamed + open_other_proposal,
       [&](S& s) { return core::completed_proposal_settled(s, root, object(0x0a), "ren-1"); }, false},
      {"proposal whose observation is not settled",
       renamed_as("planned"),
       [&](S& s) { return core::completed_proposal_settled(s, root, object(0x0a), "ren-1"); }, false},
      {"office hand-off still valid", office_handoff(false), office_valid(office), true},
      {"office hand-off at its deadline", office_handoff(false), office_valid(office_at_deadline), false},
      {"office hand-off of another size", office_handoff(false), office_valid(office_other_size), false},
      {"office hand-off read in the cancelled form", office_handoff(false), office_valid(office_cancelled), false},
      {"office hand-off whose attempt gave way", office_handoff(true), office_valid(office_cancelled), true},
      {"office hand-off whose attempt gave way, read as running", office_handoff(true), office_valid(office),
       false},
      {"eligible finalization", finalization("eligible"),
       [&](S& s) { return core::finalization_work_eligible(s, filled(0x01), 1); }, true},
      {"finalization of another revision", finalization("eligible"),
       [&](S& s) { return core::finalization_work_eligible(s, filled(0x01), 2); }, false},
      {"started finalization", finalization("started"),
       [&](S& s) { return core::finalization_work_eligible(s, filled(0x01), 1); }, false},
      {"durable copy ready to finalise", durable_copy,
       [&](S& s) { return core::durable_copy_finalization_ready(s, filled(0x01), 1); }, true},
      {"durable copy already at its destination", durable_copy + copy_object,
       [&](S& s) { return core::durable_copy_finalization_ready(s, filled(0x01), 1); }, false},
      {"durable copy whose apply has started",
       durable_copy + "UPDATE operation_attempts SET state='runnable' WHERE operation_id='apply-1';",
       [&](S& s) { return core::durable_copy_finalization_ready(s, filled(0x01), 1); }, false},
      {"recovered copy planned for upload", copy_planned,
       [&](S& s) { return core::recovery_copy_upload_planned(s, filled(0x01), 1, copy_facts); }, true},
      {"recovered copy of another size", copy_planned,
       [&](S& s) { return core::recovery_copy_upload_planned(s, filled(0x01), 1, other_size); }, false},
      {"recovered copy with another live upload", copy_planned + another_upload,
       [&](S& s) { return core::recovery_copy_upload_planned(s, filled(0x01), 1, copy_facts); }, false},
      {"recovered copy whose other upload was cancelled",
       copy_planned + test::replaced(another_upload, "'upload-2',0,'pending'", "'upload-2',0,'cancelled'"),
       [&](S& s) { return core::recovery_copy_upload_planned(s, filled(0x01), 1, copy_facts); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    if (!c.change.empty()) exec(c.change);
    const std::string before = tables();
    auto answer = c.lookup(store());
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(ObservationLookups, a_failing_read_is_a_load_failure) {
  seed();
  exec("DROP TABLE preservation_work_items;");
  auto answer = core::finalization_work_eligible(store(), filled(0x01), 1);
  ASSERT_FALSE(answer.has_value());
  ASSERT_TRUE(answer.error().is_database());
  EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
