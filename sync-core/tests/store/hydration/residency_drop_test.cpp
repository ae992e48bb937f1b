#include "store/remote_apply/refresh_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// item-1 partly resident (one committed range of version 3) while its
// hydration runs.
class ResidencyDrop : public HydrationStoreTest {
 protected:
  void SetUp() override {
    HydrationStoreTest::SetUp();
    make_resident();
  }
  void make_resident() {
    run("UPDATE item_runtime_states SET content_presence='partially_resident', content_version=3,"
        " content_bound_revision=7, content_fingerprint='fp-v1' WHERE item_id='item-1'");
    run("INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,150,1,1)");
  }
  std::expected<void, core::StoreError> drop(const core::HydrationRequest& r) {
    return core::drop_residency_for_invalidated_hydration(store(), as_root("root-a"), r);
  }
};

TEST_F(ResidencyDrop, forgets_the_content_and_cancels_the_hydration) {
  auto r = drop(request());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(num("SELECT COUNT(*) FROM resident_ranges"), 0);
  EXPECT_EQ(text("SELECT content_presence||'/'||coalesce(content_version,'-') FROM item_runtime_states"
                 " WHERE item_id='item-1'"),
            "online_only/-");
  EXPECT_EQ(text("SELECT state||'/'||failure_category FROM operation_attempts WHERE operation_id='hyd-op-1'"
                 " AND attempt_number=1"),
            "cancelled/remote_metadata_invalidated");
}

TEST_F(ResidencyDrop, refusals_change_nothing) {
  struct Case {
    const char* name;
    std::string change;
    bool stale_request;
  };
  const std::vector<Case> cases = {
      {"request from another revision", "", true},
      {"hydration no longer running", "UPDATE operation_attempts SET state='waiting_retry', failure_category="
                                      "'interrupted', retry_count=1, not_before_unix_ms=5",
       false},
      {"a second unfinished placeholder task",
       "INSERT INTO operation_tasks VALUES ('root-a','create-op-1','plan',1,'create_placeholder','platform',"
       "'p2_safety','[]','[\"item-1\"]',7,'[]','{}','idem-create-op-1',1);"
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES"
       " ('root-a','create-op-1',0,'pending')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_resident();
    if (!c.change.empty()) ASSERT_TRUE(conn().execute_batch(c.change)) << c.change;
    core::HydrationRequest r = request_facts();
    if (c.stale_request) r.revision = 8;
    const std::string before = snapshot();
    auto dropped = drop(sealed(r));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().category, core::StoreErrorCategory::invalid_input) << dropped.error().describe();
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
