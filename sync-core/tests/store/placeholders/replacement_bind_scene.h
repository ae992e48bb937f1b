#pragma once

// The replaced file whose content update echoed: the scene the replacement
// bind tests share.

#include <string>
#include <string_view>

#include "support/platform_key_bytes.h"
#include "support/schema_db.h"

namespace velmora::test::replacement_scene {

// The placement of a.txt under the folder with key 0x77 (or `kind` with
// `parent_key`).
inline std::string file_placement(std::string_view kind = "platform_directory", std::string parent_key = key_hex(2, 0x77)) {
  return "'{\"version\":1,\"stable_parent\":{\"creation_100ns\":0,\"kind\":\"" + std::string(kind) +
         "\",\"platform_key\":\"" + parent_key + "\"},\"component\":\"a.txt\",\"collision_key\":\"a.txt\"}'";
}

// item-1 (a.txt in folder-1, linked at generation 1 to the old file 0xa1 with
// key 0xa2, validated at USN 40) was replaced by the new file 0xb1 (key 0xb2,
// generation 2, USN 41, 10 bytes); the update "op-4" of its content was
// echoed and reconciled at revision 4, content version 2, and the remote item
// still holds that content. The obligation to bind the new file is pending.
inline std::string seed_sql() {
  const std::string checksum = "X'" + std::string(32, '5') + "'";
  const std::string fp = "'" + std::string(32, '5') + "'";
  return "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms(root_key, platform, registration_tag, provider_registration_version)"
         " VALUES ('root-a', 'windows', " + blob(16, 0x05) + ", 1);" +
         test::authority_generation_row("root-a", 1) + ";"
         "UPDATE root_authority_generations SET root_directory_identity=" + key_blob(2, 0x55) + ";"
         "INSERT INTO root_authority_state(root_key, active_authority_generation, recovery_projection_revision)"
         " VALUES ('root-a', 1, 0);"
         "INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 'scope-1', '/', 'owner');"
         "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
         " modified_unix_ms, tombstone, owner_id, size, content_hash) VALUES"
         " ('root-a', 'folder-1', NULL, 'scope-1', 'folder', 'Docs', 1, 0, 0, 1, NULL, NULL),"
         " ('root-a', 'item-1', 'folder-1', 'scope-1', 'file', 'a.txt', 4, 0, 0, 1, 10, " + fp + ");"
         "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
         " platform_local_identity, last_validated_usn, link_state) VALUES"
         " ('root-a', 'folder-1', 'scope-1', " + blob(32, 0x71) + ", 3, " + key_blob(2, 0x77) + ", 9, 'present'),"
         " ('root-a', 'item-1', 'scope-1', " + blob(32, 0x7e) + ", 1, " + key_blob(1, 0xa2) + ", 40, 'present');"
         "INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, content_version,"
         " content_bound_revision, content_fingerprint, remote_lifecycle, placeholder_presence, content_presence,"
         " local_mutation_state, pending_remote_action, conflict_state, pin_intent, base_revision,"
         " base_content_version, base_content_fingerprint, local_change_sequence, platform_identity_generation)"
         " VALUES ('root-a', 'item-1', 'scope-1', 4, 1, 3, 'old', 'active', 'present', 'resident', 'dirty', 'none',"
         " 'none', 'unspecified', 4, 2, " + fp + ", 1, 1);"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, base_remote_revision,"
         " base_content_size, base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order)"
         " VALUES ('root-a', " + blob(32, 0xa1) + ", " + key_blob(1, 0xa2) + ", 1, 0, " + blob(8, 1) +
         ", 40, 'file', 'replaced', 'clean', 'item-1', 'scope-1', " + file_placement() +
         ", 10, 0, 1, 3, 9, 'old', 1, 'e0', 0, 1),"
         " ('root-a', " + blob(32, 0xb1) + ", " + key_blob(1, 0xb2) + ", 2, 0, " + blob(8, 1) +
         ", 41, 'file', 'present', 'dirty', 'item-1', 'scope-1', " + file_placement() +
         ", 10, 0, 1, 4, 10, " + fp + ", 2, 'e1', 0, 2);"
         "INSERT INTO local_replacement_lanes(root_key, old_local_object_id, new_local_object_id) VALUES ('root-a', " +
         blob(32, 0xa1) + ", " + blob(32, 0xb1) + ");"
         "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority,"
         " source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key,"
         " created_order) VALUES ('root-a', 'op-4', 'plan-1', 1, 'upload_content', 'transfer', 'p3_user_mutation',"
         " '[]', '[\"item-1\"]', 3, '[]', '{\"payload\":{\"UploadContent\":{}}}', 'key-op-4', 1);"
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, lease_generation,"
         " started_unix_ms, finished_unix_ms, checkpoint_revision)"
         " VALUES ('root-a', 'op-4', 1, 'succeeded', 1, 1, 2, 3);"
         "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id,"
         " local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id,"
         " expected_parent_item_id, expected_revision, expected_fingerprint, expected_size, expected_placement,"
         " response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms) VALUES ('root-a', 1,"
         " 'op-4', " + blob(32, 0xe4) + ", " + blob(32, 0xb1) +
         ", 1, 'file_update', 'file', 'item-1', 'folder-1', 3, " + fp + ", 10, " + file_placement() +
         ", 'responded', 'observed', 'echoed', 4, 0);"
         "INSERT INTO mutation_receipts(root_key, operation_id, client_mutation_id, request_fingerprint, state,"
         " content_version, authoritative_echo_revision) VALUES ('root-a', 'op-4', 'cm-4', 'rf', 'reconciled', 2, 4);"
         "INSERT INTO stable_content_snapshots(root_key, local_object_id, sequence, platform_key,"
         " platform_identity_generation, size, checksum_algorithm, checksum, creation_evidence, modified_100ns,"
         " journal_id, observed_usn, snapshot_state, captured_unix_ms) VALUES ('root-a', " + blob(32, 0xb1) + ", 1, " +
         key_blob(1, 0xb2) + ", 2, 10, 'md5', " + checksum + ", 0, 0, " + blob(8, 1) + ", 41, 'stable', 0);"
         "INSERT INTO local_replacement_bind_obligations(root_key, item_id, scope_id, file_update_operation_id,"
         " echo_revision, authority_generation, old_local_object_id, old_platform_key, old_identity_generation,"
         " old_validated_usn, new_local_object_id, new_platform_key, new_identity_generation, creation_evidence,"
         " local_sequence, journal_id, expected_usn, logical_size, fingerprint, state) VALUES ('root-a', 'item-1',"
         " 'scope-1', 'op-4', 4, 1, " + blob(32, 0xa1) + ", " + key_blob(1, 0xa2) + ", 1, 40, " + blob(32, 0xb1) +
         ", " + key_blob(1, 0xb2) + ", 2, 0, 1, " + blob(8, 1) + ", 41, 10, " + checksum + ", 'pending');";
}

}  // namespace velmora::test::replacement_scene
