#include "store/operation_store/activity_store/rename_journal_chain.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Object 0x0a with `count` plain journal entries (sequences 1..count), none
// of them with a proposal.
std::string object_with_entries(int count) {
  std::string rows = "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
                     "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,"
                     "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) "
                     "VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",1,100,'file','present','dirty','" +
                     object_placement(false) + "',10,0," + std::to_string(count) + ",'ev-1',0,1);";
  for (int n = 1; n <= count; ++n) {
    rows += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
            "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
            "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-" +
            std::to_string(n) + "'," + x(object_id_hex) + "," + std::to_string(n) + ",'watcher_scan',"
            "'content_modified'," + x(file_key_hex) + ",1,100,10,0,'settled',0," + std::to_string(n) +
            ",zeroblob(32));";
  }
  return rows;
}

class RenameStepRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + loose(object_with_entries(34)));
  }
  std::array<std::uint8_t, 32> object() const {
    std::array<std::uint8_t, 32> id{};
    id.fill(0x0a);
    return id;
  }
};

TEST_F(RenameStepRows, entries_without_a_proposal_read_with_every_proposal_and_lease_field_absent) {
  auto page = core::collect_handoff_rename_steps(conn(), "root-a", object(), 0, std::nullopt);
  ASSERT_TRUE(page) << page.error().describe();
  // A run longer than a page gives its first 32 entries; no upper bound was given.
  ASSERT_EQ(page->size(), 32u);
  EXPECT_EQ(page->front().step.sequence, 1);
  EXPECT_EQ(page->back().step.sequence, 32);
  for (const auto& row : *page) {
    EXPECT_FALSE(row.step.source_placement);
    EXPECT_FALSE(row.step.destination_placement);
    EXPECT_EQ(row.step.step_qualifies, std::optional<bool>(false));
    EXPECT_FALSE(row.target_root_tag);
    EXPECT_FALSE(row.target_file_identity);
    EXPECT_FALSE(row.link_token);
    EXPECT_FALSE(row.target_identity_generation);
  }
  auto rest = core::collect_handoff_rename_steps(conn(), "root-a", object(), 32, std::nullopt);
  ASSERT_TRUE(rest) << rest.error().describe();
  EXPECT_EQ(rest->size(), 2u);
  auto bounded = core::collect_handoff_rename_steps(conn(), "root-a", object(), 3, 5);
  ASSERT_TRUE(bounded) << bounded.error().describe();
  ASSERT_EQ(bounded->size(), 2u);
  EXPECT_EQ(bounded->back().step.sequence, 5);
}

TEST_F(RenameStepRows, a_refresh_never_handed_off_has_no_rename_behind_it) {
  auto pairs = core::collect_rename_placement_pairs(conn(), "root-a", "refresh-1");
  ASSERT_TRUE(pairs) << pairs.error().describe();
  EXPECT_TRUE(pairs->empty());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
