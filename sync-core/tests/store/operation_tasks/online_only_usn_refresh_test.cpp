#include "store/operation_tasks/online_only_usn_refresh.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

#include "store/operation_tasks/online_only_placeholder_fixture.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreCheckFailure;

class OnlineOnlyUsnRefreshTest : public OnlineOnlyPlaceholderTest {
 protected:
  static core::PlaceholderReobservation seen(std::int64_t usn) {
    core::PlaceholderReobservation o;
    o.plain_online_only_file = true;
    o.journal_id = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    o.usn = usn;
    o.placement = stored_placement("a.txt", "a.txt");
    o.platform_key = online_only_object_key();
    o.creation_evidence = 11;
    o.identity_generation = 1;
    o.size = 10;
    o.modified_100ns = 0;
    o.authority_generation = 1;
    return o;
  }

  std::expected<bool, core::UsnRefreshFailure> refresh(const core::PlaceholderReobservation& o) {
    return core::refresh_online_only_placeholder_usn(store(), as_root("root-a"), o, {});
  }

  std::string usns() {
    return text("SELECT (SELECT observed_usn FROM local_objects)||'/'||"
                "(SELECT last_validated_usn FROM platform_item_links WHERE item_id='item-1')");
  }
};

TEST_F(OnlineOnlyUsnRefreshTest, a_newer_usn_advances_object_and_link_and_the_same_one_writes_nothing) {
  const std::string before = image(conn());
  auto same = refresh(seen(40));
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  EXPECT_EQ(image(conn()), before);

  auto newer = refresh(seen(55));
  ASSERT_TRUE(newer);
  EXPECT_TRUE(*newer);
  EXPECT_EQ(usns(), "55/55");
}

TEST_F(OnlineOnlyUsnRefreshTest, anything_but_the_same_unchanged_placeholder_is_not_applicable) {
  struct Case {
    const char* name;
    std::string rows;
    void (*change)(core::PlaceholderReobservation&);
  };
  const Case cases[] = {
      {"an older USN", "", [](core::PlaceholderReobservation& o) { o.usn = 39; }},
      {"not a plain re-observation", "", [](core::PlaceholderReobservation& o) { o.plain_online_only_file = false; }},
      {"no USN", "", [](core::PlaceholderReobservation& o) { o.usn.reset(); }},
      {"another journal", "", [](core::PlaceholderReobservation& o) { (*o.journal_id)[7] = 9; }},
      {"another size", "", [](core::PlaceholderReobservation& o) { o.size = 11; }},
      {"another generation", "", [](core::PlaceholderReobservation& o) { o.identity_generation = 2; }},
      {"another name", "", [](core::PlaceholderReobservation& o) { o.placement = stored_placement("b.txt", "b.txt"); }},
      {"another authority generation", "", [](core::PlaceholderReobservation& o) { o.authority_generation = 2; }},
      {"resident content",
       "UPDATE item_runtime_states SET content_presence='resident',content_version=1,content_bound_revision=5,"
       "content_fingerprint='fp' WHERE item_id='item-1'",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    if (!c.rows.empty()) exec(c.rows);
    const std::string before = image(conn());
    auto o = seen(50);
    if (c.change) c.change(o);
    auto r = refresh(o);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(image(conn()), before);
  }
}

TEST_F(OnlineOnlyUsnRefreshTest, work_in_flight_on_the_object_is_busy_and_writes_nothing) {
  exec("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
       "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
       "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
       "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
       " VALUES ('root-a','ev',zeroblob(32),1,'watcher_scan','metadata_modified',x'" + online_only_object_key().hex() +
       "',1,11,x'0102030405060708',40,10,0,NULL," + placement("a.txt") + ",NULL,NULL,NULL,'pending',0,1,"
       "zeroblob(32))");
  const std::string before = image(conn());
  auto r = refresh(seen(50));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<StoreCheckFailure>(r.error()));
  EXPECT_EQ(std::get<StoreCheckFailure>(r.error()), StoreCheckFailure::busy);
  EXPECT_EQ(image(conn()), before);
}

// The link changes under the refresh after the object's USN advanced: the
// answer is `raced` with the first write already made, so the caller's
// transaction must be rolled back, which leaves both rows as they were.
TEST_F(OnlineOnlyUsnRefreshTest, raced_after_the_first_update_is_undone_by_the_callers_rollback) {
  exec("CREATE TEMP TRIGGER link_moves_on AFTER UPDATE OF observed_usn ON main.local_objects BEGIN "
       "UPDATE platform_item_links SET last_validated_usn=last_validated_usn+1 WHERE item_id='item-1'; END");
  const std::string before = usns();
  auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
  ASSERT_TRUE(tx);
  auto r = refresh(seen(50));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<StoreCheckFailure>(r.error()));
  EXPECT_EQ(std::get<StoreCheckFailure>(r.error()), StoreCheckFailure::raced);
  EXPECT_EQ(usns(), "50/41") << "the object's update was applied before the link's guard missed";
  ASSERT_TRUE(tx->rollback());
  EXPECT_EQ(usns(), before);
}

// A name whose folded form changed is admitted again after the USN moved;
// until that admission exists the refusal keeps the batch from committing.
TEST_F(OnlineOnlyUsnRefreshTest, a_collision_key_change_goes_on_to_admission) {
  auto o = seen(50);
  o.placement = stored_placement("a.txt", "a.txt.x");
  auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
  ASSERT_TRUE(tx);
  auto r = refresh(o);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<core::StoreError>(r.error()));
  EXPECT_EQ(std::get<core::StoreError>(r.error()).category, core::StoreErrorCategory::unavailable);
  EXPECT_EQ(usns(), "50/50");
  tx->abandon();
}

TEST_F(OnlineOnlyUsnRefreshTest, a_negative_creation_evidence_is_a_load_failure) {
  auto o = seen(50);
  o.creation_evidence = -1;
  auto r = refresh(o);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<core::StoreError>(r.error()));
  EXPECT_EQ(std::get<core::StoreError>(r.error()).database.kind, core::StoreErrorKind::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
