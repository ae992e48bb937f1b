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
using test::expect_accepted;
using test::expect_refused;
using test::fk;
using test::item_runtime_row;
using test::mutation_task_row;
using test::placement;
using test::replaced;
using test::RowSql;
using test::run_steps;
using test::Step;
using test::wide_text;

RowSql object_row() {
  return RowSql("local_objects", {{"root_key", "'r1'"},
                                  {"local_object_id", blob(32, 0xa1)},
                                  {"platform_key", blob(32, 0xb1)},
                                  {"platform_identity_generation", "1"},
                                  {"creation_evidence", "0"},
                                  {"journal_id", blob(8, 0x01)},
                                  {"observed_usn", "0"},
                                  {"kind", "'file'"},
                                  {"lifecycle", "'present'"},
                                  {"dirty_state", "'clean'"},
                                  {"linked_item_id", "'i1'"},
                                  {"linked_scope_id", "'s1'"},
                                  {"current_placement", placement("a.txt")},
                                  {"current_size", "0"},
                                  {"current_modified_100ns", "0"},
                                  {"local_change_sequence", "1"},
                                  {"base_remote_revision", "0"},
                                  {"base_content_size", "0"},
                                  {"base_fingerprint", "'fp'"},
                                  {"base_content_version", "NULL"},
                                  {"last_event_id", "'e1'"},
                                  {"last_event_unix_ms", "0"},
                                  {"last_order", "1"}});
}

RowSql journal_row() {
  return RowSql("local_observation_journal", {{"root_key", "'r1'"},
                                              {"event_id", "'e1'"},
                                              {"local_object_id", blob(32, 0xa1)},
                                              {"sequence", "1"},
                                              {"source", "'cfapi'"},
                                              {"kind", "'created'"},
                                              {"observed_platform_key", blob(32, 0xb1)},
                                              {"observed_generation", "1"},
                                              {"observed_creation_evidence", "0"},
                                              {"observed_journal_id", "NULL"},
                                              {"observed_usn", "NULL"},
                                              {"observed_size", "0"},
                                              {"observed_modified_100ns", "0"},
                                              {"before_placement", "NULL"},
                                              {"after_placement", placement("a.txt")},
                                              {"suppression_key", "NULL"},
                                              {"suppression_operation_id", "NULL"},
                                              {"planned_operation_id", "NULL"},
                                              {"status", "'pending'"},
                                              {"observed_unix_ms", "0"},
                                              {"durable_order", "1"},
                                              {"replay_facts_digest", blob(32, 0xd1)}});
}

// A journal row of object a1 with its own event id, sequence and order.
RowSql journal_row(int n) {
  return journal_row()
      .with("event_id", "'e" + std::to_string(n) + "'")
      .with("sequence", std::to_string(n))
      .with("durable_order", std::to_string(n));
}

RowSql proposal_row() {
  return RowSql("preoperation_proposals", {{"root_key", "'r1'"},
                                           {"proposal_id", "'p1'"},
                                           {"callback_correlation_hash", blob(32, 0xc1)},
                                           {"event_id", "'e1'"},
                                           {"local_object_id", blob(32, 0xa1)},
                                           {"sequence", "1"},
                                           {"proposal_kind", "'rename'"},
                                           {"source_placement", placement("a.txt")},
                                           {"destination_placement", placement("b.txt")},
                                           {"decision_state", "'pending'"},
                                           {"completion_state", "'pending'"},
                                           {"operation_id", "NULL"},
                                           {"office_handoff_operation_id", "NULL"},
                                           {"office_handoff_attempt_number", "NULL"},
                                           {"sealed_upload_operation_id", "NULL"},
                                           {"sealed_upload_attempt_number", "NULL"},
                                           {"created_unix_ms", "1000"},
                                           {"deadline_unix_ms", "2000"}});
}

class SchemaLocalObjects : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1'), ('r2')");
    exec_ok(db_, "INSERT INTO sync_scopes VALUES ('r1', 's1', '/', 'owner')");
    exec_ok(db_, item_runtime_row("r1", "i1"));
    exec_ok(db_, item_runtime_row("r1", "i2"));
    for (const char* op : {"op1", "op2", "op3", "op4"}) exec_ok(db_, mutation_task_row("r1", op));
    exec_ok(db_,
            "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('r1', 'op1', 1, "
            "'running')");
    exec_ok(db_, object_row().insert());
    exec_ok(db_, journal_row().insert());
  }
};

TEST_F(SchemaLocalObjects, valid_rows_of_each_table_are_accepted) {
  // The same platform key under a new generation once the old object is replaced;
  // the new object may take over the old one's remote item.
  exec_ok(db_, "UPDATE local_objects SET lifecycle = 'replaced'");
  exec_ok(db_, object_row()
                   .with("local_object_id", blob(32, 0xa2))
                   .with("platform_identity_generation", "2")
                   .with("base_content_version", "3")
                   .insert());
  // No optional facts at all, and identifiers at the 1024-byte bound.
  exec_ok(db_, object_row()
                   .with("local_object_id", blob(32, 0xa3))
                   .with("platform_key", blob(32, 0xb3))
                   .with("journal_id", "NULL")
                   .with("observed_usn", "NULL")
                   .with("linked_item_id", "NULL")
                   .with("linked_scope_id", "NULL")
                   .with("base_remote_revision", "NULL")
                   .with("base_content_size", "NULL")
                   .with("base_fingerprint", "NULL")
                   .with("last_event_id", wide_text(1024))
                   .with("kind", "'folder'")
                   .with("lifecycle", "'recovery_only'")
                   .with("dirty_state", "'awaiting_remote_echo'")
                   .insert());
  EXPECT_EQ(count("SELECT count(*) FROM local_objects"), 3);

  // Journal rows with every optional fact, and one inserted settled.
  exec_ok(db_, journal_row(2)
                   .with("observed_journal_id", blob(8, 0x02))
                   .with("observed_usn", "17")
                   .with("before_placement", placement("a.txt"))
                   .with("after_placement", placement("b.txt"))
                   .with("suppression_key", blob(32, 0x5e))
                   .with("suppression_operation_id", "'op1'")
                   .with("planned_operation_id", "'op2'")
                   .with("kind", "'renamed'")
                   .with("source", "'recovery_inspection'")
                   .with("status", "'planned'")
                   .insert());
  exec_ok(db_, journal_row(3).with("status", "'settled'").with("after_placement", "NULL").insert());
  exec_ok(db_, journal_row(4).with("event_id", wide_text(1024)).insert());
  exec_ok(db_, journal_row(5).insert());

  // One proposal of each kind, each with the extras its kind allows, and both
  // deadline bounds.
  exec_ok(db_, proposal_row()
                   .with("office_handoff_operation_id", "'op1'")
                   .with("office_handoff_attempt_number", "1")
                   .with("deadline_unix_ms", "3000")
                   .insert());
  exec_ok(db_, proposal_row()
                   .with("proposal_id", "'p2'")
                   .with("event_id", "'e2'")
                   .with("proposal_kind", "'move'")
                   .with("operation_id", "'op2'")
                   .with("deadline_unix_ms", "1001")
                   .insert());
  exec_ok(db_, proposal_row()
                   .with("proposal_id", "'p3'")
                   .with("event_id", "'e3'")
                   .with("proposal_kind", "'delete'")
                   .with("destination_placement", "NULL")
                   .with("sealed_upload_operation_id", "'op3'")
                   .with("sealed_upload_attempt_number", "0")
                   .insert());
  // Several proposals may lack an operation.
  exec_ok(db_, proposal_row().with("proposal_id", wide_text(1024)).with("event_id", "'e5'").insert());
  EXPECT_EQ(count("SELECT count(*) FROM preoperation_proposals WHERE operation_id IS NULL"), 3);
}

TEST_F(SchemaLocalObjects, constraints_refuse_bad_local_objects) {
  // Each case starts from a second valid object (its own id and key, no link).
  const RowSql ok = object_row()
                        .with("local_object_id", blob(32, 0xa2))
                        .with("platform_key", blob(32, 0xb2))
                        .with("linked_item_id", "NULL");
  expect_accepted(db_, ok.insert());

  expect_refused(
      db_,
      {
          {"object id of 31 bytes", ok.with("local_object_id", blob(31, 0xa2)).insert(),
           "CHECK constraint failed: length(local_object_id) = 32"},
          {"platform key of 33 bytes", ok.with("platform_key", blob(33, 0xb2)).insert(),
           "CHECK constraint failed: length(platform_key) = 32"},
          {"identity generation 0", ok.with("platform_identity_generation", "0").insert(),
           "CHECK constraint failed: platform_identity_generation > 0"},
          {"negative creation evidence", ok.with("creation_evidence", "-1").insert(),
           "CHECK constraint failed: creation_evidence >= 0"},
          {"journal id of 7 bytes", ok.with("journal_id", blob(7, 0x01)).insert(),
           "CHECK constraint failed: length(journal_id) = 8"},
          {"negative usn", ok.with("observed_usn", "-1").insert(), "CHECK constraint failed: observed_usn >= 0"},
          {"journal id without usn", ok.with("observed_usn", "NULL").insert(),
           "CHECK constraint failed: (journal_id IS NULL) = (observed_usn IS NULL)"},
          {"usn without journal id", ok.with("journal_id", "NULL").insert(),
           "CHECK constraint failed: (journal_id IS NULL) = (observed_usn IS NULL)"},
          {"kind word", ok.with("kind", "'symlink'").insert(), "CHECK constraint failed: kind IN"},
          {"lifecycle word", ok.with("lifecycle", "'gone'").insert(), "CHECK constraint failed: lifecycle IN"},
          {"dirty state word", ok.with("dirty_state", "'stale'").insert(), "CHECK constraint failed: dirty_state IN"},
          {"empty linked scope", ok.with("linked_scope_id", "''").insert(),
           "CHECK constraint failed: length(CAST(linked_scope_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"linked scope of 513 characters but 1026 bytes", ok.with("linked_scope_id", wide_text(1026)).insert(),
           "CHECK constraint failed: length(CAST(linked_scope_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"linked item of 1025 bytes", ok.with("linked_item_id", wide_text(1025)).insert(),
           "CHECK constraint failed: length(CAST(linked_item_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"placement missing", ok.with("current_placement", "NULL").insert(),
           "NOT NULL constraint failed: local_objects.current_placement"},
          {"placement with an extra member", ok.with("current_placement", "'{\"version\":1,\"name\":\"x\"}'").insert(),
           "CHECK constraint failed: current_placement IS NULL OR"},
          {"negative size", ok.with("current_size", "-1").insert(), "CHECK constraint failed: current_size >= 0"},
          {"negative modified time", ok.with("current_modified_100ns", "-1").insert(),
           "CHECK constraint failed: current_modified_100ns >= 0"},
          {"change sequence 0", ok.with("local_change_sequence", "0").insert(),
           "CHECK constraint failed: local_change_sequence > 0"},
          {"base without revision", ok.with("base_remote_revision", "NULL").insert(),
           "CHECK constraint failed: (base_remote_revision IS NULL AND"},
          {"base without size", ok.with("base_content_size", "NULL").insert(),
           "CHECK constraint failed: (base_remote_revision IS NULL AND"},
          {"base without fingerprint", ok.with("base_fingerprint", "NULL").insert(),
           "CHECK constraint failed: (base_remote_revision IS NULL AND"},
          {"negative base revision", ok.with("base_remote_revision", "-1").insert(),
           "CHECK constraint failed: (base_remote_revision IS NULL AND"},
          {"negative base size", ok.with("base_content_size", "-1").insert(),
           "CHECK constraint failed: (base_remote_revision IS NULL AND"},
          {"content version alone",
           ok.with("base_remote_revision", "NULL")
               .with("base_content_size", "NULL")
               .with("base_fingerprint", "NULL")
               .with("base_content_version", "2")
               .insert(),
           "CHECK constraint failed: (base_remote_revision IS NULL AND"},
          {"content version 0", ok.with("base_content_version", "0").insert(),
           "CHECK constraint failed: base_content_version > 0"},
          {"empty base fingerprint", ok.with("base_fingerprint", "''").insert(),
           "CHECK constraint failed: length(CAST(base_fingerprint AS BLOB)) BETWEEN 1 AND 1024"},
          {"empty last event", ok.with("last_event_id", "''").insert(),
           "CHECK constraint failed: length(CAST(last_event_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"last event of 1025 bytes", ok.with("last_event_id", wide_text(1025)).insert(),
           "CHECK constraint failed: length(CAST(last_event_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"negative event time", ok.with("last_event_unix_ms", "-1").insert(),
           "CHECK constraint failed: last_event_unix_ms >= 0"},
          {"last order 0", ok.with("last_order", "0").insert(), "CHECK constraint failed: last_order > 0"},
          {"kind missing", ok.with("kind", "NULL").insert(), "NOT NULL constraint failed: local_objects.kind"},
          {"same object id", ok.with("local_object_id", blob(32, 0xa1)).insert(),
           "UNIQUE constraint failed: local_objects.root_key, local_objects.local_object_id"},
          {"same key and generation as a replaced object",
           "UPDATE local_objects SET lifecycle = 'replaced'; " + ok.with("platform_key", blob(32, 0xb1)).insert(),
           "UNIQUE constraint failed: local_objects.root_key, local_objects.platform_key, "
           "local_objects.platform_identity_generation"},
          {"second current object of a platform key",
           ok.with("platform_key", blob(32, 0xb1)).with("platform_identity_generation", "2").insert(),
           "UNIQUE constraint failed: local_objects.root_key, local_objects.platform_key"},
          {"second current object linked to an item", ok.with("linked_item_id", "'i1'").insert(),
           "UNIQUE constraint failed: local_objects.root_key, local_objects.linked_item_id"},
          {"unknown root", ok.with("root_key", "'r9'").insert(), fk},
          {"linked item unknown", ok.with("linked_item_id", "'i9'").insert(), fk},
          {"linked item of another root", ok.with("root_key", "'r2'").with("linked_item_id", "'i2'").insert(), fk},
      });
  EXPECT_EQ(count("SELECT count(*) FROM local_objects"), 1);
}

TEST_F(SchemaLocalObjects, constraints_refuse_bad_journal_rows) {
  const RowSql ok = journal_row(2)
                        .with("observed_journal_id", blob(8, 0x02))
                        .with("observed_usn", "5")
                        .with("suppression_operation_id", "'op1'")
                        .with("planned_operation_id", "'op2'");
  expect_accepted(db_, ok.insert());

  expect_refused(
      db_,
      {
          {"empty event id", ok.with("event_id", "''").insert(),
           "CHECK constraint failed: length(CAST(event_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"event id of 1025 bytes", ok.with("event_id", wide_text(1025)).insert(),
           "CHECK constraint failed: length(CAST(event_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"object id of 33 bytes", ok.with("local_object_id", blob(33, 0xa1)).insert(),
           "CHECK constraint failed: length(local_object_id) = 32"},
          {"sequence 0", ok.with("sequence", "0").insert(), "CHECK constraint failed: sequence > 0"},
          {"source word", ok.with("source", "'fsevents'").insert(), "CHECK constraint failed: source IN"},
          {"kind word", ok.with("kind", "'touched'").insert(), "CHECK constraint failed: kind IN"},
          {"observed key of 31 bytes", ok.with("observed_platform_key", blob(31, 0xb1)).insert(),
           "CHECK constraint failed: length(observed_platform_key) = 32"},
          {"observed generation 0", ok.with("observed_generation", "0").insert(),
           "CHECK constraint failed: observed_generation > 0"},
          {"negative creation evidence", ok.with("observed_creation_evidence", "-1").insert(),
           "CHECK constraint failed: observed_creation_evidence >= 0"},
          {"journal id of 9 bytes", ok.with("observed_journal_id", blob(9, 0x02)).insert(),
           "CHECK constraint failed: length(observed_journal_id) = 8"},
          {"journal id without usn", ok.with("observed_usn", "NULL").insert(),
           "CHECK constraint failed: (observed_journal_id IS NULL) = (observed_usn IS NULL)"},
          {"negative usn", ok.with("observed_usn", "-1").insert(), "CHECK constraint failed: observed_usn >= 0"},
          {"negative size", ok.with("observed_size", "-1").insert(), "CHECK constraint failed: observed_size >= 0"},
          {"negative modified time", ok.with("observed_modified_100ns", "-1").insert(),
           "CHECK constraint failed: observed_modified_100ns >= 0"},
          {"before placement with an extra member", ok.with("before_placement", "'{\"version\":1,\"x\":1}'").insert(),
           "CHECK constraint failed: before_placement IS NULL OR"},
          {"after placement not canonical", ok.with("after_placement", "'{ }'").insert(),
           "CHECK constraint failed: after_placement IS NULL OR"},
          {"suppression key of 31 bytes", ok.with("suppression_key", blob(31, 0x5e)).insert(),
           "CHECK constraint failed: length(suppression_key) = 32"},
          {"empty suppression operation", ok.with("suppression_operation_id", "''").insert(),
           "CHECK constraint failed: length(CAST(suppression_operation_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"planned operation of 1025 bytes", ok.with("planned_operation_id", wide_text(1025)).insert(),
           "CHECK constraint failed: length(CAST(planned_operation_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"status word", ok.with("status", "'done'").insert(), "CHECK constraint failed: status IN"},
          {"negative observation time", ok.with("observed_unix_ms", "-1").insert(),
           "CHECK constraint failed: observed_unix_ms >= 0"},
          {"durable order 0", ok.with("durable_order", "0").insert(), "CHECK constraint failed: durable_order > 0"},
          {"digest of 33 bytes", ok.with("replay_facts_digest", blob(33, 0xd1)).insert(),
           "CHECK constraint failed: length(replay_facts_digest) = 32"},
          {"digest missing", ok.with("replay_facts_digest", "NULL").insert(),
           "NOT NULL constraint failed: local_observation_journal.replay_facts_digest"},
          {"same event id", ok.with("event_id", "'e1'").insert(),
           "UNIQUE constraint failed: local_observation_journal.root_key, local_observation_journal.event_id"},
          {"same object sequence", ok.with("sequence", "1").insert(),
           "UNIQUE constraint failed: local_observation_journal.root_key, local_observation_journal.local_object_id, "
           "local_observation_journal.sequence"},
          {"same durable order", ok.with("durable_order", "1").insert(),
           "UNIQUE constraint failed: local_observation_journal.root_key, local_observation_journal.durable_order"},
          {"unknown object", ok.with("local_object_id", blob(32, 0xa9)).insert(), fk},
          {"object of another root",
           ok.with("root_key", "'r2'")
               .with("suppression_operation_id", "NULL")
               .with("planned_operation_id", "NULL")
               .insert(),
           fk},
          {"unknown suppression operation", ok.with("suppression_operation_id", "'op9'").insert(), fk},
          {"unknown planned operation", ok.with("planned_operation_id", "'op9'").insert(), fk},
      });
}

TEST_F(SchemaLocalObjects, constraints_refuse_bad_proposals) {
  const RowSql ok = proposal_row();
  expect_accepted(db_, ok.insert());
  const RowSql handoff = ok.with("office_handoff_operation_id", "'op1'").with("office_handoff_attempt_number", "1");
  const RowSql sealed = ok.with("proposal_kind", "'delete'")
                            .with("destination_placement", "NULL")
                            .with("sealed_upload_operation_id", "'op3'")
                            .with("sealed_upload_attempt_number", "0");
  expect_accepted(db_, handoff.insert());
  expect_accepted(db_, sealed.insert());
  constexpr const char* destination =
      "CHECK constraint failed: (proposal_kind IN ('rename', 'move')) = (destination_placement IS NOT NULL)";
  constexpr const char* sealed_rule = "CHECK constraint failed: (sealed_upload_operation_id IS NULL AND";
  constexpr const char* handoff_rule = "CHECK constraint failed: (office_handoff_operation_id IS NULL AND";
  constexpr const char* deadline = "CHECK constraint failed: deadline_unix_ms - created_unix_ms BETWEEN 1 AND 2000";

  expect_refused(
      db_,
      {
          {"empty proposal id", ok.with("proposal_id", "''").insert(),
           "CHECK constraint failed: length(CAST(proposal_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"proposal id of 1026 bytes", ok.with("proposal_id", wide_text(1026)).insert(),
           "CHECK constraint failed: length(CAST(proposal_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"correlation hash of 31 bytes", ok.with("callback_correlation_hash", blob(31, 0xc1)).insert(),
           "CHECK constraint failed: length(callback_correlation_hash) = 32"},
          {"sequence 0", ok.with("sequence", "0").insert(), "CHECK constraint failed: sequence > 0"},
          {"kind word", ok.with("proposal_kind", "'copy'").insert(), "CHECK constraint failed: proposal_kind IN"},
          {"source placement missing", ok.with("source_placement", "NULL").insert(),
           "NOT NULL constraint failed: preoperation_proposals.source_placement"},
          {"source placement of version 2",
           ok.with("source_placement", replaced(placement("a.txt"), "\"version\":1", "\"version\":2")).insert(),
           "CHECK constraint failed: source_placement IS NULL OR"},
          {"destination placement with a slash", ok.with("destination_placement", placement("a/b")).insert(),
           "CHECK constraint failed: destination_placement IS NULL OR"},
          {"decision word", ok.with("decision_state", "'maybe'").insert(),
           "CHECK constraint failed: decision_state IN"},
          {"completion word", ok.with("completion_state", "'done'").insert(),
           "CHECK constraint failed: completion_state IN"},
          {"hand-off attempt 0", handoff.with("office_handoff_attempt_number", "0").insert(),
           "CHECK constraint failed: office_handoff_attempt_number > 0"},
          {"negative sealed attempt", sealed.with("sealed_upload_attempt_number", "-1").insert(),
           "CHECK constraint failed: sealed_upload_attempt_number >= 0"},
          {"negative creation time", ok.with("created_unix_ms", "-1").with("deadline_unix_ms", "1").insert(),
           "CHECK constraint failed: created_unix_ms >= 0"},
          {"rename without destination", ok.with("destination_placement", "NULL").insert(), destination},
          {"move without destination",
           ok.with("proposal_kind", "'move'").with("destination_placement", "NULL").insert(), destination},
          {"delete with a destination", sealed.with("destination_placement", placement("b.txt")).insert(), destination},
          {"sealed upload on a rename",
           ok.with("sealed_upload_operation_id", "'op3'").with("sealed_upload_attempt_number", "0").insert(),
           sealed_rule},
          {"sealed upload without attempt", sealed.with("sealed_upload_attempt_number", "NULL").insert(), sealed_rule},
          {"sealed attempt without upload", sealed.with("sealed_upload_operation_id", "NULL").insert(), sealed_rule},
          {"office hand-off on a move", handoff.with("proposal_kind", "'move'").insert(), handoff_rule},
          {"office hand-off without attempt", handoff.with("office_handoff_attempt_number", "NULL").insert(),
           handoff_rule},
          {"office attempt without operation", handoff.with("office_handoff_operation_id", "NULL").insert(),
           handoff_rule},
          {"deadline equal to creation", ok.with("deadline_unix_ms", "1000").insert(), deadline},
          {"deadline 2001 ms out", ok.with("deadline_unix_ms", "3001").insert(), deadline},
          {"deadline before creation", ok.with("deadline_unix_ms", "999").insert(), deadline},
          {"same event as another proposal", ok.insert() + "; " + ok.with("proposal_id", "'p2'").insert(),
           "UNIQUE constraint failed: preoperation_proposals.root_key, preoperation_proposals.event_id"},
          {"same operation as another proposal",
           ok.with("operation_id", "'op2'").insert() + "; " +
               ok.with("proposal_id", "'p2'").with("event_id", "'e2'").with("operation_id", "'op2'").insert(),
           "UNIQUE constraint failed: preoperation_proposals.root_key, preoperation_proposals.operation_id"},
          {"unknown journal event", ok.with("event_id", "'e9'").insert(), fk},
          {"unknown object", ok.with("local_object_id", blob(32, 0xa9)).insert(), fk},
          {"unknown operation", ok.with("operation_id", "'op9'").insert(), fk},
          {"unknown sealed upload operation", sealed.with("sealed_upload_operation_id", "'op9'").insert(), fk},
          {"unknown hand-off attempt", handoff.with("office_handoff_attempt_number", "2").insert(), fk},
      });
}

TEST_F(SchemaLocalObjects, identity_columns_of_a_local_object_cannot_even_be_reassigned) {
  constexpr const char* identity = "local object identity is immutable";
  std::vector<Step> steps;
  for (const char* column :
       {"root_key", "local_object_id", "platform_key", "platform_identity_generation", "creation_evidence", "kind"}) {
    steps.push_back({column, "", std::string("UPDATE local_objects SET ") + column + " = " + column, identity});
  }
  steps.push_back({"kind changed", "", "UPDATE local_objects SET kind = 'folder'", identity});
  steps.push_back({"identity named beside allowed columns", "",
                   "UPDATE local_objects SET dirty_state = 'dirty', creation_evidence = 1", identity});
  steps.push_back({"dirty state alone", "", "UPDATE local_objects SET dirty_state = 'dirty'", nullptr});
  steps.push_back({"replaced, with new placement and base", "",
                   "UPDATE local_objects SET lifecycle = 'replaced', current_placement = " + placement("b.txt") +
                       ", base_content_version = 4, last_order = 2, linked_item_id = NULL, linked_scope_id = NULL",
                   nullptr});
  run_steps(db_, steps);
}

TEST_F(SchemaLocalObjects, journal_facts_are_frozen_and_status_only_moves_forward) {
  constexpr const char* frozen = "journal facts are immutable";
  const std::string set = "UPDATE local_observation_journal SET ";
  auto status = [&](const char* s) { return set + "status = '" + s + "'"; };
  std::vector<Step> steps = {
      {"pending to planned with its operation", "", set + "status = 'planned', planned_operation_id = 'op2'", nullptr},
      {"pending to coalesced", "", status("coalesced"), nullptr},
      {"pending to suppressed", "", status("suppressed"), nullptr},
      {"pending to blocked", "", status("blocked"), nullptr},
      {"pending to settled", "", status("settled"), frozen},
      {"coalesced to planned", status("coalesced"), status("planned"), nullptr},
      {"coalesced to suppressed", status("coalesced"), status("suppressed"), nullptr},
      {"coalesced to blocked", status("coalesced"), status("blocked"), nullptr},
      {"coalesced back to pending", status("coalesced"), status("pending"), frozen},
      {"coalesced to settled", status("coalesced"), status("settled"), frozen},
      {"planned to settled", status("planned"), status("settled"), nullptr},
      {"planned to blocked", status("planned"), status("blocked"), nullptr},
      {"planned to suppressed", status("planned"), status("suppressed"), frozen},
      {"planned back to pending", status("planned"), status("pending"), frozen},
      {"suppressed to settled", status("suppressed"), status("settled"), nullptr},
      {"suppressed to blocked", status("suppressed"), status("blocked"), nullptr},
      {"suppressed to planned", status("suppressed"), status("planned"), frozen},
      {"settled to blocked", status("planned") + "; " + status("settled"), status("blocked"), frozen},
      {"settled back to pending", status("planned") + "; " + status("settled"), status("pending"), frozen},
      {"blocked to pending", status("blocked"), status("pending"), frozen},
      {"blocked to settled", status("blocked"), status("settled"), frozen},
      {"settled rewritten unchanged", status("suppressed") + "; " + status("settled"), status("settled"), nullptr},
      {"planned operation filled without a status step", "", set + "planned_operation_id = 'op2'", nullptr},
      {"planned operation re-pointed", set + "planned_operation_id = 'op2'", set + "planned_operation_id = 'op3'",
       frozen},
      {"planned operation cleared", set + "planned_operation_id = 'op2'", set + "planned_operation_id = NULL", frozen},
      {"every frozen column rewritten with its value", "",
       set + "root_key = root_key, event_id = event_id, local_object_id = local_object_id, sequence = sequence, "
             "source = source, kind = kind, observed_platform_key = observed_platform_key, "
             "observed_generation = observed_generation, observed_creation_evidence = observed_creation_evidence, "
             "observed_journal_id = observed_journal_id, observed_usn = observed_usn, observed_size = observed_size, "
             "observed_modified_100ns = observed_modified_100ns, before_placement = before_placement, "
             "after_placement = after_placement, suppression_key = suppression_key, "
             "suppression_operation_id = suppression_operation_id, observed_unix_ms = observed_unix_ms, "
             "durable_order = durable_order, replay_facts_digest = replay_facts_digest",
       nullptr},
  };
  // Each observed fact, changed on its own (NULL to a value and back count as
  // changes).
  const std::pair<const char*, std::string> facts[] = {
      {"root_key", "'r2'"},
      {"event_id", "'e7'"},
      {"local_object_id", blob(32, 0xa7)},
      {"sequence", "7"},
      {"source", "'initial_scan'"},
      {"kind", "'deleted'"},
      {"observed_platform_key", blob(32, 0xb7)},
      {"observed_generation", "7"},
      {"observed_creation_evidence", "7"},
      {"observed_journal_id", blob(8, 0x07)},
      {"observed_usn", "7"},
      {"observed_size", "7"},
      {"observed_modified_100ns", "7"},
      {"before_placement", placement("z.txt")},
      {"after_placement", "NULL"},
      {"suppression_key", blob(32, 0x57)},
      {"suppression_operation_id", "'op1'"},
      {"observed_unix_ms", "7"},
      {"durable_order", "7"},
      {"replay_facts_digest", blob(32, 0xd7)},
  };
  for (const auto& [column, value] : facts) steps.push_back({column, "", set + column + " = " + value, frozen});
  run_steps(db_, steps);
}

TEST_F(SchemaLocalObjects, proposal_decision_completion_and_operation_are_each_set_once) {
  exec_ok(db_, journal_row(2).insert());
  exec_ok(
      db_,
      proposal_row().with("office_handoff_operation_id", "'op1'").with("office_handoff_attempt_number", "1").insert());
  constexpr const char* frozen = "proposal facts are immutable";
  const std::string set = "UPDATE preoperation_proposals SET ";
  std::vector<Step> steps = {
      {"decision accepted", "", set + "decision_state = 'accepted'", nullptr},
      {"decision rejected", "", set + "decision_state = 'rejected'", nullptr},
      {"accepted to rejected", set + "decision_state = 'accepted'", set + "decision_state = 'rejected'", frozen},
      {"accepted back to pending", set + "decision_state = 'accepted'", set + "decision_state = 'pending'", frozen},
      {"accepted rewritten unchanged", set + "decision_state = 'accepted'", set + "decision_state = 'accepted'",
       nullptr},
      {"accepted after the completion was cancelled", set + "completion_state = 'cancelled'",
       set + "decision_state = 'accepted'", nullptr},
      {"decision and completion in one step", "", set + "decision_state = 'accepted', completion_state = 'completed'",
       nullptr},
      {"completed to cancelled", set + "completion_state = 'completed'", set + "completion_state = 'cancelled'",
       frozen},
      {"cancelled back to pending", set + "completion_state = 'cancelled'", set + "completion_state = 'pending'",
       frozen},
      {"operation attached", "", set + "operation_id = 'op4'", nullptr},
      {"operation re-attached", set + "operation_id = 'op4'", set + "operation_id = 'op3'", frozen},
      {"operation detached", set + "operation_id = 'op4'", set + "operation_id = NULL", frozen},
  };
  const std::pair<const char*, std::string> facts[] = {
      {"root_key", "'r2'"},
      {"proposal_id", "'p7'"},
      {"callback_correlation_hash", blob(32, 0xc7)},
      {"event_id", "'e2'"},
      {"local_object_id", blob(32, 0xa7)},
      {"sequence", "7"},
      {"proposal_kind", "'move'"},
      {"source_placement", placement("z.txt")},
      {"destination_placement", placement("y.txt")},
      {"sealed_upload_operation_id", "'op3'"},
      {"sealed_upload_attempt_number", "0"},
      {"office_handoff_operation_id", "NULL"},
      {"office_handoff_attempt_number", "2"},
      {"created_unix_ms", "1001"},
      {"deadline_unix_ms", "2001"},
  };
  for (const auto& [column, value] : facts) steps.push_back({column, "", set + column + " = " + value, frozen});
  run_steps(db_, steps);
}

// The oldest compactable row may go only while at least 4096 newer rows of its
// root could go too; anything still referenced or unsettled stays.
class SchemaLocalObjectsCompaction : public SchemaLocalObjects {
 protected:
  void SetUp() override {
    SchemaLocalObjects::SetUp();
    // e1 settles; e2 .. e4097 are inserted settled: 4096 newer candidates.
    exec_ok(db_, "UPDATE local_observation_journal SET status = 'suppressed'");
    exec_ok(db_, "UPDATE local_observation_journal SET status = 'settled'");
    exec_ok(db_,
            "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 4097) "
            "INSERT INTO local_observation_journal (root_key, event_id, local_object_id, sequence, source, kind, "
            "observed_platform_key, observed_generation, observed_creation_evidence, observed_size, "
            "observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest) "
            "SELECT 'r1', 'e' || i, " +
                blob(32, 0xa1) + ", i, 'watcher_scan', 'content_modified', " + blob(32, 0xb1) +
                ", 1, 0, 0, 0, 'settled', 0, i, " + blob(32, 0xd1) + " FROM n");
    exec_ok(db_, authority_generation_row("r1", 1));
  }

  static std::string snapshot_of(int sequence) {
    return "INSERT INTO stable_content_snapshots (root_key, local_object_id, sequence, platform_key, "
           "platform_identity_generation, size, checksum_algorithm, checksum, creation_evidence, modified_100ns, "
           "snapshot_state, captured_unix_ms) VALUES ('r1', " +
           blob(32, 0xa1) + ", " + std::to_string(sequence) + ", " + blob(32, 0xb1) + ", 1, 0, 'md5', " +
           blob(16, 0x11) + ", 0, 0, 'stable', 0)";
  }

  static std::string expectation_of(int sequence) {
    return "INSERT INTO mutation_echo_expectations (root_key, authority_generation, operation_id, client_mutation_id, "
           "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
           "expected_revision, response_state, scan_state, echo_state, created_unix_ms) VALUES ('r1', 1, 'op1', " +
           blob(32, 0xee) + ", " + blob(32, 0xa1) + ", " + std::to_string(sequence) +
           ", 'delete', 'file', 'i1', 0, 'pending', 'pending', 'pending', 0)";
  }
};

TEST_F(SchemaLocalObjectsCompaction, oldest_row_goes_only_with_4096_newer_candidates_and_no_references) {
  constexpr const char* retained = "journal row is retained";
  const std::string delete_oldest = "DELETE FROM local_observation_journal WHERE durable_order = 1";
  // The newest row names an operation: 4095 candidates remain after the oldest.
  const std::string only_4095 =
      "UPDATE local_observation_journal SET planned_operation_id = 'op2' WHERE event_id = 'e4097'";
  // Replaces the oldest row (order 1) by the given one, still at order 1.
  auto oldest_is = [&](const RowSql& row) {
    return "DELETE FROM local_observation_journal WHERE event_id = 'e1'; " +
           row.with("event_id", "'e0'").with("sequence", "9000").with("durable_order", "1").insert();
  };
  const RowSql settled = journal_row().with("status", "'settled'");
  const std::vector<Step> steps = {
      {"4096 newer candidates", "", delete_oldest, nullptr},
      {"only 4095 newer candidates", only_4095, delete_oldest, retained},
      {"a newer row named by a snapshot does not count", snapshot_of(2), delete_oldest, retained},
      {"a newer row named by an echo expectation does not count", expectation_of(3), delete_oldest, retained},
      {"a newer row named by a proposal does not count",
       proposal_row()
           .with("event_id", "'e4'")
           .with("proposal_kind", "'delete'")
           .with("destination_placement", "NULL")
           .insert(),
       delete_oldest, retained},
      // Once e1 is gone, e2 has 4095 newer candidates and one more row decides.
      {"a newer settled row completes the count",
       delete_oldest + "; " + journal_row(5000).with("status", "'settled'").insert(),
       "DELETE FROM local_observation_journal WHERE event_id = 'e2'", nullptr},
      {"a newer pending row does not count", delete_oldest + "; " + journal_row(5000).insert(),
       "DELETE FROM local_observation_journal WHERE event_id = 'e2'", retained},
      {"a newer row of another root does not count",
       "INSERT INTO local_objects SELECT 'r2', local_object_id, platform_key, platform_identity_generation, "
       "creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, NULL, NULL, current_placement, "
       "current_size, current_modified_100ns, local_change_sequence, base_remote_revision, base_content_size, "
       "base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order FROM local_objects; " +
           journal_row(5000).with("root_key", "'r2'").with("status", "'settled'").insert() + "; " + only_4095,
       delete_oldest, retained},
      {"the row itself named by a snapshot", snapshot_of(1), delete_oldest, retained},
      {"the row itself named by an echo expectation", expectation_of(1), delete_oldest, retained},
      {"the row itself named by a proposal",
       proposal_row().with("proposal_kind", "'delete'").with("destination_placement", "NULL").insert(), delete_oldest,
       retained},
      {"a settled replacement of the oldest row", oldest_is(settled), delete_oldest, nullptr},
      {"the row itself pending", oldest_is(journal_row()), delete_oldest, retained},
      {"the row itself naming its planned operation", oldest_is(settled.with("planned_operation_id", "'op2'")),
       delete_oldest, retained},
      {"the row itself naming its suppression operation", oldest_is(settled.with("suppression_operation_id", "'op1'")),
       delete_oldest, retained},
      {"the newest row", "", "DELETE FROM local_observation_journal WHERE event_id = 'e4097'", retained},
  };
  run_steps(db_, steps);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
