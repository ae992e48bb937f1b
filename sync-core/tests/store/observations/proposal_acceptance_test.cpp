#include "store/observations/proposal_acceptance.h"

#include "store/operation_store/activity_store/rename_journal_chain.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "support/checked_keys.h"
#include "support/office_refresh_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;


class ProposalAcceptanceTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(test::office_refresh::seed_sql());
  }
  static ProposalAcceptanceRequest request() { return test::office_refresh::handoff_request(); }
  static CallbackFileFacts facts() { return test::office_refresh::editor_file_facts(); }
  std::expected<ProposalReference, StoreError> accept(const ProposalAcceptanceRequest& r,
                                                      const CallbackFileFacts& f, std::int64_t now = 200) {
    return accept_preoperation_proposal(store(), as_root("root-a"), 1, r, f, r.correlation_hash, now);
  }
  std::string handoff_state() {
    return text("SELECT proposal.decision_state || '/' || proposal.completion_state || ' ' ||"
                " coalesce(checkpoint.terminal_disposition, '-') || ' ' || attempt.state || '/' ||"
                " coalesce(attempt.failure_category, '-') || '/' || coalesce(attempt.finished_unix_ms, '-') || ' link '"
                " || link.identity_generation FROM preoperation_proposals AS proposal, remote_apply_checkpoints AS"
                " checkpoint, operation_attempts AS attempt, platform_item_links AS link");
  }
};

TEST_F(ProposalAcceptanceTest, accepting_the_rename_hands_the_running_refresh_over_to_the_editor) {
  auto accepted = accept(request(), facts());
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->proposal_id, "proposal-1");
  EXPECT_EQ(accepted->rowid, 1);
  EXPECT_EQ(accepted->sequence, 3);
  EXPECT_EQ(accepted->identity_generation, 2);
  EXPECT_EQ(handoff_state(),
            "accepted/pending pre_effect_local_editor_handoff cancelled/local_mutation_superseded/200 link 2");

  const std::string before = test::image(conn());
  auto again = accept(request(), facts());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(test::image(conn()), before) << "accepted once";
}

TEST_F(ProposalAcceptanceTest, a_rename_that_cannot_take_the_file_over_is_refused_without_writing) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(ProposalAcceptanceRequest&, CallbackFileFacts&)> adjust;
    std::int64_t now = 200;
  };
  const auto same = [](ProposalAcceptanceRequest&, CallbackFileFacts&) {};
  const Case cases[] = {
      {"the deadline passed", "", same, 1000},
      {"asked before the request's time", "", same, 99},
      {"the refresh started its effect", "UPDATE remote_apply_checkpoints SET phase='effect_started'", same},
      {"the refresh attempt finished", "UPDATE operation_attempts SET state='succeeded', finished_unix_ms=150", same},
      {"a sequence that skips one", "", [](auto& r, auto&) { r.sequence = 4; }},
      {"a file changed since the rename", "UPDATE local_objects SET local_change_sequence=3", same},
      {"another callback", "", [](auto& r, auto&) { r.correlation_hash.fill(0xc2); }},
      {"facts of a closing handle", "", [](auto&, auto& f) { f.closing = true; }},
      {"facts of a missing file", "", [](auto&, auto& f) { f.presence = 0; }},
      {"facts without a USN", "", [](auto&, auto& f) { f.observed_usn = 0; }},
      {"facts of another size", "", [](auto&, auto& f) { f.size = 11; }},
      {"a link already back at the prior generation", "UPDATE platform_item_links SET identity_generation=2", same},
      {"a lease for a parent other than the scope's root", "DELETE FROM scope_root_identities", same},
      {"a follow-up rename whose origin cannot be proven", "",
       [](auto& r, auto&) { r.origin = ProposalAcceptanceOrigin{"proposal-0", "ev-1", 1, "", ""}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    seed_unchecked(c.change);
    ProposalAcceptanceRequest r = request();
    CallbackFileFacts f = facts();
    c.adjust(r, f);
    const std::string before = test::image(conn());
    auto accepted = accept_preoperation_proposal(store(), as_root("root-a"), 1, r, f, request().correlation_hash,
                                                 c.now);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().category, StoreErrorCategory::invalid_input) << accepted.error().describe();
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(ProposalAcceptanceTest, a_rename_right_after_renames_refused_during_the_hand_off_is_accepted) {
  // The editor's first rename (3) was refused; it renamed again (4).
  seed_unchecked(test::office_refresh::handoff_basis_sql() +
                 "UPDATE preoperation_proposals SET decision_state='rejected', completion_state='cancelled';"
                 "UPDATE local_observation_journal SET status='suppressed';" +
                 test::office_refresh::rename_at(4, "proposal-4", "pending", "pending", "pending", "~WRL0002.tmp",
                                                 true));
  ProposalAcceptanceRequest r = request();
  r.proposal_id = "proposal-4";
  r.correlation_hash.fill(0xc4);
  r.sequence = 3;
  const std::string before = test::image(conn());
  auto skipped = accept(r, facts());
  ASSERT_FALSE(skipped) << "the refused rename is not the file's next change";
  EXPECT_EQ(test::image(conn()), before);

  r.sequence = 4;
  auto accepted = accept(r, facts());
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->proposal_id, "proposal-4");
  EXPECT_EQ(text("SELECT decision_state FROM preoperation_proposals WHERE proposal_id='proposal-4'"), "accepted");
}

using test::office_refresh::rename_at;
using test::office_refresh::target_identity;

class RenameJournalChainTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(test::office_refresh::seed_sql() + test::office_refresh::handoff_basis_sql());
  }
  void fresh(const std::string& change) {
    remove_store_file();
    SetUp();
    seed_unchecked(change);
  }
  // The editor's rename at sequence 3 was refused during the hand-off.
  static std::string rejected_at_3() {
    return "UPDATE preoperation_proposals SET decision_state='rejected', completion_state='cancelled';"
           "UPDATE local_observation_journal SET status='suppressed';";
  }
  // The editor's rename at 3 carried the hand-off and was accepted.
  static std::string origin_at_3() {
    return "UPDATE preoperation_proposals SET decision_state='accepted', completion_state='cancelled';"
           "UPDATE local_observation_journal SET status='suppressed';";
  }
  std::expected<std::optional<RejectedRenameSteps>, StoreError> rejected(std::int64_t after,
                                                                         std::optional<std::int64_t> last) {
    return load_rejected_rename_steps(store(), as_root("root-a"), LocalObjectId(test_object()), after, last);
  }
  std::expected<std::optional<std::int64_t>, StoreError> chain(
      std::int64_t after, std::string_view origin = "proposal-1", std::int64_t origin_sequence = 3,
      std::optional<std::string_view> pending = std::nullopt) {
    return load_rename_journal_chain(store(), as_root("root-a"), LocalObjectId(test_object()), after, std::nullopt,
                                     origin, origin_sequence, pending);
  }
  static LocalObjectId::Bytes test_object() {
    LocalObjectId::Bytes b{};
    b.fill(0xa1);
    return b;
  }
};

TEST_F(RenameJournalChainTest, renames_refused_during_a_hand_off_are_rejected_steps) {
  seed_unchecked(rejected_at_3());
  auto steps = rejected(2, std::nullopt);
  ASSERT_TRUE(steps) << steps.error().describe();
  ASSERT_TRUE(*steps);
  EXPECT_EQ((*steps)->first_sequence, 3);
  EXPECT_EQ((*steps)->end_sequence, 4);

  auto none_after = rejected(3, std::nullopt);
  ASSERT_TRUE(none_after);
  EXPECT_FALSE(*none_after) << "no steps after the last entry";

  seed_unchecked(rename_at(4, "proposal-4", "rejected", "cancelled", "suppressed", "~WRL0002.tmp", true));
  auto two = rejected(2, std::nullopt);
  ASSERT_TRUE(two) << two.error().describe();
  ASSERT_TRUE(*two);
  EXPECT_EQ((*two)->end_sequence, 5);
  auto bounded = rejected(2, 3);
  ASSERT_TRUE(bounded && *bounded);
  EXPECT_EQ((*bounded)->end_sequence, 4) << "the upper sequence is inclusive";
}

TEST_F(RenameJournalChainTest, a_range_with_any_entry_that_is_no_rejected_hand_off_rename_has_no_steps) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"the last entry is a plain rename",
       rename_at(4, "proposal-4", "pending", "pending", "pending", "~WRL0002.tmp", false)},
      {"the last rename was accepted",
       rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", true)},
      {"the last rename is to an ordinary name",
       rename_at(4, "proposal-4", "rejected", "cancelled", "suppressed", "notes.docx", true)},
      {"a gap before the last rename",
       rename_at(5, "proposal-5", "rejected", "cancelled", "suppressed", "~WRL0002.tmp", true)},
      {"the entry belongs to an operation", test::office_refresh::task_sourcing("ev-3")},
      {"a lease for another root's placeholder", "UPDATE remote_apply_lease_facts SET target_root_tag=" + blob(16, 6)},
      {"a lease for an older placeholder generation",
       "UPDATE remote_apply_lease_facts SET target_file_identity=" + target_identity("0000000000000002")},
      {"a lease that protected another name", "UPDATE remote_apply_lease_facts SET protected_component='other.docx'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(rejected_at_3() + c.change);
    auto steps = rejected(2, std::nullopt);
    ASSERT_TRUE(steps) << steps.error().describe();
    EXPECT_FALSE(*steps);
  }
}

TEST_F(RenameJournalChainTest, a_hand_off_lease_without_a_placeholder_identity_is_broken_stored_data) {
  seed_unchecked(rejected_at_3() + "UPDATE remote_apply_lease_facts SET target_file_identity=" +
                 target_identity("0000000000000000"));
  auto steps = rejected(2, std::nullopt);
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error().category, StoreErrorCategory::invalid_stored_data);
}

TEST_F(RenameJournalChainTest, the_editors_temporary_renames_from_the_origin_form_a_complete_chain) {
  seed_unchecked(origin_at_3() +
                 rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", false));
  auto walked = chain(2);
  ASSERT_TRUE(walked) << walked.error().describe();
  EXPECT_EQ(*walked, std::optional<std::int64_t>(5));

  auto empty = chain(4);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::int64_t>(5)) << "no entries: the start plus one";
}

TEST_F(RenameJournalChainTest, a_chain_breaks_at_an_entry_that_is_not_the_editors_rename) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"a gap", rename_at(5, "proposal-5", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", false)},
      {"a later rename with its own hand-off",
       rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", true)},
      {"an entry an operation took",
       rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", false) +
           test::office_refresh::task_sourcing("ev-4")},
      {"another file's facts",
       rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", false, 11)},
      {"a rename to an ordinary name",
       rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "notes.docx", false)},
      {"a still pending rename not named as pending",
       rename_at(4, "proposal-4", "pending", "pending", "pending", "~WRL0002.tmp", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(origin_at_3() + c.change);
    auto walked = chain(2);
    ASSERT_TRUE(walked) << walked.error().describe();
    EXPECT_FALSE(*walked);
  }
}

TEST_F(RenameJournalChainTest, the_named_pending_rename_and_a_rejected_rename_before_the_origin_are_steps) {
  seed_unchecked(origin_at_3() + rename_at(4, "proposal-4", "pending", "pending", "pending", "~WRL0002.tmp", false));
  auto pending = chain(2, "proposal-1", 3, "proposal-4");
  ASSERT_TRUE(pending) << pending.error().describe();
  EXPECT_EQ(*pending, std::optional<std::int64_t>(5));

  // The rename at 3 was refused during an earlier hand-off; the origin is the
  // rename at 4, which carries the hand-off.
  fresh(rejected_at_3() + rename_at(4, "proposal-4", "accepted", "cancelled", "suppressed", "~WRL0002.tmp", true));
  auto before_origin = chain(2, "proposal-4", 4);
  ASSERT_TRUE(before_origin) << before_origin.error().describe();
  EXPECT_EQ(*before_origin, std::optional<std::int64_t>(5));

  auto at_origin = chain(2, "proposal-4", 3);
  ASSERT_TRUE(at_origin);
  EXPECT_FALSE(*at_origin) << "at or after the origin a rejected rename breaks the chain";
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
