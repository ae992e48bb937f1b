#include "store/remote_apply/dehydration_checkpoint.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
using Answer = DehydrationClaim::Answer;

std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

PlatformKey fixture_key(PlatformKeyKind kind, std::uint8_t fill) {
  std::array<std::uint8_t, 16> id{};
  id.fill(fill);
  return make_platform_key(kind, 1, id);
}

constexpr std::uint8_t token_fill = 0x31;
const RootTag root_tag = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A resident, clean file "item-1" under the scope root of "root-a", linked
// at identity generation 3.
class DehydrationCheckpoint : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    const std::string folder = "X'" + fixture_key(PlatformKeyKind::folder, 0xf1).hex() + "'";
    const std::string file = "X'" + fixture_key(PlatformKeyKind::file, 0xf2).hex() + "'";
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms VALUES ('root-a','windows',X'00112233445566778899aabbccddeeff',1);"
         "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
         "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES ('root-a','folder-root',NULL,'s1','folder','Root',1,0,0,1,"
         "NULL,NULL),('root-a','item-1','folder-root','s1','file','item-1.txt',4,0,0,1,10," + q(hex(32, 0xcd)) + ");"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "platform_identity_generation) VALUES ('root-a','folder-root','s1',1,'active','present','online_only',"
         "'clean','none','none','unspecified',2);"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,content_version,"
         "content_bound_revision,content_fingerprint,remote_lifecycle,placeholder_presence,content_presence,"
         "local_mutation_state,pending_remote_action,conflict_state,pin_intent,platform_identity_generation)"
         " VALUES ('root-a','item-1','s1',4,1,4," + q(hex(32, 0xcd)) + ",'active','present','resident','clean',"
         "'none','none','unspecified',3);"
         "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
         "platform_local_identity,link_state) VALUES ('root-a','folder-root','s1'," + blob(32, 0xf0) + ",2," +
         folder + ",'present'),('root-a','item-1','s1'," + blob(32, token_fill) + ",3," + file + ",'present');");
  }

  PlaceholderIdentityBlob identity(std::uint64_t generation = 3, std::uint8_t token = token_fill) {
    PlaceholderIdentity id;
    id.root_tag = root_tag;
    id.link_token = *LinkToken::from_bytes(std::vector<std::uint8_t>(32, token));
    id.identity_generation = generation;
    return write_placeholder_identity_blob(id);
  }

  std::expected<DehydrationClaim, StoreError> dehydrate(const PlaceholderIdentityBlob& blob,
                                                       std::string_view root = "root-a") {
    return record_dehydration_checkpoint(*store_, as_root(root), blob, 1, 5000);
  }
};

TEST_F(DehydrationCheckpoint, a_repeated_callback_gets_the_same_lease) {
  auto first = dehydrate(identity());
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->answer, Answer::leased);
  ASSERT_TRUE(first->lease);
  const RemoteApplyCheckpointRecord& c = first->lease->checkpoint;
  EXPECT_EQ(c.operation_id.rfind("remote-dehydrate:", 0), 0u);
  EXPECT_EQ(c.effect, RemoteApplyEffect::dehydrate_residency);
  EXPECT_EQ(c.phase, RemoteApplyPhase::effect_started);
  EXPECT_EQ(c.identity_generation, 3u) << "a dehydration does not advance the link generation";
  EXPECT_EQ(c.revision, 4u);
  EXPECT_EQ(c.expected_prior_presence, ContentPresence::resident);

  const std::string after = tables();
  auto second = dehydrate(identity());
  ASSERT_TRUE(second) << second.error().describe();
  ASSERT_EQ(second->answer, Answer::leased);
  EXPECT_EQ(second->lease->checkpoint, c);
  EXPECT_EQ(tables(), after) << "the repeated callback inserts nothing";
}

TEST_F(DehydrationCheckpoint, answers_that_write_nothing) {
  struct Case {
    const char* name;
    std::string change;
    PlaceholderIdentityBlob blob;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"already online only",
       "UPDATE item_runtime_states SET content_presence='online_only', content_version=NULL,"
       " content_bound_revision=NULL, content_fingerprint=NULL WHERE item_id='item-1'",
       identity(), Answer::already_online_only},
      {"link re-planned", "", identity(4), Answer::not_eligible},
      {"unknown link token", "", identity(3, 0x55), Answer::not_eligible},
      {"in conflict", "UPDATE item_runtime_states SET conflict_state='detected', pending_remote_action='metadata',"
                      " pending_revision=5 WHERE item_id='item-1'",
       identity(), Answer::not_eligible},
      {"another remote apply open",
       "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'apply_remote_placement','platform',"
       "'p2_safety','[]','[\"folder-root\"]',1,'[]','{}','key-apply-op-1',0);"
       "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'running',1,NULL,100,NULL,0,NULL,0);"
       "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
       "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES ('root-a','apply-op-1',"
       "'ckpt-apply-op-1',1,'folder-root',1," + blob(32, 0xf0) + ",2,'update_online_only','online_only',"
       "'running_lease')",
       identity(), Answer::busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.change.empty()) exec(c.change);
    const std::string before = tables();
    auto r = dehydrate(c.blob);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->answer, c.answer);
    EXPECT_FALSE(r->lease);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(DehydrationCheckpoint, identifiers_follow_root_and_revision) {
  auto first = dehydrate(identity());
  ASSERT_TRUE(first) << first.error().describe();
  const std::string id = first->lease->checkpoint.operation_id;

  // The same placeholder facts under another revision give other ids.
  SetUp();
  exec("UPDATE item_runtime_states SET applied_revision=6, content_bound_revision=6 WHERE item_id='item-1';"
       "UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1'");
  auto later = dehydrate(identity());
  ASSERT_TRUE(later) << later.error().describe();
  ASSERT_TRUE(later->lease);
  EXPECT_NE(later->lease->checkpoint.operation_id, id);
}

TEST_F(DehydrationCheckpoint, malformed_requests_are_refused) {
  PlaceholderIdentityBlob bad = identity();
  bad[0] = 'X';
  const std::string before = tables();
  for (auto r : {dehydrate(bad), record_dehydration_checkpoint(*store_, as_root("root-a"), identity(), 1, -1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
  }
  EXPECT_EQ(tables(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
