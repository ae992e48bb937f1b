#include "store/observations/proposal_settlement.h"

#include <gtest/gtest.h>

#include <string>

#include "store/db/store_step_label.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::string proposal_row(std::string_view id, std::string_view event, std::string_view destination,
                         std::string_view decision, std::string_view completion, bool handoff) {
  return "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, office_handoff_operation_id, office_handoff_attempt_number, created_unix_ms,"
         " deadline_unix_ms) VALUES ('root-a', '" + std::string(id) + "', " + blob(32, 0xc1) + ", '" +
         std::string(event) + "', " + blob(32, 0xa1) + ", 3, 'rename', " + test::placement("report.docx") + ", " +
         test::placement(destination) + ", '" + std::string(decision) + "', '" + std::string(completion) + "', " +
         (handoff ? "'refresh-1', 1" : "NULL, NULL") + ", 0, 1000);";
}

// An office editor moved report.docx aside to "~WRL0001.tmp" while the
// refresh "refresh-1" of that file was leased but had not yet started its
// effect; the proposal of the rename is pending with that hand-off.
class ProposalSettlementTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(
        std::string(test::root_a_at_authority_1) +
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','refresh-1','idem-refresh-1',1,'item-1',8," +
        blob(32, 0x7e) + ",3,'refresh_resident','resident','running_lease',NULL,NULL);"
        "INSERT INTO remote_apply_lease_facts(root_key, operation_id, attempt_number, source_local_identity,"
        " prior_identity_generation, target_identity_generation, target_root_tag, target_file_identity, parent_form,"
        " protected_component, item_kind, logical_size, modified_unix_ms) VALUES ('root-a', 'refresh-1', 1, " +
        blob(32, 0x42) + ", 2, 3, " + blob(16, 5) + ", " + blob(32, 0x43) +
        ", 'none', 'report.docx', 'file', 0, 0);"
        "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
        " observed_platform_key, observed_generation, observed_creation_evidence, observed_size,"
        " observed_modified_100ns, before_placement, after_placement, status, observed_unix_ms, durable_order,"
        " replay_facts_digest) VALUES ('root-a', 'ev-1', " + blob(32, 0xa1) + ", 3, 'cfapi', 'renamed', " +
        blob(32, 0x42) + ", 2, 0, 0, 0, " + test::placement("report.docx") + ", " + test::placement(destination_) +
        ", 'pending', 0, 1, " + blob(32, 0) + ");" +
        proposal_row("proposal-1", "ev-1", destination_, "pending", "pending", true));
  }
  std::expected<std::size_t, StoreError> settle(std::size_t limit = 32, std::uint64_t generation = 1) {
    return settle_preoperation_proposals(store(), as_root("root-a"), generation, std::nullopt, limit);
  }
  std::string destination_ = "~WRL0001.tmp";

  std::string proposal_state() {
    return text("SELECT decision_state || '/' || completion_state FROM preoperation_proposals"
                " WHERE proposal_id='proposal-1'");
  }
};

TEST_F(ProposalSettlementTest, an_unaccepted_office_rename_is_rejected_with_its_event_suppressed) {
  set_store_step_label("");
  auto settled = settle();
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(*settled, 1u);
  EXPECT_EQ(proposal_state(), "rejected/cancelled");
  EXPECT_EQ(text("SELECT status FROM local_observation_journal WHERE event_id='ev-1'"), "suppressed");
  EXPECT_EQ(store_step_label(), "office_editor_unaccepted_intent_rejected");

  auto again = settle();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, 0u) << "nothing pending any more";
}

TEST_F(ProposalSettlementTest, another_callbacks_proposals_are_left_alone) {
  std::array<std::uint8_t, 32> other{};
  other.fill(0xc2);
  auto settled = settle_preoperation_proposals(store(), as_root("root-a"), 1, other, 1);
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(*settled, 0u);
  EXPECT_EQ(proposal_state(), "pending/pending");
}

TEST_F(ProposalSettlementTest, a_blocked_mismatch_does_not_keep_the_rename_from_rejection) {
  exec("UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'");
  auto settled = settle(1);
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(*settled, 1u);
  EXPECT_EQ(proposal_state(), "rejected/cancelled");
}

TEST_F(ProposalSettlementTest, refused_settlements_write_nothing) {
  struct Case {
    const char* name;
    std::string change;
    std::size_t limit;
    std::uint64_t generation;
    StoreErrorCategory category;
    const char* destination = "~WRL0001.tmp";
  };
  const Case cases[] = {
      {"limit 0", "", 0, 1, StoreErrorCategory::invalid_input},
      {"limit 33", "", 33, 1, StoreErrorCategory::invalid_input},
      {"another authority generation", "", 32, 2, StoreErrorCategory::invalid_input},
      {"refresh already started its effect", "UPDATE remote_apply_checkpoints SET phase='effect_started'", 32, 1,
       StoreErrorCategory::invalid_input},
      {"refresh superseded", "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision'",
       32, 1, StoreErrorCategory::invalid_input},
      {"rename to an ordinary name", "", 32, 1, StoreErrorCategory::invalid_input, "report2.docx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    destination_ = c.destination;
    remove_store_file();
    SetUp();
    seed_unchecked(c.change);
    const std::string before = test::image(conn());
    auto r = settle(c.limit, c.generation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    EXPECT_EQ(test::image(conn()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
