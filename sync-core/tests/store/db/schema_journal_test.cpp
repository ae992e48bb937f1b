#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::blob;
using test::Case;
using test::check;
using test::exec_ok;
using test::exec_refused;
using test::fk;
using test::run_cases;
using test::unique;

std::string operation_row(const std::string& id, const std::string& key) {
  return "INSERT INTO operation_tasks VALUES ('r1', '" + id + "', 'plan-1', 1, 'upload', 'transfer', 'p2_safety', "
         "'[]', '[\"i1\"]', NULL, '', '{}', '" + key + "', 0)";
}

std::string attempt_row(const std::string& id, int number) {
  return "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('r1', '" + id +
         "', " + std::to_string(number) + ", 'running')";
}

// Column list of a remote apply checkpoint, so a case spells only its values.
constexpr const char* checkpoint_insert =
    "INSERT INTO remote_apply_checkpoints (root_key, operation_id, idempotency_key, attempt_number, item_id, revision,"
    " link_token, identity_generation, effect, expected_prior_presence, phase, terminal_disposition,"
    " prepared_context_json) VALUES ";

std::string checkpoint_values(const std::string& op, const std::string& key, const std::string& attempt = "1",
                              const std::string& item = "'item-1'", const std::string& revision = "3",
                              const std::string& token = blob(32), const std::string& generation = "1",
                              const std::string& effect = "'refresh_resident'",
                              const std::string& presence = "'resident'", const std::string& phase = "'running_lease'",
                              const std::string& disposition = "NULL", const std::string& context = "'{}'") {
  return std::string(checkpoint_insert) + "('r1', '" + op + "', '" + key + "', " + attempt + ", " + item + ", " +
         revision + ", " + token + ", " + generation + ", " + effect + ", " + presence + ", " + phase + ", " +
         disposition + ", " + context + ")";
}

constexpr const char* lease_insert =
    "INSERT INTO remote_apply_lease_facts (root_key, operation_id, attempt_number, source_local_identity,"
    " prior_identity_generation, target_identity_generation, target_root_tag, target_file_identity, parent_form,"
    " parent_relative_path, parent_local_identity, parent_expected_identity, protected_component, item_kind,"
    " logical_size, modified_unix_ms, expected_usn, content_version, content_fingerprint) VALUES ";

// A valid "file" lease row of op-00001's attempt 1; each argument overrides one group of columns.
struct Lease {
  std::string attempt = "1";
  std::string source = "x'0102'";
  std::string generations = "1, 2";
  std::string root_tag = blob(16);
  std::string file_identity = "x'0a0b0c'";
  std::string parent = "'scope_root_relative', 'docs', NULL, NULL";
  std::string component = "'report.txt'";
  std::string kind_size = "'file', 12";
  std::string modified = "1700000000000";
  std::string usn = "42";
  std::string content = "5, " + blob(32, 0xcd);

  std::string sql() const {
    return std::string(lease_insert) + "('r1', 'op-00001', " + attempt + ", " + source + ", " + generations + ", " +
           root_tag + ", " + file_identity + ", " + parent + ", " + component + ", " + kind_size + ", " + modified +
           ", " + usn + ", " + content + ")";
  }
};

class SchemaJournal : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db_,
            "INSERT INTO item_runtime_states (root_key, item_id, scope_id, applied_revision, remote_lifecycle,"
            " placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state,"
            " pin_intent) VALUES ('r1', 'item-1', 's1', 3, 'active', 'missing', 'online_only', 'clean', 'none',"
            " 'none', 'unspecified')");
    exec_ok(db_, operation_row("op-00001", "key-1"));
    exec_ok(db_, attempt_row("op-00001", 1));
  }
};

TEST_F(SchemaJournal, valid_rows_are_accepted) {
  exec_ok(db_, operation_row("op-00002", "key-2"));
  exec_ok(db_, "INSERT INTO operation_dependencies VALUES ('r1', 'op-00002', 'op-00001')");
  // Attempt numbers are not checked: 0 is a valid first attempt.
  exec_ok(db_, attempt_row("op-00002", 0));
  EXPECT_EQ(count("SELECT retry_count + checkpoint_revision FROM operation_attempts WHERE operation_id = 'op-00002'"),
            0);
  exec_ok(db_, "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00002', 'range', 0, 0, 10, 10, 4, 'fp', 1)");
  // An open-ended range: start without end.
  exec_ok(db_, "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00002', 'range', 1, 10, NULL, 10, NULL, NULL, 1)");
  exec_ok(db_, "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00002', 'logical', 0, NULL, NULL, 0, NULL, NULL, 0)");
  exec_ok(db_,
          "INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state)"
          " VALUES ('r1', 'op-00002', 'cm-1', 'req', 'acknowledged')");
  exec_ok(db_,
          "UPDATE mutation_receipts SET state = 'reconciled', authoritative_echo_revision = 9"
          " WHERE operation_id = 'op-00002' AND state = 'acknowledged'");
  // An 8-character operation id is the shortest a remote apply accepts.
  exec_ok(db_, checkpoint_values("op-00001", "apply-01"));
  exec_ok(db_, Lease{}.sql());
  // A folder with the parent given by platform identity, and no optional facts.
  exec_ok(db_, attempt_row("op-00001", 2));
  exec_ok(db_, "UPDATE remote_apply_checkpoints SET attempt_number = 2, phase = 'writer_committed',"
               " terminal_disposition = 'blocked_mismatch', prepared_context_json = NULL");
  Lease folder;
  folder.attempt = "2";
  folder.source = "NULL";
  folder.parent = "'platform_local_identity', NULL, x'01', x'02'";
  folder.kind_size = "'folder', 0";
  folder.usn = "NULL";
  folder.content = "NULL, NULL";
  exec_ok(db_, folder.sql());
  Lease no_parent = folder;
  exec_ok(db_, attempt_row("op-00001", 3));
  no_parent.attempt = "3";
  no_parent.parent = "'none', NULL, NULL, NULL";
  exec_ok(db_, no_parent.sql());
}

TEST_F(SchemaJournal, constraints_refuse_bad_rows) {
  exec_ok(db_, operation_row("op-00002", "key-2"));
  exec_ok(db_, attempt_row("op-00002", 1));
  exec_ok(db_,
          "INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state)"
          " VALUES ('r1', 'op-00001', 'cm-1', 'req', 'acknowledged')");
  exec_ok(db_, checkpoint_values("op-00001", "apply-01"));

  auto lease = [](auto change) {
    Lease l;
    change(l);
    return l.sql();
  };
  const std::string json_65537 = "'\"" + std::string(65535, 'x') + "\"'";
  const std::vector<Case> cases = {
      {"idempotency key used twice in a root", operation_row("op-00003", "key-1"), unique},
      {"operation of an unknown root",
       "INSERT INTO operation_tasks VALUES ('r9', 'op-9', 'p', 1, 'upload', 'transfer', 'p2_safety', '[]', '[]',"
       " NULL, '', '{}', 'k', 0)",
       fk},
      {"dependency on itself", "INSERT INTO operation_dependencies VALUES ('r1', 'op-00001', 'op-00001')", check},
      {"dependency on an unknown operation", "INSERT INTO operation_dependencies VALUES ('r1', 'op-00001', 'op-9')", fk},
      {"attempt of an unknown operation", attempt_row("op-9", 1), fk},
      {"empty range",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00001', 'range', 0, 10, 10, 0, NULL, NULL, 1)", check},
      {"reversed range",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00001', 'range', 0, 10, 5, 0, NULL, NULL, 1)", check},
      {"range end without start",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00001', 'range', 0, NULL, 10, 0, NULL, NULL, 1)", check},
      {"negative range start",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00001', 'range', 0, -1, 10, 0, NULL, NULL, 1)", check},
      {"negative logical bytes",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00001', 'logical', 0, NULL, NULL, -1, NULL, NULL, 1)",
       check},
      {"committed flag 2",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00001', 'logical', 0, NULL, NULL, 0, NULL, NULL, 2)", check},
      {"transfer checkpoint of an unknown operation",
       "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-9', 'logical', 0, NULL, NULL, 0, NULL, NULL, 1)", fk},
      {"client mutation id used twice in a root",
       "INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state)"
       " VALUES ('r1', 'op-00002', 'cm-1', 'req', 'acknowledged')",
       unique},
      {"receipt of an unknown operation",
       "INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state)"
       " VALUES ('r1', 'op-9', 'cm-9', 'req', 'acknowledged')",
       fk},
      {"apply operation id of 7 characters", checkpoint_values("op-0002", "apply-02"), check},
      {"apply idempotency key of 7 characters", checkpoint_values("op-00002", "apply-2"), check},
      {"apply idempotency key of 1025 characters", checkpoint_values("op-00002", std::string(1025, 'k')), check},
      {"apply idempotency key used twice in a root", checkpoint_values("op-00002", "apply-01"), unique},
      {"apply attempt zero", checkpoint_values("op-00002", "apply-02", "0"), check},
      {"apply revision negative", checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "-1"), check},
      {"link token of 31 bytes", checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(31)), check},
      {"identity generation zero",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "0"), check},
      {"effect word",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "1", "'hydrate'"), check},
      {"prior presence word",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "1", "'refresh_resident'",
                         "'missing'"),
       check},
      {"phase word",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "1", "'refresh_resident'",
                         "'resident'", "'done'"),
       check},
      {"terminal disposition word",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "1", "'refresh_resident'",
                         "'resident'", "'writer_committed'", "'failed'"),
       check},
      {"malformed prepared context",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "1", "'refresh_resident'",
                         "'resident'", "'running_lease'", "NULL", "'{'"),
       check},
      {"prepared context over 65536 characters",
       checkpoint_values("op-00002", "apply-02", "1", "'item-1'", "3", blob(32), "1", "'refresh_resident'",
                         "'resident'", "'running_lease'", "NULL", json_65537),
       check},
      {"apply of an unknown item", checkpoint_values("op-00002", "apply-02", "1", "'item-9'"), fk},
      {"apply of an unknown attempt", checkpoint_values("op-00002", "apply-02", "2"), fk},
      {"lease attempt zero", lease([](Lease& l) { l.attempt = "0"; }), check},
      {"empty source identity", lease([](Lease& l) { l.source = "x''"; }), check},
      {"source identity of 4097 bytes", lease([](Lease& l) { l.source = "zeroblob(4097)"; }), check},
      {"prior identity generation zero", lease([](Lease& l) { l.generations = "0, 2"; }), check},
      {"target identity generation zero", lease([](Lease& l) { l.generations = "1, 0"; }), check},
      {"target root tag of 15 bytes", lease([](Lease& l) { l.root_tag = blob(15); }), check},
      {"empty target file identity", lease([](Lease& l) { l.file_identity = "x''"; }), check},
      {"target file identity of 4097 bytes", lease([](Lease& l) { l.file_identity = "zeroblob(4097)"; }), check},
      {"parent form word", lease([](Lease& l) { l.parent = "'absolute', 'docs', NULL, NULL"; }), check},
      {"no parent but a relative path", lease([](Lease& l) { l.parent = "'none', 'docs', NULL, NULL"; }), check},
      {"no parent but a local identity", lease([](Lease& l) { l.parent = "'none', NULL, x'01', NULL"; }), check},
      {"relative parent without its path",
       lease([](Lease& l) { l.parent = "'scope_root_relative', NULL, NULL, NULL"; }), check},
      {"relative parent with an identity",
       lease([](Lease& l) { l.parent = "'scope_root_relative', 'docs', NULL, x'02'"; }), check},
      {"identity parent without expected identity",
       lease([](Lease& l) { l.parent = "'platform_local_identity', NULL, x'01', NULL"; }), check},
      {"identity parent without local identity",
       lease([](Lease& l) { l.parent = "'platform_local_identity', NULL, NULL, x'02'"; }), check},
      {"identity parent with a path",
       lease([](Lease& l) { l.parent = "'platform_local_identity', 'docs', x'01', x'02'"; }), check},
      {"empty protected component", lease([](Lease& l) { l.component = "''"; }), check},
      {"protected component of 1025 characters",
       lease([](Lease& l) { l.component = "'" + std::string(1025, 'c') + "'"; }), check},
      {"item kind word", lease([](Lease& l) { l.kind_size = "'link', 12"; }), check},
      {"negative logical size", lease([](Lease& l) { l.kind_size = "'file', -1"; }), check},
      {"folder with a size", lease([](Lease& l) { l.kind_size = "'folder', 1"; l.content = "NULL, NULL"; }), check},
      {"folder with content", lease([](Lease& l) { l.kind_size = "'folder', 0"; }), check},
      {"negative modified time", lease([](Lease& l) { l.modified = "-1"; }), check},
      {"negative usn", lease([](Lease& l) { l.usn = "-1"; }), check},
      {"content version zero", lease([](Lease& l) { l.content = "0, " + blob(32); }), check},
      {"content version without fingerprint", lease([](Lease& l) { l.content = "5, NULL"; }), check},
      {"fingerprint without content version", lease([](Lease& l) { l.content = "NULL, " + blob(32); }), check},
      {"fingerprint of 31 bytes", lease([](Lease& l) { l.content = "5, " + blob(31); }), check},
      {"lease of an attempt that does not exist",
       lease([](Lease& l) { l.attempt = "2"; }), fk},
  };
  run_cases(db_, cases);
  EXPECT_EQ(count("SELECT count(*) FROM operation_tasks"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM remote_apply_checkpoints"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM remote_apply_lease_facts"), 0);

  // The lease needs a checkpoint of its operation, not only an attempt.
  exec_refused(db_,
               std::string(lease_insert) +
                   "('r1', 'op-00002', 1, NULL, 1, 1, " + blob(16) +
                   ", x'01', 'none', NULL, NULL, NULL, 'c', 'file', 0, 0, NULL, NULL, NULL)",
               fk);
}

TEST_F(SchemaJournal, operation_definitions_are_immutable) {
  constexpr const char* immutable = "operation task definitions are immutable";
  const std::vector<Case> cases = {
      {"rewritten unchanged", "UPDATE operation_tasks SET payload = payload", immutable},
      {"payload changed", "UPDATE operation_tasks SET payload = '{\"v\":2}'", immutable},
      {"nullable column filled", "UPDATE operation_tasks SET expected_revision = 4", immutable},
      {"key changed", "UPDATE operation_tasks SET operation_id = 'op-00009'", immutable},
  };
  run_cases(db_, cases);
  EXPECT_EQ(count("SELECT count(*) FROM operation_tasks WHERE payload = '{}' AND expected_revision IS NULL"), 1);
  // The attempts carry the state and stay writable.
  exec_ok(db_, "UPDATE operation_attempts SET state = 'succeeded', retry_count = 1, checkpoint_revision = 1");
}

TEST_F(SchemaJournal, deleting_an_operation_cascades_to_its_own_rows_only) {
  exec_ok(db_, operation_row("op-00002", "key-2"));
  exec_ok(db_, attempt_row("op-00002", 1));
  exec_ok(db_, attempt_row("op-00002", 2));
  exec_ok(db_, "INSERT INTO operation_dependencies VALUES ('r1', 'op-00002', 'op-00001')");
  exec_ok(db_, "INSERT INTO transfer_checkpoints VALUES ('r1', 'op-00002', 'logical', 0, NULL, NULL, 5, NULL, NULL, 1)");

  // Waited for by op-00002: restricted.
  exec_refused(db_, "DELETE FROM operation_tasks WHERE operation_id = 'op-00001'", fk);

  exec_ok(db_, "DELETE FROM operation_tasks WHERE operation_id = 'op-00002'");
  EXPECT_EQ(count("SELECT count(*) FROM operation_dependencies"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM operation_attempts WHERE operation_id = 'op-00002'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_checkpoints"), 0);

  // A receipt pins its operation.
  exec_ok(db_,
          "INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state)"
          " VALUES ('r1', 'op-00001', 'cm-1', 'req', 'acknowledged')");
  exec_refused(db_, "DELETE FROM operation_tasks WHERE operation_id = 'op-00001'", fk);
  exec_ok(db_, "DELETE FROM mutation_receipts");
  exec_ok(db_, "DELETE FROM operation_tasks WHERE operation_id = 'op-00001'");
  EXPECT_EQ(count("SELECT count(*) FROM operation_attempts"), 0);
}

TEST_F(SchemaJournal, remote_apply_rows_pin_their_attempts) {
  exec_ok(db_, checkpoint_values("op-00001", "apply-01"));
  exec_ok(db_, Lease{}.sql());
  exec_ok(db_, attempt_row("op-00001", 2));

  // The checkpoint names attempt 1; then it moves to attempt 2 and only the lease names attempt 1.
  exec_refused(db_, "DELETE FROM operation_attempts WHERE attempt_number = 1", fk);
  exec_ok(db_, "UPDATE remote_apply_checkpoints SET attempt_number = 2");
  exec_refused(db_, "DELETE FROM operation_attempts WHERE attempt_number = 1", fk);
  exec_refused(db_, "DELETE FROM remote_apply_checkpoints", fk);
  exec_refused(db_, "DELETE FROM operation_tasks", fk);

  exec_ok(db_, "DELETE FROM remote_apply_lease_facts");
  exec_ok(db_, "DELETE FROM operation_attempts WHERE attempt_number = 1");
  exec_refused(db_, "DELETE FROM operation_attempts WHERE attempt_number = 2", fk);

  // Without lease facts the checkpoint follows its item runtime row.
  exec_ok(db_, "DELETE FROM item_runtime_states");
  EXPECT_EQ(count("SELECT count(*) FROM remote_apply_checkpoints"), 0);
  exec_ok(db_, "DELETE FROM operation_tasks");
}

TEST_F(SchemaJournal, item_runtime_delete_is_refused_while_its_checkpoint_has_a_lease) {
  exec_ok(db_, checkpoint_values("op-00001", "apply-01"));
  exec_ok(db_, Lease{}.sql());
  exec_refused(db_, "DELETE FROM item_runtime_states", fk);
  EXPECT_EQ(count("SELECT count(*) FROM remote_apply_checkpoints"), 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
