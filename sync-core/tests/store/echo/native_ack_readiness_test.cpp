#include "store/echo/native_ack_readiness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/echo/native_ack_scene.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/local_objects/native_in_sync_proof.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class NativeAckReadinessTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(in_sync_rows());
  }
  std::expected<std::optional<core::NativeEchoAckCandidate>, core::StoreError> ready() {
    const std::string before = tables();
    auto r = core::native_echo_ack_ready(store(), as_root("root-a"), "up-1");
    EXPECT_EQ(tables(), before);
    return r;
  }
};

TEST_F(NativeAckReadinessTest, a_content_update_proven_in_sync_is_ready_with_its_candidate) {
  auto r = ready();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->operation_id, "up-1");
  EXPECT_EQ((*r)->mutation_kind, "file_update");
  EXPECT_EQ((*r)->observed_usn, 500);

  auto facts = core::native_in_sync_proof(store(), as_root("root-a"), "up-1", true);
  ASSERT_TRUE(facts) << facts.error().describe();
  ASSERT_TRUE(*facts);
  EXPECT_EQ(**facts, (core::NativeInSyncFacts{8, 3, content_md5, 10, 0}));
}

TEST_F(NativeAckReadinessTest, anything_short_of_the_proof_leaves_it_not_ready) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"attempted once", "UPDATE native_echo_acknowledgements SET attempt_count=1"},
      {"native effects uncertain", "UPDATE native_echo_acknowledgements SET native_effects_uncertain=1"},
      {"the receipt gone", "DELETE FROM mutation_receipts"},
      {"the snapshot released", "UPDATE stable_content_snapshots SET snapshot_state='released'"},
      {"a remote change pending",
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=9"},
      {"the tree moved on", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1'"},
      {"the item holding another content version", "UPDATE item_runtime_states SET content_version=4"},
      {"the object changed again", "UPDATE local_objects SET dirty_state='dirty'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto r = ready();
    exec("ROLLBACK TO c; RELEASE c;");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(NativeAckReadinessTest, a_provable_rename_is_never_ready_here) {
  FreshStoreTest::SetUp();
  exec(in_sync_rows("rename"));
  auto candidate = core::load_native_echo_ack_candidate(store(), as_root("root-a"), "up-1");
  ASSERT_TRUE(candidate) << candidate.error().describe();
  ASSERT_TRUE(*candidate) << "the rename is a provable candidate";
  auto r = ready();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
}

TEST_F(NativeAckReadinessTest, the_strict_proof_alone_refuses_a_pending_remote_change) {
  exec("UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=9");
  auto loose = core::native_in_sync_proof(store(), as_root("root-a"), "up-1", false);
  ASSERT_TRUE(loose);
  EXPECT_TRUE(*loose);
  auto strict = core::native_in_sync_proof(store(), as_root("root-a"), "up-1", true);
  ASSERT_TRUE(strict);
  EXPECT_FALSE(*strict);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
