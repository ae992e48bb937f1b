#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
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
using test::fk;
using test::RowSql;
using test::run_cases;
using test::run_steps;
using test::Step;
using test::text;

const std::string destination = blob(32, 0xdd);
const std::string new_identity = blob(32, 0xee);
const std::string parent_identity = blob(32, 0xff);

std::string operation(const char* id, int order) {
  return "INSERT INTO operation_tasks (root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
         "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
         "created_order) VALUES ('r1', '" +
         std::string(id) + "', 'plan-1', 1, 'preserve_local', 'platform', 'p2_safety', '[]', '[]', NULL, '{}', '{}', "
         "'idem-" + id + "', " + std::to_string(order) + ")";
}

std::string attempt(const char* op) {
  return "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('r1', '" +
         std::string(op) + "', 1, 'running')";
}

const RowSql conflict{"conflict_records",
                      {{"conflict_id", "'c1'"},
                       {"root_key", "'r1'"},
                       {"item_id", "'item-1'"},
                       {"scope_id", "'scope-1'"},
                       {"local_identity", "X'0102'"},
                       {"conflict_kind", "'unique_content'"},
                       {"conflict_state", "'preserving_local'"},
                       {"source_events_json", R"('["ev-1","ev-2"]')"},
                       {"base_revision", "3"},
                       {"base_fingerprint", "'fp-base'"},
                       {"pending_revision", "4"},
                       {"pending_fingerprint", "'fp-pending'"},
                       {"frozen_local_sequence", "7"},
                       {"protected_desired_placement_json", R"('{"component":"a.txt"}')"},
                       {"selected_conflict_placement_json", R"('{"component":"a (conflict).txt"}')"},
                       {"selected_recovery_placement_json", R"('{"component":"a.txt","ordinal":1}')"},
                       {"preservation_operation_id", "'op-preserve'"},
                       {"apply_operation_id", "'op-apply'"},
                       {"upload_operation_id", "'op-upload'"},
                       {"milestones", "3"},
                       {"blocking_reason", "NULL"},
                       {"resolution_reason", "NULL"},
                       {"base_content_version", "1"},
                       {"active_tail_generation", "1"},
                       {"collision_snapshot_required", "0"},
                       {"collision_detected_timestamp", "'2024-05-01 10:00:00'"},
                       {"conflict_original_name", "'a.txt'"},
                       {"remote_source_position", "9"}}};

const RowSql generation{"conflict_generations",
                        {{"root_key", "'r1'"},
                         {"conflict_id", "'c1'"},
                         {"item_id", "'item-1'"},
                         {"generation", "1"},
                         {"predecessor_generation", "NULL"},
                         {"frozen_local_sequence", "7"},
                         {"generation_state", "'preserving_local'"},
                         {"planned_local_object_identity", blob(37, 0x44)},
                         {"active_operation_revision", "1"},
                         {"preservation_operation_id", "'op-preserve'"},
                         {"apply_operation_id", "'op-apply'"},
                         {"upload_operation_id", "'op-upload'"},
                         {"verified_platform_identity", "NULL"},
                         {"verified_complete_fingerprint", "NULL"},
                         {"detached_from_original", "NULL"}}};

const RowSql work{"preservation_work_items",
                  {{"work_id", blob(32, 0x11)},
                   {"work_kind", "'preservation'"},
                   {"eligibility_state", "'eligible'"},
                   {"priority_class", "2"},
                   {"root_key", "'r1'"},
                   {"authority_generation", "1"},
                   {"work_family_key", blob(32, 0x22)},
                   {"family_generation_sort", "1"},
                   {"operation_sort_key", "X'01'"},
                   {"registration_ordinal_sort", "0"},
                   {"work_revision", "1"}}};

const RowSql registration{"recovery_registrations",
                          {{"root_key", "'r1'"},
                           {"authority_generation", "1"},
                           {"state", "'active'"},
                           {"registration_generation", "1"},
                           {"marker_token", blob(32, 0x33)},
                           {"marker_version", "2"},
                           {"candidate_ordinal", "1"},
                           {"registration_effect_started", "1"},
                           {"work_revision", "1"},
                           {"retirement_disposition", "NULL"},
                           {"recovery_area_path", "'C:/Users/u/Velmora Recovery'"},
                           {"directory_identity", blob(32, 0x55)}}};

// A checkpoint at "content_verified": the destination exists and is
// verified, the new object identity is not yet known.
const RowSql checkpoint{"preservation_checkpoints",
                        {{"root_key", "'r1'"},
                         {"authority_generation", "1"},
                         {"operation_id", "'op-preserve'"},
                         {"attempt_number", "1"},
                         {"attempt_identity", blob(37, 0x44)},
                         {"family_id", "'c1'"},
                         {"family_generation", "1"},
                         {"operation_revision", "1"},
                         {"lease_generation", "1"},
                         {"work_revision", "1"},
                         {"frozen_local_sequence", "7"},
                         {"frozen_source_identity", blob(32, 0x66)},
                         {"frozen_fingerprint", "'fp-src'"},
                         {"selected_parent_kind", "'root_directory'"},
                         {"selected_parent_identity", parent_identity},
                         {"selected_parent_root_incarnation", blob(32, 0x77)},
                         {"selected_parent_root_tag", blob(16, 0x88)},
                         {"selected_parent_provider_version", "1"},
                         {"selected_parent_link_token", "NULL"},
                         {"selected_parent_identity_generation", "NULL"},
                         {"selected_parent_registration_token", "NULL"},
                         {"selected_parent_registration_ordinal", "NULL"},
                         {"attempt_effect_started", "1"},
                         {"dispatch_started_phase", "'content_copied'"},
                         {"cleanup_effect_started", "0"},
                         {"cleanup_revision", "NULL"},
                         {"retirement_disposition", "NULL"},
                         {"operation_creation_token", blob(32, 0x99)},
                         {"temporary_component", "'~a.txt.tmp'"},
                         {"destination_parent_identity", parent_identity},
                         {"destination_identity", destination},
                         {"destination_fingerprint", "'fp-dst'"},
                         {"new_local_object_identity", "NULL"},
                         {"phase", "'content_verified'"},
                         {"failure_category", "NULL"},
                         {"checkpoint_order", "4"}}};

const RowSql receipt{"preservation_receipts",
                     {{"root_key", "'r1'"},
                      {"authority_generation", "1"},
                      {"operation_id", "'op-preserve'"},
                      {"work_revision", "1"},
                      {"destination_identity", destination},
                      {"new_local_object_identity", new_identity},
                      {"selected_parent_identity", parent_identity},
                      {"receipt_revision", "1"}}};

const RowSql record{"recovery_records",
                    {{"recovery_id", "'rec-1'"},
                     {"root_key", "'r1'"},
                     {"authority_generation", "1"},
                     {"conflict_id", "'c1'"},
                     {"family_generation", "1"},
                     {"operation_id", "'op-preserve'"},
                     {"operation_revision", "1"},
                     {"record_kind", "'ordinary'"},
                     {"destination_identity", destination},
                     {"new_local_object_identity", new_identity},
                     {"notification_state", "'visible'"},
                     {"link_validity", "'valid'"},
                     {"resolution_state", "'durable'"},
                     {"destination_parent_scope_virtual_path", "'/Shared/Docs'"},
                     {"destination_parent_platform_local_identity", "NULL"},
                     {"destination_parent_link_token", "NULL"},
                     {"destination_parent_identity_generation", "NULL"}}};

const std::vector<const char*> family_tables = {
    "conflict_records",         "conflict_generations",  "preservation_work_items", "recovery_registrations",
    "preservation_checkpoints", "preservation_receipts", "recovery_records"};

std::string join(std::initializer_list<const RowSql*> rows) {
  std::string out;
  for (const RowSql* row : rows) out += row->insert() + ";";
  return out;
}

class SchemaConflicts : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db(), "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db(), authority_generation_row("r1", 1));
    int order = 0;
    for (const char* op : {"op-preserve", "op-apply", "op-upload", "op-preserve-2"}) exec_ok(db(), operation(op, order++));
    exec_ok(db(), attempt("op-preserve"));
    exec_ok(db(), attempt("op-preserve-2"));
  }
};

TEST_F(SchemaConflicts, valid_rows_of_every_table_are_accepted) {
  for (const RowSql* row : {&conflict, &generation, &work, &registration, &checkpoint, &receipt, &record})
    exec_ok(db(), row->insert());
  for (const char* table : family_tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db().query_i64(std::string("SELECT count(*) FROM ") + table).value(), 1);
  }

  // Rows the rules allow besides the fixture's; each is added to what is
  // already there.
  const RowSql bare_conflict = conflict.with({{"conflict_id", "'c2'"}, {"item_id", "'item-2'"}});
  const std::vector<test::Case> accepted = {
      {"conflict with every optional column empty",
       conflict
           .with({{"conflict_id", "'c3'"},
                  {"local_identity", "NULL"},
                  {"source_events_json", "'[]'"},
                  {"base_revision", "NULL"},
                  {"base_fingerprint", "NULL"},
                  {"pending_revision", "NULL"},
                  {"pending_fingerprint", "NULL"},
                  {"frozen_local_sequence", "NULL"},
                  {"protected_desired_placement_json", "NULL"},
                  {"selected_conflict_placement_json", "NULL"},
                  {"selected_recovery_placement_json", "NULL"},
                  {"preservation_operation_id", "NULL"},
                  {"apply_operation_id", "NULL"},
                  {"upload_operation_id", "NULL"},
                  {"base_content_version", "NULL"},
                  {"active_tail_generation", "NULL"},
                  {"collision_detected_timestamp", "NULL"},
                  {"conflict_original_name", "NULL"},
                  {"remote_source_position", "NULL"}})
           .without({"milestones", "collision_snapshot_required"})
           .insert(), nullptr},
      {"conflict with empty reasons and an empty placement object",
       bare_conflict.with({{"blocking_reason", "''"}, {"resolution_reason", text(1024)},
                           {"protected_desired_placement_json", "'{}'"}})
           .insert(), nullptr},
      {"generation 2 naming generation 1",
       generation.with({{"generation", "2"}, {"predecessor_generation", "1"}, {"active_operation_revision",
                                                                               "9223372036854775806"}})
           .insert(), nullptr},
      {"generation 16, the last, with verified facts",
       generation
           .with({{"generation", "16"},
                  {"predecessor_generation", "15"},
                  {"verified_platform_identity", blob(32, 0xaa)},
                  {"verified_complete_fingerprint", "'" + std::string(64, 'f') + "'"},
                  {"detached_from_original", "1"}})
           .insert(), nullptr},
      {"generation without operations", generation
                                            .with({{"generation", "3"},
                                                   {"predecessor_generation", "2"},
                                                   {"preservation_operation_id", "NULL"},
                                                   {"apply_operation_id", "NULL"},
                                                   {"upload_operation_id", "NULL"}})
                                            .insert(), nullptr},
      {"work item differing only in its revision",
       work.with({{"work_id", blob(32, 0xbb)}, {"work_revision", "2"}}).insert(), nullptr},
      {"work item at the edges of its ranges",
       work.with({{"work_id", blob(32, 0xcc)},
                  {"priority_class", "0"},
                  {"registration_ordinal_sort", "1024"},
                  {"family_generation_sort", "0"},
                  {"operation_sort_key", "zeroblob(1024)"}})
           .insert(), nullptr},
      {"second checkpoint, for a platform directory, identity detached",
       checkpoint
           .with({{"operation_id", "'op-preserve-2'"},
                  {"selected_parent_kind", "'platform_directory'"},
                  {"selected_parent_root_incarnation", "NULL"},
                  {"selected_parent_link_token", blob(32, 0xaa)},
                  {"selected_parent_identity_generation", "2"},
                  {"new_local_object_identity", new_identity},
                  {"phase", "'identity_detached'"}})
           .insert(), nullptr},
  };
  run_cases(db(), accepted);
}

TEST_F(SchemaConflicts, checkpoint_destination_facts_follow_the_phase_and_the_parent_its_kind) {
  exec_ok(db(), join({&conflict, &generation}));
  const RowSql pending = checkpoint.with({{"dispatch_started_phase", "NULL"},
                                          {"attempt_effect_started", "0"},
                                          {"operation_creation_token", "NULL"},
                                          {"temporary_component", "NULL"},
                                          {"destination_parent_identity", "NULL"},
                                          {"destination_identity", "NULL"},
                                          {"destination_fingerprint", "NULL"}});
  const RowSql created = checkpoint.with({{"destination_fingerprint", "NULL"}});
  const RowSql detached = checkpoint.with({{"new_local_object_identity", new_identity}});
  struct Case {
    const char* name;
    RowSql row;
  };
  const std::vector<Case> accepted = {
      {"preservation_pending", pending.with({{"phase", "'preservation_pending'"}})},
      {"preserving_local", pending.with({{"phase", "'preserving_local'"}})},
      {"blocked", pending.with({{"phase", "'blocked'"}, {"failure_category", "'destination_collision'"}})},
      {"destination_created", created.with({{"phase", "'destination_created'"}})},
      {"content_copied", created.with({{"phase", "'content_copied'"}})},
      {"content_verified", checkpoint},
      {"identity_detached", detached.with({{"phase", "'identity_detached'"}})},
      {"platform_acknowledged", detached.with({{"phase", "'platform_acknowledged'"}})},
      {"local_copy_durable", detached.with({{"phase", "'local_copy_durable'"}})},
      {"recovery directory parent", checkpoint.with({{"selected_parent_kind", "'recovery_directory'"},
                                                     {"selected_parent_root_incarnation", "NULL"},
                                                     {"selected_parent_registration_token", blob(32, 0xaa)},
                                                     {"selected_parent_registration_ordinal", "1024"}})},
      {"retired before any effect", pending.with({{"phase", "'blocked'"},
                                                  {"retirement_disposition", "'cancelled_pre_effect_authority_retired'"},
                                                  {"failure_category", "'cancelled'"}})},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    expect_accepted(db(), c.row.insert());
  }
}

TEST_F(SchemaConflicts, defaults_describe_a_fresh_root_directory_checkpoint) {
  exec_ok(db(), join({&conflict, &generation}));
  exec_ok(db(), checkpoint
                    .with({{"phase", "'preservation_pending'"},
                           {"dispatch_started_phase", "NULL"},
                           {"operation_creation_token", "NULL"},
                           {"temporary_component", "NULL"},
                           {"destination_parent_identity", "NULL"},
                           {"destination_identity", "NULL"},
                           {"destination_fingerprint", "NULL"}})
                    .without({"authority_generation", "work_revision", "selected_parent_kind",
                              "selected_parent_identity", "selected_parent_root_incarnation", "selected_parent_root_tag",
                              "selected_parent_provider_version", "attempt_effect_started", "cleanup_effect_started"})
                    .insert());
  auto row = db().query_single_row(
      "SELECT authority_generation || '|' || work_revision || '|' || selected_parent_kind || '|' || "
      "hex(selected_parent_identity) || '|' || hex(selected_parent_root_incarnation) || '|' || "
      "hex(selected_parent_root_tag) || '|' || selected_parent_provider_version || '|' || attempt_effect_started || "
      "'|' || cleanup_effect_started FROM preservation_checkpoints",
      {}, [](const sql::Row& r) { return r.text(0); });
  ASSERT_TRUE(row.has_value());
  // A folder PlatformKey with nothing filled in: "VLWK", format 1, kind 2.
  EXPECT_EQ(*row, "1|1|root_directory|564C574B0102" + std::string(52, '0') + "|" + std::string(64, '0') + "|" +
                      std::string(32, '0') + "|1|0|0");

  exec_ok(db(),
          registration.without({"authority_generation", "registration_effect_started", "work_revision"}).insert());
  EXPECT_EQ(db().query_i64("SELECT authority_generation * 100 + registration_effect_started * 10 + work_revision "
                           "FROM recovery_registrations")
                .value(),
            101);
  EXPECT_EQ(db().query_i64("SELECT milestones * 10 + collision_snapshot_required FROM conflict_records").value(), 30);
  exec_ok(db(),
          conflict.with({{"conflict_id", "'c2'"}}).without({"milestones", "collision_snapshot_required"}).insert());
  EXPECT_EQ(db().query_i64("SELECT milestones + collision_snapshot_required FROM conflict_records "
                           "WHERE conflict_id = 'c2'")
                .value(),
            0);
}

TEST_F(SchemaConflicts, checks_and_keys_refuse_bad_rows) {
  // A step's setup writes the rows its case needs first; each step is rolled back afterwards.
  const std::string with_conflict = join({&conflict});
  const std::string with_generation = join({&conflict, &generation});
  const std::string with_checkpoint = join({&conflict, &generation, &checkpoint});
  // A second preserving operation, for the family's generation 2.
  const std::string checkpoint_2 =
      generation.with({{"generation", "2"}, {"predecessor_generation", "1"}}).insert() + ";" +
      checkpoint.with({{"operation_id", "'op-preserve-2'"}, {"family_generation", "2"}}).insert() + ";";
  const std::vector<Step> cases = {
      // conflict_records
      {"events with a space after a comma", "",
       conflict.with({{"source_events_json", R"('["ev-1", "ev-2"]')"}}).insert(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"events as an object", "", conflict.with({{"source_events_json", R"('{"ev":1}')"}}).insert(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"events malformed", "", conflict.with({{"source_events_json", R"('["ev-1"')"}}).insert(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"events over 65536 characters", "",
       conflict.with({{"source_events_json", "'[\"" + std::string(65533, 'e') + "\"]'"}}).insert(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"desired placement with a space after a colon", "",
       conflict.with({{"protected_desired_placement_json", R"('{"component": "a.txt"}')"}}).insert(),
       "protected_desired_placement_json IS NULL OR"},
      {"desired placement as an array", "", conflict.with({{"protected_desired_placement_json", "'[]'"}}).insert(),
       "protected_desired_placement_json IS NULL OR"},
      {"conflict placement malformed", "", conflict.with({{"selected_conflict_placement_json", "'{'"}}).insert(),
       "selected_conflict_placement_json IS NULL OR"},
      {"recovery placement a string", "",
       conflict.with({{"selected_recovery_placement_json", R"('"a.txt"')"}}).insert(),
       "selected_recovery_placement_json IS NULL OR"},
      {"conflict state none", "", conflict.with({{"conflict_state", "'none'"}}).insert(), "conflict_state IN"},
      {"conflict kind of 129 characters", "", conflict.with({{"conflict_kind", text(129)}}).insert(),
       "length(conflict_kind) BETWEEN 1 AND 128"},
      {"empty conflict id", "", conflict.with({{"conflict_id", "''"}}).insert(),
       "length(conflict_id) BETWEEN 1 AND 1024"},
      {"item id of 1025 characters", "", conflict.with({{"item_id", text(1025)}}).insert(),
       "length(item_id) BETWEEN 1 AND 1024"},
      {"empty local identity", "", conflict.with({{"local_identity", "X''"}}).insert(),
       "length(local_identity) BETWEEN 1 AND 4096"},
      {"local identity of 4097 bytes", "", conflict.with({{"local_identity", "zeroblob(4097)"}}).insert(),
       "length(local_identity) BETWEEN 1 AND 4096"},
      {"base without content version", "", conflict.with({{"base_content_version", "NULL"}}).insert(),
       "base_revision IS NULL AND"},
      {"base without fingerprint", "", conflict.with({{"base_fingerprint", "NULL"}}).insert(),
       "base_revision IS NULL AND"},
      {"base content version without revision", "", conflict.with({{"base_revision", "NULL"}}).insert(),
       "base_revision IS NULL AND"},
      {"base content version 0", "", conflict.with({{"base_content_version", "0"}}).insert(),
       "base_content_version > 0"},
      {"negative pending revision", "", conflict.with({{"pending_revision", "-1"}}).insert(), "pending_revision >= 0"},
      {"active tail generation 17", "", conflict.with({{"active_tail_generation", "17"}}).insert(),
       "active_tail_generation BETWEEN 1 AND 16"},
      {"collision snapshot flag 2", "", conflict.with({{"collision_snapshot_required", "2"}}).insert(),
       "collision_snapshot_required IN (0, 1)"},
      {"timestamp of 18 characters", "",
       conflict.with({{"collision_detected_timestamp", "'2024-05-01 10:00:0'"}}).insert(),
       "length(collision_detected_timestamp) = 19"},
      {"blocking reason of 1025 characters", "", conflict.with({{"blocking_reason", text(1025)}}).insert(),
       "length(blocking_reason) <= 1024"},
      {"remote source position 0", "", conflict.with({{"remote_source_position", "0"}}).insert(),
       "remote_source_position > 0"},
      {"negative milestones", "", conflict.with({{"milestones", "-1"}}).insert(), "milestones >= 0"},
      {"unknown preservation operation", "", conflict.with({{"preservation_operation_id", "'op-missing'"}}).insert(),
       fk},
      {"unknown upload operation", "", conflict.with({{"upload_operation_id", "'op-missing'"}}).insert(), fk},
      {"unknown root", "", conflict.with({{"root_key", "'r9'"}}).insert(), fk},
      {"conflict id taken in another root", with_conflict + "INSERT INTO sync_roots (root_key) VALUES ('r2')",
       conflict
           .with({{"root_key", "'r2'"},
                  {"preservation_operation_id", "NULL"},
                  {"apply_operation_id", "NULL"},
                  {"upload_operation_id", "NULL"}})
           .insert(),
       "UNIQUE constraint failed: conflict_records.conflict_id"},
      // conflict_generations
      {"generation 3 naming generation 1", with_conflict,
       generation.with({{"generation", "3"}, {"predecessor_generation", "1"}}).insert(),
       "generation = 1 AND predecessor_generation IS NULL"},
      {"generation 2 without predecessor", with_conflict, generation.with({{"generation", "2"}}).insert(),
       "generation = 1 AND predecessor_generation IS NULL"},
      {"generation 1 with a predecessor", with_conflict, generation.with({{"predecessor_generation", "1"}}).insert(),
       "generation = 1 AND predecessor_generation IS NULL"},
      {"generation 17", with_conflict,
       generation.with({{"generation", "17"}, {"predecessor_generation", "16"}}).insert(),
       "generation BETWEEN 1 AND 16"},
      {"generation 0", with_conflict, generation.with({{"generation", "0"}}).insert(), "generation BETWEEN 1 AND 16"},
      {"preservation operation without apply and upload", with_conflict,
       generation.with({{"apply_operation_id", "NULL"}, {"upload_operation_id", "NULL"}}).insert(),
       "preservation_operation_id IS NULL AND"},
      {"upload operation missing", with_conflict, generation.with({{"upload_operation_id", "NULL"}}).insert(),
       "preservation_operation_id IS NULL AND"},
      {"verified identity without fingerprint or detachment", with_conflict,
       generation.with({{"verified_platform_identity", blob(32, 0xaa)}}).insert(),
       "verified_platform_identity IS NULL AND"},
      {"detached without verified facts", with_conflict, generation.with({{"detached_from_original", "1"}}).insert(),
       "verified_platform_identity IS NULL AND"},
      {"detached 0", with_conflict,
       generation
           .with({{"verified_platform_identity", blob(32, 0xaa)},
                  {"verified_complete_fingerprint", "'" + std::string(64, 'f') + "'"},
                  {"detached_from_original", "0"}})
           .insert(),
       "detached_from_original = 1"},
      {"verified fingerprint of 63 characters", with_conflict,
       generation.with({{"verified_complete_fingerprint", text(63)}}).insert(),
       "length(verified_complete_fingerprint) = 64"},
      {"active operation revision at the 64-bit maximum", with_conflict,
       generation.with({{"active_operation_revision", "9223372036854775807"}}).insert(),
       "active_operation_revision BETWEEN 1 AND 9223372036854775806"},
      {"active operation revision 0", with_conflict, generation.with({{"active_operation_revision", "0"}}).insert(),
       "active_operation_revision BETWEEN 1 AND 9223372036854775806"},
      {"planned identity of 32 bytes", with_conflict,
       generation.with({{"planned_local_object_identity", blob(32, 0x44)}}).insert(),
       "length(planned_local_object_identity) = 37"},
      {"generation state none", with_conflict, generation.with({{"generation_state", "'none'"}}).insert(),
       "generation_state IN"},
      {"negative frozen sequence", with_conflict, generation.with({{"frozen_local_sequence", "-1"}}).insert(),
       "frozen_local_sequence >= 0"},
      {"generation of an unknown conflict", "", generation.insert(), fk},
      {"generation with an unknown apply operation", with_conflict,
       generation.with({{"apply_operation_id", "'op-missing'"}}).insert(), fk},
      {"generation recorded twice", with_generation, generation.with({{"item_id", "'item-2'"}}).insert(),
       "UNIQUE constraint failed: conflict_generations.root_key, conflict_generations.conflict_id"},
      {"item generation claimed by a second conflict",
       with_generation + conflict.with({{"conflict_id", "'c2'"}}).insert(),
       generation.with({{"conflict_id", "'c2'"}}).insert(),
       "UNIQUE constraint failed: conflict_generations.root_key, conflict_generations.item_id"},
      // preservation_work_items
      {"work tying on all eight ordering columns", work.insert(), work.with({{"work_id", blob(32, 0xbb)}}).insert(),
       "UNIQUE constraint failed: preservation_work_items.priority_class"},
      {"work id twice", work.insert(), work.with({{"work_revision", "2"}}).insert(),
       "UNIQUE constraint failed: preservation_work_items.work_id"},
      {"work id of 31 bytes", "", work.with({{"work_id", blob(31, 0x11)}}).insert(), "length(work_id) = 32"},
      {"work kind unknown", "", work.with({{"work_kind", "'upload'"}}).insert(), "work_kind IN"},
      {"eligibility unknown", "", work.with({{"eligibility_state", "'running'"}}).insert(), "eligibility_state IN"},
      {"priority class 4", "", work.with({{"priority_class", "4"}}).insert(), "priority_class BETWEEN 0 AND 3"},
      {"priority class -1", "", work.with({{"priority_class", "-1"}}).insert(), "priority_class BETWEEN 0 AND 3"},
      {"family key of 33 bytes", "", work.with({{"work_family_key", blob(33, 0x22)}}).insert(),
       "length(work_family_key) = 32"},
      {"negative family generation sort", "", work.with({{"family_generation_sort", "-1"}}).insert(),
       "family_generation_sort >= 0"},
      {"empty operation sort key", "", work.with({{"operation_sort_key", "X''"}}).insert(),
       "length(operation_sort_key) BETWEEN 1 AND 1024"},
      {"operation sort key of 1025 bytes", "", work.with({{"operation_sort_key", "zeroblob(1025)"}}).insert(),
       "length(operation_sort_key) BETWEEN 1 AND 1024"},
      {"registration ordinal sort 1025", "", work.with({{"registration_ordinal_sort", "1025"}}).insert(),
       "registration_ordinal_sort BETWEEN 0 AND 1024"},
      {"work revision 0", "", work.with({{"work_revision", "0"}}).insert(), "work_revision > 0"},
      {"work under an unknown authority generation", "", work.with({{"authority_generation", "2"}}).insert(), fk},
      // recovery_registrations
      {"parked registration with a path", "",
       registration.with({{"state", "'parked'"}, {"directory_identity", "NULL"}}).insert(),
       "CASE WHEN state = 'active'"},
      {"parked registration with path and directory", "", registration.with({{"state", "'parked'"}}).insert(),
       "CASE WHEN state = 'active'"},
      {"active registration without directory identity", "",
       registration.with({{"directory_identity", "NULL"}}).insert(),
       "CASE WHEN state = 'active'"},
      {"active registration without path", "", registration.with({{"recovery_area_path", "NULL"}}).insert(),
       "CASE WHEN state = 'active'"},
      {"registration state unknown", "", registration.with({{"state", "'open'"}}).insert(), "state IN"},
      {"marker version 3", "", registration.with({{"marker_version", "3"}}).insert(), "marker_version IN (1, 2)"},
      {"marker token of 16 bytes", "", registration.with({{"marker_token", blob(16, 0x33)}}).insert(),
       "length(marker_token) = 32"},
      {"candidate ordinal 0", "", registration.with({{"candidate_ordinal", "0"}}).insert(),
       "candidate_ordinal BETWEEN 1 AND 1024"},
      {"candidate ordinal 1025", "", registration.with({{"candidate_ordinal", "1025"}}).insert(),
       "candidate_ordinal BETWEEN 1 AND 1024"},
      {"registration effect flag 2", "", registration.with({{"registration_effect_started", "2"}}).insert(),
       "registration_effect_started IN (0, 1)"},
      {"registration generation 0", "", registration.with({{"registration_generation", "0"}}).insert(),
       "registration_generation > 0"},
      {"registration retired as a cleanup", "",
       registration.with({{"retirement_disposition", "'cleanup_waiting_retired'"}}).insert(),
       "retirement_disposition IN"},
      {"empty recovery area path", "", registration.with({{"recovery_area_path", "''"}}).insert(),
       "length(recovery_area_path) BETWEEN 1 AND 4096"},
      {"registration under an unknown authority generation", "",
       registration.with({{"authority_generation", "2"}}).insert(), fk},
      {"second registration for a root", registration.insert(),
       registration.with({{"registration_generation", "2"}}).insert(),
       "UNIQUE constraint failed: recovery_registrations.root_key"},
      // preservation_checkpoints
      {"content_verified without destination fingerprint", with_generation,
       checkpoint.with({{"destination_fingerprint", "NULL"}}).insert(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"content_copied with destination fingerprint", with_generation,
       checkpoint.with({{"phase", "'content_copied'"}}).insert(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"content_verified with new object identity", with_generation,
       checkpoint.with({{"new_local_object_identity", new_identity}}).insert(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"identity_detached without new object identity", with_generation,
       checkpoint.with({{"phase", "'identity_detached'"}}).insert(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"destination_created without temporary component", with_generation,
       checkpoint.with({{"phase", "'destination_created'"}, {"destination_fingerprint", "NULL"},
                        {"temporary_component", "NULL"}})
           .insert(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"blocked with destination facts", with_generation,
       checkpoint.with({{"phase", "'blocked'"}, {"failure_category", "'verification_failed'"}}).insert(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"unknown phase", with_generation, checkpoint.with({{"phase", "'done'"}}).insert(), "phase IN"},
      {"platform directory keeping the default root incarnation", with_generation,
       checkpoint
           .with({{"selected_parent_kind", "'platform_directory'"},
                  {"selected_parent_link_token", blob(32, 0xaa)},
                  {"selected_parent_identity_generation", "2"}})
           .without({"selected_parent_root_incarnation"})
           .insert(),
       "CASE selected_parent_kind"},
      {"platform directory without link token", with_generation,
       checkpoint.with({{"selected_parent_kind", "'platform_directory'"}, {"selected_parent_root_incarnation", "NULL"},
                        {"selected_parent_identity_generation", "2"}})
           .insert(),
       "CASE selected_parent_kind"},
      {"recovery directory without registration ordinal", with_generation,
       checkpoint.with({{"selected_parent_kind", "'recovery_directory'"}, {"selected_parent_root_incarnation", "NULL"},
                        {"selected_parent_registration_token", blob(32, 0xaa)}})
           .insert(),
       "CASE selected_parent_kind"},
      {"root directory without root incarnation", with_generation,
       checkpoint.with({{"selected_parent_root_incarnation", "NULL"}}).insert(), "CASE selected_parent_kind"},
      {"root directory with a link token", with_generation,
       checkpoint.with({{"selected_parent_link_token", blob(32, 0xaa)}}).insert(), "CASE selected_parent_kind"},
      {"unknown parent kind", with_generation,
       checkpoint.with({{"selected_parent_kind", "'scope_directory'"}}).insert(),
       "selected_parent_kind IN"},
      {"dispatch phase before any effect", with_generation, checkpoint.with({{"attempt_effect_started", "0"}}).insert(),
       "dispatch_started_phase IS NULL OR attempt_effect_started = 1"},
      {"dispatch phase local_copy_durable", with_generation,
       checkpoint.with({{"dispatch_started_phase", "'local_copy_durable'"}}).insert(), "dispatch_started_phase IN"},
      {"attempt identity of 32 bytes", with_generation,
       checkpoint.with({{"attempt_identity", blob(32, 0x44)}}).insert(),
       "length(attempt_identity) = 37"},
      {"root tag of 32 bytes", with_generation,
       checkpoint.with({{"selected_parent_root_tag", blob(32, 0x88)}}).insert(),
       "length(selected_parent_root_tag) = 16"},
      {"attempt number 0", with_generation, checkpoint.with({{"attempt_number", "0"}}).insert(), "attempt_number > 0"},
      {"family generation 17", with_generation, checkpoint.with({{"family_generation", "17"}}).insert(),
       "family_generation BETWEEN 1 AND 16"},
      {"negative checkpoint order", with_generation, checkpoint.with({{"checkpoint_order", "-1"}}).insert(),
       "checkpoint_order >= 0"},
      {"cleanup effect flag 2", with_generation, checkpoint.with({{"cleanup_effect_started", "2"}}).insert(),
       "cleanup_effect_started IN (0, 1)"},
      {"cleanup revision 0", with_generation, checkpoint.with({{"cleanup_revision", "0"}}).insert(),
       "cleanup_revision > 0"},
      {"checkpoint retired as a registration", with_generation,
       checkpoint.with({{"retirement_disposition", "'registration_waiting_retired'"}}).insert(),
       "retirement_disposition IN"},
      {"unknown failure category", with_generation, checkpoint.with({{"failure_category", "'disk_full'"}}).insert(),
       "failure_category IN"},
      {"temporary component of 1025 characters", with_generation,
       checkpoint.with({{"temporary_component", text(1025)}}).insert(),
       "length(temporary_component) BETWEEN 1 AND 1024"},
      {"empty frozen fingerprint", with_generation, checkpoint.with({{"frozen_fingerprint", "''"}}).insert(),
       "length(frozen_fingerprint) BETWEEN 1 AND 1024"},
      {"attempt that does not exist", with_generation, checkpoint.with({{"attempt_number", "2"}}).insert(), fk},
      {"generation that does not exist", with_generation, checkpoint.with({{"family_generation", "2"}}).insert(), fk},
      {"operation that does not exist", with_generation, checkpoint.with({{"operation_id", "'op-missing'"}}).insert(),
       fk},
      {"checkpoint under an unknown authority generation", with_generation,
       checkpoint.with({{"authority_generation", "2"}}).insert(), fk},
      {"second checkpoint for an operation", with_checkpoint, checkpoint.with({{"checkpoint_order", "5"}}).insert(),
       "UNIQUE constraint failed: preservation_checkpoints.root_key, preservation_checkpoints.operation_id"},
      // preservation_receipts
      {"receipt without a checkpoint", with_checkpoint, receipt.with({{"operation_id", "'op-preserve-2'"}}).insert(),
       fk},
      {"receipt under an unknown authority generation", with_checkpoint,
       receipt.with({{"authority_generation", "2"}}).insert(), fk},
      {"receipt revision 0", with_checkpoint, receipt.with({{"receipt_revision", "0"}}).insert(),
       "receipt_revision > 0"},
      {"receipt destination of 31 bytes", with_checkpoint,
       receipt.with({{"destination_identity", blob(31, 0xdd)}}).insert(),
       "length(destination_identity) = 32"},
      {"second receipt for an operation", with_checkpoint + receipt.insert(),
       receipt.with({{"receipt_revision", "2"}}).insert(),
       "UNIQUE constraint failed: preservation_receipts.root_key, preservation_receipts.operation_id"},
      // recovery_records
      {"destination parent by path and link token", with_checkpoint,
       record.with({{"destination_parent_link_token", blob(32, 0xaa)}}).insert(),
       "destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL"},
      {"destination parent by path and every identity fact", with_checkpoint,
       record
           .with({{"destination_parent_platform_local_identity", blob(32, 0xaa)},
                  {"destination_parent_link_token", blob(32, 0xbb)},
                  {"destination_parent_identity_generation", "1"}})
           .insert(),
       "destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL"},
      {"destination parent identity without generation", with_checkpoint,
       record
           .with({{"destination_parent_scope_virtual_path", "NULL"},
                  {"destination_parent_platform_local_identity", blob(32, 0xaa)},
                  {"destination_parent_link_token", blob(32, 0xbb)}})
           .insert(),
       "destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL"},
      {"destination parent generation 0", with_checkpoint,
       record.with({{"destination_parent_identity_generation", "0"}}).insert(),
       "destination_parent_identity_generation > 0"},
      {"empty destination parent path", with_checkpoint,
       record.with({{"destination_parent_scope_virtual_path", "''"}}).insert(),
       "length(destination_parent_scope_virtual_path) BETWEEN 1 AND 4096"},
      {"record kind unknown", with_checkpoint, record.with({{"record_kind", "'copy'"}}).insert(), "record_kind IN"},
      {"notification unknown", with_checkpoint, record.with({{"notification_state", "'hidden'"}}).insert(),
       "notification_state IN"},
      {"link validity unknown", with_checkpoint, record.with({{"link_validity", "'broken'"}}).insert(),
       "link_validity IN"},
      {"resolution unknown", with_checkpoint, record.with({{"resolution_state", "'open'"}}).insert(),
       "resolution_state IN"},
      {"empty recovery id", with_checkpoint, record.with({{"recovery_id", "''"}}).insert(),
       "length(recovery_id) BETWEEN 1 AND 1024"},
      {"new object identity of 37 bytes", with_checkpoint,
       record.with({{"new_local_object_identity", blob(37, 0xee)}}).insert(), "length(new_local_object_identity) = 32"},
      {"record of a generation that does not exist", with_checkpoint,
       record.with({{"family_generation", "2"}}).insert(),
       fk},
      {"record of an operation without checkpoint", with_checkpoint,
       record.with({{"operation_id", "'op-preserve-2'"}}).insert(), fk},
      {"record under an unknown authority generation", with_checkpoint,
       record.with({{"authority_generation", "2"}}).insert(), fk},
      {"second record for an operation", with_checkpoint + checkpoint_2 + record.insert(),
       record.with({{"recovery_id", "'rec-2'"}, {"family_generation", "2"}}).insert(),
       "UNIQUE constraint failed: recovery_records.root_key, recovery_records.operation_id"},
      {"second record for a family generation", with_checkpoint + checkpoint_2 + record.insert(),
       record.with({{"recovery_id", "'rec-2'"}, {"operation_id", "'op-preserve-2'"}}).insert(),
       "UNIQUE constraint failed: recovery_records.root_key, recovery_records.conflict_id"},
      {"recovery id twice", with_checkpoint + checkpoint_2 + record.insert(),
       record.with({{"operation_id", "'op-preserve-2'"}, {"family_generation", "2"}}).insert(),
       "UNIQUE constraint failed: recovery_records.recovery_id"},
  };
  run_steps(db(), cases);
}

TEST_F(SchemaConflicts, preservation_history_is_kept_until_its_dependants_go) {
  for (const RowSql* row : {&conflict, &generation, &work, &registration, &checkpoint, &receipt, &record})
    exec_ok(db(), row->insert());

  run_cases(db(),
            {
                {"generation named by a checkpoint and a record", "DELETE FROM conflict_generations", fk},
                {"conflict named by its generation", "DELETE FROM conflict_records", fk},
                {"checkpoint named by a receipt and a record", "DELETE FROM preservation_checkpoints", fk},
                {"attempt named by a checkpoint", "DELETE FROM operation_attempts WHERE operation_id = 'op-preserve'",
                 fk},
                {"operation named by a conflict and a generation",
                 "DELETE FROM operation_tasks WHERE operation_id = 'op-apply'", fk},
                {"authority generation named by work, registration and records",
                 "DELETE FROM root_authority_generations WHERE authority_generation = 1", fk},
                {"root named by checkpoints, registrations and records", "DELETE FROM sync_roots WHERE root_key = 'r1'",
                 fk},
            });

  // Taken down in dependency order, each step is allowed.
  for (const char* table : {"recovery_records", "preservation_receipts", "preservation_checkpoints",
                            "conflict_generations", "conflict_records", "recovery_registrations",
                            "preservation_work_items"}) {
    SCOPED_TRACE(table);
    exec_ok(db(), std::string("DELETE FROM ") + table);
  }
  exec_ok(db(), "DELETE FROM root_authority_generations");
}

TEST_F(SchemaConflicts, conflict_records_follow_their_root_unless_a_generation_holds_them) {
  exec_ok(db(), "INSERT INTO sync_roots (root_key) VALUES ('r2')");
  const RowSql lone = conflict.with({{"conflict_id", "'c2'"},
                                     {"root_key", "'r2'"},
                                     {"preservation_operation_id", "NULL"},
                                     {"apply_operation_id", "NULL"},
                                     {"upload_operation_id", "NULL"}});
  exec_ok(db(), lone.insert());
  exec_ok(db(), generation
                    .with({{"root_key", "'r2'"},
                           {"conflict_id", "'c2'"},
                           {"preservation_operation_id", "NULL"},
                           {"apply_operation_id", "NULL"},
                           {"upload_operation_id", "NULL"}})
                    .insert());
  exec_ok(db(), conflict.insert());  // r1's conflict stays throughout

  exec_refused(db(), "DELETE FROM sync_roots WHERE root_key = 'r2'", "FOREIGN KEY constraint failed");
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM conflict_records").value(), 2);

  exec_ok(db(), "DELETE FROM conflict_generations WHERE root_key = 'r2'");
  exec_ok(db(), "DELETE FROM sync_roots WHERE root_key = 'r2'");
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM conflict_records WHERE root_key = 'r2'").value(), 0);
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM conflict_records WHERE root_key = 'r1'").value(), 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
