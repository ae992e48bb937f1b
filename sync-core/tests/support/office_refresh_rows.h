#pragma once

// A file whose resident content is being refreshed while an office editor
// saves it: the rows that accepting the editor's rename and addressing the
// file behind the item's link both read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/item_state/placement.h"
#include "store/observations/proposal_acceptance.h"
#include "support/platform_key_bytes.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::test::office_refresh {

using test::key_blob;
using test::key_bytes;
using test::key_hex;

// report.docx, or `component`, directly under the sync root.
inline std::string placement(std::string_view component) {
  return "{\"version\":1,\"stable_parent\":{\"creation_100ns\":0,\"kind\":\"root_anchor\",\"platform_key\":\"" +
         key_hex(2, 0x55) + "\"},\"component\":\"" + std::string(component) + "\",\"collision_key\":\"" +
         core::fold_name_component(component) + "\"}";
}

// item-1 (report.docx in the scope's root folder, at revision 7) is being
// refreshed to revision 8 by "refresh-1", whose lease moved the link to
// generation 3 while the placeholder on disk still carries generation 2; the
// effect has not started. An office editor renamed the file to
// "~WRL0001.tmp": its proposal (sequence 3, right after the file's last
// change) names the refresh as its hand-off.
inline std::string seed_sql() {
  const std::string key = key_blob(1, 0x42);
  const std::string source = "'" + placement("report.docx") + "'";
  const std::string destination = "'" + placement("~WRL0001.tmp") + "'";
  return std::string(test::root_a_at_authority_1) + test::authority_generation_row("root-a", 1) + ";" +
         "UPDATE root_authority_generations SET root_directory_identity=" + key_blob(2, 0x55) + ";"
         "INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 'scope-1', '/', 'owner');"
         "INSERT INTO scope_root_identities(root_key, scope_id, item_id) VALUES ('root-a', 'scope-1', 'top');"
         "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
         " modified_unix_ms, tombstone, owner_id, size, content_hash) VALUES"
         " ('root-a', 'top', NULL, 'scope-1', 'folder', 'top', 1, 0, 0, 1, NULL, NULL),"
         " ('root-a', 'item-1', 'top', 'scope-1', 'file', 'report.docx', 8, 0, 0, 1, 12, 'hash-8');"
         "INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, content_version,"
         " content_bound_revision, content_fingerprint, remote_lifecycle, placeholder_presence, content_presence,"
         " local_mutation_state, pending_remote_action, conflict_state, pin_intent, base_revision,"
         " base_content_version, base_content_fingerprint, pending_revision, platform_identity_generation)"
         " VALUES ('root-a', 'item-1', 'scope-1', 7, 1, 7, 'fp-7', 'active', 'present', 'resident', 'clean',"
         " 'content', 'none', 'unspecified', 7, 1, 'fp-7', 8, 2);"
         "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
         " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
         blob(32, 0x7e) + ", 3, " + key + ", 50, 'present');"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, base_remote_revision,"
         " base_content_size, base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order)"
         " VALUES ('root-a', " + blob(32, 0xa1) + ", " + key + ", 2, 7, " + blob(8, 1) + ", 50, 'file', 'present',"
         " 'clean', 'item-1', 'scope-1', " + source + ", 10, 0, 2, 7, 10, 'fp-7', 1, 'ev-2', 0, 2);"
         "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
         " observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, observed_usn,"
         " observed_size, observed_modified_100ns, before_placement, after_placement, status, observed_unix_ms,"
         " durable_order, replay_facts_digest) VALUES ('root-a', 'ev-3', " + blob(32, 0xa1) + ", 3, 'cfapi',"
         " 'renamed', " + key + ", 2, 7, " + blob(8, 1) + ", 50, 10, 0, " + source + ", " + destination +
         ", 'pending', 0, 3, " + blob(32, 0) + ");"
         "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, office_handoff_operation_id, office_handoff_attempt_number, created_unix_ms,"
         " deadline_unix_ms) VALUES ('root-a', 'proposal-1', " + blob(32, 0xc1) + ", 'ev-3', " + blob(32, 0xa1) +
         ", 3, 'rename', " + source + ", " + destination + ", 'pending', 'pending', 'refresh-1', 1, 0, 1000);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a', 'refresh-1', 'idem-refresh-1', 1, 'item-1', 8, " +
         blob(32, 0x7e) + ", 3, 'refresh_resident', 'resident', 'running_lease', NULL, NULL);"
         "INSERT INTO remote_apply_lease_facts(root_key, operation_id, attempt_number, source_local_identity,"
         " prior_identity_generation, target_identity_generation, target_root_tag, target_file_identity, parent_form,"
         " parent_relative_path, protected_component, item_kind, logical_size, modified_unix_ms) VALUES ('root-a',"
         " 'refresh-1', 1, " + key + ", 2, 3, " + blob(16, 5) + ", " + blob(64, 0x43) +
         ", 'scope_root_relative', '', 'report.docx', 'file', 12, 0);"
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, lease_generation,"
         " started_unix_ms, not_before_unix_ms) VALUES ('root-a', 'refresh-1', 1, 'running', 1, 5, NULL);"
         "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority,"
         " source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key,"
         " created_order) VALUES ('root-a', 'refresh-1', 'plan-1', 1, 'refresh_resident_content', 'transfer',"
         " 'p4_background', '[]', '[\"item-1\"]', 8, '[]',"
         " '{\"payload\":{\"Metadata\":{\"RemoteApply\":{\"effect\":\"RefreshResident\"}}}}', 'key-refresh-1', 1);";
}

// The editor's rename away from report.docx, asking to hand "refresh-1"
// (generation 2 to 3) over to the editor.
inline core::ProposalAcceptanceRequest handoff_request() {
  core::ProposalAcceptanceRequest r;
  r.proposal_id = "proposal-1";
  r.correlation_hash.fill(0xc1);
  r.sequence = 3;
  r.requested_unix_ms = 100;
  r.remote_apply_operation_id = "refresh-1";
  r.attempt_number = 1;
  r.item_id = "item-1";
  r.prior_identity_generation = 2;
  r.target_identity_generation = 3;
  return r;
}

// The edited file as the rename callback reports it, at `usn`.
inline core::CallbackFileFacts editor_file_facts(std::int64_t usn = 50) {
  core::CallbackFileFacts f;
  f.presence = core::callback_file_present;
  f.platform_key = core::PlatformKey(key_bytes(1, 0x42));
  f.journal_id.fill(1);
  f.creation_evidence = 7;
  f.observed_usn = usn;
  f.size = 10;
  f.placement = placement("report.docx");
  return f;
}

// The placeholder identity the refresh's lease targets: root tag 05..,
// link token 7e.., generation `generation`.
inline std::string target_identity(const char* generation_hex = "0000000000000003") {
  return "X'564c443201000000" + test::hex(16, 5) + test::hex(32, 0x7e) + generation_hex + "'";
}

// A cfapi rename of the edited file at `sequence` away from report.docx, and
// its proposal.
inline std::string rename_at(int sequence, const std::string& proposal, const std::string& decision,
                      const std::string& completion, const std::string& status, const std::string& destination,
                      bool handoff, int observed_size = 10) {
  const std::string n = std::to_string(sequence);
  const std::string source = "'" + placement("report.docx") + "'";
  const std::string to = "'" + placement(destination) + "'";
  return "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
         " observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, observed_usn,"
         " observed_size, observed_modified_100ns, before_placement, after_placement, status, observed_unix_ms,"
         " durable_order, replay_facts_digest) VALUES ('root-a', 'ev-" + n + "', " + test::blob(32, 0xa1) + ", " + n +
         ", 'cfapi', 'renamed', " + key_blob(1, 0x42) + ", 2, 7, " + test::blob(8, 1) + ", 50, " + std::to_string(observed_size) +
         ", 0, " + source + ", " + to + ", '" + status + "', 0, " + n + ", " + test::blob(32, 0) + ");"
         "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, office_handoff_operation_id, office_handoff_attempt_number, created_unix_ms,"
         " deadline_unix_ms) VALUES ('root-a', '" + proposal + "', " + test::blob(32, static_cast<std::uint8_t>(0xc0 + sequence)) +
         ", 'ev-" + n + "', " + test::blob(32, 0xa1) + ", " + n + ", 'rename', " + source + ", " + to + ", '" + decision +
         "', '" + completion + "', " + (handoff ? "'refresh-1', 1" : "NULL, NULL") + ", 0, 1000);";
}

// The refresh's lease as a hand-off basis: content, USN and the identity of
// the placeholder it was to write.
inline std::string handoff_basis_sql() {
  return "UPDATE remote_apply_lease_facts SET content_version=1, content_fingerprint=" + test::blob(32, 9) +
         ", expected_usn=50, target_file_identity=" + target_identity() + ";";
}

// Another operation whose task lists `event_id` among its sources.
inline std::string task_sourcing(const std::string& event_id) {
  return "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority,"
         " source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key,"
         " created_order) VALUES ('root-a', 'owner-1', 'plan-1', 1, 'refresh_resident_content', 'transfer',"
         " 'p4_background', '[\"" + event_id + "\"]', '[\"item-1\"]', 8, '[]', '{}', 'key-owner-1', 2);";
}

}  // namespace velmora::test::office_refresh
