#include "store/local_conflict_store/same_content_candidate_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/item_state/platform_key_hex.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/store_file_test.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string tree_hash(32, 'b');

// a.txt changed again locally (ev-6, still pending) after its upload up-1
// echoed back at revision 9 with exactly the bytes of its stable snapshot.
class SameContentCandidateTest : public FileUpdateStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    run(file_update_rows("pending", std::string(32, 'B')));
    run("UPDATE sync_tree_items SET revision=9,size=12,content_hash='" + tree_hash + "' WHERE item_id='item-1';"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(hex(32, 0x11)) + ",2," +
        x(file_key_hex) + ",500,'present');"
        "UPDATE mutation_echo_expectations SET response_state='responded',echo_state='echoed',"
        "authoritative_echo_revision=9 WHERE operation_id='up-1';"
        "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",6," + x(file_key_hex) +
        ",2,12,'md5'," + x(hex(16, 0xbb)) + ",100,3,X'0102030405060709',500,'stable',NULL,NULL,0);");
  }

  core::sql::Result<core::SameContentCandidateRow> candidate(std::int64_t size = 12) {
    const core::SameContentCandidateKey key{filled<core::LocalObjectId>(0x0a), *core::parse_platform_key_hex(file_key_hex),
                                            2, 6, size};
    return core::load_same_content_candidate_row(conn(), as_root("root-a"), key);
  }
};

TEST_F(SameContentCandidateTest, a_file_whose_last_upload_echoed_the_trees_content_is_a_candidate) {
  auto row = candidate();
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->linked_item_id, "item-1");
  EXPECT_EQ(row->tree_parent_item_id, "folder-1");
  EXPECT_EQ(row->tree_revision, 9u);
  EXPECT_EQ(row->tree_size, 12u);
  EXPECT_EQ(row->tree_content_hash, tree_hash);
  EXPECT_EQ(row->observed_usn, 500u);
  EXPECT_EQ(row->active_authority_generation, 1u);
  auto facts = conn().query_single_row(
      "SELECT json_array_length(?1)||'|'||json_extract(?1,'$[32]')", {std::string_view(row->facts)},
      [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_EQ(*facts, "34|up-1");
}

TEST_F(SameContentCandidateTest, a_file_that_differs_from_what_echoed_is_no_candidate) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"a newer journal entry", "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,"
       "source,kind,observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
       "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-7'," +
       x(object_id_hex) + ",7,'watcher_scan','content_modified'," + x(file_key_hex) +
       ",2,100,12,3,'pending',0,7,zeroblob(32))"},
      {"the snapshot was released", "UPDATE stable_content_snapshots SET snapshot_state='released'"},
      {"the tree holds other content", "UPDATE sync_tree_items SET content_hash='" + std::string(32, 'c') +
       "' WHERE item_id='item-1'"},
      {"the item has a conflict pending", "UPDATE item_runtime_states SET conflict_state='detected',"
       "pending_remote_action='content',pending_revision=10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run(c.change + ";");
    auto row = candidate();
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is_no_rows()) << row.error().describe();
  }
  SetUp();
  auto other_size = candidate(13);
  ASSERT_FALSE(other_size);
  EXPECT_TRUE(other_size.error().is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
