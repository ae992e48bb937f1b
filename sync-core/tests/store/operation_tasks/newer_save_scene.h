#pragma once

// A file update upload "up-1" and its source plan as the stores leave them,
// and a newer save of the same file that names it as the save it continues,
// for tests of the proofs and lineage walks that read them.

#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/payload.h"
#include "model/operation/samples.h"
#include "store/observations/namespace_echo_chain.h"

namespace velmora::test {

// The upload "up-1" of the fixture's file "item-1", planned from a content
// update plan over the journal events "ev-5" and "ev-6" (sequences 5 and 6).
// The plan task's id is its idempotency key, and every digest the plan
// carries is computed over the rows written, unless a case breaks one.
struct Source {
  Source() {
    plan.draft_intent = core::LocalMutationKind::update_content;
    plan.object_kind = core::ItemKind::file;
    plan.lane = core::LinkedLane{"item-1"};
    core::LocalObjectId::Bytes id{};
    id.fill(0x0a);
    plan.local_object_id = core::LocalObjectId(id);
    plan.first_sequence = 5;
    plan.terminal_sequence = 6;
    plan.identity_generation = 2;
    plan.source_authority_generation = 1;
    plan.base = core::LocalMutationBaseV1{8, 1, "0123456789abcdef0123456789ABCDEF"};
  }

  core::EncodedPayload plan;
  std::vector<std::string> events = {"ev-5", "ev-6"};
  std::vector<std::string> dependencies;  // ascending
  bool sources_digest_with_generation = true;
  std::string execution_binding = "durable";
  std::string guards = "[]";
  std::string plan_id_override;

  std::string upload_events = "'[\"ev-6\"]'";
  std::string upload_payload = "'{}'";
  std::string echo_fingerprint = "'fp'";
  std::string plan_attempt_state = "'succeeded'";
  std::string plan_attempt_failure = "NULL";
  // An SQL expression around the stored document text "?".
  std::string document_sql = "?";
  std::string echo_revision = "8";
  std::string echo_content_version = "1";
  std::string terminal_status = "'settled'";
  std::string terminal_usn = "480";
  std::string first_usn = "450";
  std::string first_suppression = "NULL";
  std::string terminal_suppression_key = "NULL";
  // The saved content's size, as the journal entries and the echo record it.
  std::string content_size = "10";

  std::string plan_id() const {
    if (!plan_id_override.empty()) return plan_id_override;
    return core::local_mutation_plan_idempotency_key("root-a", sealed(), events, dependencies);
  }

  core::EncodedPayload sealed() const {
    core::EncodedPayload p = plan;
    p.source_facts_digest = core::local_mutation_plan_sources_digest(
        events, sources_digest_with_generation ? p.source_authority_generation : std::nullopt);
    p.dependency_digest = core::local_mutation_plan_dependencies_digest(dependencies);
    return p;
  }

  std::string sql() const {
    const std::string id = plan_id();
    const std::string object = x(object_id_hex);
    const std::string placement = quoted(object_placement(false));
    std::string document = core::json::write(core::StoredOperationPayloadDocument{
        core::OperationPayload(sealed()), {}, core::OperationDurability::durable});
    document = "json_set(json_set('" + document + "','$.execution_binding','" + execution_binding +
               "'),'$.guards',json('" + guards + "'))";
    document = document_sql.substr(0, document_sql.find('?')) + document +
               document_sql.substr(document_sql.find('?') + 1);
    std::string s;
    for (const std::string& dep : dependencies) s += plain_task(dep, 100);
    s += "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-up',1,'reconcile_local_observation',"
         "'metadata','p4_background'," + quoted(core::json::write(events)) + ",'[]',NULL,'[]'," + document + ",'" +
         id + "',10),('root-a','up-1','plan-up',1,'upload_content','transfer','p3_user_mutation'," + upload_events +
         ",'[\"item-1\"]',8,'[]'," + upload_payload + ",'idem-up-1',11);";
    for (const std::string& dep : dependencies) {
      s += "INSERT INTO operation_dependencies VALUES ('root-a','" + id + "','" + dep + "');";
    }
    s += "INSERT INTO operation_dependencies VALUES ('root-a','up-1','" + id + "');";
    s += "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',0," + plan_attempt_state +
         ",NULL,NULL,10,20,0," + plan_attempt_failure +
         ",0),('root-a','up-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);";
    const auto entry = [&](const std::string& event, int sequence, const std::string& usn, const std::string& status,
                           const std::string& suppression_key, const std::string& suppression) {
      return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
             "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
             "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
             "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,"
             "replay_facts_digest) VALUES ('root-a','" + event + "'," + object + "," + std::to_string(sequence) +
             ",'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,X'0102030405060709'," + usn +
             "," + content_size + ",0,NULL," + placement + "," + suppression_key + "," + suppression + ",'" + id +
             "'," + status + ",0," + std::to_string(sequence) + ",zeroblob(32));";
    };
    s += entry("ev-5", 5, first_usn, "'settled'", "NULL", first_suppression);
    s += entry("ev-6", 6, terminal_usn, terminal_status, terminal_suppression_key, "NULL");
    s += "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'up-1'," + x(hex(32, 0x31)) + "," + object + ",6,'file_update','file','item-1',"
         "'scope-root'," + echo_revision + "," + echo_fingerprint + "," + content_size + "," + placement +
         ",'pending','pending','pending',NULL," + echo_content_version + ",0);";
    return s;
  }
};

// The save after the source's (journal event "ev-7", sequence 7, 12 bytes at
// USN 520), planned on the same base into "plan-7" and its upload "up-2",
// whose stored document is the SQL expression `upload_payload_sql`.
inline std::string next_save_rows(const Source& source, const std::string& upload_payload_sql) {
  auto plan7 = source.sealed();
  plan7.first_sequence = 7;
  plan7.terminal_sequence = 7;
  return "INSERT INTO operation_tasks VALUES ('root-a','plan-7','plan-up',1,'reconcile_local_observation',"
         "'metadata','p4_background','[\"ev-7\"]','[]',NULL,'[]'," +
         Chain::document(core::OperationPayload(plan7)) +
         ",'plan-7',20),('root-a','up-2','plan-up',1,'upload_content','transfer','p3_user_mutation',"
         "'[\"ev-7\"]','[\"item-1\"]',8,'[]'," + upload_payload_sql + ",'idem-up-2',21);"
         "INSERT INTO operation_dependencies VALUES ('root-a','up-2','plan-7');"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','ev-7'," + x(object_id_hex) +
         ",7,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,X'0102030405060709',520,12,3," +
         quoted(object_placement(false)) + ",'plan-7','planned',0,7,zeroblob(32));";
}

// The fixture's upload "up-1" after one more clean save of the file
// (journal event "ev-7", sequence 7, USN 520) while the remote item stayed
// at revision 8, the base the upload started from.
struct NewerSave {
  std::string status = "'pending'";
  std::string generation = "2";
  std::string suppression = "NULL";
  std::string usn = "520";
};

inline std::string edited_again(const NewerSave& save = {}) {
  const std::string fingerprint = "0123456789abcdef0123456789ABCDEF";
  return "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL,"
         "base_revision=8,base_content_version=1,base_content_fingerprint='" + fingerprint +
         "' WHERE item_id='item-1';"
         "UPDATE sync_tree_items SET size=5,content_hash='" + fingerprint + "' WHERE item_id='item-1';"
         "UPDATE platform_item_links SET identity_generation=2,last_validated_usn=500 WHERE item_id='item-1';"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,suppression_operation_id,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','ev-7'," + x(object_id_hex) +
         ",7,'watcher_scan','content_modified'," + x(file_key_hex) + "," + save.generation +
         ",100,X'0102030405060709'," + save.usn + ",12,3," + quoted(object_placement(false)) + "," +
         save.suppression + "," + save.status + ",0,7,zeroblob(32));"
         "UPDATE local_objects SET dirty_state='dirty',base_remote_revision=8,base_content_size=5,base_fingerprint='" +
         fingerprint + "',base_content_version=1,local_change_sequence=7,observed_usn=520,current_size=12,"
         "current_modified_100ns=3,last_event_id='ev-7' WHERE local_object_id=" + x(object_id_hex) + ";"
         "UPDATE local_objects SET observed_usn=" + save.usn + " WHERE local_object_id=" + x(object_id_hex) + ";";
}

// `count` dependency ids that sort in the order they are numbered.
inline std::vector<std::string> dependency_ids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    ids.push_back("dep-" + std::string(3 - n.size(), '0') + n);
  }
  return ids;
}

// "up-1" leased, started and snapshotted stable, and a newer save "up-2"
// (journal event "ev-7", its own plan "plan-7") that names up-1 as the save it
// continues.
struct NewerSaveScene {
  NewerSaveScene() {
    older = op::plain_upload();
    older.expected_item_id = "item-1";
    older.expected_parent_item_id = "scope-root";
    older.expected_revision = 8;
    source.upload_payload = Chain::document(core::OperationPayload(older));
    source.echo_fingerprint = "'" + checksum + "'";
    newer = older;
    newer.newer_save_predecessor = "up-1";
    core::LocalObjectId::Bytes id{};
    id.fill(0x0a);
    newer.snapshot_provenance.local_object_id = core::LocalObjectId(id);
    newer.snapshot_provenance.sequence = 7;
  }

  std::string sql() const {
    const std::string document = Chain::document(core::OperationPayload(newer));
    const std::string newer_payload = newer_sql.substr(0, newer_sql.find('?')) + document +
                                      newer_sql.substr(newer_sql.find('?') + 1);
    return source.sql() + "UPDATE local_objects SET local_change_sequence=7 WHERE local_object_id=" +
           x(object_id_hex) +
           ";INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'running',3,NULL,100,NULL,0,NULL,0);"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",6," + x(file_key_hex) +
           ",2,10,'md5',X'" + checksum + "',100,0,X'0102030405060709',480,'stable',NULL,NULL,0);" +
           next_save_rows(source, newer_payload);
  }

  // up-1's one segment, committed while its running attempt still counts no
  // checkpoint of its own: an earlier attempt recorded it.
  static std::string progress_of_an_earlier_attempt() {
    return "INSERT INTO transfer_checkpoints VALUES ('root-a','up-1','logical',0,NULL,NULL," +
           std::to_string(NewerSaveScene().older.snapshot_size) + ",8,'" + std::string(64, 'a') + "',1);";
  }

  std::string checksum = hex(16, 0x5c);
  // An SQL expression around up-2's stored document text "?".
  std::string newer_sql = "?";
  core::UploadContentPayloadV1 older;
  core::UploadContentPayloadV1 newer;
  Source source;
};

}  // namespace velmora::test
