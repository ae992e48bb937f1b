#include "store/operation_store/activity_store/office_handoff_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/store_error.h"
#include "store/observations/proposal_acceptance.h"
#include "store/open/store_file_openers.h"
#include "support/checked_keys.h"
#include "support/office_refresh_rows.h"
#include "support/store_file_test.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The refresh of item-1 while an office editor saves it, with the editor's
// rename accepted: the refresh handed over to the editor.
class OfficeHandoffValidationTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    // The refresh's attempt 0 is the one its claim took over.
    seed_unchecked(office_refresh::seed_sql() +
                   "INSERT INTO operation_attempts VALUES ('root-a','refresh-1',0,'runnable',NULL,NULL,NULL,NULL,0,"
                   "NULL,0);");
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void accept() {
    const core::ProposalAcceptanceRequest r = office_refresh::handoff_request();
    auto accepted = core::accept_preoperation_proposal(store(), as_root("root-a"), 1, r,
                                                       office_refresh::editor_file_facts(), r.correlation_hash, 200);
    ASSERT_TRUE(accepted) << accepted.error().describe();
  }

  // Empty when the file opens again (the store then stays open); else the
  // stage and reason that kept it closed. A refused file is left byte for
  // byte.
  std::string reopen() {
    store_.reset();
    const auto before = file_bytes(path());
    auto reopened = core::open_state_store_file(path());
    if (reopened) {
      store_.emplace(std::move(*reopened));
      return "";
    }
    EXPECT_EQ(file_bytes(path()), before);
    if (!reopened.error().is_database()) return "<not a store failure>";
    const core::StoreError& e = *reopened.error().database();
    EXPECT_EQ(e.database.operation, core::StoreOperation::migration) << e.describe();
    EXPECT_EQ(e.database.kind, core::StoreErrorKind::incompatible_schema) << e.describe();
    auto fields = core::log_fields(e);
    if (!fields) return "<no fields>";
    return std::string(fields->validation_stage) + "/" + std::string(fields->validation_reason);
  }
};

TEST_F(OfficeHandoffValidationTest, a_store_reopens_after_the_editor_takes_the_refresh_over) {
  ASSERT_EQ(reopen(), "") << "the refresh in flight";
  accept();
  ASSERT_EQ(text("SELECT terminal_disposition FROM remote_apply_checkpoints"), "pre_effect_local_editor_handoff");
  EXPECT_EQ(reopen(), "");
  // The hand-off is read as written, and the store opens again after that.
  EXPECT_EQ(text("SELECT decision_state||' '||state||'/'||failure_category FROM preoperation_proposals,"
                 " operation_attempts WHERE attempt_number=1"),
            "accepted cancelled/local_mutation_superseded");
  EXPECT_EQ(reopen(), "");
}

// Each case changes the accepted hand-off; a change that only moves it along
// a road the engine takes reopens, any other keeps the store closed at the
// hand-off stage.
TEST_F(OfficeHandoffValidationTest, only_what_an_acceptance_leaves_reopens) {
  struct Case {
    const char* name;
    std::string change;
    bool reopens;
  };
  const std::string refused = "office_handoff/office_handoff_certificate_invalid";
  const std::vector<Case> cases = {
      {"as accepted", "", true},
      {"handed over once the cache was committed", "UPDATE remote_apply_checkpoints SET phase='cache_committed'",
       true},
      {"the checkpoint and its lease gone, the attempt kept",
       "DELETE FROM remote_apply_lease_facts; DELETE FROM remote_apply_checkpoints", true},
      {"the proposal completed", "UPDATE preoperation_proposals SET completion_state='completed'", true},
      {"the effect started", "UPDATE remote_apply_checkpoints SET phase='effect_started'", false},
      {"a checkpoint of another effect", "UPDATE remote_apply_checkpoints SET effect='update_online_only'", false},
      {"the attempt cancelled for another reason",
       "UPDATE operation_attempts SET failure_category='remote_session_reset' WHERE attempt_number=1", false},
      {"the attempt never finished", "UPDATE operation_attempts SET finished_unix_ms=NULL WHERE attempt_number=1", false},
      {"no lease facts", "DELETE FROM remote_apply_lease_facts", false},
      {"a lease two generations ahead", "UPDATE remote_apply_lease_facts SET prior_identity_generation=1", false},
      {"a lease of a folder",
       "UPDATE remote_apply_lease_facts SET item_kind='folder', logical_size=0", false},
      {"a lease taken on another file",
       "UPDATE remote_apply_lease_facts SET source_local_identity=" + key_blob(1, 0x43), false},
      {"no proposal names it", "DELETE FROM preoperation_proposals", false},
      {"two accepted proposals name it",
       office_refresh::rename_at(4, "proposal-4", "accepted", "pending", "pending", "~WRL0002.tmp", true), false},
      {"an accepted hand-off whose checkpoint is still open",
       "UPDATE remote_apply_checkpoints SET terminal_disposition=NULL", false},
      {"an accepted hand-off whose checkpoint was superseded",
       "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision'", false},
      {"an accepted hand-off whose attempt succeeded",
       "DELETE FROM remote_apply_lease_facts; DELETE FROM remote_apply_checkpoints;"
       "UPDATE operation_attempts SET state='succeeded', failure_category=NULL WHERE attempt_number=1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    accept();
    exec(c.change);
    EXPECT_EQ(reopen(), c.reopens ? "" : refused);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
