#pragma once

// A file update whose source file was replaced: the upload "up-1" of the
// object 0x0a (a.txt, item-1, in docs) reconciled at revision 9, the file
// then replaced by 0x0b, whose own upload "up-2" settled the item at
// revision 12 through a completed bind on a validated link. Each field of
// ReplacedScene is one fact a case changes.

#include <string>

#include "model/digest.h"
#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/observations/terminal_facts_digest.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"

namespace velmora::test {

inline const std::string replaced_cmid_hex = hex(32, 0xe1);
inline const std::string replaced_checksum_hex = hex(16, 0xab);
inline const std::string replaced_journal_id_sql = "X'0102030405060708'";

inline const std::string successor_hex = hex(32, 0x0b);
inline const std::string successor_key_hex = key_hex(core::PlatformKeyKind::file, 0x4d);
inline const std::string successor_checksum_hex = hex(16, 0xcd);

inline std::string obligation_row(const std::string& operation, int echo_revision, const std::string& old_object,
                           const std::string& old_key, int old_generation, const std::string& new_object,
                           const std::string& new_key, int new_generation, int creation, int sequence, int usn,
                           int size, const std::string& fingerprint_hex) {
  return "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
         "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
         "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
         "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state,completed_usn) VALUES ('root-a',"
         "'item-1','scope-1','" + operation + "'," + std::to_string(echo_revision) + ",1," + x(old_object) + "," +
         x(old_key) + "," + std::to_string(old_generation) + ",100," + x(new_object) + "," + x(new_key) + "," +
         std::to_string(new_generation) + "," + std::to_string(creation) + "," + std::to_string(sequence) + "," +
         replaced_journal_id_sql + "," + std::to_string(usn) + "," + std::to_string(size) + "," + x(fingerprint_hex) +
         ",'completed'," + std::to_string(usn) + ");";
}

inline const std::string replaced_original_hex = hex(32, 0x09);
// The successor continues the replaced file's sequence (deleted at 5).
inline constexpr int replaced_successor_sequence = 6;

// The payload up-1 (or, for the successor, up-2) was planned with.
inline core::UploadContentPayloadV1 replaced_scene_upload(bool successor) {
  core::UploadContentPayloadV1 u;
  auto& p = u.snapshot_provenance;
  p.local_object_id = filled<core::LocalObjectId>(successor ? 0x0b : 0x0a);
  p.platform_key = key_of(core::PlatformKeyKind::file, successor ? 0x4d : 0x4b);
  p.platform_identity_generation = successor ? 1 : 2;
  p.sequence = successor ? replaced_successor_sequence : 4;
  u.expected_item_id = "item-1";
  u.expected_parent_item_id = "folder-1";
  u.expected_revision = successor ? 9 : 8;
  u.client_mutation_id.fill(successor ? 0xe2 : 0xe1);
  u.snapshot_size = successor ? 6 : 5;
  u.snapshot_md5.fill(successor ? 0xcd : 0xab);
  u.creation_evidence = successor ? 200 : 100;
  u.modified_100ns = 0;
  u.observed_usn = successor ? 700 : 500;
  return u;
}

inline std::string replaced_scene_document(bool successor) {
  return core::json::write(core::StoredOperationPayloadDocument{
      core::OperationPayload(replaced_scene_upload(successor)), {}, core::OperationDurability::durable});
}

// The receipts' request fingerprints as the uploads derive them, once the
// rows are written: without them the receipts name no request of theirs.
inline std::string replaced_request_fingerprints(core::StateStore& store) {
  std::string out;
  for (const bool successor : {false, true}) {
    const std::string op = successor ? "up-2" : "up-1";
    auto digest = core::upload_dedup_request_digest(store, as_root("root-a"), as_operation(op),
                                                    replaced_scene_upload(successor));
    EXPECT_TRUE(digest) << digest.error().describe();
    if (!digest) continue;
    out += "UPDATE mutation_receipts SET request_fingerprint='" + core::hex_lower(*digest) +
           "' WHERE operation_id='" + op + "';";
  }
  return out;
}

// The settled content change at `sequence` that the upload `planned` sent.
inline std::string replaced_journal_row(const std::string& event, const std::string& object, int sequence,
                                        const std::string& key, int generation, int creation, int usn, int size,
                                        const std::string& planned) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','" + event + "'," + x(object) + "," +
         std::to_string(sequence) + ",'watcher_scan','content_modified'," + x(key) + "," +
         std::to_string(generation) + "," + std::to_string(creation) + "," + replaced_journal_id_sql + "," +
         std::to_string(usn) + "," + std::to_string(size) + ",0," + sql_quoted(object_placement(true)) + ",'" +
         planned + "','settled',0," + std::to_string(sequence) + ",zeroblob(32));";
}

// up-1's source object 0x0a was replaced (deletion at sequence 5, a clean
// terminal absence) by 0x0b, which the completed bind of up-2 settled at
// revision 12 on a validated link.
struct ReplacedScene {
  std::string source_dirty_state = "delete_pending";
  std::string absence_clean = "1";
  std::string facts_placement = object_placement(true);
  int successor_usn = 700;
  int runtime_revision = 12;
  std::string successor_receipt_state = "reconciled";
};

// The sealed facts of the source just before its deletion at sequence 5:
// present, clean and linked on its base (revision 8, "fp", version 1).
inline std::string replaced_facts_digest(const ReplacedScene& r) {
  core::PreterminalFacts p;
  p.deletion_sequence = 5;
  p.clean = r.absence_clean == "1" ? 1 : 0;
  p.lifecycle = "present";
  p.dirty_state = "clean";
  p.identity_generation = 2;
  p.linked_item_id = "item-1";
  p.linked_scope_id = "scope-1";
  p.base_revision = 8;
  p.base_content_version = 1;
  p.base_fingerprint = "fp";
  p.placement = r.facts_placement;
  return core::hex_lower(core::terminal_deletion_facts_digest(p));
}

inline std::string replaced_rows(const ReplacedScene& r) {
  const std::string placement = sql_quoted(object_placement(true));
  std::string rows =
      root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
      "INSERT INTO sync_tree_items VALUES ('root-a','item-1','folder-1','scope-1','file','a.txt',12,0,0,1,6,'" +
      successor_checksum_hex + "');"
      "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,content_version,"
      "content_bound_revision,content_fingerprint,remote_lifecycle,placeholder_presence,content_presence,"
      "local_mutation_state,pending_remote_action,conflict_state,pin_intent,base_revision,base_content_version,"
      "base_content_fingerprint,platform_identity_generation) VALUES ('root-a','item-1','scope-1'," +
      std::to_string(r.runtime_revision) + ",4,12,'" + successor_checksum_hex +
      "','active','present','resident','clean','none','none','unspecified'," + std::to_string(r.runtime_revision) +
      ",4,'" + successor_checksum_hex + "',1);"
      "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",1," +
      x(successor_key_hex) + ",700,'present');";
  for (const char* op : {"up-1", "up-2"}) {
    rows += std::string("INSERT INTO operation_tasks VALUES ('root-a','") + op +
            "','p',1,'upload_content','transfer','p3_user_mutation','[\"" +
            (std::string(op) == "up-2" ? "ev-b" : "ev-4") + "\"]','[\"item-1\"]'," +
            (std::string(op) == "up-2" ? "9" : "8") + ",'[]'," +
            sql_quoted(replaced_scene_document(std::string(op) == "up-2")) + ",'" + op + "',1);"
            "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,"
            "started_unix_ms,finished_unix_ms) VALUES ('root-a','" + op + "',0,'runnable',NULL,NULL,NULL),"
            "('root-a','" + op + "',1,'succeeded',7,10,20);";
  }
  rows +=
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
      "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
      "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
      "base_content_size,base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order) VALUES "
      "('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",2,100," + replaced_journal_id_sql + ",500,'file','replaced','" +
      r.source_dirty_state + "','item-1','scope-1'," + placement + ",5,0,5,8,5,'fp',1,'ev-5',0,1),"
      "('root-a'," + x(successor_hex) + "," + x(successor_key_hex) + ",1,200," + replaced_journal_id_sql + "," +
      std::to_string(r.successor_usn) + ",'file','present','clean','item-1','scope-1'," + placement +
      ",6,0," + std::to_string(replaced_successor_sequence) + ",12,6,'" + successor_checksum_hex + "',4,'ev-b',0,2),"
      "('root-a'," + x(replaced_original_hex) + "," + x(key_hex(core::PlatformKeyKind::file, 0x4c)) + ",1,90," +
      replaced_journal_id_sql + ",100,'file','replaced','clean','item-1','scope-1'," + placement +
      ",5,0,1,8,5,'fp',1,'ev-9',0,3);" +
      replaced_journal_row("ev-4", object_id_hex, 4, file_key_hex, 2, 100, 500, 5, "up-1") +
      replaced_journal_row("ev-b", successor_hex, replaced_successor_sequence, successor_key_hex, 1, 200, 700, 6, "up-2") +
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
      "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'up-1'," + x(replaced_cmid_hex) + "," +
      x(object_id_hex) + ",4,'file_update','file','item-1','folder-1',8,'" + replaced_checksum_hex + "',5," + placement +
      ",'responded','pending','echoed',9,0),('root-a',1,'up-2'," + x(hex(32, 0xe2)) + "," + x(successor_hex) +
      "," + std::to_string(replaced_successor_sequence) + ",'file_update','file','item-1','folder-1',9,'" + successor_checksum_hex + "',6," + placement +
      ",'responded','pending','echoed',12,0);"
      "INSERT INTO mutation_receipts VALUES ('root-a','up-1','" + replaced_cmid_hex +
      "','request-fp','reconciled',NULL,NULL,3,NULL,9),('root-a','up-2','" + hex(32, 0xe2) + "','request-fp','" +
      r.successor_receipt_state + "',NULL,NULL,4,NULL,12);"
      "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
      "observed_usn,snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(object_id_hex) + ",4," +
      x(file_key_hex) + ",2,5,'md5'," + x(replaced_checksum_hex) + ",100,0," + replaced_journal_id_sql + ",500,'stable',0),"
      "('root-a'," + x(successor_hex) + "," + std::to_string(replaced_successor_sequence) + "," + x(successor_key_hex) + ",1,6,'md5'," + x(successor_checksum_hex) +
      ",200,0," + replaced_journal_id_sql + ",700,'stable',0);" +
      obligation_row("up-1", 9, replaced_original_hex, key_hex(core::PlatformKeyKind::file, 0x4c), 1, object_id_hex,
                     file_key_hex, 2, 100, 4, 500, 5, replaced_checksum_hex) +
      obligation_row("up-2", 12, object_id_hex, file_key_hex, 2, successor_hex, successor_key_hex, 1, 200, replaced_successor_sequence, 700, 6,
                     successor_checksum_hex) +
      "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id,terminal_scan_id) VALUES "
      "('root-a'," + x(replaced_original_hex) + "," + x(object_id_hex) + ",NULL),"
      "('root-a'," + x(object_id_hex) + "," + x(successor_hex) + ",'scan-1');"
      "INSERT INTO local_scan_dedup(root_key,scan_id) VALUES ('root-a','scan-1');"
      "INSERT INTO local_terminal_absences(root_key,scan_id,local_object_id,deletion_sequence,preterminal_clean,"
      "preterminal_facts_digest) VALUES ('root-a','scan-1'," + x(object_id_hex) + ",5," + r.absence_clean + "," +
      x(replaced_facts_digest(r)) + ");"
      "INSERT INTO local_terminal_deletion_facts(root_key,local_object_id,deletion_sequence,preterminal_clean,"
      "preterminal_lifecycle,preterminal_dirty_state,preterminal_identity_generation,preterminal_linked_item_id,"
      "preterminal_linked_scope_id,preterminal_base_revision,preterminal_base_content_version,"
      "preterminal_base_fingerprint,preterminal_placement,preterminal_facts_digest) VALUES ('root-a'," +
      x(object_id_hex) + ",5," + r.absence_clean + ",'present','clean',2,'item-1','scope-1',8,1,'fp'," +
      sql_quoted(r.facts_placement) + "," + x(replaced_facts_digest(r)) + ");";
  return rows;
}

}  // namespace velmora::test
