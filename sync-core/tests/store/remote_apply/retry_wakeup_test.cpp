#include "store/remote_apply/retry_wakeup.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "store/remote_apply/refresh_fixture.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using namespace refresh_rows;
using RetryWakeup = RefreshStoreTest;

TEST_F(RetryWakeup, the_earliest_interrupted_retry_beyond_now) {
  auto none = due(1000);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);

  item("item-1");
  item("item-2", false, 0x22);
  item("item-3", false, 0x23);
  waiting("apply-op-1", "item-1", "update_online_only", "'interrupted'", 1, "6000");
  waiting("apply-op-2", "item-2", "update_online_only", "'interrupted'", 2, "2000");
  waiting("apply-op-3", "item-3", "update_online_only", "'interrupted'", 1, "1000");  // due now: the claim's
  auto next = due(1000);
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_EQ(*next, 2000);
}

TEST_F(RetryWakeup, a_retry_record_the_claim_cannot_read_is_broken_data) {
  item("item-1");
  waiting("apply-op-1", "item-1", "update_online_only", "NULL", 1, "6000");
  for (const auto& pin : {std::optional<RemoteApplyRemovalPin>{}, std::optional(RemoteApplyRemovalPin{"apply-op-9", 1})}) {
    auto r = due(0, pin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
  }
  exec("UPDATE remote_apply_checkpoints SET phase='writer_committed'");
  auto closed = due(0);
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_FALSE(*closed);

  // Refreshes parked for download traffic have records of their own.
  exec("UPDATE remote_apply_checkpoints SET phase='effect_started', effect='refresh_resident';"
       "UPDATE operation_attempts SET failure_category='download_traffic_blocked', not_before_unix_ms=NULL");
  EXPECT_TRUE(due(0));
  exec("UPDATE remote_apply_checkpoints SET effect='update_online_only'");
  EXPECT_FALSE(due(0)) << "download-traffic parking is only for refreshes";
}

TEST_F(RetryWakeup, removals_wait_for_their_pin_and_their_empty_folder) {
  item("folder-1", true);
  waiting("remove-op-1", "folder-1", "remove_same_link", "'interrupted'", 1, "3000");
  struct Case {
    const char* name;
    std::optional<RemoteApplyRemovalPin> pin;
    std::optional<std::int64_t> due;
  };
  const std::vector<Case> cases = {
      {"no pin", std::nullopt, 3000},
      {"pinned", RemoteApplyRemovalPin{"remove-op-1", 1}, 3000},
      {"another removal pinned", RemoteApplyRemovalPin{"remove-op-2", 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = due(0, c.pin);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.due);
  }
  // A local child still placed under the folder keeps the removal back.
  exec("UPDATE platform_item_links SET platform_local_identity=" + blob(32, 0xaa) + " WHERE item_id='folder-1';"
       "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
       "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,current_modified_100ns,"
       "local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," + blob(32, 0xa1) + "," +
       blob(32, 0xb1) + ",1,7,'file','present','clean'," +
       placement("a.txt") +
       ",10,0,1,'e',0,1);");
  auto held = due(0);
  ASSERT_TRUE(held) << held.error().describe();
  EXPECT_FALSE(*held);
}

TEST_F(RetryWakeup, bad_arguments_are_refused) {
  auto negative = due(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().category, StoreErrorCategory::invalid_input);
  auto pin = due(0, RemoteApplyRemovalPin{"remove-op-1", -1});
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().category, StoreErrorCategory::invalid_input);
}

TEST_F(RetryWakeup, an_untouched_refresh_is_parked_once) {
  planned_refresh();
  auto parked = block(admission());
  ASSERT_TRUE(parked) << parked.error().describe();
  EXPECT_TRUE(*parked);
  const std::string after = tables();
  EXPECT_NE(after.find("'refresh-1',0,'blocked',NULL,NULL,NULL,NULL,0,'download_traffic_blocked',0"),
            std::string::npos)
      << after;
  auto again = block(admission());
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_FALSE(*again);
  EXPECT_EQ(tables(), after);
}

TEST_F(RetryWakeup, a_refresh_that_moved_on_is_not_parked) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(RefreshContentAdmission&)> bend;
  };
  const std::vector<Case> cases = {
      {"attempt leased", "UPDATE operation_attempts SET lease_generation=1", {}},
      {"later attempt", "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES"
                        " ('root-a','refresh-1',1,'pending')", {}},
      {"checkpoint exists",
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES"
       " ('root-a','refresh-1',1,'running');"
       "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
       "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES ('root-a','refresh-1',"
       "'ckpt-refresh-1',1,"
       "'item-1',5," + blob(32, 0x21) + ",3,'refresh_resident','resident','running_lease')",
       {}},
      {"item no longer clean", "UPDATE item_runtime_states SET local_mutation_state='dirty', base_revision=4,"
                               " base_content_version=1, base_content_fingerprint='fp', local_change_sequence=1", {}},
      {"another link generation", "", [](auto& a) { a.link_identity_generation = 4; }},
      {"another authority", "", [](auto& a) { a.authority_generation = 2; }},
      {"another size", "", [](auto& a) { a.content_size = 11; }},
      {"reader scope", "UPDATE sync_scopes SET role='reader'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    planned_refresh();
    if (!c.change.empty()) exec(c.change);
    RefreshContentAdmission a = admission();
    if (c.bend) c.bend(a);
    const std::string before = tables();
    auto r = block(a);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(RetryWakeup, bad_block_requests_are_refused_before_any_statement) {
  planned_refresh();
  RefreshContentAdmission bad_fingerprint = admission();
  bad_fingerprint.content_fingerprint = "not-hex";
  RefreshContentAdmission too_large = admission();
  too_large.content_size = std::uint64_t{1} << 63;
  const std::string before = tables();
  for (auto r : {block(admission(), 2), block(admission(), 1, ""), block(admission(), 1, "  "),
                 block(admission(), 1, std::string(129, 'x')), block(bad_fingerprint), block(too_large)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
  }
  EXPECT_EQ(tables(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
