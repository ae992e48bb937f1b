// The hand-off candidate statement over an office editor's finished save:
// the refresh of report.docx was handed off and cancelled, the editor's
// rename away to ~WRL0001.tmp completed, and a new file took the old one's
// place with the same base. Each case undoes one part of that save.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/operation_store/activity_store/office_handoff_candidate.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/office_refresh_rows.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// The save after the hand-off: the old object replaced by 0xa2 through a
// lane, the rename settled, the refresh cancelled under its hand-off.
std::string finished_save_sql() {
  const std::string source = "'" + office_refresh::placement("report.docx") + "'";
  // Journal facts are written once: the rename goes in already settled.
  std::string seed = office_refresh::seed_sql();
  const std::string pending_rename = ", 'pending', 0, 3, ";
  seed.replace(seed.find(pending_rename), pending_rename.size(), ", 'settled', 0, 3, ");
  return seed + office_refresh::handoff_basis_sql() +
         "UPDATE local_objects SET lifecycle='replaced' WHERE local_object_id=" + blob(32, 0xa1) + ";"
         "UPDATE preoperation_proposals SET decision_state='accepted', completion_state='completed';"
         "UPDATE remote_apply_checkpoints SET terminal_disposition='pre_effect_local_editor_handoff',"
         " prepared_context_json='{}';"
         "UPDATE operation_attempts SET state='cancelled', failure_category='local_mutation_superseded';"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, base_remote_revision,"
         " base_content_size, base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order)"
         " VALUES ('root-a', " + blob(32, 0xa2) + ", " + office_refresh::key_blob(1, 0x43) + ", 1, 8, " +
         blob(8, 1) + ", 60, 'file', 'present', 'dirty', 'item-1', 'scope-1', " + source +
         ", 12, 0, 4, 7, 10, 'fp-7', 1, 'ev-4', 0, 4);"
         "INSERT INTO local_replacement_lanes(root_key, old_local_object_id, new_local_object_id) VALUES ('root-a', " +
         blob(32, 0xa1) + ", " + blob(32, 0xa2) + ");";
}

class OfficeHandoffCandidateRead : public FreshStoreTest {
 protected:
  std::vector<OfficeHandoffCandidate> candidates(const std::string& changes) {
    exec(loose(finished_save_sql() + changes));
    auto rows = find_office_handoff_candidates(conn(), as_root("root-a"), filled<LocalObjectId>(0xa2));
    EXPECT_TRUE(rows) << rows.error().describe();
    return rows ? *rows : std::vector<OfficeHandoffCandidate>{};
  }
};

TEST_F(OfficeHandoffCandidateRead, the_statement_takes_root_and_successor_and_gives_27_columns) {
  const StatementShape shapes[] = {{"office hand-off candidate", office_handoff_candidate_sql, 2, 27}};
  expect_statement_shapes(conn(), shapes);
  EXPECT_TRUE(office_handoff_candidate_sql.ends_with(
      "\n      AND office_lane.root_key=?1 AND office_new.local_object_id=?2 LIMIT 2"));
}

TEST_F(OfficeHandoffCandidateRead, the_finished_save_is_the_one_candidate) {
  auto found = candidates("");
  ASSERT_EQ(found.size(), 1u);
  const OfficeHandoffCandidate& c = found.front();
  EXPECT_EQ(c.operation_id, "refresh-1");
  EXPECT_EQ(c.handoff.operation_id, "refresh-1");
  EXPECT_EQ(c.handoff.attempt_number, 1u);
  EXPECT_EQ(c.handoff.item_id, "item-1");
  EXPECT_EQ(c.handoff.linked_scope_id, "scope-1");
  EXPECT_EQ(c.handoff.new_local_object_id, sql::Bytes(32, 0xa2));
  EXPECT_EQ(c.handoff.new_local_change_sequence, 4u);
  EXPECT_EQ(c.handoff.revision, 8u);
  EXPECT_EQ(c.handoff.lease.expected_usn, 50u);
  EXPECT_EQ(c.handoff.lease.prior_identity_generation, 2u);
  EXPECT_EQ(c.handoff.logical_size, 12u);
  EXPECT_EQ(c.handoff.old_next_sequence, 3u);
  EXPECT_EQ(c.handoff.new_creation_evidence, 8u);
  EXPECT_EQ(c.handoff.source_placement, office_refresh::placement("report.docx"));
  EXPECT_EQ(c.handoff.destination_placement, office_refresh::placement("~WRL0001.tmp"));
  EXPECT_EQ(c.prepared_context_json, "{}");
  EXPECT_EQ(c.content_fingerprint, sql::Bytes(32, 9));
}

TEST_F(OfficeHandoffCandidateRead, each_broken_part_of_the_save_leaves_no_candidate) {
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::vector<Case> cases = {
      {"refresh attempt still running", "UPDATE operation_attempts SET state='running', failure_category=NULL;"},
      {"attempt cancelled for another reason", "UPDATE operation_attempts SET failure_category='remote_changed';"},
      {"new file not linked", "UPDATE local_objects SET linked_item_id=NULL, linked_scope_id=NULL"
                              " WHERE local_object_id=" + blob(32, 0xa2) + ";"},
      {"new file's change not after the old one's",
       "UPDATE local_objects SET local_change_sequence=2 WHERE local_object_id=" + blob(32, 0xa2) + ";"},
      {"new file with another base", "UPDATE local_objects SET base_fingerprint='fp-8' WHERE local_object_id=" +
                                         blob(32, 0xa2) + ";"},
      {"new file not at the old placement",
       "UPDATE local_objects SET current_placement='" + office_refresh::placement("other.docx") +
           "' WHERE local_object_id=" + blob(32, 0xa2) + ";"},
      {"checkpoint without the hand-off", "UPDATE remote_apply_checkpoints SET terminal_disposition=NULL;"},
      {"checkpoint past the lease phases", "UPDATE remote_apply_checkpoints SET phase='effect_started';"},
      {"lease of another component", "UPDATE remote_apply_lease_facts SET protected_component='other.docx';"},
      {"lease behind the old file's USN", "UPDATE remote_apply_lease_facts SET expected_usn=49;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_TRUE(candidates(c.changes).empty());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
