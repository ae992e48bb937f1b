#pragma once

// A store in which item-1's placeholder was removed by a remote tombstone
// and the item then came back through a subtree, plus the kinds of local
// work that can still hold such an item. Shared by the tests of the checks
// that decide whether the item's unbound link may carry a new placeholder.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <deque>
#include <optional>

#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test::removed_item {

inline constexpr std::string_view root = "root-a";
inline constexpr std::string_view item = "item-1";
inline constexpr std::string_view scope = "scope-1";
inline constexpr std::int64_t link_generation = 2;
inline constexpr std::int64_t removed_at = 5;   // the revision the removal was committed at
inline constexpr std::int64_t returned_at = 7;  // the revision the subtree brought the item back at
inline constexpr std::int64_t position = 9;     // the subtree cause's placeholder position
inline constexpr std::string_view remove_operation = "remote-apply:4:tombstone:item-1";

inline std::string token_blob() { return blob(32, 0x11); }

// A Windows root at authority generation 1 with one owner scope; folder-1
// and item-1 live in the tree at revision 7; item-1's runtime state is
// tombstoned at revision 5 under link generation 2, its link unbound, and
// the remove_same_link apply that did it is committed; the subtree cause of
// revision 7 carries placeholder position 9.
inline std::string seed_sql() {
  const std::string token = token_blob();
  return "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms(root_key, platform, registration_tag, provider_registration_version) "
         "VALUES ('root-a', 'windows', x'0102030405060708090a0b0c0d0e0f10', 1);"
         "INSERT INTO root_authority_generations(root_key, authority_generation, account_binding, "
         "environment_binding, root_directory_identity, root_incarnation, root_tag, provider_version, "
         "creation_revision) VALUES ('root-a', 1, zeroblob(32), zeroblob(32), zeroblob(32), zeroblob(32), "
         "x'0102030405060708090a0b0c0d0e0f10', 1, 1);"
         "INSERT INTO root_authority_state(root_key, active_authority_generation, recovery_projection_revision) "
         "VALUES ('root-a', 1, 0);"
         "INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 'scope-1', '/', 'owner');"
         "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision, "
         "modified_unix_ms, tombstone, owner_id, size, content_hash) VALUES "
         "('root-a', 'folder-1', NULL, 'scope-1', 'folder', 'Docs', 1, 0, 0, 1, NULL, NULL),"
         "('root-a', 'item-1', 'folder-1', 'scope-1', 'file', 'a.txt', 7, 0, 0, 1, 10, 'hash');"
         "INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, remote_lifecycle, "
         "placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state, "
         "pin_intent, platform_identity_generation) VALUES ('root-a', 'item-1', 'scope-1', 5, 'tombstoned', "
         "'missing', 'online_only', 'clean', 'none', 'none', 'unspecified', 2);"
         "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation, "
         "platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
         token + ", 2, " + blob(32, 0x22) +
         ", 40, 'unbound');"
         "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, "
         "priority, source_event_ids, affected_identities, expected_revision, preconditions, payload, "
         "idempotency_key, created_order) VALUES ('root-a', 'remote-apply:4:tombstone:item-1', 'plan-0', 0, "
         "'apply_remote_tombstone', 'platform', 'p4_background', '[\"remote-change:4\"]', '[\"item-1\"]', 5, "
         "'[]', '{}', 'remote-apply:4:tombstone:item-1', 1);"
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) VALUES ('root-a', "
         "'remote-apply:4:tombstone:item-1', 0, 'runnable');"
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, lease_generation, "
         "started_unix_ms, finished_unix_ms) VALUES ('root-a', 'remote-apply:4:tombstone:item-1', 1, 'succeeded', "
         "1, 10, 20);"
         "INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id, "
         "revision, link_token, identity_generation, effect, expected_prior_presence, phase) VALUES ('root-a', "
         "'remote-apply:4:tombstone:item-1', 'remote-apply:4:tombstone:item-1', 1, 'item-1', 5, " +
         token +
         ", 2, 'remove_same_link', 'online_only', 'writer_committed');"
         "INSERT INTO remote_item_causes(root_key, item_id, position, placeholder_position, placeholder_revision) "
         "VALUES ('root-a', 'item-1', 9, 9, 7);";
}

// A local object (0xa0 + n) with one settled journal event, in the given
// lifecycle, linked to item-1 unless `linked` is clear.
inline std::string local_object_sql(int n, std::string_view lifecycle, bool linked = true) {
  const std::string id = blob(32, static_cast<std::uint8_t>(0xa0 + n));
  const std::string key = blob(32, static_cast<std::uint8_t>(0xb0 + n));
  const std::string event = "'e" + std::to_string(n) + "'";
  return "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation, "
         "creation_evidence, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id, current_placement, "
         "current_size, current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, "
         "last_order) VALUES ('root-a', " +
         id + ", " + key + ", 1, 0, 'file', '" + std::string(lifecycle) + "', 'clean', " + (linked ? "'item-1', 'scope-1', " : "NULL, NULL, ") +
         placement("a.txt") + ", 10, 0, 1, " + event + ", 0, " + std::to_string(n) +
         ");"
         "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind, "
         "observed_platform_key, observed_generation, observed_creation_evidence, observed_size, "
         "observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest) VALUES ('root-a', " +
         event + ", " + id + ", 1, 'watcher_scan', 'content_modified', " + key + ", 1, 0, 10, 0, 'settled', 0, " +
         std::to_string(n) + ", " + blob(32, 0xd1) + ");";
}

// The user mutation `op` of local object n, with an echo expectation of
// `kind` ("rename" or "file_update") naming item-1, settled as "echoed"
// unless `echo_state` says "pending". The local object must exist.
inline std::string echo_sql(std::string_view op, int n, std::string_view kind, std::string_view echo_state) {
  const bool pending = echo_state == "pending";
  const bool content = kind == "file_update";
  return mutation_task_row("root-a", op) + ";" +
         "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id, "
         "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
         "expected_parent_item_id, expected_revision, expected_fingerprint, expected_size, expected_placement, "
         "response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms) VALUES ('root-a', 1, "
         "'" + std::string(op) + "', " + blob(32, static_cast<std::uint8_t>(0xe0 + n)) + ", " +
         blob(32, static_cast<std::uint8_t>(0xa0 + n)) + ", 1, '" + std::string(kind) + "', 'file', 'item-1', "
         "'folder-1', 4, " + (content ? "'fp', 10" : "NULL, NULL") + ", " + placement("a.txt") + ", " +
         (pending ? "'pending', 'pending', 'pending', NULL" : "'responded', 'observed', 'echoed', 5") + ", 0);";
}

// A native acknowledgement of echo `op` in `state`.
inline std::string ack_sql(std::string_view op, std::string_view state) {
  return "INSERT INTO native_echo_acknowledgements(root_key, operation_id, ack_state, ack_usn) VALUES ('root-a', '" +
         std::string(op) + "', '" + std::string(state) + "', " + (state == "acknowledged" ? "3" : "NULL") + ");";
}

// A replacement bind obligation of item-1 along the lane from local object 1
// to 2, for the file_update echo `op`, in `state` (with the reason or USN the
// state needs). Both objects and the echo must exist.
inline std::string bind_obligation_sql(std::string_view op, std::string_view state) {
  const std::string failure = state == "blocked" ? "'usn_mismatch'" : "NULL";
  const std::string completed = state == "completed" ? "42" : "NULL";
  return "INSERT INTO local_replacement_lanes(root_key, old_local_object_id, new_local_object_id) VALUES ('root-a', " +
         blob(32, 0xa1) + ", " + blob(32, 0xa2) +
         ");"
         "INSERT INTO local_replacement_bind_obligations(root_key, item_id, scope_id, file_update_operation_id, "
         "echo_revision, authority_generation, old_local_object_id, old_platform_key, old_identity_generation, "
         "old_validated_usn, new_local_object_id, new_platform_key, new_identity_generation, creation_evidence, "
         "local_sequence, journal_id, expected_usn, logical_size, fingerprint, state, failure_category, "
         "completed_usn) VALUES ('root-a', 'item-1', 'scope-1', '" +
         std::string(op) + "', 5, 1, " + blob(32, 0xa1) + ", " + blob(32, 0xb1) + ", 1, 40, " + blob(32, 0xa2) +
         ", " + blob(32, 0xb2) + ", 1, 0, 1, " + blob(8, 0x01) + ", 41, 10, " + blob(16, 0x5c) + ", '" +
         std::string(state) + "', " + failure + ", " + completed + ");";
}

// A platform task of item-1 alone, `intent` with the given materialization
// mode (none: no CreatePlaceholder payload), with one attempt per state in
// `attempt_states`, numbered from 0.
inline std::string platform_task_sql(std::string_view op, std::string_view intent, std::string_view mode,
                                     std::initializer_list<std::string_view> attempt_states,
                                     std::string_view affected = "[\"item-1\"]") {
  const std::string payload =
      mode.empty() ? "{}"
                   : "{\"payload\":{\"Metadata\":{\"CreatePlaceholder\":{\"materialization_mode\":\"" +
                         std::string(mode) + "\"}}}}";
  std::string out =
      "INSERT INTO operation_tasks(root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
      "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
      "created_order) VALUES ('root-a', '" +
      std::string(op) + "', 'plan-1', 0, '" + std::string(intent) + "', 'platform', 'p4_background', '[]', '" +
      std::string(affected) + "', 7, '[]', '" + payload + "', 'key-" + std::string(op) + "', 2);";
  int number = 0;
  for (auto state : attempt_states) {
    out += "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state) VALUES ('root-a', '" +
           std::string(op) + "', " + std::to_string(number++) + ", '" + std::string(state) + "');";
  }
  return out;
}

// Fixture base: a store holding the removed item, renewed by reset() for each
// row of a table of cases.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  void reset() {
    store_.reset();
    dirs_.emplace_back();
    auto opened = core::create_state_store_file(dirs_.back().file("sync-state.sqlite"));
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
    exec(seed_sql());
  }

  void exec(const std::string& text) {
    if (text.empty()) return;
    auto r = store_->connection().execute_batch(text);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << text;
  }

  core::StateStore& store() { return *store_; }

 private:
  std::deque<TempDir> dirs_;  // TempDir does not move
  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test::removed_item
