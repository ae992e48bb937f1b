#include <gtest/gtest.h>

#include <cstdint>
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

// A "file_update" expectation of op1 for object a1's observation 1.
RowSql expectation_row() {
  return RowSql("mutation_echo_expectations", {{"root_key", "'r1'"},
                                               {"authority_generation", "1"},
                                               {"operation_id", "'op1'"},
                                               {"client_mutation_id", blob(32, 0xe1)},
                                               {"local_object_id", blob(32, 0xa1)},
                                               {"sequence", "1"},
                                               {"expected_mutation_kind", "'file_update'"},
                                               {"expected_item_kind", "'file'"},
                                               {"expected_item_id", "'i1'"},
                                               {"expected_parent_item_id", "'t1'"},
                                               {"expected_revision", "4"},
                                               {"expected_fingerprint", "'fp'"},
                                               {"expected_size", "10"},
                                               {"expected_placement", placement("a.txt")},
                                               {"response_state", "'pending'"},
                                               {"scan_state", "'pending'"},
                                               {"echo_state", "'pending'"},
                                               {"authoritative_echo_revision", "NULL"},
                                               {"request_content_version", "NULL"},
                                               {"created_unix_ms", "0"}});
}

// The same expectation for another operation, client id and observation.
RowSql expectation_row(int n) {
  return expectation_row()
      .with("operation_id", "'op" + std::to_string(n) + "'")
      .with("client_mutation_id", blob(32, static_cast<std::uint8_t>(0xe0 + n)))
      .with("sequence", std::to_string(n));
}

RowSql file_create(int n) {
  return expectation_row(n)
      .with("expected_mutation_kind", "'file_create'")
      .with("expected_item_id", "NULL")
      .with("expected_revision", "NULL");
}

RowSql folder_create(int n) {
  return file_create(n)
      .with("expected_mutation_kind", "'folder_create'")
      .with("expected_item_kind", "'folder'")
      .with("expected_fingerprint", "NULL")
      .with("expected_size", "0");
}

// "rename", "move" or "delete": item and revision, no content facts.
RowSql namespace_change(int n, const std::string& kind) {
  return expectation_row(n)
      .with("expected_mutation_kind", "'" + kind + "'")
      .with("expected_fingerprint", "NULL")
      .with("expected_size", "NULL");
}

RowSql snapshot_row() {
  return RowSql("stable_content_snapshots", {{"root_key", "'r1'"},
                                             {"local_object_id", blob(32, 0xa1)},
                                             {"sequence", "1"},
                                             {"platform_key", blob(32, 0xb1)},
                                             {"platform_identity_generation", "1"},
                                             {"size", "10"},
                                             {"checksum_algorithm", "'md5'"},
                                             {"checksum", blob(16, 0x5c)},
                                             {"creation_evidence", "0"},
                                             {"modified_100ns", "0"},
                                             {"journal_id", blob(8, 0x01)},
                                             {"observed_usn", "9"},
                                             {"snapshot_state", "'stable'"},
                                             {"multipart_part_size", "NULL"},
                                             {"multipart_part_count", "NULL"},
                                             {"captured_unix_ms", "0"}});
}

RowSql multipart(RowSql row, const std::string& size, const std::string& part_size, const std::string& count) {
  return row.with("size", size).with("multipart_part_size", part_size).with("multipart_part_count", count);
}

std::string ack_row(const std::string& op, const std::string& state, const std::string& usn) {
  return "INSERT INTO native_echo_acknowledgements (root_key, operation_id, ack_state, ack_usn) VALUES ('r1', '" + op +
         "', '" + state + "', " + usn + ")";
}

class SchemaEcho : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1'), ('r2')");
    exec_ok(db_, "INSERT INTO sync_scopes VALUES ('r1', 's1', '/', 'owner')");
    exec_ok(db_,
            "INSERT INTO sync_tree_items (root_key, item_id, parent_item_id, scope_id, kind, name, revision, "
            "modified_unix_ms, tombstone, owner_id) VALUES ('r1', 't1', NULL, 's1', 'folder', 'top', 1, 0, 0, 7)");
    for (const char* item : {"i1", "i2"}) exec_ok(db_, item_runtime_row("r1", item));
    for (int n = 1; n <= 8; ++n) exec_ok(db_, mutation_task_row("r1", "op" + std::to_string(n)));
    exec_ok(db_, authority_generation_row("r1", 1));
    exec_ok(db_,
            "INSERT INTO local_objects (root_key, local_object_id, platform_key, platform_identity_generation, "
            "creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size, "
            "current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, last_order) "
            "VALUES ('r1', " +
                blob(32, 0xa1) + ", " + blob(32, 0xb1) + ", 1, 0, 'file', 'present', 'dirty', " + placement("a.txt") +
                ", 10, 0, 8, 'e8', 0, 8)");
    exec_ok(db_,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
            "INSERT INTO local_observation_journal (root_key, event_id, local_object_id, sequence, source, kind, "
            "observed_platform_key, observed_generation, observed_creation_evidence, observed_size, "
            "observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest) "
            "SELECT 'r1', 'e' || i, " +
                blob(32, 0xa1) + ", i, 'watcher_scan', 'content_modified', " + blob(32, 0xb1) +
                ", 1, 0, 10, 0, 'planned', 0, i, " + blob(32, 0xd1) + " FROM n");
  }
};

TEST_F(SchemaEcho, valid_rows_of_each_table_are_accepted) {
  exec_ok(db_, expectation_row().with("request_content_version", "3").insert());
  exec_ok(db_, file_create(2).with("expected_parent_item_id", "NULL").with("expected_placement", "NULL").insert());
  exec_ok(db_, folder_create(3).with("expected_item_kind", "'folder'").insert());
  exec_ok(db_,
          namespace_change(4, "delete").with("expected_revision", "0").with("expected_item_kind", "'folder'").insert());
  // An operation id at the 1024-byte bound.
  exec_ok(db_, "INSERT INTO operation_tasks VALUES ('r1', " + wide_text(1024) +
                   ", 'plan', 1, 'intent', 'mutation', 'p3', '[]', '[]', NULL, '{}', '{}', 'key-wide', 0)");
  exec_ok(db_, namespace_change(5, "rename").with("operation_id", wide_text(1024)).insert());
  exec_ok(db_, namespace_change(6, "move")
                   .with("response_state", "'responded'")
                   .with("scan_state", "'observed'")
                   .with("echo_state", "'echoed'")
                   .with("authoritative_echo_revision", "5")
                   .insert());

  exec_ok(db_, "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op7', 0)");

  exec_ok(db_, ack_row("op1", "pending", "NULL"));
  exec_ok(db_, ack_row("op2", "acknowledged", "1"));
  exec_ok(db_, ack_row("op3", "blocked", "NULL"));
  EXPECT_EQ(count("SELECT count(*) FROM native_echo_acknowledgements WHERE attempt_count = 0 AND "
                  "native_effects_uncertain = 0"),
            3);

  exec_ok(db_, snapshot_row().insert());
  exec_ok(db_, snapshot_row().with("sequence", "2").with("journal_id", "NULL").with("observed_usn", "NULL").insert());
  exec_ok(db_, multipart(snapshot_row().with("sequence", "3"), "33554431", "NULL", "NULL").insert());
  exec_ok(db_, multipart(snapshot_row().with("sequence", "4"), "33554432", "8388608", "4").insert());
  exec_ok(db_, multipart(snapshot_row().with("sequence", "5"), "33554433", "8388608", "5").insert());
  exec_ok(db_, multipart(snapshot_row().with("sequence", "6"), "41943040", "8388608", "5").insert());
  EXPECT_EQ(count("SELECT count(*) FROM stable_content_snapshots"), 6);
}

TEST_F(SchemaEcho, echo_placement_check_refuses_every_malformed_document) {
  // Exercised on expected_placement; every placement column expands the same
  // check (the other families' tests refuse one bad document per column).
  const std::string key(64, 'a');
  const std::string valid =
      R"({"version":1,"stable_parent":{"creation_100ns":0,"kind":"root_anchor","platform_key":")" + key +
      R"("},"component":"a.txt","collision_key":"a.txt"})";
  auto with_doc = [&](const std::string& doc) {
    return expectation_row().with("expected_placement", "'" + doc + "'").insert();
  };
  auto edit = [&](const std::string& from, const std::string& to) { return with_doc(replaced(valid, from, to)); };
  const std::string wide_1024 = wide_text(1024).substr(1, 1024);
  const std::string wide_1026 = wide_text(1026).substr(1, 1026);

  const std::vector<std::pair<const char*, std::string>> accepted = {
      {"the reference document", with_doc(valid)},
      {"no placement on a nullable column", expectation_row().with("expected_placement", "NULL").insert()},
      {"platform directory parent, large creation time, 1024-byte names",
       with_doc(R"({"version":1,"stable_parent":{"creation_100ns":133456789012345678,"kind":"platform_directory",)"
                R"("platform_key":")" +
                key + R"("},"component":")" + wide_1024 + R"(","collision_key":")" + wide_1024 + R"("})")},
      {"members in another order",
       with_doc(R"({"collision_key":"a.txt","component":"a.txt","stable_parent":{"platform_key":")" + key +
                R"(","kind":"root_anchor","creation_100ns":0},"version":1})")},
  };
  for (const auto& [name, sql] : accepted) {
    SCOPED_TRACE(name);
    expect_accepted(db_, sql);
  }

  constexpr const char* check = "CHECK constraint failed: expected_placement IS NULL OR";
  expect_refused(
      db_,
      {
          {"extra member beside component", edit(R"("component")", R"("name":"a.txt","component")"), check},
          {"extra member in stable_parent", edit(R"("kind")", R"("extra":1,"kind")"), check},
          {"member given twice", edit(R"("version":1,)", R"("version":1,"version":1,)"), check},
          {"version 2", edit(R"("version":1)", R"("version":2)"), check},
          {"version as a string", edit(R"("version":1)", R"("version":"1")"), check},
          {"version as a real", edit(R"("version":1)", R"("version":1.0)"), check},
          {"version missing", edit(R"("version":1,)", ""), check},
          {"stable_parent missing", with_doc(R"({"version":1,"component":"a.txt","collision_key":"a.txt"})"), check},
          {"stable_parent a string",
           with_doc(R"({"version":1,"stable_parent":"root","component":"a.txt",)"
                    R"("collision_key":"a.txt"})"),
           check},
          {"stable_parent an array",
           with_doc(R"({"version":1,"stable_parent":[],"component":"a.txt",)"
                    R"("collision_key":"a.txt"})"),
           check},
          {"kind recovery_directory", edit("root_anchor", "recovery_directory"), check},
          {"kind missing", edit(R"("kind":"root_anchor",)", ""), check},
          {"platform key of 63 bytes", edit(key, key.substr(1)), check},
          {"platform key of 65 bytes", edit(key, key + "a"), check},
          {"platform key as a number", edit('"' + key + '"', "1"), check},
          {"platform key missing", edit(R"(,"platform_key":")" + key + '"', ""), check},
          {"creation time as a string of digits", edit(R"("creation_100ns":0)", R"("creation_100ns":"123")"), check},
          {"negative creation time", edit(R"("creation_100ns":0)", R"("creation_100ns":-1)"), check},
          {"creation time as a real", edit(R"("creation_100ns":0)", R"("creation_100ns":1.5)"), check},
          {"creation time missing", edit(R"("creation_100ns":0,)", ""), check},
          {"component with a slash", edit(R"("component":"a.txt")", R"("component":"a/b")"), check},
          {"component with an escaped slash", edit(R"("component":"a.txt")", R"("component":"a\/b")"), check},
          {"component with a backslash", edit(R"("component":"a.txt")", R"("component":"a\\b")"), check},
          {"empty component", edit(R"("component":"a.txt")", R"("component":"")"), check},
          {"component of 1026 bytes", edit(R"("component":"a.txt")", R"("component":")" + wide_1026 + '"'), check},
          {"component as a number", edit(R"("component":"a.txt")", R"("component":7)"), check},
          {"component missing", edit(R"("component":"a.txt",)", ""), check},
          {"empty collision key", edit(R"("collision_key":"a.txt")", R"("collision_key":"")"), check},
          {"collision key of 1026 bytes", edit(R"("collision_key":"a.txt")", R"("collision_key":")" + wide_1026 + '"'),
           check},
          {"collision key missing", edit(R"(,"collision_key":"a.txt")", ""), check},
          {"space after a colon", edit(R"("version":1)", R"("version": 1)"), check},
          {"trailing newline", with_doc(valid + "\n"), check},
          {"malformed text", with_doc(valid.substr(0, valid.size() - 1)), check},
          {"an array", with_doc("[" + valid + "]"), check},
          {"one byte", with_doc("1"), check},
      });
}

TEST_F(SchemaEcho, constraints_refuse_bad_expectations) {
  const RowSql ok = expectation_row();
  expect_accepted(db_, ok.insert());
  constexpr const char* kind_rule = "WHEN expected_mutation_kind = 'file_create' THEN";
  expect_refused(
      db_,
      {
          {"authority generation 0", ok.with("authority_generation", "0").insert(),
           "CHECK constraint failed: authority_generation > 0"},
          {"empty operation id", ok.with("operation_id", "''").insert(),
           "CHECK constraint failed: length(CAST(operation_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"operation id of 1026 bytes", ok.with("operation_id", wide_text(1026)).insert(),
           "CHECK constraint failed: length(CAST(operation_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"client mutation id of 31 bytes", ok.with("client_mutation_id", blob(31, 0xe1)).insert(),
           "CHECK constraint failed: length(client_mutation_id) = 32"},
          {"client mutation id as hex text", ok.with("client_mutation_id", "'" + std::string(64, 'e') + "'").insert(),
           "CHECK constraint failed: length(client_mutation_id) = 32"},
          {"object id of 33 bytes", ok.with("local_object_id", blob(33, 0xa1)).insert(),
           "CHECK constraint failed: length(local_object_id) = 32"},
          {"sequence 0", ok.with("sequence", "0").insert(), "CHECK constraint failed: sequence > 0"},
          {"mutation kind word", ok.with("expected_mutation_kind", "'copy'").insert(),
           "CHECK constraint failed: expected_mutation_kind IN"},
          {"item kind word", ok.with("expected_item_kind", "'link'").insert(),
           "CHECK constraint failed: expected_item_kind IN"},
          {"empty item id", ok.with("expected_item_id", "''").insert(),
           "CHECK constraint failed: length(CAST(expected_item_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"parent item of 1025 bytes", ok.with("expected_parent_item_id", wide_text(1025)).insert(),
           "CHECK constraint failed: length(CAST(expected_parent_item_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"empty fingerprint", ok.with("expected_fingerprint", "''").insert(),
           "CHECK constraint failed: length(CAST(expected_fingerprint AS BLOB)) BETWEEN 1 AND 1024"},
          {"negative size", ok.with("expected_size", "-1").insert(), "CHECK constraint failed: expected_size >= 0"},
          {"bad placement", ok.with("expected_placement", "'{}'").insert(),
           "CHECK constraint failed: expected_placement IS NULL OR"},
          {"response word", ok.with("response_state", "'done'").insert(), "CHECK constraint failed: response_state IN"},
          {"scan word", ok.with("scan_state", "'seen'").insert(), "CHECK constraint failed: scan_state IN"},
          {"echo word", ok.with("echo_state", "'lost'").insert(), "CHECK constraint failed: echo_state IN"},
          {"negative echo revision", ok.with("authoritative_echo_revision", "-1").insert(),
           "CHECK constraint failed: authoritative_echo_revision >= 0"},
          {"request content version 0", ok.with("request_content_version", "0").insert(),
           "CHECK constraint failed: request_content_version > 0"},
          {"negative creation time", ok.with("created_unix_ms", "-1").insert(),
           "CHECK constraint failed: created_unix_ms >= 0"},
          // What each mutation kind must and must not carry.
          {"file create with an item id", file_create(2).with("expected_item_id", "'i1'").insert(), kind_rule},
          {"file create with a revision", file_create(2).with("expected_revision", "0").insert(), kind_rule},
          {"file create of a folder", file_create(2).with("expected_item_kind", "'folder'").insert(), kind_rule},
          {"file create without fingerprint", file_create(2).with("expected_fingerprint", "NULL").insert(), kind_rule},
          {"file create without size", file_create(2).with("expected_size", "NULL").insert(), kind_rule},
          {"folder create of size 1", folder_create(2).with("expected_size", "1").insert(), kind_rule},
          {"folder create without size", folder_create(2).with("expected_size", "NULL").insert(), kind_rule},
          {"folder create with a fingerprint", folder_create(2).with("expected_fingerprint", "'fp'").insert(),
           kind_rule},
          {"folder create of a file", folder_create(2).with("expected_item_kind", "'file'").insert(), kind_rule},
          {"folder create with an item id", folder_create(2).with("expected_item_id", "'i1'").insert(), kind_rule},
          {"file update without item", ok.with("expected_item_id", "NULL").insert(), kind_rule},
          {"file update without revision", ok.with("expected_revision", "NULL").insert(), kind_rule},
          {"file update with a negative revision", ok.with("expected_revision", "-1").insert(), kind_rule},
          {"file update of a folder", ok.with("expected_item_kind", "'folder'").insert(), kind_rule},
          {"file update without fingerprint", ok.with("expected_fingerprint", "NULL").insert(), kind_rule},
          {"file update without size", ok.with("expected_size", "NULL").insert(), kind_rule},
          {"rename with a fingerprint", namespace_change(2, "rename").with("expected_fingerprint", "'fp'").insert(),
           kind_rule},
          {"move with a size", namespace_change(2, "move").with("expected_size", "0").insert(), kind_rule},
          {"delete without item", namespace_change(2, "delete").with("expected_item_id", "NULL").insert(), kind_rule},
          {"delete without revision", namespace_change(2, "delete").with("expected_revision", "NULL").insert(),
           kind_rule},
          {"delete with a negative revision", namespace_change(2, "delete").with("expected_revision", "-1").insert(),
           kind_rule},
          // Keys.
          {"second expectation of an operation",
           ok.insert() + "; " + expectation_row(2).with("operation_id", "'op1'").insert(),
           "UNIQUE constraint failed: mutation_echo_expectations.root_key, mutation_echo_expectations.operation_id"},
          {"client mutation id used twice",
           ok.insert() + "; " + expectation_row(2).with("client_mutation_id", blob(32, 0xe1)).insert(),
           "UNIQUE constraint failed: mutation_echo_expectations.root_key, "
           "mutation_echo_expectations.client_mutation_id"},
          {"unknown authority generation", ok.with("authority_generation", "2").insert(), fk},
          {"unknown operation", ok.with("operation_id", "'op9'").insert(), fk},
          {"observation not in the journal", ok.with("sequence", "9").insert(), fk},
          {"unknown object", ok.with("local_object_id", blob(32, 0xa9)).insert(), fk},
          {"expected item not tracked", ok.with("expected_item_id", "'t1'").insert(), fk},
          {"expected parent not in the tree", ok.with("expected_parent_item_id", "'i1'").insert(), fk},
      });
}

TEST_F(SchemaEcho, constraints_refuse_bad_handoffs_acknowledgements_and_snapshots) {
  exec_ok(db_, expectation_row().insert());
  exec_ok(db_, expectation_row(2).insert());
  const std::string handoff = "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op7', 0)";
  expect_accepted(db_, handoff);
  expect_accepted(db_, ack_row("op1", "acknowledged", "1"));
  const RowSql snapshot = snapshot_row();
  expect_accepted(db_, snapshot.insert());
  constexpr const char* parts = "CHECK constraint failed: CASE WHEN size < 33554432";
  constexpr const char* usn_rule = "CHECK constraint failed: (ack_state = 'acknowledged') = (ack_usn IS NOT NULL)";

  expect_refused(
      db_,
      {
          {"hand-off to itself", "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op1', 0)",
           "CHECK constraint failed: mutation_operation_id <> source_operation_id"},
          {"hand-off authority 0", "INSERT INTO mutation_echo_handoffs VALUES ('r1', 0, 'op1', 'op7', 0)",
           "CHECK constraint failed: authority_generation > 0"},
          {"hand-off mutation id of 1025 bytes",
           "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', " + wide_text(1025) + ", 0)",
           "CHECK constraint failed: length(CAST(mutation_operation_id AS BLOB)) BETWEEN 1 AND 1024"},
          {"hand-off negative time", "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op7', -1)",
           "CHECK constraint failed: created_unix_ms >= 0"},
          {"hand-off source without expectation",
           "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op3', 'op7', 0)", fk},
          {"hand-off to an unknown operation", "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op9', 0)",
           fk},
          {"hand-off under an unknown generation",
           "INSERT INTO mutation_echo_handoffs VALUES ('r1', 2, 'op1', 'op7', 0)", fk},
          {"second hand-off of a source",
           handoff + "; INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op8', 0)",
           "UNIQUE constraint failed: mutation_echo_handoffs.root_key, mutation_echo_handoffs.source_operation_id"},
          {"second hand-off to a mutation",
           handoff + "; INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op2', 'op7', 0)",
           "UNIQUE constraint failed: mutation_echo_handoffs.root_key, mutation_echo_handoffs.mutation_operation_id"},

          {"acknowledgement state word", ack_row("op1", "done", "NULL"), "CHECK constraint failed: ack_state IN"},
          {"acknowledged without usn", ack_row("op1", "acknowledged", "NULL"), usn_rule},
          {"pending with a usn", ack_row("op1", "pending", "5"), usn_rule},
          {"blocked with a usn", ack_row("op1", "blocked", "5"), usn_rule},
          {"acknowledged at usn 0", ack_row("op1", "acknowledged", "0"), "CHECK constraint failed: ack_usn > 0"},
          {"negative attempt count",
           "INSERT INTO native_echo_acknowledgements (root_key, operation_id, ack_state, attempt_count) "
           "VALUES ('r1', 'op1', 'pending', -1)",
           "CHECK constraint failed: attempt_count >= 0"},
          {"uncertainty flag 2",
           "INSERT INTO native_echo_acknowledgements (root_key, operation_id, ack_state, native_effects_uncertain) "
           "VALUES ('r1', 'op1', 'pending', 2)",
           "CHECK constraint failed: native_effects_uncertain IN (0, 1)"},
          {"acknowledgement without expectation", ack_row("op3", "pending", "NULL"), fk},

          {"checksum algorithm sha256", snapshot.with("checksum_algorithm", "'sha256'").insert(),
           "CHECK constraint failed: checksum_algorithm = 'md5'"},
          {"checksum of 32 bytes", snapshot.with("checksum", blob(32, 0x5c)).insert(),
           "CHECK constraint failed: length(checksum) = 16"},
          {"sequence 0", snapshot.with("sequence", "0").insert(), "CHECK constraint failed: sequence > 0"},
          {"platform key of 31 bytes", snapshot.with("platform_key", blob(31, 0xb1)).insert(),
           "CHECK constraint failed: length(platform_key) = 32"},
          {"identity generation 0", snapshot.with("platform_identity_generation", "0").insert(),
           "CHECK constraint failed: platform_identity_generation > 0"},
          {"negative size", snapshot.with("size", "-1").insert(), "CHECK constraint failed: size >= 0"},
          {"negative creation evidence", snapshot.with("creation_evidence", "-1").insert(),
           "CHECK constraint failed: creation_evidence >= 0"},
          {"negative modified time", snapshot.with("modified_100ns", "-1").insert(),
           "CHECK constraint failed: modified_100ns >= 0"},
          {"journal id of 7 bytes", snapshot.with("journal_id", blob(7, 0x01)).insert(),
           "CHECK constraint failed: length(journal_id) = 8"},
          {"journal id without usn", snapshot.with("observed_usn", "NULL").insert(),
           "CHECK constraint failed: (journal_id IS NULL) = (observed_usn IS NULL)"},
          {"usn without journal id", snapshot.with("journal_id", "NULL").insert(),
           "CHECK constraint failed: (journal_id IS NULL) = (observed_usn IS NULL)"},
          {"negative usn", snapshot.with("observed_usn", "-1").insert(), "CHECK constraint failed: observed_usn >= 0"},
          {"state word", snapshot.with("snapshot_state", "'fresh'").insert(),
           "CHECK constraint failed: snapshot_state IN"},
          {"negative capture time", snapshot.with("captured_unix_ms", "-1").insert(),
           "CHECK constraint failed: captured_unix_ms >= 0"},
          {"33554431 bytes with part fields", multipart(snapshot, "33554431", "8388608", "4").insert(), parts},
          {"small snapshot with a part size only", multipart(snapshot, "10", "8388608", "NULL").insert(), parts},
          {"small snapshot with a part count only", multipart(snapshot, "10", "NULL", "1").insert(), parts},
          {"33554432 bytes without part fields", multipart(snapshot, "33554432", "NULL", "NULL").insert(), parts},
          {"33554432 bytes in 5 parts", multipart(snapshot, "33554432", "8388608", "5").insert(), parts},
          {"33554432 bytes in parts of 4 MiB", multipart(snapshot, "33554432", "4194304", "8").insert(), parts},
          {"33554433 bytes in 4 parts", multipart(snapshot, "33554433", "8388608", "4").insert(), parts},
          {"33554433 bytes without part count", multipart(snapshot, "33554433", "8388608", "NULL").insert(), parts},
          {"observation not in the journal", snapshot.with("sequence", "9").insert(), fk},
          {"unknown object", snapshot.with("local_object_id", blob(32, 0xa9)).insert(), fk},
          {"second snapshot of an observation", snapshot.insert() + "; " + snapshot.insert(),
           "UNIQUE constraint failed: stable_content_snapshots.root_key, stable_content_snapshots.local_object_id, "
           "stable_content_snapshots.sequence"},
      });
}

TEST_F(SchemaEcho, expectation_facts_are_frozen_and_states_only_move_to_their_final_values) {
  exec_ok(db_, expectation_row().insert());
  exec_ok(db_, namespace_change(2, "delete").insert());
  constexpr const char* frozen = "echo facts are immutable";
  const std::string set = "UPDATE mutation_echo_expectations SET ";
  const std::string op1 = " WHERE operation_id = 'op1'";
  auto op1_set = [&](const std::string& assignments) { return set + assignments + op1; };
  const std::string receipt =
      "INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state) "
      "VALUES ('r1', 'op1', '" +
      std::string(64, 'e') + "', 'rf', 'acknowledged')";
  const std::string checkpoint =
      "INSERT INTO transfer_checkpoints (root_key, operation_id, checkpoint_kind, segment_ordinal, logical_bytes, "
      "committed) VALUES ('r1', 'op1', 'logical', 0, 0, 1)";

  std::vector<Step> steps = {
      // States.
      {"response pending to responded", "", op1_set("response_state = 'responded'"), nullptr},
      {"response pending to rejected", "", op1_set("response_state = 'rejected'"), nullptr},
      {"response responded back to pending", op1_set("response_state = 'responded'"),
       op1_set("response_state = 'pending'"), frozen},
      {"response responded to rejected", op1_set("response_state = 'responded'"),
       op1_set("response_state = 'rejected'"), frozen},
      {"response rejected to responded", op1_set("response_state = 'rejected'"),
       op1_set("response_state = 'responded'"), frozen},
      {"scan pending to observed", "", op1_set("scan_state = 'observed'"), nullptr},
      {"scan observed back to pending", op1_set("scan_state = 'observed'"), op1_set("scan_state = 'pending'"), frozen},
      {"echo pending to echoed without a revision", "", op1_set("echo_state = 'echoed'"), nullptr},
      {"echo echoed to conflicted", op1_set("echo_state = 'echoed'"), op1_set("echo_state = 'conflicted'"), frozen},
      {"echo conflicted back to pending", op1_set("echo_state = 'conflicted'"), op1_set("echo_state = 'pending'"),
       frozen},
      {"all three states settle in one update", "",
       op1_set("response_state = 'responded', scan_state = 'observed', echo_state = 'echoed', "
               "authoritative_echo_revision = 5"),
       nullptr},
      {"final states rewritten unchanged",
       op1_set("response_state = 'rejected', scan_state = 'observed', echo_state = 'conflicted'"),
       op1_set("response_state = 'rejected', scan_state = 'observed', echo_state = 'conflicted'"), nullptr},
      // The echo revision.
      {"echo revision with the step to echoed", "", op1_set("echo_state = 'echoed', authoritative_echo_revision = 5"),
       nullptr},
      {"echo revision with the step to conflicted", "",
       op1_set("echo_state = 'conflicted', authoritative_echo_revision = 0"), nullptr},
      {"echo revision while the echo stays pending", "", op1_set("authoritative_echo_revision = 5"), frozen},
      {"echo revision after the echo settled", op1_set("echo_state = 'echoed'"),
       op1_set("authoritative_echo_revision = 5"), frozen},
      {"echo revision changed", op1_set("echo_state = 'echoed', authoritative_echo_revision = 5"),
       op1_set("authoritative_echo_revision = 6"), frozen},
      {"echo revision cleared", op1_set("echo_state = 'echoed', authoritative_echo_revision = 5"),
       op1_set("authoritative_echo_revision = NULL"), frozen},
      // The request content version.
      {"request version pinned on a fresh file update", "", op1_set("request_content_version = 3"), nullptr},
      {"request version pinned again with the same value", op1_set("request_content_version = 3"),
       op1_set("request_content_version = 3"), nullptr},
      {"request version changed", op1_set("request_content_version = 3"), op1_set("request_content_version = 4"),
       frozen},
      {"request version cleared", op1_set("request_content_version = 3"), op1_set("request_content_version = NULL"),
       frozen},
      {"request version on a delete", "", set + "request_content_version = 3 WHERE operation_id = 'op2'", frozen},
      {"request version after a receipt", receipt, op1_set("request_content_version = 3"), frozen},
      {"request version after a transfer checkpoint", checkpoint, op1_set("request_content_version = 3"), frozen},
      {"request version after the response", op1_set("response_state = 'rejected'"),
       op1_set("request_content_version = 3"), frozen},
      {"request version after the echo", op1_set("echo_state = 'echoed'"), op1_set("request_content_version = 3"),
       frozen},
      {"request version in the update that records the response", "",
       op1_set("response_state = 'responded', request_content_version = 3"), frozen},
      {"request version with the scan observed", op1_set("scan_state = 'observed'"),
       op1_set("request_content_version = 3"), nullptr},
  };
  const std::pair<const char*, std::string> facts[] = {
      {"root_key", "'r2'"},
      {"authority_generation", "2"},
      {"operation_id", "'op9'"},
      {"client_mutation_id", blob(32, 0xef)},
      {"local_object_id", blob(32, 0xa9)},
      {"sequence", "3"},
      {"expected_mutation_kind", "'file_create'"},
      {"expected_item_kind", "'folder'"},
      {"expected_item_id", "'i2'"},
      {"expected_parent_item_id", "NULL"},
      {"expected_revision", "5"},
      {"expected_fingerprint", "'fp2'"},
      {"expected_size", "11"},
      {"expected_placement", placement("b.txt")},
      {"created_unix_ms", "1"},
  };
  for (const auto& [column, value] : facts)
    steps.push_back({column, "", op1_set(std::string(column) + " = " + value), frozen});
  run_steps(db_, steps);
}

TEST_F(SchemaEcho, handoffs_acknowledgements_and_snapshots_follow_their_guards) {
  exec_ok(db_, expectation_row().insert());
  exec_ok(db_, "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op7', 0)");
  run_steps(db_,
            {
                {"hand-off rewritten unchanged", "",
                 "UPDATE mutation_echo_handoffs SET created_unix_ms = created_unix_ms", "echo handoff is immutable"},
                {"hand-off re-pointed", "", "UPDATE mutation_echo_handoffs SET mutation_operation_id = 'op8'",
                 "echo handoff is immutable"},
            });

  exec_ok(db_, ack_row("op1", "pending", "NULL"));
  constexpr const char* ack_frozen = "native echo acknowledgement is immutable";
  const std::string ack = "UPDATE native_echo_acknowledgements SET ";
  const std::string acknowledged = ack + "ack_state = 'acknowledged', ack_usn = 7";
  const std::string blocked = ack + "ack_state = 'blocked'";
  run_steps(
      db_,
      {
          {"pending to acknowledged", "", acknowledged, nullptr},
          {"pending to blocked", "", blocked, nullptr},
          {"blocked back to pending", blocked, ack + "ack_state = 'pending'", nullptr},
          {"blocked straight to acknowledged", blocked, acknowledged, ack_frozen},
          {"blocked through pending to acknowledged", blocked + "; " + ack + "ack_state = 'pending'", acknowledged,
           nullptr},
          {"acknowledged back to pending", acknowledged, ack + "ack_state = 'pending', ack_usn = NULL", ack_frozen},
          {"acknowledged to blocked", acknowledged, ack + "ack_state = 'blocked', ack_usn = NULL", ack_frozen},
          {"re-acknowledged with another usn", acknowledged, ack + "ack_usn = 8", ack_frozen},
          {"acknowledged, attempts counted and flag raised", acknowledged,
           ack + "attempt_count = 3, native_effects_uncertain = 1", nullptr},
          {"uncertainty flag may fall back", ack + "native_effects_uncertain = 1", ack + "native_effects_uncertain = 0",
           nullptr},
          {"attempt count lowered", ack + "attempt_count = 3", ack + "attempt_count = 2", ack_frozen},
          {"operation re-pointed", "", ack + "operation_id = 'op2'", ack_frozen},
          {"root re-pointed", "", ack + "root_key = 'r2'", ack_frozen},
      });

  exec_ok(db_, snapshot_row().insert());
  constexpr const char* snap_frozen = "snapshot facts are immutable";
  const std::string snap = "UPDATE stable_content_snapshots SET ";
  auto state = [&](const char* s) { return snap + "snapshot_state = '" + s + "'"; };
  std::vector<Step> steps = {
      {"stable to superseded", "", state("superseded"), nullptr},
      {"stable to released", "", state("released"), nullptr},
      {"superseded to released", state("superseded"), state("released"), nullptr},
      {"superseded back to stable", state("superseded"), state("stable"), snap_frozen},
      {"released back to stable", state("released"), state("stable"), snap_frozen},
      {"released back to superseded", state("released"), state("superseded"), snap_frozen},
      {"released rewritten unchanged", state("released"), state("released"), nullptr},
  };
  const std::pair<const char*, std::string> facts[] = {
      {"root_key", "'r2'"},
      {"local_object_id", blob(32, 0xa9)},
      {"sequence", "2"},
      {"platform_key", blob(32, 0xb9)},
      {"platform_identity_generation", "2"},
      {"size", "11"},
      {"checksum_algorithm", "'MD5'"},
      {"checksum", blob(16, 0x5d)},
      {"creation_evidence", "1"},
      {"modified_100ns", "1"},
      {"journal_id", blob(8, 0x09)},
      {"observed_usn", "10"},
      {"multipart_part_size", "8388608"},
      {"multipart_part_count", "1"},
      {"captured_unix_ms", "1"},
  };
  for (const auto& [column, value] : facts) steps.push_back({column, "", snap + column + " = " + value, snap_frozen});
  run_steps(db_, steps);
}

TEST_F(SchemaEcho, rows_are_held_by_their_restricting_references) {
  exec_ok(db_, expectation_row().insert());
  exec_ok(db_, expectation_row(2).insert());
  exec_ok(db_, snapshot_row().insert());
  exec_ok(db_, "INSERT INTO mutation_echo_handoffs VALUES ('r1', 1, 'op1', 'op7', 0)");
  exec_ok(db_, ack_row("op2", "pending", "NULL"));

  expect_refused(
      db_, {
               {"expectation with a hand-off", "DELETE FROM mutation_echo_expectations WHERE operation_id = 'op1'", fk},
               {"expectation with an acknowledgement",
                "DELETE FROM mutation_echo_expectations WHERE operation_id = 'op2'", fk},
               {"operation of an expectation", "DELETE FROM operation_tasks WHERE operation_id = 'op2'", fk},
               {"mutation operation of a hand-off", "DELETE FROM operation_tasks WHERE operation_id = 'op7'", fk},
               {"authority generation of the echo rows",
                "DELETE FROM root_authority_generations WHERE authority_generation = 1", fk},
               {"expected item", "DELETE FROM item_runtime_states WHERE item_id = 'i1'", fk},
               {"expected parent", "DELETE FROM sync_tree_items WHERE item_id = 't1'", fk},
           });

  // Without their references the rows have no delete guard of their own.
  exec_ok(db_, "DELETE FROM mutation_echo_handoffs");
  exec_ok(db_, "DELETE FROM native_echo_acknowledgements");
  exec_ok(db_, "DELETE FROM mutation_echo_expectations");
  exec_ok(db_, "DELETE FROM stable_content_snapshots");
  exec_ok(db_, "DELETE FROM operation_tasks WHERE operation_id IN ('op1', 'op2', 'op7')");
  EXPECT_EQ(count("SELECT count(*) FROM mutation_echo_expectations"), 0);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
