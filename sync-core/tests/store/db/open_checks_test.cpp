#include "store/db/open_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/namespace_restoration_rows.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a store, closes it, then lets a test write rows through a plain
// connection (foreign keys off, as an older or damaged build might have).
class OpenChecks : public test::TempDirTest {
 protected:
  void SetUp() override {
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
  }
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void write(const std::string& sql) {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_write);
    ASSERT_TRUE(c);
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }

  std::expected<StateStore, StoreError> reopen() { return create_state_store_file(path()); }

  void expect_refused(std::optional<StoreValidationFailure> reason,
                      StoreErrorKind kind = StoreErrorKind::incompatible_schema,
                      StoreOperation operation = StoreOperation::migration, std::string_view stage = {}) {
    const auto before = file_bytes(path());
    auto s = reopen();
    ASSERT_FALSE(s) << "store was accepted";
    ASSERT_TRUE(s.error().is_database()) << s.error().describe();
    EXPECT_EQ(s.error().database.operation, operation);
    EXPECT_EQ(s.error().database.kind, kind) << s.error().describe();
    EXPECT_EQ(s.error().database.validation, reason) << s.error().describe();
    if (!stage.empty()) EXPECT_EQ(log_fields(s.error())->validation_stage, stage);
    EXPECT_EQ(file_bytes(path()), before);
  }

  static std::string task(const std::string& root, const std::string& id, const std::string& intent = "upsert_metadata") {
    return "INSERT INTO operation_tasks VALUES ('" + root + "', '" + id + "', 'plan', 1, '" + intent +
           "', 'metadata', 'p4_background', '[]', '[]', NULL, '[]', '{}', 'key-" + id + "', 1);";
  }
  // The attempt 0 every written task has.
  static std::string first_attempt(const std::string& root, const std::string& id) {
    return "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('" + root +
           "', '" + id + "', 0, 'pending');";
  }
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST_F(OpenChecks, identifier_bounds_of_reopened_rows) {
  for (std::size_t length : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(length);
    const std::string root = repeat('r', length);
    write("DELETE FROM operation_dependencies; DELETE FROM operation_tasks; DELETE FROM sync_roots;"
          "INSERT INTO sync_roots (root_key) VALUES ('" + root + "');" + task(root, "a") + task(root, "b") +
          "INSERT INTO operation_dependencies VALUES ('" + root + "', 'a', 'b');" + first_attempt(root, "a") +
          first_attempt(root, "b"));
    if (length == 1024) {
      auto s = reopen();
      EXPECT_TRUE(s) << s.error().describe();
    } else {
      expect_refused(StoreValidationFailure::reopen_bounds_invalid);
    }
  }
}

TEST_F(OpenChecks, reservation_digest_must_be_32_bytes) {
  // The schema refuses such rows; only a store written without its checks
  // holds them. The history is append-only, so each case starts afresh.
  for (int length : {31, 33}) {
    SCOPED_TRACE(length);
    std::filesystem::remove(path());
    SetUp();
    write("PRAGMA ignore_check_constraints = ON; INSERT INTO sync_roots (root_key) VALUES ('r');" + task("r", "a") +
          "INSERT INTO local_mutation_plan_reservation_history VALUES ('r', 'a', zeroblob(" + std::to_string(length) +
          "));");
    expect_refused(StoreValidationFailure::reopen_bounds_invalid);
  }
}

TEST_F(OpenChecks, foreign_key_violation_is_refused) {
  write(task("no-such-root", "a"));
  expect_refused(StoreValidationFailure::foreign_key_violation);
}

TEST_F(OpenChecks, platform_identity_encodings) {
  const std::string tail = "00112233445566778899aabbccddeeff0011223344556677";  // 24 bytes, never examined
  struct Case {
    const char* name;
    std::string key_hex;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"file", "564C574B" "01" "01" "0000" + tail, true},
      {"folder", "564C574B" "01" "02" "0000" + tail, true},
      {"kind 3", "564C574B" "01" "03" "0000" + tail, false},
      {"non-zero byte 6", "564C574B" "01" "01" "0100" + tail, false},
      {"format 2", "564C574B" "02" "01" "0000" + tail, false},
      {"wrong magic", "564C574C" "01" "01" "0000" + tail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    write("INSERT INTO sync_roots (root_key) VALUES ('r');"
          "INSERT INTO root_authority_generations VALUES ('r', 1, zeroblob(32), zeroblob(32), x'" + c.key_hex +
          "', zeroblob(32), zeroblob(16), 1, 1);");
    if (c.accepted) {
      auto s = reopen();
      EXPECT_TRUE(s) << s.error().describe();
    } else {
      expect_refused(StoreValidationFailure::platform_identity_encoding_invalid);
    }
  }
}

TEST_F(OpenChecks, identity_stored_as_text_is_a_read_failure) {
  write("INSERT INTO sync_roots (root_key) VALUES ('r');"
        "INSERT INTO root_authority_generations VALUES ('r', 1, zeroblob(32), zeroblob(32), '" + repeat('k', 32) +
        "', zeroblob(32), zeroblob(16), 1, 1);");
  expect_refused(std::nullopt, StoreErrorKind::sqlite);
}

TEST(OpenCheckEncodings, logical_identity_encodings) {
  // A conflict generation drags in a long chain of parent rows; the check
  // reads one column of one table, so it is exercised on that table alone.
  auto c = sql::Connection::open(":memory:", sql::OpenMode::read_write_create);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("CREATE TABLE conflict_generations (planned_local_object_identity)"));
  const std::string digest = std::string(64, '7');
  struct Case {
    const char* name;
    std::string value_sql;
    std::optional<StoreValidationFailure> reason;
    StoreErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"well formed", "x'564C4F4401" + digest + "'", std::nullopt, StoreErrorKind::sqlite},
      {"version 2", "x'564C4F4402" + digest + "'", StoreValidationFailure::logical_identity_encoding_invalid,
       StoreErrorKind::incompatible_schema},
      {"36 bytes", "x'564C4F4401" + digest.substr(2) + "'", StoreValidationFailure::logical_identity_encoding_invalid,
       StoreErrorKind::incompatible_schema},
      {"platform magic", "x'564C574B01" + digest + "'", StoreValidationFailure::logical_identity_encoding_invalid,
       StoreErrorKind::incompatible_schema},
      {"not a blob", "'VLOD'", std::nullopt, StoreErrorKind::sqlite},
      {"null", "NULL", std::nullopt, StoreErrorKind::sqlite},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->execute_batch("DELETE FROM conflict_generations; INSERT INTO conflict_generations VALUES (" +
                                 k.value_sql + ")"));
    auto r = check_logical_identity_encodings(*c);
    if (std::string_view(k.name) == "well formed") {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.kind, k.kind);
    EXPECT_EQ(r.error().database.validation, k.reason);
  }
}

TEST_F(OpenChecks, unproven_or_damaged_rows_are_refused) {
  struct Case {
    const char* name;
    std::string rows;
    StoreValidationFailure reason;
    StoreOperation operation = StoreOperation::migration;
  };
  const std::vector<Case> cases = {
      // A control row promises a registry; without one the store is damaged.
      {"registry required but missing", "INSERT INTO root_switch_control VALUES (1, 1);",
       StoreValidationFailure::root_registry_invalid, StoreOperation::load},
      {"collision scan state", "INSERT INTO sync_roots (root_key, active_collision_scan_id) VALUES ('r', 's');",
       StoreValidationFailure::local_mutation_certificate_invalid},
      {"local plan task", "INSERT INTO sync_roots (root_key) VALUES ('r');" + task("r", "a", "reconcile_local_observation"),
       StoreValidationFailure::local_plan_certificate_invalid},
      {"attempt waiting for retry",
       "INSERT INTO sync_roots (root_key) VALUES ('r');" + task("r", "a") +
           "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('r', 'a', 0, 'waiting_retry');",
       StoreValidationFailure::retry_or_blocked_attempt_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    write(c.rows);
    expect_refused(c.reason, StoreErrorKind::incompatible_schema, c.operation);
  }
}

TEST_F(OpenChecks, broken_restorations_and_attempts_are_refused_at_their_stage) {
  // Reconcile tasks are proved by the local plan check, which runs first; the
  // restoration check picks its rows by payload alone, so here the
  // restoration rides on another intent.
  test::RestorationCheckpoint restoration;
  restoration.intent = "apply_remote_placement";
  write(test::restoration_rows(restoration));
  {
    auto sound = reopen();
    ASSERT_TRUE(sound) << sound.error().describe();
  }

  test::RestorationCheckpoint without_recipe = restoration;
  without_recipe.context = test::restoration_context("null");
  test::RestorationCheckpoint committed = restoration;
  committed.phase = "writer_committed";
  struct Case {
    const char* name;
    std::string rows;
    StoreValidationFailure reason;
    std::string_view stage;
  };
  const std::vector<Case> cases = {
      {"relocation context without its recipe", test::restoration_rows(without_recipe),
       StoreValidationFailure::restoration_context_invalid, "restoration_prepared_context"},
      {"committed restoration keeping its context", test::restoration_rows(committed),
       StoreValidationFailure::restoration_context_invalid, "restoration_prepared_context"},
      {"failed attempt without category",
       test::restoration_rows(restoration) + "UPDATE operation_attempts SET state='terminal_failed',"
                                             "finished_unix_ms=2000;",
       StoreValidationFailure::retry_or_blocked_attempt_invalid, "retry_and_blocked_attempt"},
      {"download block on a placement",
       test::restoration_rows(restoration) + "UPDATE operation_attempts SET state='waiting_retry',"
                                             "not_before_unix_ms=5000,failure_category='download_traffic_blocked';",
       StoreValidationFailure::retry_or_blocked_attempt_invalid, "retry_and_blocked_attempt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    write(c.rows);
    expect_refused(c.reason, StoreErrorKind::incompatible_schema, StoreOperation::migration, c.stage);
  }
}

TEST_F(OpenChecks, ordinary_rows_reopen) {
  write("INSERT INTO sync_roots (root_key) VALUES ('r');" + task("r", "a") + task("r", "b") +
        "INSERT INTO operation_dependencies VALUES ('r', 'a', 'b');"
        "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state) VALUES ('r', 'a', 0, 'runnable');" +
        first_attempt("r", "b"));
  auto s = reopen();
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(s->proposal_rowid_fence(), 0);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
