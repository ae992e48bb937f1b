#include "store/operation_tasks/dispatch_lookups.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Lookup = std::function<std::expected<bool, core::StoreError>(core::StateStore&)>;

core::Digest32 filled(std::uint8_t byte) {
  core::Digest32 d{};
  d.fill(byte);
  return d;
}

core::LocalObjectId object(std::uint8_t byte) { return core::LocalObjectId(filled(byte)); }

core::RootTag tag(std::uint8_t byte) {
  core::RootTag t{};
  t.fill(byte);
  return t;
}

// Root "root-a" (active generation 1) with scope-1, its root folder and the
// linked folder "docs" (folder-1), which holds its name; the folder's local
// object holds the slot "x.txt" inside it. Plan "plan-1" recorded the
// reservation binding AB..; root "root-b" has no scope and recorded CD...
class DispatchLookups : public FreshStoreTest {
 protected:
  void seed() {
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','docs','item','folder-1',NULL,"
         "'docs'),('root-a','scope-1','folder-1','x.txt','local_object','" + folder_object_hex + "'," +
         x(folder_object_hex) + ",'X.txt');"
         "INSERT INTO sync_roots(root_key) VALUES ('root-b');"
         "INSERT INTO operation_tasks VALUES ('root-a','plan-1','p',1,'reconcile_local_observation','metadata',"
         "'p4_background','[]','[]',NULL,'[]','{}','idem-1',1),('root-b','plan-2','p',1,"
         "'reconcile_local_observation','metadata','p4_background','[]','[]',NULL,'[]','{}','idem-2',2);"
         "INSERT INTO local_mutation_plan_reservation_history VALUES ('root-a','plan-1'," + x(hex(32, 0xab)) +
         "),('root-b','plan-2'," + x(hex(32, 0xcd)) + ");");
  }
};

TEST_F(DispatchLookups, each_lookup_answers_its_exact_question) {
  const auto root = as_root("root-a");
  const core::NameSlot in_docs{"scope-1", "folder-1", "x.txt", "X.txt"};
  const core::Digest32 account = filled(1);
  const core::Digest32 environment = filled(2);
  core::Digest32 root_dir{};
  for (std::size_t i = 0; i < root_dir.size(); ++i) {
    root_dir[i] = static_cast<std::uint8_t>(std::stoi(root_dir_hex.substr(2 * i, 2), nullptr, 16));
  }
  const core::AuthorityBinding binding{account, environment, root_dir, tag(0x77), 1};
  core::AuthorityBinding other_environment = binding;
  other_environment.environment_binding = account;
  core::AuthorityBinding other_provider = binding;
  other_provider.provider_version = 2;
  const std::string registration =
      "INSERT INTO recovery_registrations(root_key,authority_generation,state,registration_generation,marker_token,"
      "marker_version,candidate_ordinal) VALUES ('root-a',1,";

  struct Case {
    const char* name;
    std::string change;
    Lookup lookup;
    bool expected;
  };
  using S = core::StateStore;
  const auto root_b = as_root("root-b");
  const std::string scan = "UPDATE sync_roots SET active_collision_scan_id='scan-1' WHERE root_key='root-a';";
  const std::string projected = "INSERT INTO local_collision_projection VALUES ('root-a',";
  const std::string new_file =
      "INSERT INTO sync_tree_items VALUES ('root-a','new-1','folder-1','scope-1','file','n.txt',0,0,0,1,NULL,NULL);"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
      "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
      "pending_revision,platform_identity_generation) VALUES ('root-a','new-1','scope-1',0,'active','present',"
      "'online_only','clean','none','none','unspecified',NULL,1);";
  const std::string deleted_new_file = new_file + "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='new-1';";
  const core::NameSlot docs{"scope-1", "scope-root", "docs", "docs"};
  // The folder object's journal entry at sequence 1.
  const std::string folder_event =
      "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
      "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
      "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) "
      "VALUES ('root-a','ev-f'," + x(folder_object_hex) + ",1,'watcher_scan','metadata_modified'," +
      x(folder_key_hex) + ",1,555,X'0102030405060708',300,0,0,NULL,'" +
      placement_json("docs", "docs", "root_anchor", root_dir_hex) +
      "',NULL,NULL,NULL,'settled',0,1,zeroblob(32));";
  const std::string unlinked_file =
      "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
      ",1,100,X'0102030405060708',400,'file','present','dirty',NULL,NULL,'" + object_placement(true) +
      "',10,0,1,NULL,NULL,NULL,NULL,'ev-1',0,3);";
  const auto folder_key = key_of(core::PlatformKeyKind::folder, 0x50);
  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  // new-1 waits on content revision 1 ("fp") over its applied revision 0.
  const std::string pending_content =
      new_file +
      "UPDATE item_runtime_states SET pending_remote_action='content',pending_revision=1,pending_content_version=1,"
      "pending_content_fingerprint='fp',base_revision=0,base_content_version=0,base_content_fingerprint='bf' "
      "WHERE item_id='new-1';"
      "UPDATE sync_tree_items SET revision=1,size=5,modified_unix_ms=7,content_hash='fp' WHERE item_id='new-1';";
  const core::PendingContentFacts content{"scope-1", 1, 1, "fp", 0, 0, "bf", 5, 7, tag(0x77)};
  core::PendingContentFacts other_size = content;
  other_size.size = 6;
  core::PendingContentFacts other_tag = content;
  other_tag.root_tag = tag(0x78);
  const std::string lane =
      unlinked_file + "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id) "
      "VALUES ('root-a'," + x(folder_object_hex) + "," + x(object_id_hex) + ");";
  const std::string planned_delete =
      folder_event +
      "INSERT INTO observed_local_deletes(root_key,local_object_id,event_id,sequence,authority_generation,pass_id,"
      "facts_json,absence_digest,phase,parent_object_id,source_operation_id,membership_digest) VALUES ('root-a'," +
      x(folder_object_hex) + ",'ev-f',1,1,'pass-1','{}'," + x(hex(32, 0xc1)) + ",'planned'," +
      x(folder_object_hex) + ",'plan-1'," + x(hex(32, 0xc2)) + ");";
  const std::string plan_tasks =
      "INSERT INTO task_plans(root_key,plan_id) VALUES ('root-a','p');"
      "INSERT INTO tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key) VALUES "
      "('root-a','t-up','[]','[]','[]','upload','k-1'),('root-a','t-ph','[]','[]','[]','create_placeholder','k-2');"
      "INSERT INTO final_plan_tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key,"
      "plan_order) VALUES ('root-a','t-fin','[]','[]','[]','upload','k-3',1);";
  using Table = core::PlanTaskTable;
  // ns-1 is the namespace plan of folder-1 (linked to the folder object),
  // handed off to mut-1, whose move has not echoed.
  const std::string handed_off_move =
      folder_event + test::mutation_task_row("root-a", "mut-1") +
      ";INSERT INTO operation_tasks VALUES ('root-a','ns-1','p',1,'reconcile_local_observation','metadata',"
      "'p4_background','[]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":"
      "\"namespace\",\"lane\":{\"stable_item_id\":\"folder-1\"}}}}','idem-3',3);"
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'ns-1'," + x(hex(32, 0xe1)) +
      "," + x(folder_object_hex) + ",1,'move','folder','folder-1',2,'pending','pending','pending',0);"
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ns-1','mut-1',0);";
  // folder-1 moves down a level, under the new folder "sub".
  const std::string under_sub =
      "INSERT INTO sync_tree_items VALUES ('root-a','sub','scope-root','scope-1','folder','sub',1,0,0,1,NULL,NULL);"
      "UPDATE sync_tree_items SET parent_item_id='sub' WHERE item_id='folder-1';";
  // Rows whose other columns no lookup reads go in without their checks.
  const auto loose = [](const std::string& sql) {
    return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql +
           "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
  };
  const std::string pending_folder_event = test::replaced(folder_event, "'settled'", "'pending'");
  const std::string tombstone_task =
      "INSERT INTO operation_tasks VALUES ('root-a','tomb-1','p',1,'apply_remote_tombstone','platform',"
      "'p2_safety','[]','[\"folder-1\"]',3,'[]','{}','idem-t',4);"
      "UPDATE item_runtime_states SET pending_remote_action='tombstone',pending_revision=3 WHERE item_id='folder-1';";
  // The preservation pres-1 of family-1, whose apply operation is apply-1.
  const std::string conflict_apply =
      loose("INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
            "source_events_json,apply_operation_id) VALUES ('family-1','root-a','folder-1','scope-1','content',"
            "'detected','[]','apply-1');"
            "INSERT INTO preservation_checkpoints(root_key,operation_id,attempt_number,attempt_identity,family_id,"
            "family_generation,operation_revision,lease_generation,frozen_local_sequence,frozen_source_identity,"
            "frozen_fingerprint,phase,checkpoint_order) VALUES ('root-a','pres-1',1," + test::blob(37, 1) +
            ",'family-1',1,5,1,1," + test::blob(32, 2) + ",'fp','preservation_pending',0);") +
      test::mutation_task_row("root-a", "apply-1") +
      ";INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','apply-1',0,"
      "'pending');";
  const std::string unstated_child =
      "INSERT INTO sync_tree_items VALUES ('root-a','new-2','folder-1','scope-1','file','b.txt',1,0,0,1,NULL,NULL);";
  // The new file object replaces folder-1's in a blocked bind of upd-1.
  const std::string blocked_bind =
      unlinked_file +
      loose("INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
      "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
      "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
      "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state,attempt_count,failure_category) "
      "VALUES ('root-a','folder-1','scope-1','upd-1',1,1," + x(folder_object_hex) + "," + x(folder_key_hex) +
      ",1,300," + x(object_id_hex) + "," + x(file_key_hex) + ",1,100,1,X'0102030405060708',400,10," +
      test::blob(16, 7) + ",'blocked',1,'usn_mismatch');");
  const std::string proposal =
      "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
      "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms) "
      "VALUES ('root-a','proposal-1'," + test::blob(32, 0xc1) + ",'ev-f'," + x(folder_object_hex) + ",1,'delete'," +
      test::placement("docs") + ",'accepted','pending',0,1000);";
  const std::string seal =
      "INSERT INTO directory_delete_seals(root_key,proposal_id,format_version,authority_generation,"
      "provider_generation,session_generation,membership_generation,root_platform_key,parent_facts_json,"
      "member_count,members_digest,phase) VALUES ('root-a','proposal-1',1,1,1,1,1," + test::blob(32, 0x11) +
      ",'{}',0," + test::blob(32, 0) + ",";
  const core::PlacementSlot docs_slot{"scope-1", "root_anchor", root_dir_hex, "docs"};
  const auto unplanned = [&](std::int64_t sequence, std::int64_t generation) {
    return [&, sequence, generation](S& s) {
      return core::current_unplanned_observation_after_sequence(s, root, object(0x0f), folder_key, 1, sequence,
                                                                generation);
    };
  };
  // ev-f planned to upd-1, a content update drafted under generation 1.
  const auto planned_update = [&](const std::string& attempt_state) {
    return "INSERT INTO operation_tasks VALUES ('root-a','upd-1','p',1,'reconcile_local_observation','transfer',"
           "'p4_background','[\"ev-f\"]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":"
           "\"update_content\",\"source_authority_generation\":1}}}','idem-u',5);"
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','upd-1',0,'" +
           attempt_state + "');" + test::replaced(folder_event, "NULL,'settled'", "'upd-1','planned'");
  };
  // A stable snapshot of the folder object at ev-f and the bind task that
  // carries it.
  const std::string resident_bind =
      folder_event + loose(
      "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
      "observed_usn,snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(folder_object_hex) + ",1," +
      x(folder_key_hex) + ",1,10,'md5'," + test::blob(16, 0x3d) + ",555,7,X'0102030405060708',300,'stable',0);") +
      "INSERT INTO operation_tasks VALUES ('root-a','bind-op','p',1,'create_placeholder','platform','p4_background',"
      "'[]','[\"folder-1\"]',2,'[]','{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{\"CreatePlaceholder\":"
      "{\"materialization_mode\":\"BindExistingResident\",\"parent_operation_id\":\"parent-op\"}}}}}','bind-op',6);"
      "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a','bind-op',0,"
      "'pending');";
  const core::Digest32 md5_source = filled(0x3d);
  const std::array<std::uint8_t, 8> journal_id{1, 2, 3, 4, 5, 6, 7, 8};
  const core::ResidentBindFacts bind_facts{"bind-op", object(0x0f), 1, folder_key, 1, 10,
                                           std::span<const std::uint8_t>(md5_source.data(), 16), 555, 7,
                                           journal_id, 300, 2, "parent-op"};
  core::ResidentBindFacts bind_of_other_parent = bind_facts;
  bind_of_other_parent.parent_operation_id = "parent-9";
  // ren-1 renamed folder-1 at sequence 1, expecting revision 1 (the tree
  // holds 2).
  const std::string rename_echo =
      folder_event + test::mutation_task_row("root-a", "ren-1") +
      ";INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'ren-1'," + x(hex(32, 0xe2)) + "," +
      x(folder_object_hex) + ",1,'rename','folder','folder-1',1,'pending','pending','pending',0);";
  const std::string recovery =
      loose("INSERT INTO recovery_records(recovery_id,root_key,authority_generation,conflict_id,family_generation,"
            "operation_id,operation_revision,record_kind,destination_identity,new_local_object_identity,"
            "notification_state,link_validity,resolution_state,destination_parent_scope_virtual_path) VALUES "
            "('rec-1','root-a',1,'family-1',1,'pres-1',2,'ordinary'," + test::blob(32, 0xdd) + "," +
            test::blob(32, 0xee) + ",'visible','valid','durable','/Docs');");
  const std::string attention =
      loose("INSERT INTO local_conflict_attention(recovery_id,review_state) VALUES ('rec-1','needs_review');");
  // Family-1's generation 1 is preserved by pres-1 and has a local source.
  const std::string local_source = loose(
      "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
      "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
      "apply_operation_id,upload_operation_id) VALUES ('root-a','family-1','folder-1',1,1,'detected'," +
      test::blob(37, 0) + ",5,'pres-1','apply-1','upload-1');"
      "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
      "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
      "canonical_snapshot,source_relationship,phase) VALUES ('root-a','family-1',1,1," + test::blob(32, 0xa1) +
      "," + test::blob(32, 0xa2) + ",1,1,0,0,10," + test::blob(8, 1) +
      ",1,'{\"component\":\"a.txt\"}','{}','ordinary','awaiting_source');");
  const std::vector<Case> cases = {
      {"tombstone apply task pending", tombstone_task,
       [&](S& s) { return core::tombstone_apply_task_pending(s, root); }, true},
      {"tombstone pending at another revision",
       tombstone_task + "UPDATE item_runtime_states SET pending_revision=4 WHERE item_id='folder-1';",
       [&](S& s) { return core::tombstone_apply_task_pending(s, root); }, false},
      {"conflict apply attempt pending", conflict_apply,
       [&](S& s) { return core::conflict_apply_attempt_pending(s, root, "pres-1"); }, true},
      {"conflict apply attempt running",
       conflict_apply + "UPDATE operation_attempts SET state='running' WHERE operation_id='apply-1';",
       [&](S& s) { return core::conflict_apply_attempt_pending(s, root, "pres-1"); }, false},
      {"conflict apply of an unknown preservation", conflict_apply,
       [&](S& s) { return core::conflict_apply_attempt_pending(s, root, "pres-9"); }, false},
      {"live item without a runtime state", unstated_child,
       [&](S& s) { return core::live_item_without_runtime_state_exists(s, root); }, true},
      {"every item under a folder has a state", "",
       [&](S& s) { return core::live_item_without_runtime_state_exists(s, root); }, false},
      {"item without a state under a tombstoned folder",
       unstated_child + "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';",
       [&](S& s) { return core::live_item_without_runtime_state_exists(s, root); }, false},
      {"item without a state in a reader scope",
       unstated_child + "UPDATE sync_scopes SET role='reader';",
       [&](S& s) { return core::live_item_without_runtime_state_exists(s, root); }, false},
      {"blocked bind ready", blocked_bind,
       [&](S& s) { return core::blocked_bind_obligation_ready(s, root, "folder-1", "upd-1"); }, true},
      {"blocked bind whose new object is clean",
       blocked_bind + "UPDATE local_objects SET dirty_state='clean' WHERE kind='file';",
       [&](S& s) { return core::blocked_bind_obligation_ready(s, root, "folder-1", "upd-1"); }, false},
      {"blocked bind of another update", blocked_bind,
       [&](S& s) { return core::blocked_bind_obligation_ready(s, root, "folder-1", "upd-2"); }, false},
      {"callback proposal", folder_event + proposal,
       [&](S& s) { return core::callback_proposal_exists(s, root, filled(0xc1)); }, true},
      {"proposal of another callback", folder_event + proposal,
       [&](S& s) { return core::callback_proposal_exists(s, root, filled(0xc2)); }, false},
      {"sibling in the slot", "",
       [&](S& s) { return core::placement_sibling_exists(s, root, docs_slot, object(0x0a)); }, true},
      {"only the object itself in the slot", "",
       [&](S& s) { return core::placement_sibling_exists(s, root, docs_slot, object(0x0f)); }, false},
      {"current unplanned observation", pending_folder_event, unplanned(0, 1), true},
      {"observation not past the sequence", pending_folder_event, unplanned(1, 1), false},
      {"observation under another generation", pending_folder_event, unplanned(0, 2), false},
      {"settled observation", folder_event, unplanned(0, 1), false},
      {"planned content update untouched", planned_update("pending"),
       [&](S& s) { return core::planned_update_content_untouched(s, root, "ev-f", object(0x0f), 1); }, true},
      {"planned content update running", planned_update("running"),
       [&](S& s) { return core::planned_update_content_untouched(s, root, "ev-f", object(0x0f), 1); }, false},
      {"resident bind matches its snapshot", resident_bind,
       [&](S& s) { return core::bind_existing_resident_snapshot_matches(s, root, bind_facts); }, true},
      {"resident bind of another parent", resident_bind,
       [&](S& s) { return core::bind_existing_resident_snapshot_matches(s, root, bind_of_other_parent); }, false},
      {"echo sequence before the tree's revision", rename_echo,
       [&](S& s) { return core::echo_sequence_matches_before_tree_revision(s, root, "ren-1", 1); }, true},
      {"echo of another sequence", rename_echo,
       [&](S& s) { return core::echo_sequence_matches_before_tree_revision(s, root, "ren-1", 2); }, false},
      {"echo of another sequence without an expected revision",
       loose(test::replaced(rename_echo, "'folder-1',1,'pending'", "'folder-1',NULL,'pending'")),
       [&](S& s) { return core::echo_sequence_matches_before_tree_revision(s, root, "ren-1", 2); }, false},
      {"recovery needing review", recovery + attention,
       [&](S& s) { return core::recovery_needs_review(s, "rec-1"); }, true},
      {"reviewed recovery", recovery + attention + "UPDATE local_conflict_attention SET review_state='reviewed';",
       [&](S& s) { return core::recovery_needs_review(s, "rec-1"); }, false},
      {"visible durable recovery", recovery,
       [&](S& s) { return core::visible_durable_recovery_exists(s, root); }, true},
      {"dismissed recovery", recovery + "UPDATE recovery_records SET notification_state='dismissed';",
       [&](S& s) { return core::visible_durable_recovery_exists(s, root); }, false},
      {"local conflict source", local_source, [&](S& s) { return core::local_conflict_source_exists(s, root); },
       true},
      {"no local conflict source", "", [&](S& s) { return core::local_conflict_source_exists(s, root); }, false},
      {"source of the preservation", local_source,
       [&](S& s) { return core::preservation_source_recorded(s, root, "pres-1"); }, true},
      {"source of another preservation", local_source,
       [&](S& s) { return core::preservation_source_recorded(s, root, "apply-1"); }, false},
      {"no seals and no folder deletes", "", [&](S& s) { return core::directory_delete_seals_inconsistent(s); },
       false},
      {"folder delete with its seal", folder_event + proposal + seal + "'accepted');",
       [&](S& s) { return core::directory_delete_seals_inconsistent(s); }, false},
      {"folder delete without a seal", folder_event + proposal,
       [&](S& s) { return core::directory_delete_seals_inconsistent(s); }, true},
      {"seal of another root without its proposal",
       "INSERT INTO sync_roots(root_key) VALUES ('root-c');" +
           loose(test::replaced(seal, "'root-a','proposal-1'", "'root-c','proposal-9'") + "'accepted');"),
       [&](S& s) { return core::directory_delete_seals_inconsistent(s); }, true},
      {"accepted seal", folder_event + proposal + seal + "'accepted');",
       [&](S& s) { return core::accepted_directory_delete_seal_exists(s, root); }, true},
      {"absent seal", folder_event + proposal + seal + "'absent');",
       [&](S& s) { return core::accepted_directory_delete_seal_exists(s, root); }, false},
      {"pending content the tree agrees with", pending_content,
       [&](S& s) { return core::pending_content_matches_tree(s, root, "new-1", content); }, true},
      {"pending content of another size", pending_content,
       [&](S& s) { return core::pending_content_matches_tree(s, root, "new-1", other_size); }, false},
      {"pending content under another root tag", pending_content,
       [&](S& s) { return core::pending_content_matches_tree(s, root, "new-1", other_tag); }, false},
      {"no pending content", new_file,
       [&](S& s) { return core::pending_content_matches_tree(s, root, "new-1", content); }, false},
      {"move of a child handed off", handed_off_move,
       [&](S& s) { return core::descendant_move_echo_pending(s, root, "scope-root", 1); }, true},
      {"move of a child already echoed", handed_off_move + "UPDATE mutation_echo_expectations SET echo_state='echoed';",
       [&](S& s) { return core::descendant_move_echo_pending(s, root, "scope-root", 128); }, false},
      {"move of a grandchild beyond the depth", handed_off_move + under_sub,
       [&](S& s) { return core::descendant_move_echo_pending(s, root, "scope-root", 1); }, false},
      {"move of a grandchild within the depth", handed_off_move + under_sub,
       [&](S& s) { return core::descendant_move_echo_pending(s, root, "scope-root", 2); }, true},
      {"move under a tombstoned folder",
       handed_off_move + under_sub + "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='sub';",
       [&](S& s) { return core::descendant_move_echo_pending(s, root, "scope-root", 128); }, false},
      {"no move handed off under the folder", folder_event,
       [&](S& s) { return core::descendant_move_echo_pending(s, root, "scope-root", 128); }, false},
      {"lane into the object", lane,
       [&](S& s) { return core::replacement_lane_into_object_exists(s, root, object(0x0a)); }, true},
      {"lane out of the object", lane,
       [&](S& s) { return core::replacement_lane_into_object_exists(s, root, object(0x0f)); }, false},
      {"planned delete", planned_delete,
       [&](S& s) {
         return core::planned_observed_delete_exists(s, root, object(0x0f), "plan-1", filled(0xc1), filled(0xc2));
       },
       true},
      {"planned delete of another membership", planned_delete,
       [&](S& s) {
         return core::planned_observed_delete_exists(s, root, object(0x0f), "plan-1", filled(0xc1), filled(0xc1));
       },
       false},
      {"delete planned by another operation", planned_delete,
       [&](S& s) {
         return core::planned_observed_delete_exists(s, root, object(0x0f), "plan-9", filled(0xc1), filled(0xc2));
       },
       false},
      {"plan task", plan_tasks,
       [&](S& s) { return core::non_placeholder_plan_task_exists(s, root, Table::tasks, "t-up"); }, true},
      {"placeholder plan task", plan_tasks,
       [&](S& s) { return core::non_placeholder_plan_task_exists(s, root, Table::tasks, "t-ph"); }, false},
      {"final plan task", plan_tasks,
       [&](S& s) { return core::non_placeholder_plan_task_exists(s, root, Table::final_plan_tasks, "t-fin"); },
       true},
      {"task of the other table", plan_tasks,
       [&](S& s) { return core::non_placeholder_plan_task_exists(s, root, Table::final_plan_tasks, "t-up"); },
       false},
      {"observation after the sequence", folder_event,
       [&](S& s) { return core::later_observation_exists(s, root, object(0x0f), 0); }, true},
      {"no observation after the sequence", folder_event,
       [&](S& s) { return core::later_observation_exists(s, root, object(0x0f), 1); }, false},
      {"observation at the sequence", folder_event,
       [&](S& s) { return core::observation_at_or_after_sequence_exists(s, root, object(0x0f), 1); }, true},
      {"no observation at or after the sequence", folder_event,
       [&](S& s) { return core::observation_at_or_after_sequence_exists(s, root, object(0x0f), 2); }, false},
      {"object at the key", "", [&](S& s) { return core::object_with_platform_key_exists(s, root, folder_key); },
       true},
      {"no object at the key", "", [&](S& s) { return core::object_with_platform_key_exists(s, root, file_key); },
       false},
      {"unlinked present object at the key", unlinked_file,
       [&](S& s) { return core::unlinked_present_object_at_platform_key(s, root, file_key); }, true},
      {"linked object at the key", "",
       [&](S& s) { return core::unlinked_present_object_at_platform_key(s, root, folder_key); }, false},
      {"new file never applied", new_file, [&](S& s) { return core::unapplied_new_file_exists(s, root, "new-1"); },
       true},
      {"deleted new file", deleted_new_file,
       [&](S& s) { return core::unapplied_new_file_exists(s, root, "new-1"); }, false},
      {"deleted new item of its kind", deleted_new_file,
       [&](S& s) { return core::unapplied_new_item_of_kind_exists(s, root, "new-1", "file"); }, true},
      {"new item of another kind", new_file,
       [&](S& s) { return core::unapplied_new_item_of_kind_exists(s, root, "new-1", "folder"); }, false},
      {"applied item", "",
       [&](S& s) { return core::unapplied_new_item_of_kind_exists(s, root, "folder-1", "folder"); }, false},
      {"recorded scope root", "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');",
       [&](S& s) { return core::scope_root_identity_recorded(s, root, "scope-1", "scope-root"); }, true},
      {"unrecorded scope root", "",
       [&](S& s) { return core::scope_root_identity_recorded(s, root, "scope-1", "scope-root"); }, false},
      {"settled present item", "", [&](S& s) { return core::item_settled_present(s, root, "folder-1"); }, true},
      {"item without a runtime state", "", [&](S& s) { return core::item_settled_present(s, root, "scope-root"); },
       false},
      {"bootstrap scope", "INSERT INTO bootstrap_scopes VALUES ('root-a','scope-1','/','owner');",
       [&](S& s) { return core::bootstrap_scope_exists(s, root, "scope-1"); }, true},
      {"no bootstrap scope", "", [&](S& s) { return core::bootstrap_scope_exists(s, root, "scope-1"); }, false},
      {"object unchanged before the sequence", "",
       [&](S& s) { return core::object_present_before_sequence(s, root, object(0x0f), 2, 1); }, true},
      {"object changed at the sequence", "",
       [&](S& s) { return core::object_present_before_sequence(s, root, object(0x0f), 1, 1); }, false},
      {"object of another identity generation", "",
       [&](S& s) { return core::object_present_before_sequence(s, root, object(0x0f), 2, 2); }, false},
      {"collision key held by a local object", "",
       [&](S& s) {
         return core::collision_key_reserved_by_other(s, root, "scope-1", "folder-1", "x.txt", "folder-1");
       },
       true},
      {"collision key held by the item itself", "",
       [&](S& s) {
         return core::collision_key_reserved_by_other(s, root, "scope-1", "scope-root", "docs", "folder-1");
       },
       false},
      {"collision key held by another item", "",
       [&](S& s) { return core::collision_key_reserved_by_other(s, root, "scope-1", "scope-root", "docs", "item-9"); },
       true},
      {"item name slot", "", [&](S& s) { return core::item_name_reserved(s, root, docs); }, true},
      {"item name slot by another name", "",
       [&](S& s) {
         core::NameSlot slot = docs;
         slot.selected_name = "Docs";
         return core::item_name_reserved(s, root, slot);
       },
       false},
      {"name slot held by a local object", "", [&](S& s) { return core::item_name_reserved(s, root, in_docs); },
       false},
      {"registered root", "", [&](S& s) { return core::sync_root_exists(s, root); }, true},
      {"unregistered root", "", [&](S& s) { return core::sync_root_exists(s, as_root("root-z")); }, false},
      {"another root on Windows", "", [&](S& s) { return core::other_root_has_windows_platform(s, root_b); }, true},
      {"only this root on Windows", "", [&](S& s) { return core::other_root_has_windows_platform(s, root); },
       false},
      {"root with an authority", "", [&](S& s) { return core::root_authority_recorded(s, root); }, true},
      {"root without an authority", "", [&](S& s) { return core::root_authority_recorded(s, root_b); }, false},
      {"no collision plan", "", [&](S& s) { return core::collision_plan_pending(s, root); }, false},
      {"pending collision plan", "UPDATE sync_roots SET collision_plan_pending_scan_id='scan-1';",
       [&](S& s) { return core::collision_plan_pending(s, root); }, true},
      {"no collision scan", "", [&](S& s) { return core::collision_scan_active(s, root); }, false},
      {"active collision scan", scan, [&](S& s) { return core::collision_scan_active(s, root); }, true},
      {"projection of the active scan", scan + projected + "'scan-1','a.txt','a.txt','file','id-1',0,0);",
       [&](S& s) { return core::active_collision_scan_has_projection(s, root); }, true},
      {"projection of an older scan", scan + projected + "'scan-0','a.txt','a.txt','file','id-1',0,0);",
       [&](S& s) { return core::active_collision_scan_has_projection(s, root); }, false},
      {"object name slot", "", [&](S& s) { return core::local_object_name_reserved(s, root, in_docs, object(0x0f)); },
       true},
      {"object name slot by another name", "",
       [&](S& s) {
         core::NameSlot slot = in_docs;
         slot.selected_name = "x.txt";
         return core::local_object_name_reserved(s, root, slot, object(0x0f));
       },
       false},
      {"object name slot of another object", "",
       [&](S& s) { return core::local_object_name_reserved(s, root, in_docs, object(0x0a)); }, false},
      {"item slot under its tree parent", "",
       [&](S& s) {
         return core::item_reservation_under_tree_parent_exists(s, root, {"scope-1", "ignored", "docs", "docs"},
                                                                "folder-1");
       },
       true},
      {"item slot under a parent the tree no longer gives",
       "UPDATE sync_tree_items SET parent_item_id='elsewhere' WHERE item_id='folder-1';",
       [&](S& s) {
         return core::item_reservation_under_tree_parent_exists(s, root, {"scope-1", "ignored", "docs", "docs"},
                                                                "folder-1");
       },
       false},
      {"live item slot from its placement", "",
       [&](S& s) {
         return core::live_item_reservation_under_parent_exists(s, root, "folder-1", "scope-root",
                                                                "{\"collision_key\":\"docs\"}", "docs");
       },
       true},
      {"tombstoned item slot", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';",
       [&](S& s) {
         return core::live_item_reservation_under_parent_exists(s, root, "folder-1", "scope-root",
                                                                "{\"collision_key\":\"docs\"}", "docs");
       },
       false},
      {"item slot of another collision key", "",
       [&](S& s) {
         return core::live_item_reservation_under_parent_exists(s, root, "folder-1", "scope-root",
                                                                "{\"collision_key\":\"doc\"}", "docs");
       },
       false},
      {"recorded generation", "", [&](S& s) { return core::authority_generation_exists(s, root, 1); }, true},
      {"unrecorded generation", "", [&](S& s) { return core::authority_generation_exists(s, root, 2); }, false},
      {"active generation", "", [&](S& s) { return core::active_authority_generation_is(s, root, 1); }, true},
      {"inactive generation", "", [&](S& s) { return core::active_authority_generation_is(s, root, 2); }, false},
      {"active root tag", "", [&](S& s) { return core::active_generation_has_root_tag(s, root, tag(0x77)); }, true},
      {"another root tag", "", [&](S& s) { return core::active_generation_has_root_tag(s, root, tag(0x78)); },
       false},
      {"exact binding", "", [&](S& s) { return core::active_generation_matches_binding(s, root, binding); }, true},
      {"binding of another environment", "",
       [&](S& s) { return core::active_generation_matches_binding(s, root, other_environment); }, false},
      {"binding of another provider version", "",
       [&](S& s) { return core::active_generation_matches_binding(s, root, other_provider); }, false},
      {"live tree item", "", [&](S& s) { return core::live_tree_item_exists(s, root, "scope-1", "folder-1"); },
       true},
      {"tree item of another scope", "",
       [&](S& s) { return core::live_tree_item_exists(s, root, "scope-2", "folder-1"); }, false},
      {"tombstoned tree item", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1';",
       [&](S& s) { return core::live_tree_item_exists(s, root, "scope-1", "folder-1"); }, false},
      {"linked item", "", [&](S& s) { return core::platform_item_link_exists(s, root, "folder-1"); }, true},
      {"unlinked item", "", [&](S& s) { return core::platform_item_link_exists(s, root, "scope-root"); }, false},
      {"recorded binding", "", [&](S& s) { return core::reservation_binding_recorded(s, root, filled(0xab)); },
       true},
      {"binding of another root", "",
       [&](S& s) { return core::reservation_binding_recorded(s, root, filled(0xcd)); }, false},
      {"binding recorded by its operation", "",
       [&](S& s) { return core::operation_reservation_binding_recorded(s, root, "plan-1", filled(0xab)); }, true},
      {"binding recorded by another operation", "",
       [&](S& s) { return core::operation_reservation_binding_recorded(s, root, "plan-9", filled(0xab)); }, false},
      {"binding of a root without scopes", "",
       [&](S& s) { return core::scopeless_root_has_reservation_binding(s, as_root("root-b"), filled(0xcd)); },
       true},
      {"binding of a root with a scope", "",
       [&](S& s) { return core::scopeless_root_has_reservation_binding(s, root, filled(0xab)); }, false},
      {"no recovery registration", "", [&](S& s) { return core::stale_recovery_registration_exists(s, root, 1); },
       false},
      {"current registration", registration + "'pending',1," + x(hex(32, 9)) + ",2,1);",
       [&](S& s) { return core::stale_recovery_registration_exists(s, root, 1); }, false},
      {"registration of another generation", registration + "'pending',1," + x(hex(32, 9)) + ",2,1);",
       [&](S& s) { return core::stale_recovery_registration_exists(s, root, 2); }, true},
      {"registration with an old marker", registration + "'pending',1," + x(hex(32, 9)) + ",1,1);",
       [&](S& s) { return core::stale_recovery_registration_exists(s, root, 1); }, true},
      {"parked registration", registration + "'parked',1," + x(hex(32, 9)) + ",2,1);",
       [&](S& s) { return core::stale_recovery_registration_exists(s, root, 1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    if (!c.change.empty()) exec(c.change);
    auto answer = c.lookup(store());
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST_F(DispatchLookups, a_failing_read_or_a_missing_root_row_is_a_load_failure) {
  seed();
  // The collision lookups read the root's own row; no row is no answer.
  std::vector<std::expected<bool, core::StoreError>> answers;
  answers.push_back(core::collision_plan_pending(store(), as_root("root-z")));
  answers.push_back(core::collision_scan_active(store(), as_root("root-z")));
  // So do the review and echo lookups: no attention row, no expectation.
  answers.push_back(core::recovery_needs_review(store(), "rec-9"));
  answers.push_back(core::echo_sequence_matches_before_tree_revision(store(), as_root("root-a"), "ren-9", 1));
  exec("DROP TABLE local_mutation_plan_reservation_history;");
  answers.push_back(core::reservation_binding_recorded(store(), as_root("root-a"), filled(0xab)));
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.has_value());
    ASSERT_TRUE(answer.error().is_database());
    EXPECT_EQ(answer.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(answer.error().database.kind, core::StoreErrorKind::sqlite);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
