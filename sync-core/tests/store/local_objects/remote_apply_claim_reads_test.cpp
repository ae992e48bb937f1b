// The small stored-word parsers and store questions the remote-apply claim
// relies on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/echo/remote_apply_reads.h"
#include "store/observations/content_presence.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "store/operation_store/remote_apply_task_reads.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "store/roots/remote_apply_phase.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

TEST(RemoteApplyClaimReads, stored_words_parse_in_their_order_and_refuse_anything_else) {
  const std::vector<std::string> phases = {"running_lease",  "cache_committed",       "handle_inspected",
                                           "effect_started", "platform_acknowledged", "writer_committed"};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    auto p = parse_remote_apply_phase(phases[i]);
    ASSERT_TRUE(p) << phases[i];
    EXPECT_EQ(static_cast<std::size_t>(*p), i);
  }
  for (const char* bad : {"", "Running_lease", "writer_committed ", "create_placeholder"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(parse_remote_apply_phase(bad));
    EXPECT_EQ(parse_remote_apply_phase(bad).error().category, StoreErrorCategory::invalid_stored_data);
    EXPECT_FALSE(parse_content_presence(bad));
  }
  for (const char* bad : {"", "Create_placeholder", "create_placeholder ", "create", " remove_same_link"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_remote_apply_effect(bad).error().category, StoreErrorCategory::invalid_stored_data);
  }
  EXPECT_EQ(parse_remote_apply_effect("create_placeholder"), RemoteApplyEffect::create_placeholder);
  EXPECT_EQ(parse_remote_apply_effect("remove_same_link"), RemoteApplyEffect::remove_same_link);
  EXPECT_EQ(parse_remote_apply_effect("dehydrate_residency"), RemoteApplyEffect::dehydrate_residency);
  EXPECT_EQ(parse_content_presence("partially_resident"), ContentPresence::partially_resident);
}

TEST(RemoteApplyClaimReads, content_hash_hex_gives_md5_or_sha256_bytes) {
  auto md5 = parse_content_hash_hex("000102030405060708090a0b0c0d0E0F");
  ASSERT_TRUE(md5);
  EXPECT_EQ(md5->algorithm(), ContentFingerprintAlgorithm::md5);
  EXPECT_EQ(std::vector<std::uint8_t>(md5->bytes().begin(), md5->bytes().end()),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  auto sha = parse_content_hash_hex(std::string(64, 'f'));
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->algorithm(), ContentFingerprintAlgorithm::sha256);
  EXPECT_EQ(sha->bytes().size(), 32u);
  EXPECT_EQ(sha->bytes()[31], 0xff);
  for (const std::string& bad : {std::string(63, 'a'), std::string(40, 'a'), std::string(31, 'a') + "g", std::string()})
    EXPECT_FALSE(parse_content_hash_hex(bad)) << bad;
}

class RemoteApplyClaimReadsStore : public TempDirTest {
 protected:
  void SetUp() override {
    auto opened = create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
    // folder-a / folder-b / file-c, with folder-a linked to a local folder.
    exec("PRAGMA foreign_keys=OFF;"
         "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
         "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id) VALUES ('root-a','folder-a',NULL,'s1','folder','A',1,0,0,1),"
         "('root-a','folder-b','folder-a','s1','folder','B',1,0,0,1),"
         "('root-a','file-c','folder-b','s1','file','C',1,0,0,1),"
         "('root-a','file-d',NULL,'s1','file','D',1,0,0,1);"
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
         "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
         blob(32, 0x0a) + "," + blob(32, 0x1a) + ",1,1,'folder','present','clean','folder-a','s1'," + placement("A") +
         ",0,0,1,'ev-1',0,1);"
         "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
         "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms)"
         " VALUES ('root-a','prop-1'," + blob(32, 0x71) + ",'ev-1'," + blob(32, 0x0a) + ",42,'delete'," +
         placement("A") + ",'accepted','pending',0,1000);"
         "INSERT INTO directory_delete_seals(root_key,proposal_id,format_version,authority_generation,"
         "provider_generation,session_generation,membership_generation,root_platform_key,parent_facts_json,"
         "member_count,members_digest,phase) VALUES ('root-a','prop-1',1,1,1,1,1," + blob(32, 0x01) + ",'{}',0," +
         blob(32, 0x02) + ",'accepted');"
         "PRAGMA foreign_keys=ON;");
  }
  void exec(const std::string& sql) {
    auto r = store_->connection().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe();
  }
  std::optional<StateStore> store_;
};

TEST_F(RemoteApplyClaimReadsStore, sealed_delete_covers_the_linked_folder_and_everything_below) {
  struct Case {
    const char* item;
    std::optional<std::int64_t> sequence;
  };
  for (const Case& c : {Case{"folder-a", 42}, Case{"folder-b", 42}, Case{"file-c", 42}, Case{"file-d", std::nullopt}}) {
    SCOPED_TRACE(c.item);
    auto r = find_sealed_ancestor_delete_sequence(*store_, as_root("root-a"), c.item);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.sequence);
  }
  // A listed member is covered wherever it sits.
  exec("INSERT INTO directory_delete_members(root_key,proposal_id,member_key,variant,item_id,facts_json)"
       " VALUES ('root-a','prop-1','m1','canonical_only','file-d','{}');");
  EXPECT_EQ(*find_sealed_ancestor_delete_sequence(*store_, as_root("root-a"), "file-d"),
            std::optional<std::int64_t>(42));
  // Only accepted or absent seals count.
  exec("UPDATE directory_delete_seals SET phase='cancelled';");
  EXPECT_EQ(*find_sealed_ancestor_delete_sequence(*store_, as_root("root-a"), "file-c"), std::nullopt);
  EXPECT_EQ(*find_sealed_ancestor_delete_sequence(*store_, as_root("root-a"), "file-d"), std::nullopt);
}

TEST_F(RemoteApplyClaimReadsStore, a_parent_cycle_ends_the_walk) {
  exec("UPDATE directory_delete_seals SET phase='absent';"
       "UPDATE sync_tree_items SET parent_item_id='file-d' WHERE item_id='file-d';");
  auto r = find_sealed_ancestor_delete_sequence(*store_, as_root("root-a"), "file-d");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
