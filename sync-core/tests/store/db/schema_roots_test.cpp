#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::authority_generation_row;
using test::blob;
using test::Case;
using test::check;
using test::exec_ok;
using test::exec_refused;
using test::fk;
using test::run_cases;
using test::unique;

class SchemaRoots : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db_, "INSERT INTO sync_root_platforms VALUES ('r1', 'windows', " + blob(16, 0x11) + ", 1)");
    exec_ok(db_, "INSERT INTO sync_scopes VALUES ('r1', 's1', '/', 'owner')");
    exec_ok(db_, "INSERT INTO sync_scopes VALUES ('r1', 's2', '/shared', 'reader')");
    exec_ok(db_,
            "INSERT INTO sync_tree_items (root_key, item_id, parent_item_id, scope_id, kind, name, revision, "
            "modified_unix_ms, tombstone, owner_id) VALUES ('r1', 'i1', NULL, 's1', 'folder', 'top', 1, 0, 0, 7)");
    exec_ok(db_,
            "INSERT INTO sync_tree_items (root_key, item_id, parent_item_id, scope_id, kind, name, revision, "
            "modified_unix_ms, tombstone, owner_id) VALUES ('r1', 'i2', NULL, 's2', 'folder', 'shared', 1, 0, 0, 8)");
    exec_ok(db_, "INSERT INTO scope_root_identities VALUES ('r1', 's1', 'i1')");
    exec_ok(db_, authority_generation_row("r1", 1));
    exec_ok(db_, "INSERT INTO root_authority_state VALUES ('r1', 1, 0)");
  }
};

TEST_F(SchemaRoots, valid_rows_are_accepted_and_a_root_starts_from_its_defaults) {
  exec_ok(db_, "INSERT INTO root_switch_control VALUES (1, 1)");
  exec_ok(db_, "INSERT INTO root_switch_registry VALUES (1, 1, 7, x'7b7d')");
  exec_ok(db_, authority_generation_row("r1", 2));
  exec_ok(db_, "UPDATE root_authority_state SET active_authority_generation = 2, recovery_projection_revision = 1");

  EXPECT_EQ(count("SELECT next_local_observation_order FROM sync_roots WHERE root_key = 'r1'"), 1);
  EXPECT_EQ(count("SELECT active_collision_entry_count + staging_collision_entry_count + collision_plan_scope_count"
                  " + collision_plan_task_count + collision_plan_upsert_count + collision_plan_remove_count"
                  " + collision_plan_resync_count + collision_plan_local_count + collision_plan_placeholder_count"
                  " + collision_plan_observed_rows + collision_plan_task_order FROM sync_roots"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM sync_roots WHERE active_collision_scan_id IS NULL AND"
                  " collision_plan_pending_scan_id IS NULL AND collision_plan_phase IS NULL"),
            1);
  // The collision columns are unchecked: a staging scan opens with 32 zero bytes.
  exec_ok(db_,
          "UPDATE sync_roots SET staging_collision_scan_id = 'scan-1', staging_collision_digest = zeroblob(32),"
          " staging_collision_terminal_digest = zeroblob(32) WHERE root_key = 'r1'");
  // A second platform root with its own tag.
  exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r2')");
  exec_ok(db_, "INSERT INTO sync_root_platforms VALUES ('r2', 'macos', " + blob(16, 0x22) + ", 3)");
  // A document at the size bound.
  exec_ok(db_, "UPDATE root_switch_registry SET revision = 8, document = zeroblob(4194304)");
}

TEST_F(SchemaRoots, constraints_refuse_bad_rows) {
  exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r2')");
  exec_ok(db_, "INSERT INTO root_switch_control VALUES (1, 1)");
  const std::vector<Case> cases = {
      {"observation order zero", "UPDATE sync_roots SET next_local_observation_order = 0", check},
      {"platform word", "INSERT INTO sync_root_platforms VALUES ('r2', 'linux', " + blob(16, 0x22) + ", 1)", check},
      {"registration tag of 15 bytes", "INSERT INTO sync_root_platforms VALUES ('r2', 'windows', " + blob(15, 0x22) + ", 1)",
       check},
      {"registration tag of 17 bytes", "INSERT INTO sync_root_platforms VALUES ('r2', 'windows', " + blob(17, 0x22) + ", 1)",
       check},
      {"registration version zero", "INSERT INTO sync_root_platforms VALUES ('r2', 'windows', " + blob(16, 0x22) + ", 0)",
       check},
      {"registration tag of another root",
       "INSERT INTO sync_root_platforms VALUES ('r2', 'windows', " + blob(16, 0x11) + ", 1)", unique},
      {"second platform row of a root",
       "INSERT INTO sync_root_platforms VALUES ('r1', 'windows', " + blob(16, 0x22) + ", 1)", unique},
      {"platform of an unknown root", "INSERT INTO sync_root_platforms VALUES ('r9', 'windows', " + blob(16, 0x22) + ", 1)",
       fk},
      {"scope of an unknown root", "INSERT INTO sync_scopes VALUES ('r9', 's1', '/', 'owner')", fk},
      {"scope root item id empty", "INSERT INTO scope_root_identities VALUES ('r1', 's2', '')", check},
      {"scope root item id of 1025 characters",
       "INSERT INTO scope_root_identities VALUES ('r1', 's2', '" + std::string(1025, 'i') + "')", check},
      {"item already the root of another scope", "INSERT INTO scope_root_identities VALUES ('r1', 's2', 'i1')", unique},
      {"scope root item not in the tree", "INSERT INTO scope_root_identities VALUES ('r1', 's2', 'i9')", fk},
      {"scope root of an unknown scope", "INSERT INTO scope_root_identities VALUES ('r1', 's9', 'i2')", fk},
      {"authority generation zero",
       "INSERT INTO root_authority_generations VALUES ('r1', 0, " + blob(32) + ", " + blob(32) + ", " + blob(32) + ", " +
           blob(32) + ", " + blob(16) + ", 1, 1)",
       check},
      {"account binding of 31 bytes",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(31) + ", " + blob(32) + ", " + blob(32) + ", " +
           blob(32) + ", " + blob(16) + ", 1, 1)",
       check},
      {"environment binding of 33 bytes",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(32) + ", " + blob(33) + ", " + blob(32) + ", " +
           blob(32) + ", " + blob(16) + ", 1, 1)",
       check},
      {"root directory identity of 16 bytes",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(32) + ", " + blob(32) + ", " + blob(16) + ", " +
           blob(32) + ", " + blob(16) + ", 1, 1)",
       check},
      {"root incarnation empty",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(32) + ", " + blob(32) + ", " + blob(32) +
           ", x'', " + blob(16) + ", 1, 1)",
       check},
      {"root tag of 32 bytes",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(32) + ", " + blob(32) + ", " + blob(32) + ", " +
           blob(32) + ", " + blob(32) + ", 1, 1)",
       check},
      {"provider version zero",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(32) + ", " + blob(32) + ", " + blob(32) + ", " +
           blob(32) + ", " + blob(16) + ", 0, 1)",
       check},
      {"creation revision zero",
       "INSERT INTO root_authority_generations VALUES ('r1', 2, " + blob(32) + ", " + blob(32) + ", " + blob(32) + ", " +
           blob(32) + ", " + blob(16) + ", 1, 0)",
       check},
      {"generation of an unknown root", authority_generation_row("r9", 1), fk},
      {"active generation that does not exist", "INSERT INTO root_authority_state VALUES ('r2', 1, 0)", fk},
      {"negative recovery projection revision", "UPDATE root_authority_state SET recovery_projection_revision = -1",
       check},
      {"second control row", "INSERT INTO root_switch_control VALUES (2, 1)", check},
      {"control row again", "INSERT INTO root_switch_control VALUES (1, 1)", unique},
      {"registry not required", "INSERT INTO root_switch_control VALUES (1, 0)", check},
      {"second registry row", "INSERT INTO root_switch_registry VALUES (2, 1, 1, x'00')", check},
      {"registry document version 2", "INSERT INTO root_switch_registry VALUES (1, 2, 1, x'00')", check},
      {"registry revision zero", "INSERT INTO root_switch_registry VALUES (1, 1, 0, x'00')", check},
      {"empty registry document", "INSERT INTO root_switch_registry VALUES (1, 1, 1, x'')", check},
      {"registry document over 4 MiB", "INSERT INTO root_switch_registry VALUES (1, 1, 1, zeroblob(4194305))", check},
  };
  run_cases(db_, cases);
  EXPECT_EQ(count("SELECT count(*) FROM sync_root_platforms"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM scope_root_identities"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM root_authority_generations"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM root_switch_registry"), 0);
}

TEST_F(SchemaRoots, registry_row_needs_the_control_row) {
  exec_refused(db_, "INSERT INTO root_switch_registry VALUES (1, 1, 1, x'00')", fk);
  exec_ok(db_, "INSERT INTO root_switch_control VALUES (1, 1)");
  exec_ok(db_, "INSERT INTO root_switch_registry VALUES (1, 1, 1, x'00')");
}

TEST_F(SchemaRoots, root_switch_guards_refuse_all_but_the_next_revision) {
  exec_ok(db_, "INSERT INTO root_switch_control VALUES (1, 1)");
  exec_ok(db_, "INSERT INTO root_switch_registry VALUES (1, 1, 7, x'01')");
  const std::vector<Case> refused = {
      {"control rewritten unchanged", "UPDATE root_switch_control SET registry_required = 1",
       "root switch control is immutable"},
      {"control key changed", "UPDATE root_switch_control SET singleton = 2", "root switch control is immutable"},
      {"control deleted", "DELETE FROM root_switch_control", "root switch control is retained"},
      {"same revision, same document", "UPDATE root_switch_registry SET revision = 7",
       "root switch registry revision is monotonic"},
      {"same revision, new document", "UPDATE root_switch_registry SET document = x'02'",
       "root switch registry revision is monotonic"},
      {"revision skipped", "UPDATE root_switch_registry SET revision = 9, document = x'02'",
       "root switch registry revision is monotonic"},
      {"revision lowered", "UPDATE root_switch_registry SET revision = 6, document = x'02'",
       "root switch registry revision is monotonic"},
      {"document version changed", "UPDATE root_switch_registry SET revision = 8, document_version = 2",
       "root switch registry revision is monotonic"},
      {"singleton changed", "UPDATE root_switch_registry SET revision = 8, singleton = 2",
       "root switch registry revision is monotonic"},
      {"revision cleared", "UPDATE root_switch_registry SET revision = NULL",
       "root switch registry revision is monotonic"},
      {"registry deleted", "DELETE FROM root_switch_registry", "root switch registry is retained"},
  };
  run_cases(db_, refused);
  EXPECT_EQ(count("SELECT revision FROM root_switch_registry WHERE document = x'01'"), 7);

  exec_ok(db_, "UPDATE root_switch_registry SET revision = 8, document = x'02'");
  exec_ok(db_, "UPDATE root_switch_registry SET revision = revision + 1");
  EXPECT_EQ(count("SELECT revision FROM root_switch_registry WHERE document = x'02'"), 9);
  // The revision rule still holds after a valid step.
  exec_refused(db_, "UPDATE root_switch_registry SET revision = 9", "root switch registry revision is monotonic");
}

TEST_F(SchemaRoots, scope_root_identity_follows_its_scope_and_its_item) {
  exec_ok(db_, "INSERT INTO scope_root_identities VALUES ('r1', 's2', 'i2')");

  // The tree item goes (its scope stays): the identity goes with it.
  exec_ok(db_, "DELETE FROM sync_tree_items WHERE item_id = 'i2'");
  EXPECT_EQ(count("SELECT count(*) FROM scope_root_identities WHERE scope_id = 's2'"), 0);

  // The scope goes (its root item lives in another scope): the identity goes with it.
  exec_ok(db_, "INSERT INTO sync_tree_items (root_key, item_id, parent_item_id, scope_id, kind, name, revision, "
               "modified_unix_ms, tombstone, owner_id) VALUES ('r1', 'i3', 'i1', 's1', 'folder', 'mount', 1, 0, 0, 8)");
  exec_ok(db_, "INSERT INTO scope_root_identities VALUES ('r1', 's2', 'i3')");
  exec_ok(db_, "DELETE FROM sync_scopes WHERE scope_id = 's2'");
  EXPECT_EQ(count("SELECT count(*) FROM scope_root_identities"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_tree_items WHERE item_id = 'i3'"), 1);

  // A scope that tree items still belong to cannot go (no delete action).
  exec_refused(db_, "DELETE FROM sync_scopes WHERE scope_id = 's1'", fk);
}

TEST_F(SchemaRoots, authority_generation_is_held_by_the_state_row_until_retired) {
  exec_refused(db_, "DELETE FROM root_authority_generations", fk);

  // Retirement clears only the pointer; no generation row is touched.
  exec_ok(db_, "UPDATE root_authority_state SET active_authority_generation = NULL, recovery_projection_revision = 1");
  EXPECT_EQ(count("SELECT count(*) FROM root_authority_generations"), 1);
  exec_ok(db_, "DELETE FROM root_authority_generations");
}

TEST_F(SchemaRoots, root_delete_takes_its_platform_row_but_not_past_restricting_rows) {
  exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r2')");
  exec_ok(db_, "INSERT INTO sync_root_platforms VALUES ('r2', 'macos', " + blob(16, 0x22) + ", 1)");
  exec_ok(db_, authority_generation_row("r2", 1));
  exec_ok(db_, "INSERT INTO root_authority_state VALUES ('r2', NULL, 0)");

  exec_refused(db_, "DELETE FROM sync_roots WHERE root_key = 'r2'", fk);
  exec_ok(db_, "DELETE FROM root_authority_generations WHERE root_key = 'r2'");
  exec_refused(db_, "DELETE FROM sync_roots WHERE root_key = 'r2'", fk);  // the state row restricts too
  EXPECT_EQ(count("SELECT count(*) FROM sync_root_platforms WHERE root_key = 'r2'"), 1);

  exec_ok(db_, "DELETE FROM root_authority_state WHERE root_key = 'r2'");
  exec_ok(db_, "DELETE FROM sync_roots WHERE root_key = 'r2'");
  EXPECT_EQ(count("SELECT count(*) FROM sync_root_platforms WHERE root_key = 'r2'"), 0);
  // The freed tag may be registered again.
  exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r3')");
  exec_ok(db_, "INSERT INTO sync_root_platforms VALUES ('r3', 'windows', " + blob(16, 0x22) + ", 1)");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
