#pragma once

#include <optional>
#include <string>

#include "model/operation/payload.h"
#include "store/observations/namespace_echo_chain.h"
#include "support/filled_identity.h"

namespace velmora::test {

// The fixture's settled rename "ns-plan-1" (a.txt to b.txt at sequence 2,
// planned on base revision 7, echoed at 9, handed off to "ns-mut-1"), and
// "fu-1", the upload of the save that followed it at sequence 3 (12 bytes,
// USN 490): its untouched echo, its stable snapshot and its journal entry.
struct FollowupScene {
  FollowupScene() {
    chain.echo_response = "'responded'";
    chain.echo_parent = "'scope-root'";
    chain.plan.base = core::LocalMutationBaseV1{7, 1, "fp-7"};
    chain.post = "UPDATE local_objects SET current_placement=" + quoted(after_placement) +
                 " WHERE local_object_id=" + x(object_id_hex) + ";";
    auto& p = upload.snapshot_provenance;
    p.local_object_id = filled<core::LocalObjectId>(0x0a);
    p.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    p.platform_identity_generation = 2;
    p.sequence = 3;
    upload.expected_item_id = "item-1";
    upload.expected_parent_item_id = "scope-root";
    upload.expected_revision = 9;
    upload.client_mutation_id.fill(0x33);
    upload.snapshot_size = 12;
    upload.snapshot_md5.fill(0x6d);
    upload.creation_evidence = 100;
    upload.modified_100ns = 3;
    upload.observed_usn = 490;
    upload.namespace_content_followup = core::NamespaceContentFollowupV1{"ns-plan-1", "ns-mut-1", 9, 7, 1, "fp-7", 5};
  }

  std::string sql() const {
    const std::string object = x(object_id_hex);
    return chain.sql() +
           "INSERT INTO operation_tasks VALUES ('root-a','fu-1','plan-fu',1,'upload_content','transfer',"
           "'p3_user_mutation','[\"ev-c\"]','[\"item-1\"]',9,'[]'," +
           payload_sql.value_or(Chain::document(core::OperationPayload(upload))) + ",'idem-fu-1',3);"
           "INSERT INTO operation_attempts VALUES ('root-a','fu-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
           "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,after_placement,suppression_key,planned_operation_id,status,"
           "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-c'," + object +
           ",3,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,X'0102030405060709',490,12,3," +
           quoted(after_placement) + "," + save_suppression_key + "," + save_planned_by + ",'pending',0,3,"
           "zeroblob(32));"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + object + ",3," + x(file_key_hex) +
           ",2,12,'md5'," + x(hex(16, 0x6d)) + ",100,3,X'0102030405060709',490,'stable',NULL,NULL,0);"
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
           "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'fu-1'," + x(hex(32, 0x33)) +
           "," + object + ",3,'file_update','file','item-1','scope-root',9,'" + hex(16, 0x6d) + "',12," +
           quoted(after_placement) + ",'pending','pending','pending',0);";
  }

  Chain chain{/*target_succeeded=*/true, /*pending=*/false};
  core::UploadContentPayloadV1 upload;
  std::optional<std::string> payload_sql;  // stored in place of the upload's document
  std::string save_suppression_key = "NULL";
  std::string save_planned_by = "NULL";
};

}  // namespace velmora::test
