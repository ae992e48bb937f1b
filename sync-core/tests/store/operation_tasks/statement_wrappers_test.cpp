#include "store/operation_tasks/statement_wrappers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Conn = core::sql::Connection;
using Outcome = core::sql::Result<std::optional<std::int64_t>>;

core::Digest32 filled(std::uint8_t byte) {
  core::Digest32 d{};
  d.fill(byte);
  return d;
}

core::LocalObjectId object(std::uint8_t byte) { return core::LocalObjectId(filled(byte)); }

Outcome present(core::sql::Result<std::int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::int64_t>(*r);
}

// A number, "none" for nothing, or the word of the library's failure.
std::string shown(const Outcome& outcome) {
  if (!outcome) return std::string(core::sql::word(outcome.error().kind));
  return *outcome ? std::to_string(**outcome) : "none";
}

// A journal entry of the folder object (0x0f) at `sequence`.
std::string event(const std::string& id, int sequence, const std::string& status,
                  const std::string& planned_operation = "NULL") {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) "
         "VALUES ('root-a','" + id + "'," + x(folder_object_hex) + "," + std::to_string(sequence) +
         ",'watcher_scan','metadata_modified'," + x(folder_key_hex) + ",1,555,0,0," + planned_operation + ",'" +
         status + "',0," + std::to_string(sequence) + ",zeroblob(32));";
}

std::string attempt(const std::string& op, int number, const std::string& state, const std::string& lease,
                    const std::string& category = "NULL") {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + op + "'," + std::to_string(number) + ",'" + state +
         "'," + lease + ",NULL,10,20,0," + category + ",0);";
}

// Root "root-a" at authority generation 1 with scope-1 and the linked folder
// "docs" (folder-1), whose clean local object (0x0f, key 0x50) is at change
// sequence 1.
class StatementWrappers : public FreshStoreTest {
 protected:
  void seed() { exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows()); }
};

TEST_F(StatementWrappers, each_wrapper_answers_its_number) {
  const auto root = as_root("root-a");
  const auto unknown = as_root("root-z");
  core::Digest32 root_dir{};
  for (std::size_t i = 0; i < root_dir.size(); ++i) {
    root_dir[i] = static_cast<std::uint8_t>(std::stoi(root_dir_hex.substr(2 * i, 2), nullptr, 16));
  }
  core::RootTag tag{};
  tag.fill(0x77);
  const core::Digest32 account = filled(1);
  const core::Digest32 environment = filled(2);
  const core::AuthorityBinding binding{account, environment, root_dir, tag, 1};
  core::AuthorityBinding other_environment = binding;
  other_environment.environment_binding = account;
  const auto folder_key = key_of(core::PlatformKeyKind::folder, 0x50);
  const auto file_key = key_of(core::PlatformKeyKind::file, 0x4b);
  using Table = core::PlanTaskTable;

  const std::string two_events = event("ev-1", 1, "settled") + event("ev-2", 2, "pending");
  const std::string plan_tasks =
      "INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','p',4);"
      "INSERT INTO tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key,plan_order) VALUES "
      "('root-a','t-1','[]','[]','[]','upload','k-1',3);"
      "INSERT INTO final_plan_tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key,"
      "plan_order) VALUES ('root-a','t-2','[]','[]','[]','upload','k-2',7);";
  const std::string proposal =
      event("ev-d", 1, "pending") +
      "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
      "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms) "
      "VALUES ('root-a','proposal-1'," + blob(32, 0xc1) + ",'ev-d'," + x(folder_object_hex) + ",1,'delete'," +
      placement("docs") + ",'pending','pending',0,1000);";
  const std::string planned = mutation_task_row("root-a", "plan-1") + ";" + event("ev-p", 1, "planned", "'plan-1'");
  const std::string superseding =
      "INSERT INTO operation_tasks VALUES ('root-a','later-1','p',1,'reconcile_local_observation','metadata',"
      "'p4_background','[]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"supersession\":"
      "{\"source_operation_id\":\"plan-0\"}}}}','idem-1',1);";
  const std::string attempts = mutation_task_row("root-a", "op-1") + ";" + attempt("op-1", 0, "pending", "NULL") +
                               attempt("op-1", 1, "running", "1");
  // ren-1 renamed folder-1, expected at revision 2 and echoed at 5.
  const std::string echoed_rename =
      event("ev-1", 1, "settled") + mutation_task_row("root-a", "ren-1") +
      ";INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'ren-1'," +
      x(hex(32, 0xe1)) + "," + x(folder_object_hex) + ",1,'rename','folder','folder-1',2,'responded','observed',"
      "'echoed',5,0);" + attempt("ren-1", 0, "succeeded", "NULL") + attempt("ren-1", 1, "succeeded", "1");
  // ren-1 handed its mutation to mut-1, whose latest attempt failed.
  const std::string handed_off_failure =
      echoed_rename + mutation_task_row("root-a", "mut-1") +
      ";INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ren-1','mut-1',0);" +
      attempt("mut-1", 1, "failed", "1", "'execution_failed'");
  const core::EchoedRenameKey rename{"ren-1", object(0x0f), 1, 1, "folder-1"};
  core::EchoedRenameKey rename_of_other_item = rename;
  rename_of_other_item.expected_item_id = "folder-2";
  const std::string registration =
      "INSERT INTO recovery_registrations(root_key,authority_generation,state,registration_generation,marker_token,"
      "marker_version,candidate_ordinal,registration_effect_started,work_revision) VALUES ('root-a',1,'pending',1," +
      blob(32, 9) + ",2,7,";
  core::LinkToken::Bytes token_bytes{};
  token_bytes.fill(0x22);
  const core::DehydrateCheckpointKey dehydration{"dehydrate-op", "idem-dehydrate", "folder-1", 2,
                                                 core::LinkToken(token_bytes), 1, "resident"};
  core::DehydrateCheckpointKey other_presence = dehydration;
  other_presence.expected_prior_presence = "online_only";
  const auto checkpoint = [&](const std::string& phase) {
    return mutation_task_row("root-a", "dehydrate-op") + ";" + attempt("dehydrate-op", 3, "running", "1") +
           "INSERT INTO remote_apply_checkpoints VALUES ('root-a','dehydrate-op','idem-dehydrate',3,'folder-1',2," +
           x(folder_token_hex) + ",1,'dehydrate_residency','resident','" + phase + "',NULL,NULL);";
  };

  // The generation read unsigned, shown as the other answers are.
  const auto generation_for = [&](Conn& c, const core::AuthorityBinding& b) -> Outcome {
    auto r = core::active_generation_for_binding(c, root, b);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return static_cast<std::int64_t>(**r);
  };

  struct Case {
    const char* name;
    std::string change;
    std::function<Outcome(Conn&)> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"durable order of an empty journal", "",
       [&](Conn& c) { return present(core::next_journal_durable_order(c, root)); }, "1"},
      {"durable order after two entries", two_events,
       [&](Conn& c) { return present(core::next_journal_durable_order(c, root)); }, "3"},
      {"observation order of the root row", "UPDATE sync_roots SET next_local_observation_order=9;",
       [&](Conn& c) { return present(core::next_local_observation_order(c, root)); }, "9"},
      {"observation order of an unknown root", "",
       [&](Conn& c) { return present(core::next_local_observation_order(c, unknown)); }, "query_returned_no_rows"},
      {"plan order of an empty table", "",
       [&](Conn& c) { return present(core::next_plan_order(c, root, Table::tasks)); }, "0"},
      {"plan order after the tasks", plan_tasks,
       [&](Conn& c) { return present(core::next_plan_order(c, root, Table::tasks)); }, "4"},
      {"plan order after the final tasks", plan_tasks,
       [&](Conn& c) { return present(core::next_plan_order(c, root, Table::final_plan_tasks)); }, "8"},
      {"plan generation", plan_tasks,
       [&](Conn& c) { return present(core::latest_task_plan_generation(c, root)); }, "4"},
      {"plan generation of a root without a plan", "",
       [&](Conn& c) { return present(core::latest_task_plan_generation(c, root)); }, "query_returned_no_rows"},
      {"collision plan generation of the scan",
       "UPDATE sync_roots SET collision_plan_pending_scan_id='scan-1',collision_plan_pending_generation=3;",
       [&](Conn& c) { return present(core::pending_collision_plan_generation(c, root, "scan-1")); }, "3"},
      {"collision plan generation of another scan",
       "UPDATE sync_roots SET collision_plan_pending_scan_id='scan-1',collision_plan_pending_generation=3;",
       [&](Conn& c) { return present(core::pending_collision_plan_generation(c, root, "scan-2")); },
       "query_returned_no_rows"},
      {"active generation of the exact binding", "",
       [&](Conn& c) { return generation_for(c, binding); },
       "1"},
      {"active generation of another environment", "",
       [&](Conn& c) { return generation_for(c, other_environment); },
       "none"},
      {"change sequence of the object", "",
       [&](Conn& c) { return present(core::local_change_sequence_of(c, root, object(0x0f))); }, "1"},
      {"change sequence of an unknown object", "",
       [&](Conn& c) { return present(core::local_change_sequence_of(c, root, object(0x0a))); },
       "query_returned_no_rows"},
      {"identity generation after a known key", "",
       [&](Conn& c) { return present(core::next_platform_identity_generation(c, root, folder_key)); }, "2"},
      {"identity generation of a new key", "",
       [&](Conn& c) { return present(core::next_platform_identity_generation(c, root, file_key)); }, "1"},
      {"change sequence of the proposal's object", proposal,
       [&](Conn& c) { return present(core::proposal_object_change_sequence(c, root, "proposal-1")); }, "1"},
      {"change sequence of an unknown proposal", proposal,
       [&](Conn& c) { return present(core::proposal_object_change_sequence(c, root, "proposal-2")); },
       "query_returned_no_rows"},
      {"events of the object", two_events,
       [&](Conn& c) { return present(core::journal_event_count_for_object(c, root, object(0x0f))); }, "2"},
      {"events of another object", two_events,
       [&](Conn& c) { return present(core::journal_event_count_for_object(c, root, object(0x0a))); }, "0"},
      {"smallest listed sequence", two_events,
       [&](Conn& c) { return present(core::min_listed_event_sequence(c, root, R"(["ev-2","ev-1","ev-9"])")); }, "1"},
      {"largest listed sequence", two_events,
       [&](Conn& c) { return present(core::max_listed_event_sequence(c, root, R"(["ev-2","ev-1"])")); }, "2"},
      {"smallest of an empty list", two_events,
       [&](Conn& c) { return present(core::min_listed_event_sequence(c, root, "[]")); }, "invalid_column_type"},
      {"largest of unknown ids", two_events,
       [&](Conn& c) { return present(core::max_listed_event_sequence(c, root, R"(["ev-9"])")); },
       "invalid_column_type"},
      {"unplanned pending events", two_events,
       [&](Conn& c) { return present(core::unplanned_pending_event_count(c, root, object(0x0a), object(0x0f))); },
       "1"},
      {"unplanned pending events of another object", two_events,
       [&](Conn& c) { return present(core::unplanned_pending_event_count(c, root, object(0x0a), object(0x0a))); },
       "0"},
      {"planned event listed twice", planned,
       [&](Conn& c) {
         return present(core::planned_listed_event_count(c, root, R"(["ev-p","ev-p","ev-9"])", object(0x0f),
                                                         "plan-1"));
       },
       "2"},
      {"event planned for another operation", planned,
       [&](Conn& c) {
         return present(core::planned_listed_event_count(c, root, R"(["ev-p"])", object(0x0f), "plan-2"));
       },
       "0"},
      {"plan superseding the operation", superseding,
       [&](Conn& c) { return present(core::superseding_plan_count(c, root, "plan-0")); }, "1"},
      {"no plan superseding the operation", superseding,
       [&](Conn& c) { return present(core::superseding_plan_count(c, root, "plan-9")); }, "0"},
      {"latest attempt", attempts, [&](Conn& c) { return present(core::latest_attempt_number(c, root, "op-1")); },
       "1"},
      {"latest attempt of an operation without attempts", attempts,
       [&](Conn& c) { return present(core::latest_attempt_number(c, root, "op-2")); }, "invalid_column_type"},
      {"echo generation", echoed_rename,
       [&](Conn& c) { return core::echo_authority_generation_of_operation(c, root, "ren-1"); }, "1"},
      {"echo generation without an echo", echoed_rename,
       [&](Conn& c) { return core::echo_authority_generation_of_operation(c, root, "op-1"); }, "none"},
      {"started registration", registration + "1,1);",
       [&](Conn& c) { return present(core::started_registration_candidate_ordinal(c, root, 1, 1)); }, "7"},
      {"registration not started", registration + "0,1);",
       [&](Conn& c) { return present(core::started_registration_candidate_ordinal(c, root, 1, 1)); },
       "query_returned_no_rows"},
      {"registration of another work revision", registration + "1,2);",
       [&](Conn& c) { return present(core::started_registration_candidate_ordinal(c, root, 1, 1)); },
       "query_returned_no_rows"},
      {"started dehydration", checkpoint("effect_started"),
       [&](Conn& c) { return core::started_dehydrate_checkpoint_attempt(c, root, dehydration); }, "3"},
      {"dehydration of another prior presence", checkpoint("effect_started"),
       [&](Conn& c) { return core::started_dehydrate_checkpoint_attempt(c, root, other_presence); }, "none"},
      {"dehydration not started", checkpoint("running_lease"),
       [&](Conn& c) { return core::started_dehydrate_checkpoint_attempt(c, root, dehydration); }, "none"},
      {"rename echoed at a newer revision", echoed_rename,
       [&](Conn& c) { return core::echoed_rename_revision(c, root, rename); }, "5"},
      {"rename echo of another item", echoed_rename,
       [&](Conn& c) { return core::echoed_rename_revision(c, root, rename_of_other_item); }, "none"},
      {"rename whose hand-off failed", handed_off_failure,
       [&](Conn& c) { return core::echoed_rename_revision(c, root, rename); }, "none"},
      {"rename echoed at the expected revision",
       replaced(echoed_rename, "'echoed',5,0", "'echoed',2,0"),
       [&](Conn& c) { return core::echoed_rename_revision(c, root, rename); }, "none"},
      {"precondition code", "",
       [&](Conn& c) { return core::native_effect_precondition_code(c, "SELECT ?1+?2", {1, 2}); }, "3"},
      {"precondition statement without a row", "",
       [&](Conn& c) { return core::native_effect_precondition_code(c, "SELECT 1 WHERE ?1", {0}); }, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    seed();
    if (!c.change.empty()) exec(c.change);
    const std::string before = tables();
    EXPECT_EQ(shown(c.run(conn())), c.expected);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(StatementWrappers, a_wrong_parameter_count_fails_that_call_only) {
  seed();
  const std::string statement = "SELECT ?1+?2+?3";
  auto short_call = core::native_effect_precondition_code(conn(), statement, {1, 2});
  ASSERT_FALSE(short_call.has_value());
  EXPECT_EQ(short_call.error().kind, core::sql::DatabaseErrorKind::invalid_parameter_count);
  EXPECT_EQ(short_call.error().counted, 2U);
  EXPECT_EQ(short_call.error().expected, 3U);
  auto long_call = core::native_effect_precondition_code(conn(), statement, {1, 2, 3, 4});
  ASSERT_FALSE(long_call.has_value());
  EXPECT_EQ(long_call.error().kind, core::sql::DatabaseErrorKind::invalid_parameter_count);
  EXPECT_EQ(shown(core::native_effect_precondition_code(conn(), statement, {1, 2, 3})), "6");
}

TEST_F(StatementWrappers, a_failing_statement_is_the_library_failure_unchanged) {
  seed();
  exec("DROP TABLE task_plans;");
  auto answer = core::latest_task_plan_generation(conn(), as_root("root-a"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, core::sql::DatabaseErrorKind::sqlite_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
