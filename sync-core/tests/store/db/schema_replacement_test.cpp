#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::authority_generation_row;
using test::blob;
using test::exec_ok;
using test::exec_refused;
using test::fk;
using test::placement;
using test::RowSql;
using test::run_cases;
using test::run_steps;
using test::Step;
using test::text;

const std::string obj_a = blob(32, 0xaa);  // replaced object
const std::string obj_b = blob(32, 0xbb);  // its successor
const std::string obj_c = blob(32, 0xcc);  // an unrelated current object
const std::string key_a = blob(32, 0x11);
const std::string key_b = blob(32, 0x22);
const std::string key_c = blob(32, 0x33);
const std::string digest = blob(32, 0xdd);

std::string local_object(const std::string& id, const std::string& key, const char* lifecycle, const char* name,
                         int order) {
  return "INSERT INTO local_objects (root_key, local_object_id, platform_key, platform_identity_generation, "
         "creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size, current_modified_100ns, "
         "local_change_sequence, last_event_id, last_event_unix_ms, last_order) VALUES ('r1', " +
         id + ", " + key + ", 1, 0, 'file', '" + lifecycle + "', 'clean', " + placement(name) + ", 10, 0, 1, 'ev-" +
         name + "', 0, " + std::to_string(order) + ")";
}

std::string journal_row(const std::string& id, const std::string& key, const char* event, int order) {
  return "INSERT INTO local_observation_journal (root_key, event_id, local_object_id, sequence, source, kind, "
         "observed_platform_key, observed_generation, observed_creation_evidence, observed_size, "
         "observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest) VALUES ('r1', '" +
         std::string(event) + "', " + id + ", 1, 'watcher_scan', 'created', " + key + ", 1, 0, 10, 0, 'pending', 0, " +
         std::to_string(order) + ", " + digest + ")";
}

std::string operation(const char* id, int order) {
  return "INSERT INTO operation_tasks (root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
         "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
         "created_order) VALUES ('r1', '" +
         std::string(id) + "', 'plan-1', 1, 'file_update', 'mutation', 'p3_user_mutation', '[]', '[]', 3, '{}', '{}', "
         "'idem-" + id + "', " + std::to_string(order) + ")";
}

std::string expectation(const char* op, const std::string& object, const std::string& client_id) {
  return "INSERT INTO mutation_echo_expectations (root_key, authority_generation, operation_id, client_mutation_id, "
         "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, expected_revision, "
         "expected_fingerprint, expected_size, response_state, scan_state, echo_state, created_unix_ms) VALUES ('r1', "
         "1, '" +
         std::string(op) + "', " + client_id + ", " + object + ", 1, 'file_update', 'file', 'item-1', 3, 'fp-new', 10, "
         "'pending', 'pending', 'pending', 0)";
}

std::string item(const char* id) {
  return "INSERT INTO item_runtime_states (root_key, item_id, scope_id, applied_revision, remote_lifecycle, "
         "placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state, "
         "pin_intent) VALUES ('r1', '" +
         std::string(id) + "', 'scope-1', 3, 'active', 'missing', 'online_only', 'clean', 'none', 'none', 'unspecified')";
}

const RowSql scan_dedup{"local_scan_dedup",
                        {{"root_key", "'r1'"},
                         {"scan_id", "'scan-1'"},
                         {"terminal_entry_count", "2"},
                         {"terminal_digest", digest},
                         {"terminal_platform", "'windows'"},
                         {"terminal_generation", "1"}}};

const RowSql terminal_facts{"local_terminal_deletion_facts",
                            {{"root_key", "'r1'"},
                             {"local_object_id", obj_a},
                             {"deletion_sequence", "5"},
                             {"preterminal_clean", "1"},
                             {"preterminal_lifecycle", "'present'"},
                             {"preterminal_dirty_state", "'clean'"},
                             {"preterminal_identity_generation", "1"},
                             {"preterminal_linked_item_id", "'item-1'"},
                             {"preterminal_linked_scope_id", "'scope-1'"},
                             {"preterminal_base_revision", "3"},
                             {"preterminal_base_content_version", "1"},
                             {"preterminal_base_fingerprint", "'fp-old'"},
                             {"preterminal_placement", "'{}'"},
                             {"preterminal_reservation_digest", "NULL"},
                             {"preterminal_facts_digest", digest}}};

const RowSql absence{"local_terminal_absences",
                     {{"root_key", "'r1'"},
                      {"scan_id", "'scan-1'"},
                      {"local_object_id", obj_a},
                      {"deletion_sequence", "5"},
                      {"preterminal_clean", "1"},
                      {"preterminal_facts_digest", digest}}};

const RowSql lane{"local_replacement_lanes",
                  {{"root_key", "'r1'"},
                   {"old_local_object_id", obj_a},
                   {"new_local_object_id", obj_b},
                   {"terminal_scan_id", "'scan-1'"}}};

const RowSql obligation{"local_replacement_bind_obligations",
                        {{"root_key", "'r1'"},
                         {"item_id", "'item-1'"},
                         {"scope_id", "'scope-1'"},
                         {"file_update_operation_id", "'op-update'"},
                         {"echo_revision", "4"},
                         {"authority_generation", "1"},
                         {"old_local_object_id", obj_a},
                         {"old_platform_key", key_a},
                         {"old_identity_generation", "1"},
                         {"old_validated_usn", "100"},
                         {"new_local_object_id", obj_b},
                         {"new_platform_key", key_b},
                         {"new_identity_generation", "1"},
                         {"creation_evidence", "0"},
                         {"local_sequence", "1"},
                         {"journal_id", blob(8, 0xee)},
                         {"expected_usn", "200"},
                         {"logical_size", "10"},
                         {"fingerprint", blob(16, 0xff)},
                         {"state", "'pending'"},
                         {"attempt_count", "0"},
                         {"failure_category", "NULL"},
                         {"completed_usn", "NULL"}}};

const RowSql collision{"local_collision_projection",
                       {{"root_key", "'r1'"},
                        {"scan_id", "'scan-1'"},
                        {"relative_placement", "'dir/A.txt'"},
                        {"collision_key", "'dir/a.txt'"},
                        {"kind", "'file'"},
                        {"local_identity", "'id-a'"},
                        {"size", "10"},
                        {"modified_unix_ms", "0"}}};

const RowSql identity{"local_scan_identity_projection",
                      {{"root_key", "'r1'"},
                       {"scan_id", "'scan-1'"},
                       {"local_object_id", obj_b},
                       {"platform_key", key_b},
                       {"creation_evidence", "0"},
                       {"relative_placement", "'dir/b.txt'"},
                       {"event_id", "'ev-b'"}}};

const std::vector<const char*> family_tables = {
    "local_scan_dedup",        "local_collision_projection", "local_scan_identity_projection",
    "local_terminal_deletion_facts", "local_terminal_absences", "local_replacement_lanes",
    "local_replacement_bind_obligations"};

class SchemaReplacement : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db(), "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db(), authority_generation_row("r1", 1));
    exec_ok(db(), operation("op-update", 0));
    exec_ok(db(), operation("op-update-2", 1));
    exec_ok(db(), item("item-1"));
    exec_ok(db(), item("item-2"));
    exec_ok(db(), local_object(obj_a, key_a, "replaced", "a.txt", 1));
    exec_ok(db(), local_object(obj_b, key_b, "present", "b.txt", 2));
    exec_ok(db(), local_object(obj_c, key_c, "present", "c.txt", 3));
    exec_ok(db(), journal_row(obj_b, key_b, "ev-b", 1));
    exec_ok(db(), journal_row(obj_c, key_c, "ev-c", 2));
    exec_ok(db(), expectation("op-update", obj_b, blob(32, 0x77)));
    exec_ok(db(), expectation("op-update-2", obj_b, blob(32, 0x88)));
  }

  // The rows a replacement lane from a to b needs, then the lane itself.
  void insert_lane() {
    for (const RowSql* row : {&scan_dedup, &terminal_facts, &absence, &lane}) exec_ok(db(), row->insert());
  }
};

TEST_F(SchemaReplacement, valid_rows_of_every_table_are_accepted) {
  insert_lane();
  exec_ok(db(), obligation.insert());
  exec_ok(db(), collision.insert());
  exec_ok(db(), identity.insert());
  for (const char* table : family_tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db().query_i64(std::string("SELECT count(*) FROM ") + table).value(), 1);
  }
  EXPECT_EQ(db().query_i64("SELECT attempt_count FROM local_replacement_bind_obligations").value(), 0);

  // Rows the rules allow besides the fixture's.
  const std::vector<test::Case> accepted = {
      {"scan without terminal facts", scan_dedup.with({{"scan_id", "'scan-2'"},
                                                       {"terminal_entry_count", "NULL"},
                                                       {"terminal_digest", "NULL"},
                                                       {"terminal_platform", "NULL"},
                                                       {"terminal_generation", "NULL"}})
                                          .insert(), nullptr},
      {"second entry under the same collision key",
       collision.with({{"relative_placement", "'dir/a.txt'"}, {"local_identity", "'id-b'"}}).insert(), nullptr},
      {"4096-character placement", collision.with({{"relative_placement", text(4096)}}).insert(), nullptr},
      {"facts without link or base of an unlinked dirty object",
       terminal_facts
           .with({{"local_object_id", obj_c},
                  {"preterminal_clean", "0"},
                  {"preterminal_dirty_state", "'dirty'"},
                  {"preterminal_linked_item_id", "NULL"},
                  {"preterminal_linked_scope_id", "NULL"},
                  {"preterminal_base_revision", "NULL"},
                  {"preterminal_base_content_version", "NULL"},
                  {"preterminal_base_fingerprint", "NULL"},
                  {"preterminal_reservation_digest", digest}})
           .insert(), nullptr},
      {"lane without a terminal scan", lane.with({{"old_local_object_id", obj_c},
                                                  {"new_local_object_id", obj_a},
                                                  {"terminal_scan_id", "NULL"}})
                                           .insert(), nullptr},
  };
  run_cases(db(), accepted);
}

TEST_F(SchemaReplacement, checks_and_keys_refuse_bad_rows) {
  // A step's setup writes the rows its case needs first; each step is rolled back afterwards.
  const std::string lane_rows =
      scan_dedup.insert() + ";" + terminal_facts.insert() + ";" + absence.insert() + ";" + lane.insert();
  const std::string facts_rows = scan_dedup.insert() + ";" + terminal_facts.insert();
  const std::vector<Step> cases = {
      // local_scan_dedup
      {"scan with only some terminal facts", "",
       scan_dedup.with({{"terminal_digest", "NULL"}, {"terminal_platform", "NULL"}, {"terminal_generation", "NULL"}})
           .insert(),
       "terminal_entry_count IS NULL AND"},
      {"scan terminal platform unknown", "", scan_dedup.with({{"terminal_platform", "'linux'"}}).insert(),
       "terminal_platform IN"},
      {"scan terminal digest of 31 bytes", "", scan_dedup.with({{"terminal_digest", blob(31, 0xdd)}}).insert(),
       "length(terminal_digest) = 32"},
      {"scan terminal generation 0", "", scan_dedup.with({{"terminal_generation", "0"}}).insert(),
       "terminal_generation > 0"},
      {"scan negative entry count", "", scan_dedup.with({{"terminal_entry_count", "-1"}}).insert(),
       "terminal_entry_count >= 0"},
      {"scan recorded twice", scan_dedup.insert(), scan_dedup.with({{"terminal_generation", "2"}}).insert(),
       "UNIQUE constraint failed: local_scan_dedup"},
      {"scan of an unknown root", "", scan_dedup.with({{"root_key", "'r9'"}}).insert(),
       "FOREIGN KEY constraint failed"},
      // local_collision_projection
      {"collision empty scan id", "", collision.with({{"scan_id", "''"}}).insert(),
       "length(scan_id) BETWEEN 1 AND 1024"},
      {"collision placement of 4097 characters", "", collision.with({{"relative_placement", text(4097)}}).insert(),
       "length(relative_placement) BETWEEN 1 AND 4096"},
      {"collision key empty", "", collision.with({{"collision_key", "''"}}).insert(),
       "length(collision_key) BETWEEN 1 AND 4096"},
      {"collision kind symlink", "", collision.with({{"kind", "'symlink'"}}).insert(), "kind IN"},
      {"collision empty local identity", "", collision.with({{"local_identity", "''"}}).insert(),
       "length(local_identity) BETWEEN 1 AND 4096"},
      {"collision negative size", "", collision.with({{"size", "-1"}}).insert(), "size >= 0"},
      {"collision negative time", "", collision.with({{"modified_unix_ms", "-1"}}).insert(), "modified_unix_ms >= 0"},
      {"collision placement twice in a scan", collision.insert(),
       collision.with({{"local_identity", "'id-z'"}}).insert(),
       "UNIQUE constraint failed: local_collision_projection"},
      {"collision of an unknown root", "", collision.with({{"root_key", "'r9'"}}).insert(),
       "FOREIGN KEY constraint failed"},
      // local_scan_identity_projection
      {"identity platform key and evidence twice in a scan", identity.insert(),
       identity.with({{"local_object_id", obj_c}}).insert(),
       "UNIQUE constraint failed: local_scan_identity_projection.root_key, local_scan_identity_projection.scan_id, "
       "local_scan_identity_projection.platform_key"},
      {"identity object twice in a scan", identity.insert(), identity.with({{"platform_key", key_c}}).insert(),
       "UNIQUE constraint failed: local_scan_identity_projection.root_key, local_scan_identity_projection.scan_id, "
       "local_scan_identity_projection.local_object_id"},
      {"identity of an unknown object", "", identity.with({{"local_object_id", blob(32, 0x99)}}).insert(),
       "FOREIGN KEY constraint failed"},
      {"identity object id of 31 bytes", "", identity.with({{"local_object_id", blob(31, 0xbb)}}).insert(),
       "length(local_object_id) = 32"},
      {"identity platform key of 33 bytes", "", identity.with({{"platform_key", blob(33, 0x22)}}).insert(),
       "length(platform_key) = 32"},
      {"identity negative creation evidence", "", identity.with({{"creation_evidence", "-1"}}).insert(),
       "creation_evidence >= 0"},
      {"identity empty event id", "", identity.with({{"event_id", "''"}}).insert(),
       "length(event_id) BETWEEN 1 AND 1024"},
      {"identity empty placement", "", identity.with({{"relative_placement", "''"}}).insert(),
       "length(relative_placement) BETWEEN 1 AND 4096"},
      // local_terminal_deletion_facts
      {"facts with lifecycle missing", "", terminal_facts.with({{"preterminal_lifecycle", "'missing'"}}).insert(),
       "preterminal_lifecycle = 'present'"},
      {"facts with unknown dirty state", "", terminal_facts.with({{"preterminal_dirty_state", "'stale'"}}).insert(),
       "preterminal_dirty_state IN"},
      {"facts with clean flag 2", "", terminal_facts.with({{"preterminal_clean", "2"}}).insert(),
       "preterminal_clean IN (0, 1)"},
      {"facts with deletion sequence 0", "", terminal_facts.with({{"deletion_sequence", "0"}}).insert(),
       "deletion_sequence > 0"},
      {"facts with identity generation 0", "", terminal_facts.with({{"preterminal_identity_generation", "0"}}).insert(),
       "preterminal_identity_generation > 0"},
      {"facts with linked item but no scope", "",
       terminal_facts.with({{"preterminal_linked_scope_id", "NULL"}}).insert(),
       "(preterminal_linked_item_id IS NULL) = (preterminal_linked_scope_id IS NULL)"},
      {"facts with linked scope but no item", "",
       terminal_facts.with({{"preterminal_linked_item_id", "NULL"}}).insert(),
       "(preterminal_linked_item_id IS NULL) = (preterminal_linked_scope_id IS NULL)"},
      {"facts with base revision but no version", "",
       terminal_facts.with({{"preterminal_base_content_version", "NULL"}}).insert(),
       "preterminal_base_revision IS NULL"},
      {"facts with base but no fingerprint", "",
       terminal_facts.with({{"preterminal_base_fingerprint", "NULL"}}).insert(),
       "preterminal_base_revision IS NULL"},
      {"facts with base content version 0", "",
       terminal_facts.with({{"preterminal_base_content_version", "0"}}).insert(),
       "preterminal_base_revision IS NULL"},
      {"facts with negative base revision", "", terminal_facts.with({{"preterminal_base_revision", "-1"}}).insert(),
       "preterminal_base_revision IS NULL"},
      {"facts with base fingerprint of 1025 characters", "",
       terminal_facts.with({{"preterminal_base_fingerprint", text(1025)}}).insert(),
       "preterminal_base_revision IS NULL"},
      {"facts with reservation digest of 16 bytes", "",
       terminal_facts.with({{"preterminal_reservation_digest", blob(16, 0xdd)}}).insert(),
       "length(preterminal_reservation_digest) = 32"},
      {"facts without placement", "", terminal_facts.with({{"preterminal_placement", "NULL"}}).insert(),
       "NOT NULL constraint failed: local_terminal_deletion_facts.preterminal_placement"},
      {"facts written twice", terminal_facts.insert(), terminal_facts.with({{"deletion_sequence", "6"}}).insert(),
       "UNIQUE constraint failed: local_terminal_deletion_facts"},
      {"facts of an unknown object", "", terminal_facts.with({{"local_object_id", blob(32, 0x99)}}).insert(),
       "FOREIGN KEY constraint failed"},
      // local_terminal_absences
      {"absence for an unrecorded scan", facts_rows, absence.with({{"scan_id", "'scan-2'"}}).insert(),
       "FOREIGN KEY constraint failed"},
      {"absence before the object's terminal facts", scan_dedup.insert(), absence.insert(),
       "FOREIGN KEY constraint failed"},
      {"absence with facts digest of 31 bytes", facts_rows,
       absence.with({{"preterminal_facts_digest", blob(31, 0xdd)}}).insert(), "length(preterminal_facts_digest) = 32"},
      {"absence with clean flag 2", facts_rows, absence.with({{"preterminal_clean", "2"}}).insert(),
       "preterminal_clean IN (0, 1)"},
      {"absence with deletion sequence 0", facts_rows, absence.with({{"deletion_sequence", "0"}}).insert(),
       "deletion_sequence > 0"},
      {"absence recorded twice for a scan", facts_rows + ";" + absence.insert(), absence.insert(),
       "UNIQUE constraint failed: local_terminal_absences"},
      // local_replacement_lanes
      {"lane from an object to itself", "",
       lane.with({{"new_local_object_id", obj_a}, {"terminal_scan_id", "NULL"}}).insert(),
       "new_local_object_id <> old_local_object_id"},
      {"second lane from the same old object", lane_rows, lane.with({{"new_local_object_id", obj_c}}).insert(),
       "UNIQUE constraint failed: local_replacement_lanes.root_key, local_replacement_lanes.old_local_object_id"},
      {"second lane into the same new object", lane_rows,
       lane.with({{"old_local_object_id", obj_c}, {"terminal_scan_id", "NULL"}}).insert(),
       "UNIQUE constraint failed: local_replacement_lanes.root_key, local_replacement_lanes.new_local_object_id"},
      {"lane naming a scan that did not find the old object absent", scan_dedup.insert(), lane.insert(),
       "FOREIGN KEY constraint failed"},
      {"lane to an unknown object", "",
       lane.with({{"new_local_object_id", blob(32, 0x99)}, {"terminal_scan_id", "NULL"}}).insert(),
       "FOREIGN KEY constraint failed"},
      {"lane old id of 31 bytes", "", lane.with({{"old_local_object_id", blob(31, 0xaa)}}).insert(),
       "length(old_local_object_id) = 32"},
      // local_replacement_bind_obligations
      {"obligation with equal platform keys", lane_rows, obligation.with({{"new_platform_key", key_a}}).insert(),
       "new_platform_key <> old_platform_key"},
      {"obligation with equal object ids", lane_rows, obligation.with({{"old_local_object_id", obj_b}}).insert(),
       "new_local_object_id <> old_local_object_id"},
      {"pending with file_in_use before any attempt", lane_rows,
       obligation.with({{"failure_category", "'file_in_use'"}}).insert(), "CASE state"},
      {"pending with usn_mismatch", lane_rows,
       obligation.with({{"attempt_count", "1"}, {"failure_category", "'usn_mismatch'"}}).insert(), "CASE state"},
      {"blocked without a reason", lane_rows, obligation.with({{"state", "'blocked'"}}).insert(), "CASE state"},
      {"blocked with file_in_use", lane_rows,
       obligation.with({{"state", "'blocked'"}, {"attempt_count", "1"}, {"failure_category", "'file_in_use'"}})
           .insert(),
       "CASE state"},
      {"superseded with a reason", lane_rows,
       obligation.with({{"state", "'superseded'"}, {"failure_category", "'authority_stale'"}}).insert(), "CASE state"},
      {"completed without completed usn", lane_rows, obligation.with({{"state", "'completed'"}}).insert(),
       "(state = 'completed') = (completed_usn IS NOT NULL)"},
      {"pending with a completed usn", lane_rows, obligation.with({{"completed_usn", "300"}}).insert(),
       "(state = 'completed') = (completed_usn IS NOT NULL)"},
      {"completed usn 0", lane_rows, obligation.with({{"state", "'completed'"}, {"completed_usn", "0"}}).insert(),
       "completed_usn > 0"},
      {"unknown state", lane_rows, obligation.with({{"state", "'open'"}}).insert(), "state IN"},
      {"unknown failure category", lane_rows,
       obligation.with({{"state", "'blocked'"}, {"failure_category", "'disk_full'"}}).insert(), "failure_category IN"},
      {"negative attempt count", lane_rows, obligation.with({{"attempt_count", "-1"}}).insert(), "attempt_count >= 0"},
      {"journal id of 7 bytes", lane_rows, obligation.with({{"journal_id", blob(7, 0xee)}}).insert(),
       "length(journal_id) = 8"},
      {"fingerprint of 32 bytes", lane_rows, obligation.with({{"fingerprint", blob(32, 0xff)}}).insert(),
       "length(fingerprint) = 16"},
      {"old validated usn 0", lane_rows, obligation.with({{"old_validated_usn", "0"}}).insert(),
       "old_validated_usn > 0"},
      {"expected usn 0", lane_rows, obligation.with({{"expected_usn", "0"}}).insert(), "expected_usn > 0"},
      {"negative echo revision", lane_rows, obligation.with({{"echo_revision", "-1"}}).insert(), "echo_revision >= 0"},
      {"local sequence 0", lane_rows, obligation.with({{"local_sequence", "0"}}).insert(), "local_sequence > 0"},
      {"new object that succeeds no lane", lane_rows,
       obligation.with({{"new_local_object_id", obj_c}, {"new_platform_key", key_c}}).insert(),
       "FOREIGN KEY constraint failed"},
      {"file update without an echo expectation", lane_rows,
       obligation.with({{"file_update_operation_id", "'op-missing'"}}).insert(), "FOREIGN KEY constraint failed"},
      {"unknown authority generation", lane_rows, obligation.with({{"authority_generation", "2"}}).insert(),
       "FOREIGN KEY constraint failed"},
      {"unknown item", lane_rows, obligation.with({{"item_id", "'item-9'"}}).insert(), "FOREIGN KEY constraint failed"},
      {"second open obligation for an item", lane_rows + ";" + obligation.insert(),
       obligation.with({{"file_update_operation_id", "'op-update-2'"}, {"state", "'blocked'"},
                        {"failure_category", "'usn_mismatch'"}})
           .insert(),
       "UNIQUE constraint failed: local_replacement_bind_obligations.root_key, "
       "local_replacement_bind_obligations.item_id"},
      {"file update bound to two items", lane_rows + ";" + obligation.insert(),
       obligation.with({{"item_id", "'item-2'"}}).insert(),
       "UNIQUE constraint failed: local_replacement_bind_obligations.root_key, "
       "local_replacement_bind_obligations.file_update_operation_id"},
  };
  run_steps(db(), cases);
}

TEST_F(SchemaReplacement, an_item_may_open_a_new_obligation_once_the_last_one_closed) {
  insert_lane();
  exec_ok(db(), obligation.insert());
  const RowSql second = obligation.with({{"file_update_operation_id", "'op-update-2'"}});
  exec_refused(db(), second.insert(), "UNIQUE constraint failed");
  exec_ok(db(), "UPDATE local_replacement_bind_obligations SET state = 'completed', completed_usn = 250");
  exec_ok(db(), second.insert());
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM local_replacement_bind_obligations WHERE item_id = 'item-1'").value(),
            2);
}

TEST_F(SchemaReplacement, obligation_guard_allows_only_forward_steps) {
  insert_lane();
  exec_ok(db(), obligation.insert());
  const std::string update = "UPDATE local_replacement_bind_obligations SET ";
  const char* message = "replacement bind obligation is immutable";

  // Rewriting any recorded fact is refused, even with an otherwise valid value.
  const std::vector<std::pair<const char*, std::string>> frozen = {
      {"root_key", "'r2'"},
      {"item_id", "'item-2'"},
      {"scope_id", "'scope-2'"},
      {"file_update_operation_id", "'op-update-2'"},
      {"echo_revision", "5"},
      {"authority_generation", "2"},
      {"old_local_object_id", obj_c},
      {"old_platform_key", key_c},
      {"old_identity_generation", "2"},
      {"old_validated_usn", "101"},
      {"new_local_object_id", obj_c},
      {"new_platform_key", key_c},
      {"new_identity_generation", "2"},
      {"creation_evidence", "1"},
      {"local_sequence", "2"},
      {"journal_id", blob(8, 0x55)},
      {"expected_usn", "201"},
      {"logical_size", "11"},
      {"fingerprint", blob(16, 0x66)},
  };
  std::vector<test::Case> rewrites;
  for (const auto& [column, value] : frozen) {
    rewrites.push_back({column, update + column + " = " + value, message});
    rewrites.push_back({column, update + column + " = " + column, nullptr});  // the same value passes
  }
  run_cases(db(), rewrites);

  // A walk through the state machine: each step is applied to the row as the
  // steps before it left it.
  run_cases(
      db(),
      {
          {"first attempt fails with file in use", update + "attempt_count = 1, failure_category = 'file_in_use'",
           nullptr},
          {"attempt count lowered", update + "attempt_count = 0, failure_category = NULL", message},
          {"second attempt clears the reason", update + "attempt_count = 2, failure_category = NULL", nullptr},
          {"pending with a blocking reason", update + "failure_category = 'usn_mismatch'", "CHECK constraint failed"},
          {"blocked without a reason", update + "state = 'blocked'", "CHECK constraint failed"},
          {"pending to blocked", update + "state = 'blocked', failure_category = 'usn_mismatch'", nullptr},
          {"blocked reason changes", update + "failure_category = 'identity_mismatch'", nullptr},
          {"blocked counts a further attempt", update + "attempt_count = 3", nullptr},
          {"blocked back to pending", update + "state = 'pending', failure_category = NULL", message},
          {"blocked to completed without usn", update + "state = 'completed', failure_category = NULL",
           "CHECK constraint failed"},
          {"blocked to completed", update + "state = 'completed', failure_category = NULL, completed_usn = 250",
           nullptr},
          {"completed usn rewritten", update + "completed_usn = 251", message},
          {"completed to superseded", update + "state = 'superseded', completed_usn = NULL", message},
          {"completed to pending", update + "state = 'pending', completed_usn = NULL", message},
          {"completed row rewritten with its own values", update + "state = state, completed_usn = completed_usn",
           nullptr},
      });
  EXPECT_EQ(db().query_i64("SELECT completed_usn FROM local_replacement_bind_obligations").value(), 250);
  EXPECT_EQ(db().query_i64("SELECT attempt_count FROM local_replacement_bind_obligations").value(), 3);
}

TEST_F(SchemaReplacement, pending_obligations_may_be_superseded_and_then_stay_so) {
  insert_lane();
  exec_ok(db(), obligation.with({{"attempt_count", "1"}, {"failure_category", "'file_in_use'"}}).insert());
  exec_ok(db(), "UPDATE local_replacement_bind_obligations SET state = 'superseded', failure_category = NULL");
  for (const char* set : {"state = 'pending'", "state = 'blocked', failure_category = 'authority_stale'",
                          "state = 'completed', completed_usn = 250"}) {
    SCOPED_TRACE(set);
    exec_refused(db(), std::string("UPDATE local_replacement_bind_obligations SET ") + set,
                 "replacement bind obligation is immutable");
  }
  exec_ok(db(), "UPDATE local_replacement_bind_obligations SET attempt_count = 2");
}

TEST_F(SchemaReplacement, referenced_history_is_kept_until_its_dependants_go) {
  insert_lane();
  exec_ok(db(), obligation.insert());

  run_cases(db(), {
                      {"lane named by an obligation", "DELETE FROM local_replacement_lanes", fk},
                      {"absence named by a lane", "DELETE FROM local_terminal_absences", fk},
                      {"terminal facts named by an absence", "DELETE FROM local_terminal_deletion_facts", fk},
                      {"scan named by an absence", "DELETE FROM local_scan_dedup", fk},
                      {"object named by terminal facts and a lane",
                       "DELETE FROM local_objects WHERE local_object_id = " + obj_a, fk},
                  });

  // Taken down in dependency order, each step is allowed.
  for (const char* table : {"local_replacement_bind_obligations", "local_replacement_lanes", "local_terminal_absences",
                            "local_terminal_deletion_facts", "local_scan_dedup"}) {
    SCOPED_TRACE(table);
    exec_ok(db(), std::string("DELETE FROM ") + table);
  }
}

TEST_F(SchemaReplacement, scan_projections_follow_their_root_but_scan_records_hold_it) {
  exec_ok(db(), "INSERT INTO sync_roots (root_key) VALUES ('r2')");
  exec_ok(db(), collision.with({{"root_key", "'r2'"}}).insert());
  exec_ok(db(), collision.with({{"root_key", "'r2'"}, {"relative_placement", "'dir/a.txt'"}}).insert());
  exec_ok(db(), scan_dedup.with({{"root_key", "'r2'"}}).insert());
  exec_ok(db(), collision.insert());  // r1's row stays

  exec_refused(db(), "DELETE FROM sync_roots WHERE root_key = 'r2'", "FOREIGN KEY constraint failed");
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM local_collision_projection WHERE root_key = 'r2'").value(), 2);

  exec_ok(db(), "DELETE FROM local_scan_dedup WHERE root_key = 'r2'");
  exec_ok(db(), "DELETE FROM sync_roots WHERE root_key = 'r2'");
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM local_collision_projection WHERE root_key = 'r2'").value(), 0);
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM local_collision_projection WHERE root_key = 'r1'").value(), 1);
}

TEST_F(SchemaReplacement, identity_projection_holds_its_object) {
  exec_ok(db(), identity.insert());
  exec_refused(db(), "DELETE FROM local_objects WHERE local_object_id = " + obj_b, "FOREIGN KEY constraint failed");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
