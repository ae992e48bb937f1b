#include "store/operation_tasks/open_row_validation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using Columns = std::map<std::string, std::string>;
using Validator = std::expected<void, StoreError> (*)(sql::Connection&);

std::string insert_sql(const std::string& table, const Columns& columns) {
  std::string names, values;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") + value;
  }
  return "INSERT INTO " + table + "(" + names + ") VALUES (" + values + ");";
}

Columns with(Columns base, const Columns& changes) {
  for (const auto& [name, value] : changes) base[name] = value;
  return base;
}

const std::string file_key = "X'564C574B01010000" + std::string(48, '0') + "'";

// One good row per table; a case changes some of its columns.
Columns proposal() {
  return {{"root_key", "'root-a'"},          {"proposal_id", "'p-1'"},
          {"callback_correlation_hash", blob(32, 1)}, {"event_id", "'ev-1'"},
          {"local_object_id", blob(32, 2)},  {"sequence", "1"},
          {"proposal_kind", "'move'"},       {"source_placement", placement("a")},
          {"destination_placement", placement("b")}, {"decision_state", "'pending'"},
          {"completion_state", "'pending'"}, {"created_unix_ms", "1000"},
          {"deadline_unix_ms", "3000"}};
}
Columns sealed_delete() {
  return with(proposal(), {{"proposal_kind", "'delete'"},
                           {"destination_placement", "NULL"},
                           {"sealed_upload_operation_id", "'up-1'"},
                           {"sealed_upload_attempt_number", "0"}});
}
Columns snapshot() {
  return {{"root_key", "'root-a'"},      {"local_object_id", blob(32, 2)}, {"sequence", "1"},
          {"platform_key", file_key},    {"platform_identity_generation", "1"},
          {"size", "10"},                {"checksum_algorithm", "'md5'"},  {"checksum", blob(16, 5)},
          {"creation_evidence", "7"},    {"modified_100ns", "0"},          {"snapshot_state", "'stable'"},
          {"captured_unix_ms", "0"}};
}
Columns echo() {
  return {{"root_key", "'root-a'"},           {"authority_generation", "1"},
          {"operation_id", "'op-1'"},         {"client_mutation_id", blob(32, 3)},
          {"local_object_id", blob(32, 2)},   {"sequence", "1"},
          {"expected_mutation_kind", "'delete'"}, {"expected_item_kind", "'file'"},
          {"expected_item_id", "'item-1'"},   {"expected_revision", "0"},
          {"response_state", "'pending'"},    {"scan_state", "'pending'"},
          {"echo_state", "'pending'"},        {"created_unix_ms", "0"}};
}
Columns folder_create() {
  return with(echo(), {{"expected_mutation_kind", "'folder_create'"},
                       {"expected_item_kind", "'folder'"},
                       {"expected_item_id", "NULL"},
                       {"expected_revision", "NULL"},
                       {"expected_size", "0"}});
}
Columns dedup() {
  return {{"root_key", "'root-a'"},       {"scan_id", "'scan-1'"},        {"terminal_entry_count", "0"},
          {"terminal_digest", blob(32, 6)}, {"terminal_platform", "'windows'"}, {"terminal_generation", "1"}};
}
// The collision columns of root-a, written over its row.
std::string collision_sql(const Columns& columns) {
  std::string set;
  for (const auto& [name, value] : columns) set += (set.empty() ? "" : ",") + name + "=" + value;
  return "UPDATE sync_roots SET " + set + " WHERE root_key='root-a';";
}
Columns active_scan() {
  return {{"active_collision_scan_id", "'s-1'"}, {"active_collision_entry_count", "3"},
          {"active_collision_digest", blob(32, 7)}, {"active_collision_terminal_digest", blob(32, 8)}};
}
Columns both_scans() {
  return with(active_scan(), {{"staging_collision_scan_id", "'s-2'"},
                              {"staging_collision_entry_count", "0"},
                              {"staging_collision_digest", blob(32, 9)},
                              {"staging_collision_terminal_digest", blob(32, 10)}});
}

class OpenRowValidation : public WrittenRowsStoreTest {
 protected:
  std::expected<void, StoreError> run(Validator v) {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_only);
    EXPECT_TRUE(c);
    return v(*c);
  }

  struct Case {
    const char* name;
    std::string sql;
    bool valid;
  };
  // Each case on a fresh store: a good row passes; a broken one is refused by
  // the validator and by the open, which leaves the file as it was. Rows
  // written here without the rows they reference meet the open's reference
  // check first, so the open's stage is asserted only for the others.
  void check(Validator v, const std::vector<Case>& cases, bool references_checked_first = false) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      write(c.sql);
      auto r = run(v);
      if (c.valid) {
        EXPECT_TRUE(r) << r.error().describe();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::incompatible_schema) << r.error().describe();
      EXPECT_EQ(r.error().database.operation, StoreOperation::migration);
      EXPECT_FALSE(r.error().validation());

      const auto before = file_bytes(path());
      auto opened = create_state_store_file(path());
      ASSERT_FALSE(opened) << "store was accepted";
      const auto fields = log_fields(opened.error());
      ASSERT_TRUE(fields);
      if (!references_checked_first) {
        EXPECT_EQ(fields->validation_stage, std::string_view("local_mutation")) << opened.error().describe();
        EXPECT_EQ(fields->validation_reason, std::string_view("local_mutation_certificate_invalid"));
      }
      EXPECT_EQ(file_bytes(path()), before);
    }
  }
};

TEST_F(OpenRowValidation, proposals_hold_their_kind_states_window_and_sealed_upload) {
  const auto row = [](const Columns& changes) { return insert_sql("preoperation_proposals", with(proposal(), changes)); };
  const auto sealed = [](const Columns& changes) {
    return insert_sql("preoperation_proposals", with(sealed_delete(), changes));
  };
  check(&validate_preoperation_proposal_rows,
        {
            {"move with its destination", row({}), true},
            {"rename with its destination", row({{"proposal_kind", "'rename'"}}), true},
            {"delete without a destination", row({{"proposal_kind", "'delete'"}, {"destination_placement", "NULL"}}),
             true},
            {"deadline at the end of the window", row({{"deadline_unix_ms", "3000"}}), true},
            {"delete sealing an upload", sealed({}), true},
            {"blank proposal id", row({{"proposal_id", "''"}}), false},
            {"blank event id", row({{"event_id", "''"}}), false},
            {"short correlation hash", row({{"callback_correlation_hash", blob(31, 1)}}), false},
            {"short local object id", row({{"local_object_id", blob(16, 2)}}), false},
            {"sequence 0", row({{"sequence", "0"}}), false},
            {"source placement that does not read", row({{"source_placement", "'{\"version\":1}'"}}), false},
            {"move without a destination", row({{"destination_placement", "NULL"}}), false},
            {"delete with a destination", row({{"proposal_kind", "'delete'"}}), false},
            {"kind of another vocabulary", row({{"proposal_kind", "'copy'"}}), false},
            {"decision of another vocabulary", row({{"decision_state", "'maybe'"}}), false},
            {"completion of another vocabulary", row({{"completion_state", "'done'"}}), false},
            {"blank operation id", row({{"operation_id", "''"}}), false},
            {"deadline one past the window", row({{"deadline_unix_ms", "3001"}}), false},
            {"deadline equal to creation", row({{"deadline_unix_ms", "1000"}}), false},
            {"negative creation", row({{"created_unix_ms", "-1"}, {"deadline_unix_ms", "1"}}), false},
            {"creation at the end of time",
             row({{"created_unix_ms", "9223372036854775807"}, {"deadline_unix_ms", "9223372036854775807"}}), false},
            {"creation whose window overflows",
             row({{"created_unix_ms", "9223372036854775000"}, {"deadline_unix_ms", "9223372036854775807"}}), false},
            {"sealed attempt without its operation", row({{"sealed_upload_attempt_number", "0"}}), false},
            {"sealed operation without its attempt", sealed({{"sealed_upload_attempt_number", "NULL"}}), false},
            {"sealed upload on a move",
             sealed({{"proposal_kind", "'move'"}, {"destination_placement", placement("b")}}), false},
            {"negative sealed attempt", sealed({{"sealed_upload_attempt_number", "-1"}}), false},
            {"sealed delete past its window", sealed({{"deadline_unix_ms", "3001"}}), false},
            {"sequence stored as text", row({{"sequence", "'one'"}}), false},
        },
        true);
}

TEST_F(OpenRowValidation, snapshots_hold_their_key_checksum_usn_and_parts) {
  const auto row = [](const Columns& changes) { return insert_sql("stable_content_snapshots", with(snapshot(), changes)); };
  check(&validate_stable_content_snapshot_rows,
        {
            {"small file", row({}), true},
            {"just under the part threshold", row({{"size", "33554431"}}), true},
            {"at the part threshold",
             row({{"size", "33554432"}, {"multipart_part_size", "8388608"}, {"multipart_part_count", "4"}}), true},
            {"one byte past four parts",
             row({{"size", "33554433"}, {"multipart_part_size", "8388608"}, {"multipart_part_count", "5"}}), true},
            {"journal id with its usn", row({{"journal_id", blob(8, 1)}, {"observed_usn", "0"}}), true},
            {"superseded", row({{"snapshot_state", "'superseded'"}}), true},
            {"blank root", row({{"root_key", "''"}}), false},
            {"short local object id", row({{"local_object_id", blob(31, 2)}}), false},
            {"sequence 0", row({{"sequence", "0"}}), false},
            {"generation 0", row({{"platform_identity_generation", "0"}}), false},
            {"negative size", row({{"size", "-1"}}), false},
            {"negative creation evidence", row({{"creation_evidence", "-1"}}), false},
            {"negative modified time", row({{"modified_100ns", "-1"}}), false},
            {"negative capture time", row({{"captured_unix_ms", "-1"}}), false},
            {"key without its magic", row({{"platform_key", blob(32, 0xb1)}}), false},
            {"key of an unknown kind", row({{"platform_key", "X'564C574B01030000" + std::string(48, '0') + "'"}}),
             false},
            {"upper-case algorithm", row({{"checksum_algorithm", "'MD5'"}}), false},
            {"short checksum", row({{"checksum", blob(15, 5)}}), false},
            {"usn without its journal id", row({{"observed_usn", "5"}}), false},
            {"journal id without its usn", row({{"journal_id", blob(8, 1)}}), false},
            {"short journal id", row({{"journal_id", blob(7, 1)}, {"observed_usn", "5"}}), false},
            {"state of another vocabulary", row({{"snapshot_state", "'gone'"}}), false},
            {"parts below the threshold",
             row({{"multipart_part_size", "8388608"}, {"multipart_part_count", "1"}}), false},
            {"no parts at the threshold", row({{"size", "33554432"}}), false},
            {"one part too many",
             row({{"size", "33554432"}, {"multipart_part_size", "8388608"}, {"multipart_part_count", "5"}}), false},
            {"parts of another size",
             row({{"size", "33554432"}, {"multipart_part_size", "4194304"}, {"multipart_part_count", "8"}}), false},
        },
        true);
}

TEST_F(OpenRowValidation, echo_expectations_hold_the_facts_their_mutation_fixes) {
  const auto row = [](const Columns& changes) { return insert_sql("mutation_echo_expectations", with(echo(), changes)); };
  const auto folder = [](const Columns& changes) {
    return insert_sql("mutation_echo_expectations", with(folder_create(), changes));
  };
  const Columns file_create = {{"expected_mutation_kind", "'file_create'"}, {"expected_item_id", "NULL"},
                               {"expected_revision", "NULL"},               {"expected_fingerprint", "'fp'"},
                               {"expected_size", "10"}};
  const Columns file_update = {{"expected_mutation_kind", "'file_update'"}, {"expected_fingerprint", "'fp'"},
                               {"expected_size", "10"}};
  check(&validate_mutation_echo_expectation_rows,
        {
            {"delete at revision 0", row({}), true},
            {"move of a folder", row({{"expected_mutation_kind", "'move'"}, {"expected_item_kind", "'folder'"}}), true},
            {"file create", row(file_create), true},
            {"file update", row(file_update), true},
            {"folder create of size 0", folder({}), true},
            {"echoed with its revision",
             row({{"echo_state", "'echoed'"}, {"authoritative_echo_revision", "4"}, {"response_state", "'responded'"},
                  {"scan_state", "'observed'"}, {"expected_parent_item_id", "'folder-1'"},
                  {"expected_placement", placement("a")}}),
             true},
            {"blank operation id", row({{"operation_id", "''"}}), false},
            {"short client mutation id", row({{"client_mutation_id", blob(16, 3)}}), false},
            {"short local object id", row({{"local_object_id", blob(31, 2)}}), false},
            {"sequence 0", row({{"sequence", "0"}}), false},
            {"negative creation", row({{"created_unix_ms", "-1"}}), false},
            {"item kind of another vocabulary", row({{"expected_item_kind", "'link'"}}), false},
            {"delete at revision -1", row({{"expected_revision", "-1"}}), false},
            {"delete without its item", row({{"expected_item_id", "NULL"}}), false},
            {"delete with a fingerprint", row({{"expected_fingerprint", "'fp'"}}), false},
            {"delete with a size", row({{"expected_size", "0"}}), false},
            {"file update of a folder", row(with(file_update, {{"expected_item_kind", "'folder'"}})), false},
            {"file update without its fingerprint", row(with(file_update, {{"expected_fingerprint", "NULL"}})), false},
            {"file create naming an item", row(with(file_create, {{"expected_item_id", "'item-1'"}})), false},
            {"file create with a revision", row(with(file_create, {{"expected_revision", "0"}})), false},
            {"file create without its size", row(with(file_create, {{"expected_size", "NULL"}})), false},
            {"folder create of size 1", folder({{"expected_size", "1"}}), false},
            {"folder create with a fingerprint", folder({{"expected_fingerprint", "'fp'"}}), false},
            {"folder create of a file", folder({{"expected_item_kind", "'file'"}}), false},
            {"mutation of another vocabulary", row({{"expected_mutation_kind", "'copy'"}}), false},
            {"blank parent", row({{"expected_parent_item_id", "''"}}), false},
            {"placement that does not read", row({{"expected_placement", "'{\"version\":1}'"}}), false},
            {"response of another vocabulary", row({{"response_state", "'lost'"}}), false},
            {"scan of another vocabulary", row({{"scan_state", "'seen'"}}), false},
            {"pending echo with a revision", row({{"authoritative_echo_revision", "4"}}), false},
            {"echoed without its revision", row({{"echo_state", "'echoed'"}}), false},
            {"conflicted at a negative revision",
             row({{"echo_state", "'conflicted'"}, {"authoritative_echo_revision", "-1"}}), false},
        },
        true);
}

TEST_F(OpenRowValidation, scan_dedup_rows_keep_their_terminal_group_whole) {
  const auto row = [](const Columns& changes) { return insert_sql("local_scan_dedup", with(dedup(), changes)); };
  const Columns no_terminal = {{"terminal_entry_count", "NULL"},
                               {"terminal_digest", "NULL"},
                               {"terminal_platform", "NULL"},
                               {"terminal_generation", "NULL"}};
  check(&validate_local_scan_dedup_rows,
        {
            {"with its terminal", row({}), true},
            {"without a terminal", row(no_terminal), true},
            {"on macos", row({{"terminal_platform", "'macos'"}}), true},
            {"blank scan id", row({{"scan_id", "''"}}), false},
            {"terminal without its digest", row({{"terminal_digest", "NULL"}}), false},
            {"only a generation", row(with(no_terminal, {{"terminal_generation", "1"}})), false},
            {"negative count", row({{"terminal_entry_count", "-1"}}), false},
            {"short digest", row({{"terminal_digest", blob(31, 6)}}), false},
            {"platform of another vocabulary", row({{"terminal_platform", "'linux'"}}), false},
            {"generation 0", row({{"terminal_generation", "0"}}), false},
        });
}

TEST_F(OpenRowValidation, collision_state_keeps_each_scan_whole_and_the_plan_on_the_active_one) {
  check(&validate_root_collision_state_rows,
        {
            {"no scans", "", true},
            {"an active scan", collision_sql(active_scan()), true},
            {"both scans with a plan on the active one",
             collision_sql(with(both_scans(), {{"collision_plan_pending_scan_id", "'s-1'"}})), true},
            {"only a staging scan",
             collision_sql({{"staging_collision_scan_id", "'s-2'"}, {"staging_collision_digest", blob(32, 9)},
                            {"staging_collision_terminal_digest", blob(32, 10)}}),
             true},
            {"empty slot with a count", collision_sql({{"active_collision_entry_count", "1"}}), false},
            {"empty slot with a digest", collision_sql({{"staging_collision_digest", blob(32, 9)}}), false},
            {"blank active scan id", collision_sql(with(active_scan(), {{"active_collision_scan_id", "''"}})), false},
            {"active scan without its terminal digest",
             collision_sql(with(active_scan(), {{"active_collision_terminal_digest", "NULL"}})), false},
            {"active scan with a short digest",
             collision_sql(with(active_scan(), {{"active_collision_digest", blob(31, 7)}})), false},
            {"negative staging count",
             collision_sql(with(both_scans(), {{"staging_collision_entry_count", "-1"}})), false},
            {"staging scan equal to the active one",
             collision_sql(with(both_scans(), {{"staging_collision_scan_id", "'s-1'"}})), false},
            {"plan on the staging scan",
             collision_sql(with(both_scans(), {{"collision_plan_pending_scan_id", "'s-2'"}})), false},
            {"plan without any scan", collision_sql({{"collision_plan_pending_scan_id", "'s-1'"}}), false},
            {"plan with only a staging scan",
             collision_sql({{"staging_collision_scan_id", "'s-2'"}, {"staging_collision_digest", blob(32, 9)},
                            {"staging_collision_terminal_digest", blob(32, 10)},
                            {"collision_plan_pending_scan_id", "'s-2'"}}),
             false},
        });
}

// Keyset pages of 256: rows past the first page are still read.
TEST_F(OpenRowValidation, rows_past_the_first_page_are_checked) {
  for (int rows : {255, 256, 257, 600}) {
    SCOPED_TRACE(rows);
    SetUp();
    std::string sql;
    for (int n = 1; n <= rows; ++n)
      sql += insert_sql("local_scan_dedup", with(dedup(), {{"scan_id", "'scan-" + std::to_string(n) + "'"}}));
    write(sql);
    EXPECT_TRUE(run(&validate_local_scan_dedup_rows));
    write("UPDATE local_scan_dedup SET terminal_generation=0 WHERE scan_id='scan-" + std::to_string(rows) + "';");
    EXPECT_FALSE(run(&validate_local_scan_dedup_rows));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
