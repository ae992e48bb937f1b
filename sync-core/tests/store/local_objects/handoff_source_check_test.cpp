#include "store/local_objects/handoff_source_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/observations/namespace_echo_chain.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The root's active generation is the current one, as the settled-source
// check of the local object store asks it.
constexpr const char* active_generation = "active.active_authority_generation";

class HandoffSourceCheckTest : public NamespaceEchoChainTest {
 protected:
  // The rename "ns-plan-1" of item-1, answered, echoed at revision 9,
  // acknowledged at USN 500, with the object now at the rename's target.
  static Chain settled() {
    Chain c(/*target_succeeded=*/true, /*pending=*/false);
    c.echo_response = "'responded'";
    c.post = "UPDATE local_objects SET current_placement=" + quoted(after_placement) +
             " WHERE local_object_id=" + x(object_id_hex) + ";";
    return c;
  }

  std::int64_t check(std::int64_t placement_override = 0, const std::string& generation = active_generation,
                     const std::string& extra = "") {
    const std::string sql =
        core::build_handoff_source_check_sql("?1", "?2", "?3", generation) + extra;
    auto r = conn().query_i64(sql, {"root-a", "ns-plan-1", placement_override}, core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe()) << "\n" << sql;
    return r ? *r : -1;
  }
};

TEST_F(HandoffSourceCheckTest, an_answered_settled_rename_is_a_settled_source) {
  with_chain(settled(), "", [&] { EXPECT_EQ(check(), 1); });
  Chain move = settled();
  move.as_move();
  with_chain(move, "", [&] { EXPECT_EQ(check(), 1); });
}

TEST_F(HandoffSourceCheckTest, an_unanswered_echo_needs_the_namespace_echo_proof) {
  Chain proven = settled();
  proven.echo_response = "'pending'";
  with_chain(proven, "", [&] { EXPECT_EQ(check(), 1); });

  // A receipt of the mutation spoils the proof but not an answered echo.
  const std::string receipt =
      "INSERT INTO mutation_receipts VALUES ('root-a','ns-mut-1','cm-1','fp','reconciled',NULL,NULL,NULL,NULL,NULL);";
  with_chain(proven, receipt, [&] { EXPECT_EQ(check(), 0); });
  with_chain(settled(), receipt, [&] { EXPECT_EQ(check(), 1); });
}

TEST_F(HandoffSourceCheckTest, the_placement_override_waives_only_the_objects_placement) {
  Chain moved_on = settled();
  moved_on.post = "UPDATE local_objects SET current_placement=" +
                  quoted(placement_json("c.txt", "c.txt", "root_anchor", root_dir_hex)) +
                  " WHERE local_object_id=" + x(object_id_hex) + ";";
  with_chain(moved_on, "", [&] {
    EXPECT_EQ(check(0), 0);
    EXPECT_EQ(check(1), 1);
  });
  // The override does not waive the journal event's own placement.
  Chain elsewhere = settled();
  elsewhere.journal_after = elsewhere.proposal_destination =
      quoted(placement_json("c.txt", "c.txt", "root_anchor", root_dir_hex));
  with_chain(elsewhere, "", [&] { EXPECT_EQ(check(1), 0); });
}

TEST_F(HandoffSourceCheckTest, every_broken_fact_of_the_source_makes_it_unsettled) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> change;
  };
  const std::vector<Case> cases = {
      // The echo.
      {"echo not back",
       [](Chain& c) {
         c.echo_state = "'pending'";
         c.echo_revision = "NULL";
       }},
      {"echo back at the expected revision", [](Chain& c) { c.echo_revision = "7"; }},
      {"echo of a delete", [](Chain& c) { c.echo_kind = "'delete'"; }},
      {"echo of a folder",
       [](Chain& c) {
         c.echo_item_kind = "'folder'";
         c.plan.object_kind = core::ItemKind::folder;
       }},
      {"echo of an item the object is not linked to",
       [](Chain& c) {
         c.echo_item_id = "'folder-1'";
         c.plan.lane = core::LinkedLane{"folder-1"};
       }},
      // The plan.
      {"plan of another intent", [](Chain& c) { c.source_intent = "'upsert_metadata'"; }},
      {"plan of another family", [](Chain& c) { c.source_family = "'mutation'"; }},
      {"plan of two events", [](Chain& c) { c.source_events = c.child_events = "'[\"ev-ns\",\"ev-other\"]'"; }},
      {"plan of another event", [](Chain& c) { c.source_events = c.child_events = "'[\"ev-other\"]'"; }},
      {"plan of a content update", [](Chain& c) { c.plan.draft_intent = core::LocalMutationKind::update_content; }},
      {"plan linked to another item", [](Chain& c) { c.plan.lane = core::LinkedLane{"folder-1"}; }},
      {"plan at another identity generation", [](Chain& c) { c.plan.identity_generation = 3; }},
      {"plan at another authority generation", [](Chain& c) { c.plan.source_authority_generation = 2; }},
      {"plan starting earlier", [](Chain& c) { c.plan.first_sequence = 1; }},
      {"plan ending later", [](Chain& c) { c.plan.terminal_sequence = 3; }},
      {"plan attempt not succeeded", [](Chain& c) { c.first_state = "'running'"; }},
      {"plan attempt failed", [](Chain& c) { c.first_failure = "'retryable'"; }},
      // The journal event.
      {"event only planned", [](Chain& c) { c.journal_status = "'planned'"; }},
      {"event planned by another operation",
       [](Chain& c) {
         c.pre = plain_task("other-op", 9);
         c.journal_planned = "'other-op'";
       }},
      {"event suppressed by an operation",
       [](Chain& c) {
         c.pre = plain_task("other-op", 9);
         c.journal_suppression_operation = "'other-op'";
       }},
      {"event of a content change", [](Chain& c) { c.journal_kind = "'content_modified'"; }},
      {"event of another platform key",
       [](Chain& c) { c.journal_platform_key = x(key_hex(core::PlatformKeyKind::file, 0x4c)); }},
      {"event of another generation",
       [](Chain& c) {
         c.journal_generation = "1";
         c.plan.identity_generation = 1;
       }},
      {"event of another creation", [](Chain& c) { c.journal_creation = "101"; }},
      {"event of another journal", [](Chain& c) { c.journal_id = "X'0102030405060700'"; }},
      {"event at USN 0", [](Chain& c) { c.journal_usn = "0"; }},
      {"event after the acknowledgement", [](Chain& c) { c.journal_usn = "501"; }},
      // The hand-off and its mutation.
      {"hand-off at another authority generation",
       [](Chain& c) {
         c.pre = second_generation();
         c.handoff_generation = "2";
       }},
      {"mutation still running",
       [](Chain& c) {
         c.target_state = "'running'";
         c.target_finished = "NULL";
       }},
      {"mutation succeeded without a finish time", [](Chain& c) { c.target_finished = "NULL"; }},
      {"mutation succeeded with a failure", [](Chain& c) { c.target_failure = "'retryable'"; }},
      {"mutation succeeded without a lease", [](Chain& c) { c.target_lease = "NULL"; }},
      {"mutation only at attempt 0", [](Chain& c) { c.target_number = "0"; }},
      {"a newer mutation attempt",
       [](Chain& c) {
         c.post += "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',2,'runnable',NULL,NULL,NULL,NULL,0,"
                   "NULL,0);";
       }},
      {"an older mutation attempt waiting to retry",
       [](Chain& c) {
         c.target_number = "2";
         c.post += "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',1,'waiting_retry',4,NULL,900,NULL,0,"
                   "'retryable',0);";
       }},
      {"an older mutation attempt checkpointed",
       [](Chain& c) {
         c.target_number = "2";
         c.post += "INSERT INTO operation_attempts VALUES ('root-a','ns-mut-1',1,'cancelled',4,NULL,900,950,0,"
                   "'local_mutation_superseded',2);";
       }},
      // The acknowledgement.
      {"not acknowledged at all", [](Chain& c) { c.acknowledged = false; }},
      {"acknowledgement pending", [](Chain& c) { c.ack_values = "'pending',NULL,1,0"; }},
      {"acknowledged without an attempt", [](Chain& c) { c.ack_values = "'acknowledged',500,0,0"; }},
      {"acknowledged after the object's USN", [](Chain& c) { c.ack_values = "'acknowledged',501,1,0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain = settled();
    c.change(chain);
    with_chain(chain, "", [&] { EXPECT_EQ(check(1), 0); });
  }
}

TEST_F(HandoffSourceCheckTest, the_current_generation_must_be_the_same_root_as_the_recorded_one) {
  struct Case {
    const char* name;
    std::string generation_row;
    std::string setup;
    std::int64_t settled;
  };
  const std::string activate = "UPDATE root_authority_state SET active_authority_generation=2;";
  const std::vector<Case> cases = {
      {"same root under a new generation", second_generation(), activate, 1},
      {"another account", second_generation(9), activate, 0},
      {"another environment", second_generation(1, 9), activate, 0},
      {"another incarnation", second_generation(1, 2, 9), activate, 0},
      {"another root tag", second_generation(1, 2, 3, 0x78), activate, 0},
      {"another provider version", second_generation(1, 2, 3, 0x77, 2), activate, 0},
      {"another root directory", second_generation(1, 2, 3, 0x77, 1, folder_key_hex), activate, 0},
      {"platform registered under another tag", "",
       "UPDATE sync_root_platforms SET registration_tag=" + x(hex(16, 0x78)) + ";", 0},
      {"platform at another provider version", "",
       "UPDATE sync_root_platforms SET provider_registration_version=2;", 0},
      {"platform of another kind", "", "UPDATE sync_root_platforms SET platform='macos';", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_chain(settled(), c.generation_row + c.setup, [&] { EXPECT_EQ(check(), c.settled); });
  }
  // The highest retained generation may stand for the current one instead of
  // the active one.
  const std::string retained =
      "(SELECT MAX(retained.authority_generation) FROM root_authority_generations retained"
      " WHERE retained.root_key=source.root_key)";
  with_chain(settled(), second_generation(), [&] { EXPECT_EQ(check(0, retained), 1); });
  with_chain(settled(), second_generation(1, 2, 9), [&] {
    EXPECT_EQ(check(0, active_generation), 1);
    EXPECT_EQ(check(0, retained), 0);
  });
}

TEST_F(HandoffSourceCheckTest, callers_append_conditions_or_embed_it_over_their_own_columns) {
  with_chain(settled(), "", [&] {
    EXPECT_EQ(check(0, active_generation, " AND namespace.observed_size=object.current_size"), 1);
    EXPECT_EQ(check(0, active_generation, " AND namespace.observed_size<>object.current_size"), 0);
    const std::string embedded =
        "SELECT group_concat(e.operation_id||':'||(" +
        core::build_handoff_source_check_sql("e.root_key", "e.operation_id", "0", active_generation) +
        "),',') FROM mutation_echo_expectations AS e";
    EXPECT_EQ(text(embedded), "ns-plan-1:1");
  });
}

TEST_F(HandoffSourceCheckTest, an_unknown_operation_or_root_is_not_settled) {
  with_chain(settled(), "", [&] {
    auto other = conn().query_i64(core::build_handoff_source_check_sql("?1", "?2", "?3", active_generation),
                                  {"root-a", "ns-mut-1", 1}, core::sql::Caching::uncached);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, 0);
    auto root = conn().query_i64(core::build_handoff_source_check_sql("?1", "?2", "?3", active_generation),
                                 {"root-b", "ns-plan-1", 1}, core::sql::Caching::uncached);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, 0);
  });
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
