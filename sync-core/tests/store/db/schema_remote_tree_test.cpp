#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::Case;
using test::check;
using test::exec_ok;
using test::exec_refused;
using test::fk;
using test::run_cases;
using test::unique;

std::string tree_item(const std::string& table, const std::string& item, const std::string& parent,
                      const std::string& scope, const std::string& modified = "0") {
  return "INSERT INTO " + table + " VALUES ('r1', '" + item + "', " + parent + ", '" + scope +
         "', 'folder', 'name-" + item + "', 1, " + modified + ", 0, 7, NULL, NULL)";
}

// A stage header with every value valid; `tail` overrides owner .. expected_count.
std::string stage_header(const std::string& root, const std::string& stage,
                         const std::string& tail = "x'" + std::string(64, 'a') +
                                                   "', '[1]', 'windows', NULL, 1, 5, 2, 'i1', 'm1', 'mu1', 'ns1',"
                                                   " 'scope-1', 'owner', 2") {
  return "INSERT INTO subtree_stage_headers (root_key, stage_id, owner, generations, platform, authority_generation,"
         " checkpoint_generation, position, cause_revision, root_item_id, manifest_id, mutation_id,"
         " namespace_generation, declared_scope, role, expected_count) VALUES ('" +
         root + "', '" + stage + "', " + tail + ")";
}

std::string stage_row(const std::string& stage, const std::string& item, const std::string& parent,
                      const std::string& component, int ordinal, const std::string& json = "'{}'") {
  return "INSERT INTO subtree_stage_rows VALUES ('r1', '" + stage + "', '" + item + "', " + parent + ", '" +
         component + "', " + std::to_string(ordinal) + ", 1, " + json + ")";
}

class SchemaRemoteTree : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db_, "INSERT INTO sync_scopes VALUES ('r1', 's1', '/', 'owner')");
    exec_ok(db_, tree_item("sync_tree_items", "i1", "NULL", "s1"));
    exec_ok(db_, tree_item("sync_tree_items", "i2", "'i1'", "s1"));
    exec_ok(db_, "INSERT INTO local_tree_entries (root_key, relative_path, local_identity, kind, size,"
                 " modified_unix_ms, last_scan_id) VALUES ('r1', 'docs', 'fid-1', 'folder', 0, 0, 'scan-1')");
    exec_ok(db_, stage_header("r1", "st1"));
  }
};

TEST_F(SchemaRemoteTree, valid_rows_are_accepted) {
  EXPECT_EQ(count("SELECT missing FROM local_tree_entries"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM subtree_stage_headers WHERE row_count = 0 AND sealed = 0 AND accepted = 0"
                  " AND canonical_scope IS NULL"),
            1);
  exec_ok(db_, "INSERT INTO item_local_links VALUES ('r1', 'i1', 'docs', 'fid-1')");
  exec_ok(db_, "INSERT INTO sync_checkpoints VALUES ('r1', 'cursor-1', 1, 0)");
  exec_ok(db_, "INSERT INTO unknown_tombstones VALUES ('r1', 'gone', 4)");
  exec_ok(db_, "INSERT INTO remote_item_causes VALUES ('r1', 'i2', 0, 'i1', 0, 3, 2)");
  exec_ok(db_, stage_row("st1", "i2", "'i1'", "a.txt", 0));
  exec_ok(db_, stage_row("st1", "i3", "'i1'", "b.txt", 1, "'" + std::string(262144, 'x') + "'"));
  exec_ok(db_, "UPDATE subtree_stage_headers SET row_count = 2, sealed = 1, accepted = 1, canonical_scope = 's1'");
  exec_ok(db_, "INSERT INTO bootstrap_baselines VALUES ('r1', 'cursor-0', 1)");
  exec_ok(db_, "INSERT INTO bootstrap_scopes VALUES ('r1', 'bs1', '/', 'owner')");
  exec_ok(db_, tree_item("bootstrap_tree_items", "i1", "NULL", "bs1"));
  exec_ok(db_, "INSERT INTO bootstrap_link_retentions VALUES ('r1', 'i1', 'docs', NULL)");
  // Unchecked words and flags are the store's business.
  exec_ok(db_, "UPDATE sync_tree_items SET kind = 'other', tombstone = 2 WHERE item_id = 'i2'");
  exec_ok(db_, "UPDATE local_tree_entries SET missing = 5");
}

TEST_F(SchemaRemoteTree, constraints_refuse_bad_rows) {
  exec_ok(db_, stage_row("st1", "i2", "'i1'", "a.txt", 0));
  exec_ok(db_, "INSERT INTO bootstrap_scopes VALUES ('r1', 'bs1', '/', 'owner')");
  const std::string owner = "x'" + std::string(64, 'a') + "'";
  const std::string header_tail = "'[1]', 'windows', NULL, 1, ";
  const std::vector<Case> cases = {
      {"negative modified time", tree_item("sync_tree_items", "i9", "NULL", "s1", "-1"), check},
      {"tree item of an unknown scope", tree_item("sync_tree_items", "i9", "NULL", "s9"), fk},
      {"tree item of an unknown root",
       "INSERT INTO sync_tree_items VALUES ('r9', 'i9', NULL, 's1', 'file', 'n', 1, 0, 0, 7, NULL, NULL)", fk},
      {"bootstrap item with a negative modified time", tree_item("bootstrap_tree_items", "i9", "NULL", "bs1", "-1"),
       check},
      {"bootstrap item in a live scope only", tree_item("bootstrap_tree_items", "i9", "NULL", "s1"), fk},
      {"bootstrap scope of an unknown root", "INSERT INTO bootstrap_scopes VALUES ('r9', 's1', '/', 'owner')", fk},
      {"bootstrap baseline of an unknown root", "INSERT INTO bootstrap_baselines VALUES ('r9', 'c', 1)", fk},
      {"retention of an unknown root", "INSERT INTO bootstrap_link_retentions VALUES ('r9', 'i1', 'docs', NULL)", fk},
      {"checkpoint of an unknown root", "INSERT INTO sync_checkpoints VALUES ('r9', 'c', 1, 0)", fk},
      {"tombstone of an unknown root", "INSERT INTO unknown_tombstones VALUES ('r9', 'i1', 1)", fk},
      {"scan entry of an unknown root",
       "INSERT INTO local_tree_entries VALUES ('r9', 'p', 'fid', 'file', 0, 0, 0, 'scan-1')", fk},
      {"link to an unknown scan entry", "INSERT INTO item_local_links VALUES ('r1', 'i1', 'nowhere', NULL)", fk},
      {"link to an unknown tree item", "INSERT INTO item_local_links VALUES ('r1', 'i9', 'docs', NULL)", fk},
      {"negative cause position", "INSERT INTO remote_item_causes VALUES ('r1', 'i2', -1, NULL, NULL, NULL, NULL)",
       check},
      {"negative lazy revision", "INSERT INTO remote_item_causes VALUES ('r1', 'i2', 0, NULL, -1, NULL, NULL)", check},
      {"cause of an unknown item", "INSERT INTO remote_item_causes VALUES ('r1', 'i9', 0, NULL, NULL, NULL, NULL)",
       fk},
      {"owner of 31 bytes",
       stage_header("r1", "st2", "x'" + std::string(62, 'a') + "', " + header_tail +
                                     "5, 2, 'i1', 'm1', 'mu1', 'ns1', 'scope-1', 'owner', 2"),
       check},
      {"negative stage position",
       stage_header("r1", "st2", owner + ", " + header_tail + "-1, 2, 'i1', 'm1', 'mu1', 'ns1', 'scope-1', 'owner', 2"),
       check},
      {"negative cause revision",
       stage_header("r1", "st2", owner + ", " + header_tail + "5, -1, 'i1', 'm1', 'mu1', 'ns1', 'scope-1', 'owner', 2"),
       check},
      {"expected count zero",
       stage_header("r1", "st2", owner + ", " + header_tail + "5, 2, 'i1', 'm1', 'mu1', 'ns1', 'scope-1', 'owner', 0"),
       check},
      {"stage of an unknown root", stage_header("r9", "st2"), fk},
      {"negative row count", "UPDATE subtree_stage_headers SET row_count = -1", check},
      {"sealed flag 2", "UPDATE subtree_stage_headers SET sealed = 2", check},
      {"accepted flag 2", "UPDATE subtree_stage_headers SET accepted = 2", check},
      {"negative ordinal", stage_row("st1", "i3", "'i1'", "b.txt", -1), check},
      {"negative staged revision",
       "INSERT INTO subtree_stage_rows VALUES ('r1', 'st1', 'i3', 'i1', 'b.txt', 1, -1, '{}')", check},
      {"item record of 262145 characters",
       stage_row("st1", "i3", "'i1'", "b.txt", 1, "'" + std::string(262145, 'x') + "'"), check},
      {"ordinal taken", stage_row("st1", "i3", "'i1'", "b.txt", 0), unique},
      {"name taken under the parent", stage_row("st1", "i3", "'i1'", "a.txt", 1), unique},
      {"item staged twice", stage_row("st1", "i2", "'i1'", "b.txt", 1), unique},
      {"row of an unknown stage", stage_row("st9", "i3", "'i1'", "b.txt", 1), fk},
  };
  run_cases(db_, cases);
  EXPECT_EQ(count("SELECT count(*) FROM subtree_stage_rows"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM subtree_stage_headers WHERE row_count = 0 AND sealed = 0"), 1);
}

TEST_F(SchemaRemoteTree, staged_names_collide_only_under_one_parent_of_one_stage) {
  exec_ok(db_, stage_header("r1", "st2"));
  exec_ok(db_, stage_row("st1", "i2", "'i1'", "a.txt", 0));
  // The same parent and name in another stage.
  exec_ok(db_, stage_row("st2", "i2", "'i1'", "a.txt", 0));
  // Another parent in the same stage.
  exec_ok(db_, stage_row("st1", "i3", "'i2'", "a.txt", 1));
  // Rows without a parent are not compared.
  exec_ok(db_, stage_row("st1", "i4", "NULL", "top", 2));
  exec_ok(db_, stage_row("st1", "i5", "NULL", "top", 3));
  EXPECT_EQ(count("SELECT count(*) FROM subtree_stage_rows"), 5);
}

TEST_F(SchemaRemoteTree, deletes_follow_the_keys) {
  exec_ok(db_, "INSERT INTO remote_item_causes VALUES ('r1', 'i2', 3, NULL, NULL, NULL, NULL)");
  exec_ok(db_, "INSERT INTO item_local_links VALUES ('r1', 'i1', 'docs', NULL)");
  exec_ok(db_, stage_row("st1", "i2", "'i1'", "a.txt", 0));

  // A cause goes with its item.
  exec_ok(db_, "DELETE FROM sync_tree_items WHERE item_id = 'i2'");
  EXPECT_EQ(count("SELECT count(*) FROM remote_item_causes"), 0);

  // A link holds both its item and its scan entry (no delete action).
  exec_refused(db_, "DELETE FROM sync_tree_items WHERE item_id = 'i1'", fk);
  exec_refused(db_, "DELETE FROM local_tree_entries", fk);
  exec_ok(db_, "DELETE FROM item_local_links");
  exec_ok(db_, "DELETE FROM sync_tree_items WHERE item_id = 'i1'");
  exec_ok(db_, "DELETE FROM local_tree_entries");

  // A stage restricts its root; deleting the header discards its rows.
  exec_ok(db_, "DELETE FROM sync_scopes");
  exec_refused(db_, "DELETE FROM sync_roots", fk);
  exec_ok(db_, "DELETE FROM subtree_stage_headers WHERE stage_id = 'st1'");
  EXPECT_EQ(count("SELECT count(*) FROM subtree_stage_rows"), 0);
  exec_ok(db_, "DELETE FROM sync_roots");
}

TEST_F(SchemaRemoteTree, bootstrap_promotion_copies_rows_with_deferred_keys) {
  exec_ok(db_, "INSERT INTO bootstrap_scopes VALUES ('r1', 's2', '/shared', 'reader')");
  exec_ok(db_, tree_item("bootstrap_tree_items", "b1", "NULL", "s2"));
  // Items first, scopes second: only the deferred check at commit makes that order legal.
  exec_ok(db_,
          "BEGIN; PRAGMA defer_foreign_keys = ON;"
          " INSERT INTO sync_tree_items SELECT * FROM bootstrap_tree_items WHERE root_key = 'r1';"
          " INSERT INTO sync_scopes SELECT * FROM bootstrap_scopes WHERE root_key = 'r1';"
          " DELETE FROM bootstrap_tree_items WHERE root_key = 'r1';"
          " DELETE FROM bootstrap_scopes WHERE root_key = 'r1';"
          " COMMIT");
  EXPECT_EQ(count("SELECT count(*) FROM sync_tree_items WHERE item_id = 'b1' AND scope_id = 's2'"), 1);

  // Without the scope the commit itself fails.
  auto r = db_.execute_batch(
      "BEGIN; PRAGMA defer_foreign_keys = ON;"
      " INSERT INTO sync_tree_items VALUES ('r1', 'b2', NULL, 's3', 'file', 'n', 1, 0, 0, 7, NULL, NULL);"
      " COMMIT");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_constraint()) << r.error().describe();
  exec_ok(db_, "ROLLBACK");
  EXPECT_EQ(count("SELECT count(*) FROM sync_tree_items WHERE item_id = 'b2'"), 0);
}

TEST_F(SchemaRemoteTree, readiness_probe_indexes_exist_under_their_names) {
  exec_ok(db_,
          "SELECT 1 FROM operation_tasks INDEXED BY subtree_operation_item_idx"
          " WHERE root_key = 'r1' AND affected_identities = '[\"i1\"]' AND intent = 'create_placeholder'");
  exec_ok(db_,
          "SELECT 1 FROM remote_apply_checkpoints INDEXED BY subtree_checkpoint_item_idx"
          " WHERE root_key = 'r1' AND item_id = 'i1'");
  exec_ok(db_,
          "SELECT 1 FROM mutation_echo_expectations INDEXED BY subtree_echo_item_idx"
          " WHERE root_key = 'r1' AND expected_item_id = 'i1'");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
