#include "store/observations/proposal_acceptance.h"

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

using test::office_refresh::key_bytes;
using test::office_refresh::placement;

class ProposalAcceptanceTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(test::office_refresh::seed_sql());
  }
  static ProposalAcceptanceRequest request() {
    ProposalAcceptanceRequest r;
    r.proposal_id = "proposal-1";
    r.correlation_hash.fill(0xc1);
    r.sequence = 3;
    r.requested_unix_ms = 100;
    r.remote_apply_operation_id = "refresh-1";
    r.attempt_number = 1;
    r.item_id = "item-1";
    r.prior_identity_generation = 2;
    r.target_identity_generation = 3;
    return r;
  }
  static CallbackFileFacts facts() {
    CallbackFileFacts f;
    f.presence = callback_file_present;
    f.platform_key = PlatformKey(key_bytes(1, 0x42));
    f.journal_id.fill(1);
    f.creation_evidence = 7;
    f.observed_usn = 50;
    f.size = 10;
    f.placement = placement("report.docx");
    return f;
  }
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

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
