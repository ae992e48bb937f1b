#include "store/operation_tasks/settled_state_probes.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_tasks/online_only_placeholder_fixture.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class SettledStateProbesTest : public OnlineOnlyPlaceholderTest {
 protected:
  static core::ScanUsnObservation seen(std::int64_t usn) {
    core::ScanUsnObservation o;
    o.plain_usn_advance = true;
    o.kind = core::ObservedObjectKind::file;
    o.platform_key = online_only_object_key();
    o.creation_evidence = 11;
    o.identity_generation = 1;
    o.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
    o.usn = usn;
    o.placement = stored_placement("a.txt", "a.txt");
    o.size = 10;
    return o;
  }
  std::expected<bool, core::StoreError> absorb(const core::ScanUsnObservation& o) {
    return core::absorb_usn_only_observation(store(), as_root("root-a"), o);
  }
  std::string usns() {
    return text("SELECT (SELECT observed_usn FROM local_objects)||'/'||"
                "(SELECT last_validated_usn FROM platform_item_links WHERE item_id='item-1')");
  }
  bool relocation_pending() {
    auto r = core::relocation_checkpoint_pending(store(), as_root("root-a"), "item-1", "scope-1");
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }
};

TEST_F(SettledStateProbesTest, a_plain_usn_advance_is_recorded_and_the_same_usn_writes_nothing) {
  const std::string before = image(conn());
  auto same = absorb(seen(40));
  ASSERT_TRUE(same) << same.error().describe();
  EXPECT_TRUE(*same);
  EXPECT_EQ(image(conn()), before);

  auto newer = absorb(seen(70));
  ASSERT_TRUE(newer) << newer.error().describe();
  EXPECT_TRUE(*newer);
  EXPECT_EQ(usns(), "70/70");
}

TEST_F(SettledStateProbesTest, an_observation_that_is_more_than_a_usn_advance_is_left_to_the_general_path) {
  struct Case {
    const char* name;
    void (*change)(core::ScanUsnObservation&);
  };
  const Case cases[] = {
      {"not classified as a USN advance", [](core::ScanUsnObservation& o) { o.plain_usn_advance = false; }},
      {"an older USN", [](core::ScanUsnObservation& o) { o.usn = 39; }},
      {"another size", [](core::ScanUsnObservation& o) { o.size = 9; }},
      {"another time", [](core::ScanUsnObservation& o) { o.modified_100ns = 5; }},
      {"a folder", [](core::ScanUsnObservation& o) { o.kind = core::ObservedObjectKind::folder; }},
      {"another journal", [](core::ScanUsnObservation& o) { o.journal_id[3] = 0; }},
      {"another creation", [](core::ScanUsnObservation& o) { o.creation_evidence = 12; }},
      {"another placement", [](core::ScanUsnObservation& o) { o.placement = stored_placement("a.txt", "a.txt.x"); }},
  };
  const std::string before = image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = seen(70);
    c.change(o);
    auto r = absorb(o);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    EXPECT_EQ(image(conn()), before);
  }
  auto negative = seen(70);
  negative.creation_evidence = -1;
  auto refused = absorb(negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database.kind, core::StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(image(conn()), before);
}

TEST_F(SettledStateProbesTest, a_relocation_waits_on_its_unfinished_checkpoint_only) {
  EXPECT_FALSE(relocation_pending());
  exec("INSERT INTO operation_tasks VALUES ('root-a','relocate-op-1','plan',1,'apply_remote_placement','remote_apply',"
       "'p3_user_mutation','[]','[\"item-1\"]',6,'[]','{}','idem-move-op',1);"
       "INSERT INTO operation_attempts VALUES ('root-a','relocate-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
       "INSERT INTO remote_apply_checkpoints VALUES ('root-a','relocate-op-1','idem-move-op',1,'item-1',6,"
       "(SELECT link_token FROM platform_item_links WHERE item_id='item-1'),1,'relocate_same_link','online_only',"
       "'effect_started',NULL,NULL);"
       "UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=6 WHERE item_id='item-1'");
  EXPECT_TRUE(relocation_pending());
  exec("UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'");
  EXPECT_TRUE(relocation_pending());
  exec("UPDATE remote_apply_checkpoints SET terminal_disposition=NULL,phase='writer_committed'");
  EXPECT_FALSE(relocation_pending());
  exec("UPDATE remote_apply_checkpoints SET phase='effect_started';"
       "UPDATE item_runtime_states SET pending_revision=7 WHERE item_id='item-1'");
  EXPECT_FALSE(relocation_pending());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
