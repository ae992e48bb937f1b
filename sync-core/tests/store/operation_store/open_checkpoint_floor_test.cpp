// The claim reads a root's open remote-apply checkpoints from its
// checkpoint floor: the rows after it and the open ones listed with it. On a
// root with a long closed history and open checkpoints scattered through it
// (more in one stretch than a floor lists), those reads must find exactly
// the open rows a read of the whole table finds, and the bootstrap-absence
// removals must equal the statement that read every checkpoint of the root,
// kept here as the reference, however the history moves on.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "model/remote_apply/remote_apply_tasks.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/operation_store/open_checkpoint_floor.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::string_view reference_removals_sql =
    "SELECT checkpoint.operation_id FROM remote_apply_checkpoints AS checkpoint"
    " WHERE checkpoint.root_key=?1 AND checkpoint.effect='remove_same_link'"
    " AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.phase IN ('effect_started','platform_acknowledged')"
    " AND substr(checkpoint.operation_id,1,length(?2))=?2"
    " AND NOT EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=checkpoint.root_key"
    " AND tree.item_id=checkpoint.item_id)"
    " ORDER BY checkpoint.operation_id";

constexpr std::string_view all_open_sql =
    "SELECT rowid FROM remote_apply_checkpoints WHERE root_key=?1 AND phase<>'writer_committed'"
    " AND terminal_disposition IS NULL ORDER BY rowid";

constexpr std::string_view open_from_floor_sql =
    "SELECT rowid FROM remote_apply_checkpoints WHERE +root_key=?1"
    " AND (rowid>=?2 OR rowid IN (SELECT value FROM json_each(?3)))"
    " AND phase<>'writer_committed' AND terminal_disposition IS NULL ORDER BY rowid";

const std::vector<std::string> phases = {"running_lease",  "cache_committed",       "handle_inspected",
                                         "effect_started", "platform_acknowledged", "writer_committed"};

class OpenCheckpointFloorTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("floor.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a'),('root-b')");
    exec("INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner'),('root-b','s1','/','owner')");
  }

  core::sql::Connection& conn() { return store_->connection(); }

  void exec(std::string_view sql, core::sql::Params params = {}) {
    auto r = conn().execute(sql, params, core::sql::Caching::cached);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }

  // One applied (or still applying) item: its runtime state, its task and
  // attempt, and its checkpoint in `phase`, closed by `disposition` when set.
  // A removal of a bootstrap absence whose item left the tree is what the
  // removals read looks for.
  void checkpoint(const std::string& root, int n, const std::string& phase, const char* disposition, bool removal) {
    const std::string item = "item-" + std::to_string(n);
    const std::string op =
        (removal ? std::string(core::bootstrap_absence_task_prefix) : std::string("apply-operation-")) + std::to_string(n);
    exec("INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "platform_identity_generation) VALUES (?1,?2,'s1',4,'active','present','online_only','clean','none','none',"
         "'unspecified',3)",
         {root, item});
    if (!removal)
      exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
           "tombstone,owner_id,size,content_hash) VALUES (?1,?2,NULL,'s1','file',?2,5,0,0,1,1,NULL)",
           {root, item});
    exec("INSERT INTO operation_tasks VALUES (?1,?2,'plan',1,'apply_remote_placement','platform','p2_safety','[]',"
         "'[]',5,'[]','{}',?3,?4)",
         {root, op, "key-" + op, n});
    exec("INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES (?1,?2,1,'running')",
         {root, op});
    std::vector<std::uint8_t> token(32, 0);
    for (std::size_t i = 0; i < 4; ++i) token[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const core::sql::Param closed_by = disposition ? core::sql::Param(std::string_view(disposition)) : core::sql::Param(core::sql::null);
    exec("INSERT INTO remote_apply_checkpoints VALUES (?1,?2,?3,1,?4,5,?5,3,?6,'online_only',?7,?8,NULL)",
         {root, op, "key-" + op, item, core::sql::blob(token), removal ? "remove_same_link" : "update_online_only",
          phase, closed_by});
  }

  // Both reads the floor serves, against the reads of the whole table;
  // answers how many removals there were.
  std::size_t expect_floor_reads_equal_full_reads() {
    const auto root = as_root("root-a");
    const core::OpenCheckpointFloor floor = core::open_checkpoint_floor(*store_, root);
    auto full = conn().query_rows(all_open_sql, {"root-a"}, [](const core::sql::Row& r) { return r.i64(0); });
    auto floored = conn().query_rows(open_from_floor_sql, {"root-a", floor.from_rowid, floor.open_before},
                                     [](const core::sql::Row& r) { return r.i64(0); });
    EXPECT_TRUE(full && floored);
    if (!full || !floored) return 0;
    EXPECT_EQ(*floored, *full);
    EXPECT_FALSE(full->empty());

    auto reference = conn().query_rows(reference_removals_sql, {"root-a", core::bootstrap_absence_task_prefix},
                                       [](const core::sql::Row& r) { return r.text(0); });
    auto removals = core::pending_bootstrap_absence_removals(*store_, root);
    EXPECT_TRUE(reference && removals);
    if (!reference || !removals) return 0;
    EXPECT_EQ(*removals, *reference);
    return reference->size();
  }

  std::optional<core::StateStore> store_;
};

TEST_F(OpenCheckpointFloorTest, reads_from_the_floor_find_every_open_checkpoint_behind_closed_history) {
  std::mt19937 random(46);
  auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const std::vector<const char*> dispositions = {"blocked_mismatch", "superseded_newer_revision",
                                                 "scope_policy_fenced", "pre_effect_local_editor_handoff"};
  int n = 0;
  // `per_mille` of the rows stay open; of the closed ones a quarter end by
  // a terminal disposition in some earlier phase, the rest committed.
  auto history = [&](int rows, int per_mille) {
    exec("BEGIN");
    for (int i = 0; i < rows; ++i, ++n) {
      const std::string root = n % 13 == 12 ? "root-b" : "root-a";
      const bool removal = number(0, 4) == 0;
      const bool open = number(0, 999) < per_mille;
      const char* disposition = !open && number(0, 3) == 0 ? dispositions[static_cast<std::size_t>(number(0, 3))]
                                                           : nullptr;
      const std::string& phase = !open && !disposition ? phases[5]
                                 : removal && open       ? phases[static_cast<std::size_t>(number(3, 4))]
                                                         : phases[static_cast<std::size_t>(number(0, 4))];
      checkpoint(root, n, phase, disposition, removal);
    }
    exec("COMMIT");
  };
  // Closed history with a few open checkpoints, a stretch of more open ones
  // than a floor lists, more closed history, and open ones at the end.
  history(1500, 5);
  history(60, 600);
  history(1500, 10);
  history(40, 500);

  expect_floor_reads_equal_full_reads();
  core::advance_open_checkpoint_floor(*store_, as_root("root-a"));
  EXPECT_GT(core::open_checkpoint_floor(*store_, as_root("root-a")).from_rowid, 1500);
  EXPECT_GT(expect_floor_reads_equal_full_reads(), 0u);

  // The history moves on: open checkpoints close, new ones open after
  // every other row, closed ones are deleted.
  exec("UPDATE remote_apply_checkpoints SET phase='writer_committed' WHERE root_key='root-a'"
       " AND terminal_disposition IS NULL AND phase<>'writer_committed' AND rowid % 3 = 0");
  exec("UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision' WHERE root_key='root-a'"
       " AND terminal_disposition IS NULL AND phase='running_lease' AND rowid % 3 = 1");
  history(30, 400);
  exec("DELETE FROM remote_apply_checkpoints WHERE (phase='writer_committed' OR terminal_disposition IS NOT NULL)"
       " AND rowid % 5 = 0");
  expect_floor_reads_equal_full_reads();
  core::advance_open_checkpoint_floor(*store_, as_root("root-a"));
  expect_floor_reads_equal_full_reads();

  // The floor's own checkpoint is deleted: until the next claim lays the
  // floor again every row counts, and new rows can take low rowids.
  const std::int64_t anchor = core::open_checkpoint_floor(*store_, as_root("root-a")).from_rowid;
  exec("DELETE FROM remote_apply_checkpoints WHERE rowid>=?1", {anchor});
  history(5, 1000);
  EXPECT_EQ(core::open_checkpoint_floor(*store_, as_root("root-a")).from_rowid,
            core::OpenCheckpointFloor{}.from_rowid);
  expect_floor_reads_equal_full_reads();
  core::advance_open_checkpoint_floor(*store_, as_root("root-a"));
  expect_floor_reads_equal_full_reads();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
