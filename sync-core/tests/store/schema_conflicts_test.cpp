#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {

using test::exec_ok;
using test::exec_refused;

// A blob literal of `bytes` bytes, every hex digit `digit`.
std::string blob(char digit, std::size_t bytes) { return "X'" + std::string(2 * bytes, digit) + "'"; }
// A text literal of `chars` characters.
std::string text(std::size_t chars) { return "'" + std::string(chars, 'x') + "'"; }

// An insert built from a valid row, so each bad case changes one thing.
struct Insert {
  std::string table;
  std::vector<std::pair<std::string, std::string>> cols;

  Insert with(const std::vector<std::pair<std::string, std::string>>& changes) const {
    Insert out = *this;
    for (const auto& [name, value] : changes) {
      bool found = false;
      for (auto& col : out.cols)
        if (col.first == name) {
          col.second = value;
          found = true;
        }
      if (!found) out.cols.emplace_back(name, value);
    }
    return out;
  }

  // The row with `names` left to their defaults.
  Insert without(const std::vector<std::string>& names) const {
    Insert out = *this;
    std::erase_if(out.cols, [&](const auto& col) { return std::ranges::find(names, col.first) != names.end(); });
    return out;
  }

  std::string sql() const {
    std::string names;
    std::string values;
    for (const auto& [name, value] : cols) {
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += name;
      values += value;
    }
    return "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
  }
};

const std::string destination = blob('d', 32);
const std::string new_identity = blob('e', 32);
const std::string parent_identity = blob('f', 32);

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

const Insert conflict{"conflict_records",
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

const Insert generation{"conflict_generations",
                        {{"root_key", "'r1'"},
                         {"conflict_id", "'c1'"},
                         {"item_id", "'item-1'"},
                         {"generation", "1"},
                         {"predecessor_generation", "NULL"},
                         {"frozen_local_sequence", "7"},
                         {"generation_state", "'preserving_local'"},
                         {"planned_local_object_identity", blob('4', 37)},
                         {"active_operation_revision", "1"},
                         {"preservation_operation_id", "'op-preserve'"},
                         {"apply_operation_id", "'op-apply'"},
                         {"upload_operation_id", "'op-upload'"},
                         {"verified_platform_identity", "NULL"},
                         {"verified_complete_fingerprint", "NULL"},
                         {"detached_from_original", "NULL"}}};

const Insert work{"preservation_work_items",
                  {{"work_id", blob('1', 32)},
                   {"work_kind", "'preservation'"},
                   {"eligibility_state", "'eligible'"},
                   {"priority_class", "2"},
                   {"root_key", "'r1'"},
                   {"authority_generation", "1"},
                   {"work_family_key", blob('2', 32)},
                   {"family_generation_sort", "1"},
                   {"operation_sort_key", "X'01'"},
                   {"registration_ordinal_sort", "0"},
                   {"work_revision", "1"}}};

const Insert registration{"recovery_registrations",
                          {{"root_key", "'r1'"},
                           {"authority_generation", "1"},
                           {"state", "'active'"},
                           {"registration_generation", "1"},
                           {"marker_token", blob('3', 32)},
                           {"marker_version", "2"},
                           {"candidate_ordinal", "1"},
                           {"registration_effect_started", "1"},
                           {"work_revision", "1"},
                           {"retirement_disposition", "NULL"},
                           {"recovery_area_path", "'C:/Users/u/Velmora Recovery'"},
                           {"directory_identity", blob('5', 32)}}};

// A checkpoint at "content_verified": the destination exists and is
// verified, the new object identity is not yet known.
const Insert checkpoint{"preservation_checkpoints",
                        {{"root_key", "'r1'"},
                         {"authority_generation", "1"},
                         {"operation_id", "'op-preserve'"},
                         {"attempt_number", "1"},
                         {"attempt_identity", blob('4', 37)},
                         {"family_id", "'c1'"},
                         {"family_generation", "1"},
                         {"operation_revision", "1"},
                         {"lease_generation", "1"},
                         {"work_revision", "1"},
                         {"frozen_local_sequence", "7"},
                         {"frozen_source_identity", blob('6', 32)},
                         {"frozen_fingerprint", "'fp-src'"},
                         {"selected_parent_kind", "'root_directory'"},
                         {"selected_parent_identity", parent_identity},
                         {"selected_parent_root_incarnation", blob('7', 32)},
                         {"selected_parent_root_tag", blob('8', 16)},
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
                         {"operation_creation_token", blob('9', 32)},
                         {"temporary_component", "'~a.txt.tmp'"},
                         {"destination_parent_identity", parent_identity},
                         {"destination_identity", destination},
                         {"destination_fingerprint", "'fp-dst'"},
                         {"new_local_object_identity", "NULL"},
                         {"phase", "'content_verified'"},
                         {"failure_category", "NULL"},
                         {"checkpoint_order", "4"}}};

const Insert receipt{"preservation_receipts",
                     {{"root_key", "'r1'"},
                      {"authority_generation", "1"},
                      {"operation_id", "'op-preserve'"},
                      {"work_revision", "1"},
                      {"destination_identity", destination},
                      {"new_local_object_identity", new_identity},
                      {"selected_parent_identity", parent_identity},
                      {"receipt_revision", "1"}}};

const Insert record{"recovery_records",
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

// Every row of the listed tables as text, to prove a refused statement
// changed nothing.
std::string image(sql::Connection& conn, const std::vector<const char*>& tables) {
  std::string out;
  for (const char* table : tables) {
    auto expr = conn.query_single_row(
        "SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM pragma_table_info(?1)",
        {std::string_view(table)}, [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    EXPECT_TRUE(expr.has_value());
    if (!expr) return {};
    auto rows = conn.query_single_row("SELECT ifnull(group_concat(" + *expr + ", char(10)), '') FROM (SELECT * FROM " +
                                          table + " ORDER BY rowid)",
                                      {}, [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    EXPECT_TRUE(rows.has_value());
    if (!rows) return {};
    out += std::string(table) + ":\n" + *rows + "\n";
  }
  return out;
}

std::string join(std::initializer_list<const Insert*> rows) {
  std::string out;
  for (const Insert* row : rows) out += row->sql() + ";";
  return out;
}

class SchemaConflicts : public test::TempDirTest {
 protected:
  void SetUp() override {
    conn_.emplace(test::schema_db(dir_));
    exec_ok(db(), "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db(),
            "INSERT INTO root_authority_generations (root_key, authority_generation, account_binding, "
            "environment_binding, root_directory_identity, root_incarnation, root_tag, provider_version, "
            "creation_revision) VALUES ('r1', 1, " +
                blob('0', 32) + ", " + blob('0', 32) + ", " + blob('0', 32) + ", " + blob('0', 32) + ", " +
                blob('0', 16) + ", 1, 1)");
    int order = 0;
    for (const char* op : {"op-preserve", "op-apply", "op-upload", "op-preserve-2"}) exec_ok(db(), operation(op, order++));
    exec_ok(db(), attempt("op-preserve"));
    exec_ok(db(), attempt("op-preserve-2"));
  }

  sql::Connection& db() { return *conn_; }

  std::optional<sql::Connection> conn_;
};

TEST_F(SchemaConflicts, valid_rows_of_every_table_are_accepted) {
  for (const Insert* row : {&conflict, &generation, &work, &registration, &checkpoint, &receipt, &record})
    exec_ok(db(), row->sql());
  for (const char* table : family_tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db().query_i64(std::string("SELECT count(*) FROM ") + table).value(), 1);
  }

  // Rows the rules allow besides the fixture's; each is added to what is
  // already there.
  struct Case {
    const char* name;
    std::string sql;
  };
  const Insert bare_conflict = conflict.with({{"conflict_id", "'c2'"}, {"item_id", "'item-2'"}});
  const std::vector<Case> accepted = {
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
           .sql()},
      {"conflict with empty reasons and an empty placement object",
       bare_conflict.with({{"blocking_reason", "''"}, {"resolution_reason", text(1024)},
                           {"protected_desired_placement_json", "'{}'"}})
           .sql()},
      {"generation 2 naming generation 1",
       generation.with({{"generation", "2"}, {"predecessor_generation", "1"}, {"active_operation_revision",
                                                                               "9223372036854775806"}})
           .sql()},
      {"generation 16, the last, with verified facts",
       generation
           .with({{"generation", "16"},
                  {"predecessor_generation", "15"},
                  {"verified_platform_identity", blob('a', 32)},
                  {"verified_complete_fingerprint", "'" + std::string(64, 'f') + "'"},
                  {"detached_from_original", "1"}})
           .sql()},
      {"generation without operations", generation
                                            .with({{"generation", "3"},
                                                   {"predecessor_generation", "2"},
                                                   {"preservation_operation_id", "NULL"},
                                                   {"apply_operation_id", "NULL"},
                                                   {"upload_operation_id", "NULL"}})
                                            .sql()},
      {"work item differing only in its revision", work.with({{"work_id", blob('b', 32)}, {"work_revision", "2"}}).sql()},
      {"work item at the edges of its ranges",
       work.with({{"work_id", blob('c', 32)},
                  {"priority_class", "0"},
                  {"registration_ordinal_sort", "1024"},
                  {"family_generation_sort", "0"},
                  {"operation_sort_key", "zeroblob(1024)"}})
           .sql()},
      {"second checkpoint, for a platform directory, identity detached",
       checkpoint
           .with({{"operation_id", "'op-preserve-2'"},
                  {"selected_parent_kind", "'platform_directory'"},
                  {"selected_parent_root_incarnation", "NULL"},
                  {"selected_parent_link_token", blob('a', 32)},
                  {"selected_parent_identity_generation", "2"},
                  {"new_local_object_identity", new_identity},
                  {"phase", "'identity_detached'"}})
           .sql()},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    exec_ok(db(), c.sql);
  }
}

TEST_F(SchemaConflicts, checkpoint_destination_facts_follow_the_phase_and_the_parent_its_kind) {
  exec_ok(db(), join({&conflict, &generation}));
  const Insert pending = checkpoint.with({{"dispatch_started_phase", "NULL"},
                                          {"attempt_effect_started", "0"},
                                          {"operation_creation_token", "NULL"},
                                          {"temporary_component", "NULL"},
                                          {"destination_parent_identity", "NULL"},
                                          {"destination_identity", "NULL"},
                                          {"destination_fingerprint", "NULL"}});
  const Insert created = checkpoint.with({{"destination_fingerprint", "NULL"}});
  const Insert detached = checkpoint.with({{"new_local_object_identity", new_identity}});
  struct Case {
    const char* name;
    Insert row;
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
                                                     {"selected_parent_registration_token", blob('a', 32)},
                                                     {"selected_parent_registration_ordinal", "1024"}})},
      {"retired before any effect", pending.with({{"phase", "'blocked'"},
                                                  {"retirement_disposition", "'cancelled_pre_effect_authority_retired'"},
                                                  {"failure_category", "'cancelled'"}})},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    exec_ok(db(), "SAVEPOINT phase");
    exec_ok(db(), c.row.sql());
    exec_ok(db(), "ROLLBACK TO phase; RELEASE phase");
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
                    .sql());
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

  exec_ok(db(), registration.without({"authority_generation", "registration_effect_started", "work_revision"}).sql());
  EXPECT_EQ(db().query_i64("SELECT authority_generation * 100 + registration_effect_started * 10 + work_revision "
                           "FROM recovery_registrations")
                .value(),
            101);
  EXPECT_EQ(db().query_i64("SELECT milestones * 10 + collision_snapshot_required FROM conflict_records").value(), 30);
  exec_ok(db(), conflict.with({{"conflict_id", "'c2'"}}).without({"milestones", "collision_snapshot_required"}).sql());
  EXPECT_EQ(db().query_i64("SELECT milestones + collision_snapshot_required FROM conflict_records "
                           "WHERE conflict_id = 'c2'")
                .value(),
            0);
}

TEST_F(SchemaConflicts, checks_and_keys_refuse_bad_rows) {
  struct Case {
    const char* name;
    std::string before;  // rows the case needs first (rolled back afterwards)
    std::string sql;
    const char* reason;
  };
  const std::string with_conflict = join({&conflict});
  const std::string with_generation = join({&conflict, &generation});
  const std::string with_checkpoint = join({&conflict, &generation, &checkpoint});
  // A second preserving operation, for the family's generation 2.
  const std::string checkpoint_2 =
      generation.with({{"generation", "2"}, {"predecessor_generation", "1"}}).sql() + ";" +
      checkpoint.with({{"operation_id", "'op-preserve-2'"}, {"family_generation", "2"}}).sql() + ";";
  const char* fk = "FOREIGN KEY constraint failed";
  const std::vector<Case> cases = {
      // conflict_records
      {"events with a space after a comma", "", conflict.with({{"source_events_json", R"('["ev-1", "ev-2"]')"}}).sql(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"events as an object", "", conflict.with({{"source_events_json", R"('{"ev":1}')"}}).sql(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"events malformed", "", conflict.with({{"source_events_json", R"('["ev-1"')"}}).sql(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"events over 65536 characters", "",
       conflict.with({{"source_events_json", "'[\"" + std::string(65533, 'e') + "\"]'"}}).sql(),
       "CHECK constraint failed: json_valid(source_events_json)"},
      {"desired placement with a space after a colon", "",
       conflict.with({{"protected_desired_placement_json", R"('{"component": "a.txt"}')"}}).sql(),
       "protected_desired_placement_json IS NULL OR"},
      {"desired placement as an array", "", conflict.with({{"protected_desired_placement_json", "'[]'"}}).sql(),
       "protected_desired_placement_json IS NULL OR"},
      {"conflict placement malformed", "", conflict.with({{"selected_conflict_placement_json", "'{'"}}).sql(),
       "selected_conflict_placement_json IS NULL OR"},
      {"recovery placement a string", "", conflict.with({{"selected_recovery_placement_json", R"('"a.txt"')"}}).sql(),
       "selected_recovery_placement_json IS NULL OR"},
      {"conflict state none", "", conflict.with({{"conflict_state", "'none'"}}).sql(), "conflict_state IN"},
      {"conflict kind of 129 characters", "", conflict.with({{"conflict_kind", text(129)}}).sql(),
       "length(conflict_kind) BETWEEN 1 AND 128"},
      {"empty conflict id", "", conflict.with({{"conflict_id", "''"}}).sql(), "length(conflict_id) BETWEEN 1 AND 1024"},
      {"item id of 1025 characters", "", conflict.with({{"item_id", text(1025)}}).sql(),
       "length(item_id) BETWEEN 1 AND 1024"},
      {"empty local identity", "", conflict.with({{"local_identity", "X''"}}).sql(),
       "length(local_identity) BETWEEN 1 AND 4096"},
      {"local identity of 4097 bytes", "", conflict.with({{"local_identity", "zeroblob(4097)"}}).sql(),
       "length(local_identity) BETWEEN 1 AND 4096"},
      {"base without content version", "", conflict.with({{"base_content_version", "NULL"}}).sql(),
       "base_revision IS NULL AND"},
      {"base without fingerprint", "", conflict.with({{"base_fingerprint", "NULL"}}).sql(),
       "base_revision IS NULL AND"},
      {"base content version without revision", "", conflict.with({{"base_revision", "NULL"}}).sql(),
       "base_revision IS NULL AND"},
      {"base content version 0", "", conflict.with({{"base_content_version", "0"}}).sql(), "base_content_version > 0"},
      {"negative pending revision", "", conflict.with({{"pending_revision", "-1"}}).sql(), "pending_revision >= 0"},
      {"active tail generation 17", "", conflict.with({{"active_tail_generation", "17"}}).sql(),
       "active_tail_generation BETWEEN 1 AND 16"},
      {"collision snapshot flag 2", "", conflict.with({{"collision_snapshot_required", "2"}}).sql(),
       "collision_snapshot_required IN (0, 1)"},
      {"timestamp of 18 characters", "", conflict.with({{"collision_detected_timestamp", "'2024-05-01 10:00:0'"}}).sql(),
       "length(collision_detected_timestamp) = 19"},
      {"blocking reason of 1025 characters", "", conflict.with({{"blocking_reason", text(1025)}}).sql(),
       "length(blocking_reason) <= 1024"},
      {"remote source position 0", "", conflict.with({{"remote_source_position", "0"}}).sql(),
       "remote_source_position > 0"},
      {"negative milestones", "", conflict.with({{"milestones", "-1"}}).sql(), "milestones >= 0"},
      {"unknown preservation operation", "", conflict.with({{"preservation_operation_id", "'op-missing'"}}).sql(), fk},
      {"unknown upload operation", "", conflict.with({{"upload_operation_id", "'op-missing'"}}).sql(), fk},
      {"unknown root", "", conflict.with({{"root_key", "'r9'"}}).sql(), fk},
      {"conflict id taken in another root", with_conflict + "INSERT INTO sync_roots (root_key) VALUES ('r2')",
       conflict
           .with({{"root_key", "'r2'"},
                  {"preservation_operation_id", "NULL"},
                  {"apply_operation_id", "NULL"},
                  {"upload_operation_id", "NULL"}})
           .sql(),
       "UNIQUE constraint failed: conflict_records.conflict_id"},
      // conflict_generations
      {"generation 3 naming generation 1", with_conflict,
       generation.with({{"generation", "3"}, {"predecessor_generation", "1"}}).sql(),
       "generation = 1 AND predecessor_generation IS NULL"},
      {"generation 2 without predecessor", with_conflict, generation.with({{"generation", "2"}}).sql(),
       "generation = 1 AND predecessor_generation IS NULL"},
      {"generation 1 with a predecessor", with_conflict, generation.with({{"predecessor_generation", "1"}}).sql(),
       "generation = 1 AND predecessor_generation IS NULL"},
      {"generation 17", with_conflict, generation.with({{"generation", "17"}, {"predecessor_generation", "16"}}).sql(),
       "generation BETWEEN 1 AND 16"},
      {"generation 0", with_conflict, generation.with({{"generation", "0"}}).sql(), "generation BETWEEN 1 AND 16"},
      {"preservation operation without apply and upload", with_conflict,
       generation.with({{"apply_operation_id", "NULL"}, {"upload_operation_id", "NULL"}}).sql(),
       "preservation_operation_id IS NULL AND"},
      {"upload operation missing", with_conflict, generation.with({{"upload_operation_id", "NULL"}}).sql(),
       "preservation_operation_id IS NULL AND"},
      {"verified identity without fingerprint or detachment", with_conflict,
       generation.with({{"verified_platform_identity", blob('a', 32)}}).sql(),
       "verified_platform_identity IS NULL AND"},
      {"detached without verified facts", with_conflict, generation.with({{"detached_from_original", "1"}}).sql(),
       "verified_platform_identity IS NULL AND"},
      {"detached 0", with_conflict,
       generation
           .with({{"verified_platform_identity", blob('a', 32)},
                  {"verified_complete_fingerprint", "'" + std::string(64, 'f') + "'"},
                  {"detached_from_original", "0"}})
           .sql(),
       "detached_from_original = 1"},
      {"verified fingerprint of 63 characters", with_conflict,
       generation.with({{"verified_complete_fingerprint", text(63)}}).sql(),
       "length(verified_complete_fingerprint) = 64"},
      {"active operation revision at the 64-bit maximum", with_conflict,
       generation.with({{"active_operation_revision", "9223372036854775807"}}).sql(),
       "active_operation_revision BETWEEN 1 AND 9223372036854775806"},
      {"active operation revision 0", with_conflict, generation.with({{"active_operation_revision", "0"}}).sql(),
       "active_operation_revision BETWEEN 1 AND 9223372036854775806"},
      {"planned identity of 32 bytes", with_conflict,
       generation.with({{"planned_local_object_identity", blob('4', 32)}}).sql(),
       "length(planned_local_object_identity) = 37"},
      {"generation state none", with_conflict, generation.with({{"generation_state", "'none'"}}).sql(),
       "generation_state IN"},
      {"negative frozen sequence", with_conflict, generation.with({{"frozen_local_sequence", "-1"}}).sql(),
       "frozen_local_sequence >= 0"},
      {"generation of an unknown conflict", "", generation.sql(), fk},
      {"generation with an unknown apply operation", with_conflict,
       generation.with({{"apply_operation_id", "'op-missing'"}}).sql(), fk},
      {"generation recorded twice", with_generation, generation.with({{"item_id", "'item-2'"}}).sql(),
       "UNIQUE constraint failed: conflict_generations.root_key, conflict_generations.conflict_id"},
      {"item generation claimed by a second conflict",
       with_generation + conflict.with({{"conflict_id", "'c2'"}}).sql(), generation.with({{"conflict_id", "'c2'"}}).sql(),
       "UNIQUE constraint failed: conflict_generations.root_key, conflict_generations.item_id"},
      // preservation_work_items
      {"work tying on all eight ordering columns", work.sql(), work.with({{"work_id", blob('b', 32)}}).sql(),
       "UNIQUE constraint failed: preservation_work_items.priority_class"},
      {"work id twice", work.sql(), work.with({{"work_revision", "2"}}).sql(),
       "UNIQUE constraint failed: preservation_work_items.work_id"},
      {"work id of 31 bytes", "", work.with({{"work_id", blob('1', 31)}}).sql(), "length(work_id) = 32"},
      {"work kind unknown", "", work.with({{"work_kind", "'upload'"}}).sql(), "work_kind IN"},
      {"eligibility unknown", "", work.with({{"eligibility_state", "'running'"}}).sql(), "eligibility_state IN"},
      {"priority class 4", "", work.with({{"priority_class", "4"}}).sql(), "priority_class BETWEEN 0 AND 3"},
      {"priority class -1", "", work.with({{"priority_class", "-1"}}).sql(), "priority_class BETWEEN 0 AND 3"},
      {"family key of 33 bytes", "", work.with({{"work_family_key", blob('2', 33)}}).sql(),
       "length(work_family_key) = 32"},
      {"negative family generation sort", "", work.with({{"family_generation_sort", "-1"}}).sql(),
       "family_generation_sort >= 0"},
      {"empty operation sort key", "", work.with({{"operation_sort_key", "X''"}}).sql(),
       "length(operation_sort_key) BETWEEN 1 AND 1024"},
      {"operation sort key of 1025 bytes", "", work.with({{"operation_sort_key", "zeroblob(1025)"}}).sql(),
       "length(operation_sort_key) BETWEEN 1 AND 1024"},
      {"registration ordinal sort 1025", "", work.with({{"registration_ordinal_sort", "1025"}}).sql(),
       "registration_ordinal_sort BETWEEN 0 AND 1024"},
      {"work revision 0", "", work.with({{"work_revision", "0"}}).sql(), "work_revision > 0"},
      {"work under an unknown authority generation", "", work.with({{"authority_generation", "2"}}).sql(), fk},
      // recovery_registrations
      {"parked registration with a path", "",
       registration.with({{"state", "'parked'"}, {"directory_identity", "NULL"}}).sql(), "CASE WHEN state = 'active'"},
      {"parked registration with path and directory", "", registration.with({{"state", "'parked'"}}).sql(),
       "CASE WHEN state = 'active'"},
      {"active registration without directory identity", "", registration.with({{"directory_identity", "NULL"}}).sql(),
       "CASE WHEN state = 'active'"},
      {"active registration without path", "", registration.with({{"recovery_area_path", "NULL"}}).sql(),
       "CASE WHEN state = 'active'"},
      {"registration state unknown", "", registration.with({{"state", "'open'"}}).sql(), "state IN"},
      {"marker version 3", "", registration.with({{"marker_version", "3"}}).sql(), "marker_version IN (1, 2)"},
      {"marker token of 16 bytes", "", registration.with({{"marker_token", blob('3', 16)}}).sql(),
       "length(marker_token) = 32"},
      {"candidate ordinal 0", "", registration.with({{"candidate_ordinal", "0"}}).sql(),
       "candidate_ordinal BETWEEN 1 AND 1024"},
      {"candidate ordinal 1025", "", registration.with({{"candidate_ordinal", "1025"}}).sql(),
       "candidate_ordinal BETWEEN 1 AND 1024"},
      {"registration effect flag 2", "", registration.with({{"registration_effect_started", "2"}}).sql(),
       "registration_effect_started IN (0, 1)"},
      {"registration generation 0", "", registration.with({{"registration_generation", "0"}}).sql(),
       "registration_generation > 0"},
      {"registration retired as a cleanup", "",
       registration.with({{"retirement_disposition", "'cleanup_waiting_retired'"}}).sql(),
       "retirement_disposition IN"},
      {"empty recovery area path", "", registration.with({{"recovery_area_path", "''"}}).sql(),
       "length(recovery_area_path) BETWEEN 1 AND 4096"},
      {"registration under an unknown authority generation", "",
       registration.with({{"authority_generation", "2"}}).sql(), fk},
      {"second registration for a root", registration.sql(), registration.with({{"registration_generation", "2"}}).sql(),
       "UNIQUE constraint failed: recovery_registrations.root_key"},
      // preservation_checkpoints
      {"content_verified without destination fingerprint", with_generation,
       checkpoint.with({{"destination_fingerprint", "NULL"}}).sql(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"content_copied with destination fingerprint", with_generation,
       checkpoint.with({{"phase", "'content_copied'"}}).sql(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"content_verified with new object identity", with_generation,
       checkpoint.with({{"new_local_object_identity", new_identity}}).sql(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"identity_detached without new object identity", with_generation,
       checkpoint.with({{"phase", "'identity_detached'"}}).sql(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"destination_created without temporary component", with_generation,
       checkpoint.with({{"phase", "'destination_created'"}, {"destination_fingerprint", "NULL"},
                        {"temporary_component", "NULL"}})
           .sql(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"blocked with destination facts", with_generation,
       checkpoint.with({{"phase", "'blocked'"}, {"failure_category", "'verification_failed'"}}).sql(),
       "WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked')"},
      {"unknown phase", with_generation, checkpoint.with({{"phase", "'done'"}}).sql(), "phase IN"},
      {"platform directory keeping the default root incarnation", with_generation,
       checkpoint
           .with({{"selected_parent_kind", "'platform_directory'"},
                  {"selected_parent_link_token", blob('a', 32)},
                  {"selected_parent_identity_generation", "2"}})
           .without({"selected_parent_root_incarnation"})
           .sql(),
       "CASE selected_parent_kind"},
      {"platform directory without link token", with_generation,
       checkpoint.with({{"selected_parent_kind", "'platform_directory'"}, {"selected_parent_root_incarnation", "NULL"},
                        {"selected_parent_identity_generation", "2"}})
           .sql(),
       "CASE selected_parent_kind"},
      {"recovery directory without registration ordinal", with_generation,
       checkpoint.with({{"selected_parent_kind", "'recovery_directory'"}, {"selected_parent_root_incarnation", "NULL"},
                        {"selected_parent_registration_token", blob('a', 32)}})
           .sql(),
       "CASE selected_parent_kind"},
      {"root directory without root incarnation", with_generation,
       checkpoint.with({{"selected_parent_root_incarnation", "NULL"}}).sql(), "CASE selected_parent_kind"},
      {"root directory with a link token", with_generation,
       checkpoint.with({{"selected_parent_link_token", blob('a', 32)}}).sql(), "CASE selected_parent_kind"},
      {"unknown parent kind", with_generation, checkpoint.with({{"selected_parent_kind", "'scope_directory'"}}).sql(),
       "selected_parent_kind IN"},
      {"dispatch phase before any effect", with_generation, checkpoint.with({{"attempt_effect_started", "0"}}).sql(),
       "dispatch_started_phase IS NULL OR attempt_effect_started = 1"},
      {"dispatch phase local_copy_durable", with_generation,
       checkpoint.with({{"dispatch_started_phase", "'local_copy_durable'"}}).sql(), "dispatch_started_phase IN"},
      {"attempt identity of 32 bytes", with_generation, checkpoint.with({{"attempt_identity", blob('4', 32)}}).sql(),
       "length(attempt_identity) = 37"},
      {"root tag of 32 bytes", with_generation, checkpoint.with({{"selected_parent_root_tag", blob('8', 32)}}).sql(),
       "length(selected_parent_root_tag) = 16"},
      {"attempt number 0", with_generation, checkpoint.with({{"attempt_number", "0"}}).sql(), "attempt_number > 0"},
      {"family generation 17", with_generation, checkpoint.with({{"family_generation", "17"}}).sql(),
       "family_generation BETWEEN 1 AND 16"},
      {"negative checkpoint order", with_generation, checkpoint.with({{"checkpoint_order", "-1"}}).sql(),
       "checkpoint_order >= 0"},
      {"cleanup effect flag 2", with_generation, checkpoint.with({{"cleanup_effect_started", "2"}}).sql(),
       "cleanup_effect_started IN (0, 1)"},
      {"cleanup revision 0", with_generation, checkpoint.with({{"cleanup_revision", "0"}}).sql(),
       "cleanup_revision > 0"},
      {"checkpoint retired as a registration", with_generation,
       checkpoint.with({{"retirement_disposition", "'registration_waiting_retired'"}}).sql(),
       "retirement_disposition IN"},
      {"unknown failure category", with_generation, checkpoint.with({{"failure_category", "'disk_full'"}}).sql(),
       "failure_category IN"},
      {"temporary component of 1025 characters", with_generation,
       checkpoint.with({{"temporary_component", text(1025)}}).sql(), "length(temporary_component) BETWEEN 1 AND 1024"},
      {"empty frozen fingerprint", with_generation, checkpoint.with({{"frozen_fingerprint", "''"}}).sql(),
       "length(frozen_fingerprint) BETWEEN 1 AND 1024"},
      {"attempt that does not exist", with_generation, checkpoint.with({{"attempt_number", "2"}}).sql(), fk},
      {"generation that does not exist", with_generation, checkpoint.with({{"family_generation", "2"}}).sql(), fk},
      {"operation that does not exist", with_generation, checkpoint.with({{"operation_id", "'op-missing'"}}).sql(), fk},
      {"checkpoint under an unknown authority generation", with_generation,
       checkpoint.with({{"authority_generation", "2"}}).sql(), fk},
      {"second checkpoint for an operation", with_checkpoint, checkpoint.with({{"checkpoint_order", "5"}}).sql(),
       "UNIQUE constraint failed: preservation_checkpoints.root_key, preservation_checkpoints.operation_id"},
      // preservation_receipts
      {"receipt without a checkpoint", with_checkpoint, receipt.with({{"operation_id", "'op-preserve-2'"}}).sql(), fk},
      {"receipt under an unknown authority generation", with_checkpoint,
       receipt.with({{"authority_generation", "2"}}).sql(), fk},
      {"receipt revision 0", with_checkpoint, receipt.with({{"receipt_revision", "0"}}).sql(), "receipt_revision > 0"},
      {"receipt destination of 31 bytes", with_checkpoint, receipt.with({{"destination_identity", blob('d', 31)}}).sql(),
       "length(destination_identity) = 32"},
      {"second receipt for an operation", with_checkpoint + receipt.sql(),
       receipt.with({{"receipt_revision", "2"}}).sql(),
       "UNIQUE constraint failed: preservation_receipts.root_key, preservation_receipts.operation_id"},
      // recovery_records
      {"destination parent by path and link token", with_checkpoint,
       record.with({{"destination_parent_link_token", blob('a', 32)}}).sql(),
       "destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL"},
      {"destination parent by path and every identity fact", with_checkpoint,
       record
           .with({{"destination_parent_platform_local_identity", blob('a', 32)},
                  {"destination_parent_link_token", blob('b', 32)},
                  {"destination_parent_identity_generation", "1"}})
           .sql(),
       "destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL"},
      {"destination parent identity without generation", with_checkpoint,
       record
           .with({{"destination_parent_scope_virtual_path", "NULL"},
                  {"destination_parent_platform_local_identity", blob('a', 32)},
                  {"destination_parent_link_token", blob('b', 32)}})
           .sql(),
       "destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL"},
      {"destination parent generation 0", with_checkpoint,
       record.with({{"destination_parent_identity_generation", "0"}}).sql(),
       "destination_parent_identity_generation > 0"},
      {"empty destination parent path", with_checkpoint,
       record.with({{"destination_parent_scope_virtual_path", "''"}}).sql(),
       "length(destination_parent_scope_virtual_path) BETWEEN 1 AND 4096"},
      {"record kind unknown", with_checkpoint, record.with({{"record_kind", "'copy'"}}).sql(), "record_kind IN"},
      {"notification unknown", with_checkpoint, record.with({{"notification_state", "'hidden'"}}).sql(),
       "notification_state IN"},
      {"link validity unknown", with_checkpoint, record.with({{"link_validity", "'broken'"}}).sql(),
       "link_validity IN"},
      {"resolution unknown", with_checkpoint, record.with({{"resolution_state", "'open'"}}).sql(),
       "resolution_state IN"},
      {"empty recovery id", with_checkpoint, record.with({{"recovery_id", "''"}}).sql(),
       "length(recovery_id) BETWEEN 1 AND 1024"},
      {"new object identity of 37 bytes", with_checkpoint,
       record.with({{"new_local_object_identity", blob('e', 37)}}).sql(), "length(new_local_object_identity) = 32"},
      {"record of a generation that does not exist", with_checkpoint, record.with({{"family_generation", "2"}}).sql(),
       fk},
      {"record of an operation without checkpoint", with_checkpoint,
       record.with({{"operation_id", "'op-preserve-2'"}}).sql(), fk},
      {"record under an unknown authority generation", with_checkpoint,
       record.with({{"authority_generation", "2"}}).sql(), fk},
      {"second record for an operation", with_checkpoint + checkpoint_2 + record.sql(),
       record.with({{"recovery_id", "'rec-2'"}, {"family_generation", "2"}}).sql(),
       "UNIQUE constraint failed: recovery_records.root_key, recovery_records.operation_id"},
      {"second record for a family generation", with_checkpoint + checkpoint_2 + record.sql(),
       record.with({{"recovery_id", "'rec-2'"}, {"operation_id", "'op-preserve-2'"}}).sql(),
       "UNIQUE constraint failed: recovery_records.root_key, recovery_records.conflict_id"},
      {"recovery id twice", with_checkpoint + checkpoint_2 + record.sql(),
       record.with({{"operation_id", "'op-preserve-2'"}, {"family_generation", "2"}}).sql(),
       "UNIQUE constraint failed: recovery_records.recovery_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db(), "SAVEPOINT bad_row");
    if (!c.before.empty()) exec_ok(db(), c.before);
    const std::string before = image(db(), family_tables);
    exec_refused(db(), c.sql, c.reason);
    EXPECT_EQ(image(db(), family_tables), before);
    exec_ok(db(), "ROLLBACK TO bad_row; RELEASE bad_row");
  }
}

TEST_F(SchemaConflicts, preservation_history_is_kept_until_its_dependants_go) {
  for (const Insert* row : {&conflict, &generation, &work, &registration, &checkpoint, &receipt, &record})
    exec_ok(db(), row->sql());

  struct Case {
    const char* name;
    const char* sql;
  };
  const std::vector<Case> restricted = {
      {"generation named by a checkpoint and a record", "DELETE FROM conflict_generations"},
      {"conflict named by its generation", "DELETE FROM conflict_records"},
      {"checkpoint named by a receipt and a record", "DELETE FROM preservation_checkpoints"},
      {"attempt named by a checkpoint", "DELETE FROM operation_attempts WHERE operation_id = 'op-preserve'"},
      {"operation named by a conflict and a generation", "DELETE FROM operation_tasks WHERE operation_id = 'op-apply'"},
      {"authority generation named by work, registration and records",
       "DELETE FROM root_authority_generations WHERE authority_generation = 1"},
      {"root named by checkpoints, registrations and records", "DELETE FROM sync_roots WHERE root_key = 'r1'"},
  };
  for (const auto& c : restricted) {
    SCOPED_TRACE(c.name);
    const std::string before = image(db(), family_tables);
    exec_refused(db(), c.sql, "FOREIGN KEY constraint failed");
    EXPECT_EQ(image(db(), family_tables), before);
  }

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
  const Insert lone = conflict.with({{"conflict_id", "'c2'"},
                                     {"root_key", "'r2'"},
                                     {"preservation_operation_id", "NULL"},
                                     {"apply_operation_id", "NULL"},
                                     {"upload_operation_id", "NULL"}});
  exec_ok(db(), lone.sql());
  exec_ok(db(), generation
                    .with({{"root_key", "'r2'"},
                           {"conflict_id", "'c2'"},
                           {"preservation_operation_id", "NULL"},
                           {"apply_operation_id", "NULL"},
                           {"upload_operation_id", "NULL"}})
                    .sql());
  exec_ok(db(), conflict.sql());  // r1's conflict stays throughout

  exec_refused(db(), "DELETE FROM sync_roots WHERE root_key = 'r2'", "FOREIGN KEY constraint failed");
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM conflict_records").value(), 2);

  exec_ok(db(), "DELETE FROM conflict_generations WHERE root_key = 'r2'");
  exec_ok(db(), "DELETE FROM sync_roots WHERE root_key = 'r2'");
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM conflict_records WHERE root_key = 'r2'").value(), 0);
  EXPECT_EQ(db().query_i64("SELECT count(*) FROM conflict_records WHERE root_key = 'r1'").value(), 1);
}

}  // namespace
}  // namespace velmora::core
