#include "store/attempts/echo_proof_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/placeholders/replacement_bind_scene.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// item-1 changed remotely after the echo: revision 5 with 11 bytes, pending
// as content.
const std::string remote_change =
    "UPDATE sync_tree_items SET revision=5,size=11,content_hash='new' WHERE item_id='item-1';"
    "UPDATE item_runtime_states SET pending_remote_action='content',pending_revision=5 WHERE item_id='item-1';";

// An open unique-content conflict c-1 of item-1 frozen at the obligation's
// sequence and base; the runtime state shows it.
const std::string open_conflict =
    "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
    "source_events_json,base_revision,base_fingerprint,base_content_version,frozen_local_sequence) VALUES ('c-1',"
    "'root-a','item-1','scope-1','unique_content','detected','[]',4,'bf',2,1);"
    "UPDATE item_runtime_states SET conflict_state='detected' WHERE item_id='item-1';";

class ReplacementBindTreeRowTest : public FreshStoreTest {
 protected:
  core::sql::Result<core::ReplacementBindTreeRow> read(bool relaxed, std::string_view conflict = "c-1") {
    return core::read_replacement_bind_tree_row(conn(), {"root-a", "item-1", "op-4", relaxed, conflict});
  }
};

TEST_F(ReplacementBindTreeRowTest, an_unchanged_item_reads_the_obligation_beside_the_tree) {
  exec(loose(replacement_scene::seed_sql()));
  auto row = read(false);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->echo_revision, 4);
  EXPECT_EQ(row->logical_size, 10);
  EXPECT_EQ(row->fingerprint, core::sql::Bytes(16, 0x55));
  EXPECT_EQ(row->tree_revision, 4);
  EXPECT_EQ(row->tree_size, 10);
  EXPECT_EQ(row->tree_content_hash, std::string(32, '5'));
  EXPECT_EQ(row->tree_name, "a.txt");
  EXPECT_EQ(row->tree_parent_item_id, std::optional<std::string>("folder-1"));
}

TEST_F(ReplacementBindTreeRowTest, the_relaxed_form_alone_takes_a_remote_change_held_by_the_named_conflict) {
  struct Case {
    const char* name;
    std::string change;
    bool relaxed;
    std::string_view conflict;
    std::optional<std::int64_t> tree_revision;  // none: no row
  };
  const std::vector<Case> cases = {
      {"remote change without conflict", remote_change, false, "c-1", 5},
      {"remote change with an open conflict, strict", remote_change + open_conflict, false, "c-1", std::nullopt},
      {"remote change with the named open conflict, relaxed", remote_change + open_conflict, true, "c-1", 5},
      {"remote change with another conflict named, relaxed", remote_change + open_conflict, true, "c-2",
       std::nullopt},
      {"unchanged item whose named conflict is open", open_conflict, false, "c-1", std::nullopt},
      {"remote change to the same content", replaced(remote_change, "size=11,content_hash='new'",
                                                     "size=10,content_hash='" + std::string(32, '5') + "'"),
       false, "c-1", std::nullopt},
      {"a later journal entry of the new file",
       "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
       "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
       "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','e9'," + blob(32, 0xb1) +
           ",2,'watcher_scan','content_modified'," + key_blob(1, 0xb2) + ",2,0,10,0,'pending',0,9,zeroblob(32));",
       false, "c-1", std::nullopt},
      {"link no longer on the old file", "UPDATE platform_item_links SET identity_generation=2 WHERE item_id='item-1';",
       false, "c-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(replacement_scene::seed_sql() + c.change));
    auto row = read(c.relaxed, c.conflict);
    if (c.tree_revision) {
      ASSERT_TRUE(row) << row.error().describe();
      EXPECT_EQ(row->tree_revision, *c.tree_revision);
    } else {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
    }
  }
}

TEST_F(ReplacementBindTreeRowTest, a_blocked_obligation_needs_the_relaxed_form_and_a_top_level_item_reads_without_parent) {
  exec(loose(replaced(replacement_scene::seed_sql(), ", 'pending');", ", 'blocked');")));
  EXPECT_FALSE(read(false));
  EXPECT_TRUE(read(true));

  // An item at the top whose echo expected no parent reads with the parent absent.
  SetUp();
  std::string seed = replaced(replacement_scene::seed_sql(), "('root-a', 'item-1', 'folder-1', 'scope-1', 'file'",
                              "('root-a', 'item-1', NULL, 'scope-1', 'file'");
  seed = replaced(seed, "'file_update', 'file', 'item-1', 'folder-1', 3,", "'file_update', 'file', 'item-1', NULL, 3,");
  exec(loose(seed));
  auto top = read(false);
  ASSERT_TRUE(top) << top.error().describe();
  EXPECT_FALSE(top->tree_parent_item_id);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
