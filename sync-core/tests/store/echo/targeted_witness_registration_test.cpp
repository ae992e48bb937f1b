#include "store/echo/targeted_witness_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/placeholder_plan_rows.h"
#include "support/platform_key_bytes.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

namespace rows = test::placeholder_rows;

// The root anchor of the active root directory (all zero bytes).
std::string anchored(const std::string& component) {
  return "{\"collision_key\":\"" + fold_name_component(component) + "\",\"component\":\"" + component +
         "\",\"stable_parent\":{\"creation_100ns\":0,\"kind\":\"root_anchor\",\"platform_key\":\"" +
         std::string(64, '0') + "\"},\"version\":1}";
}

// Three live "a.txt" files under the "/" scope's root item, and a dirty
// local "a.txt" witnessed under the root anchor.
class TargetedWitnessTest : public test::FreshStoreTest {
 protected:
  void SetUp() override {
    test::FreshStoreTest::SetUp();
    exec(std::string(rows::seed_sql) +
         "INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','folder-1');"
         "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES"
         " ('root-a','item-3','folder-1','scope-1','file','a.txt',5,0,0,1,10,'hash'),"
         " ('root-a','item-2','folder-1','scope-1','file','a.txt',5,0,0,1,10,'hash'),"
         " ('root-a','item-4','folder-1','scope-1','file','b.txt',5,0,0,1,10,'hash');");
    exec("INSERT INTO temp.local_conflict_targeted_witnesses VALUES ('root-a',zeroblob(32),'local-1','a.txt','" +
         fold_name_component("a.txt") + "','ev-1',1," + test::key_blob(1, 0x42) +
         ",1,7,0,10,zeroblob(8),50,'" + anchored("a.txt") + "',1,1,1,1,1);");
  }

  static WitnessedCandidate candidate() {
    WitnessedCandidate c;
    c.identity = WitnessedIdentityFacts{};
    c.placement = anchored("a.txt");
    c.relative_path = "a.txt";
    return c;
  }

  std::expected<void, StoreError> register_all(const std::vector<WitnessedCandidate>& candidates) {
    return register_targeted_witness_files(store(), test::as_root("root-a"), candidates, WitnessContext{});
  }
};

TEST_F(TargetedWitnessTest, the_witnessed_name_reveals_at_most_two_live_files_in_item_order) {
  auto files = read_tree_name_candidates(store(), test::as_root("root-a"), "a.txt", fold_name_component("a.txt"));
  ASSERT_TRUE(files) << files.error().describe();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].item_id, "item-1");
  EXPECT_EQ((*files)[1].item_id, "item-2");
  EXPECT_EQ((*files)[0].parent_item_id, "folder-1");
  EXPECT_EQ((*files)[0].size, 10);
  struct Case {
    std::string name;
    std::string sql;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"no witness of that key", "DELETE FROM temp.local_conflict_targeted_witnesses", 0},
      {"an anchor that is not the root directory",
       "UPDATE root_authority_generations SET root_directory_identity=randomblob(32)", 0},
      {"a scope other than the root's", "UPDATE sync_scopes SET virtual_path='/other'", 0},
      {"a tombstoned file", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id IN ('item-1','item-2','item-3')", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.sql);
    auto found = read_tree_name_candidates(store(), test::as_root("root-a"), "a.txt", fold_name_component("a.txt"));
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(found->size(), c.expected);
  }
}

TEST_F(TargetedWitnessTest, candidates_set_aside_or_without_files_register_nothing) {
  const std::string before = tables();
  WitnessedCandidate excluded = candidate();
  excluded.excluded = true;
  WitnessedCandidate unidentified = candidate();
  unidentified.identity.reset();
  WitnessedCandidate other_name = candidate();
  other_name.placement = anchored("c.txt");
  other_name.relative_path = "c.txt";
  EXPECT_TRUE(register_all({}));
  EXPECT_TRUE(register_all({excluded, unidentified, other_name}));
  EXPECT_EQ(tables(), before);
}

TEST_F(TargetedWitnessTest, a_file_to_register_or_an_unreadable_candidate_ends_the_run) {
  struct Case {
    std::string name;
    WitnessedCandidate candidate;
    std::string expected;
  };
  WitnessedCandidate bad_path = candidate();
  bad_path.relative_path = "a.txt/";
  WitnessedCandidate bad_placement = candidate();
  bad_placement.placement = "{\"component\":7}";
  const std::vector<Case> cases = {
      // Registering the remote files is not available yet: the run stops
      // before anything is written rather than skip them.
      {"live files to register", candidate(), "invalid_input"},
      {"a path with an empty component", bad_path, "load/invalid_stored_data"},
      {"a placement without a component", bad_placement, "load/invalid_stored_data"},
  };
  const std::string before = tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = register_all({c.candidate});
    ASSERT_FALSE(r);
    const StoreError& e = r.error();
    const std::string got = e.is_database()
                                ? std::string(word(e.database.operation)) + "/" + std::string(word(e.database.kind))
                                : std::string(word(e.category));
    EXPECT_EQ(got, c.expected) << e.describe();
    EXPECT_EQ(tables(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
