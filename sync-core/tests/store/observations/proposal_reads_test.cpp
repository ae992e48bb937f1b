#include "store/observations/proposal_reads.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::string proposal_row(std::string_view id, std::string_view event) {
  return "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, created_unix_ms, deadline_unix_ms) VALUES ('root-a', '" + std::string(id) + "', " +
         blob(32, 0xc1) + ", '" + std::string(event) + "', " + blob(32, 0xa1) + ", 3, 'rename', " +
         test::placement("a.txt") + ", " + test::placement("b.txt") + ", 'accepted', 'pending', 0, 1000);";
}

class ProposalReadsTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked("INSERT INTO sync_roots(root_key) VALUES ('root-a');" + test::authority_generation_row("root-a", 1) +
                   "; INSERT INTO root_authority_state(root_key, active_authority_generation,"
                   " recovery_projection_revision) VALUES ('root-a', 1, 0);" + proposal_row("proposal-1", "ev-1"));
  }
  ProposalReference reference() {
    ProposalReference r;
    r.proposal_id = "proposal-1";
    r.rowid = std::stoll(text("SELECT CAST(rowid AS TEXT) FROM preoperation_proposals WHERE proposal_id='proposal-1'"));
    r.sequence = 3;
    r.authority_generation = 1;
    return r;
  }
  ProposalCompletion completion(const ProposalReference& r) {
    auto c = read_proposal_completion_state(store(), as_root("root-a"), r);
    EXPECT_TRUE(c) << c.error().describe();
    return c ? *c : ProposalCompletion::not_settled;
  }
};

TEST_F(ProposalReadsTest, completion_is_read_for_the_referenced_row_only) {
  const ProposalReference r = reference();
  EXPECT_EQ(completion(r), ProposalCompletion::not_settled) << "pending";
  exec("UPDATE preoperation_proposals SET completion_state='cancelled'");
  EXPECT_EQ(completion(r), ProposalCompletion::cancelled);

  // Recorded again under the same id: another rowid, so the old reference
  // never reads the new row.
  seed_unchecked("DELETE FROM preoperation_proposals;" + proposal_row("proposal-0", "ev-0") +
                 proposal_row("proposal-1", "ev-1") + "UPDATE preoperation_proposals SET completion_state='completed'");
  EXPECT_EQ(completion(r), ProposalCompletion::not_settled);
  EXPECT_EQ(completion(reference()), ProposalCompletion::completed);

  ProposalReference old_authority = reference();
  old_authority.authority_generation = 2;
  EXPECT_EQ(completion(old_authority), ProposalCompletion::not_settled);

  ProposalReference negative = reference();
  negative.sequence = -1;
  auto refused = read_proposal_completion_state(store(), as_root("root-a"), negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, StoreErrorCategory::invalid_input);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
