#include "store/echo/plan_dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/attempts/plan_dispatch_entry.h"
#include "store/echo/plan_handoff.h"
#include "store/echo/plan_dispatch_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::PlanScenario;
using test::x;

class PlanDispatchTest : public test::LocalObjectStoreTest {
 protected:
  std::expected<DispatchedMutation, DispatchFailure> dispatch(const PlanScenario& s) {
    return dispatch_local_mutation_plan_in_transaction(store(), "root-a", s.plan_id);
  }

  // A store file of its own for one case of a table, holding `rows`; the
  // refusal must leave it byte for byte as it was.
  void expect_refused(const std::string& name, const std::string& rows, const PlanScenario& s,
                      DispatchFailure expected) {
    auto opened = create_state_store_file(dir_.file(name + ".sqlite"));
    ASSERT_TRUE(opened.has_value());
    auto batch = opened->connection().execute_batch(rows);
    ASSERT_TRUE(batch.has_value()) << batch.error().describe();
    const std::string before = test::image(opened->connection());
    auto d = dispatch_local_mutation_plan_in_transaction(*opened, "root-a", s.plan_id);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(word(d.error()), word(expected));
    EXPECT_EQ(test::image(opened->connection()), before);
  }

  std::int64_t count(const std::string& sql) {
    auto n = conn().query_i64(sql, {}, sql::Caching::uncached);
    EXPECT_TRUE(n.has_value()) << sql;
    return n ? *n : -1;
  }

  // The written rows as another connection on the file sees them (the store
  // handle itself stays open).
  std::string reopened_text(const std::string& sql) {
    auto fresh = sql::Connection::open(dir_.file("sync-state.sqlite"), sql::OpenMode::read_only);
    EXPECT_TRUE(fresh.has_value());
    if (!fresh) return {};
    auto r = fresh->query_single_row(sql, {}, [](const sql::Row& row) { return row.text(0); },
                                     sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? *r : std::string();
  }
};

constexpr std::string_view echo_columns_sql =
    "SELECT expected_mutation_kind||'|'||expected_item_kind||'|'||COALESCE(expected_item_id,'-')||'|'||"
    "COALESCE(expected_parent_item_id,'-')||'|'||COALESCE(expected_revision,'-')||'|'||"
    "COALESCE(expected_fingerprint,'-')||'|'||COALESCE(expected_size,'-')||'|'||"
    "COALESCE(json_extract(expected_placement,'$.component'),'-')||'|'||sequence||'|'||authority_generation||'|'||"
    "response_state||scan_state||echo_state FROM mutation_echo_expectations";

TEST_F(PlanDispatchTest, a_rename_records_its_echo_and_hands_off_to_one_mutation) {
  PlanScenario s = test::rename_scenario();
  run(s.sql());
  auto d = dispatch(s);
  ASSERT_TRUE(d.has_value()) << word(d.error());

  EchoExpectationValues echo{"rename", "file", "item-1", "sroot", 7, std::nullopt, std::nullopt, test::after_name};
  EXPECT_EQ(d->mutation_operation_id,
            namespace_mutation_operation_id("root-a", s.plan_id, echo, s.plan.source_facts_digest));
  EXPECT_EQ(text(std::string(echo_columns_sql)), "rename|file|item-1|sroot|7|-|-|b.txt|2|1|pendingpendingpending");
  EXPECT_EQ(text("SELECT lower(hex(client_mutation_id)) FROM mutation_echo_expectations"),
            hex_lower(d->client_mutation_id));
  EXPECT_EQ(text("SELECT mutation_operation_id FROM mutation_echo_handoffs WHERE source_operation_id='" + s.plan_id +
                 "' AND authority_generation=1 AND created_unix_ms=0"),
            d->mutation_operation_id);
  EXPECT_EQ(text("SELECT intent||'|'||executor_family||'|'||priority||'|'||source_event_ids||'|'||"
                 "affected_identities||'|'||expected_revision||'|'||preconditions||'|'||(idempotency_key=operation_id)||"
                 "'|'||json_extract(payload,'$.payload.MutationEchoHandoffV1.source_operation_id') FROM operation_tasks "
                 "WHERE operation_id='" + d->mutation_operation_id + "'"),
            "rename_remote_item|mutation|p3_user_mutation|[\"ev-1\"]|[\"item-1\"]|7|"
            "[\"namespace mutation awaits authoritative echo\"]|1|" + s.plan_id);
  EXPECT_EQ(text("SELECT state||'|'||finished_unix_ms||'|'||COALESCE(failure_category,'-') FROM operation_attempts "
                 "WHERE operation_id='" + s.plan_id + "'"),
            "succeeded|0|-");
  // Nothing waits on the plan's own dependencies, so the mutation is released.
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='" + d->mutation_operation_id + "'"),
            "runnable");
  EXPECT_EQ(reopened_text("SELECT mutation_operation_id FROM mutation_echo_handoffs"), d->mutation_operation_id);
}

TEST_F(PlanDispatchTest, a_second_dispatch_returns_the_same_pair_and_writes_nothing) {
  PlanScenario s = test::rename_scenario();
  run(s.sql());
  auto first = dispatch(s);
  ASSERT_TRUE(first.has_value()) << word(first.error());
  const std::string before = snapshot();
  auto again = dispatch(s);
  ASSERT_TRUE(again.has_value()) << word(again.error());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(snapshot(), before);

  // Also once the mutation ran and its leased attempt succeeded.
  run("UPDATE operation_attempts SET state='succeeded' WHERE operation_id='" + first->mutation_operation_id + "';"
      "INSERT INTO operation_attempts VALUES ('root-a','" + s.plan_id + "',1,'succeeded',3,NULL,1,2,0,NULL,0);");
  auto replayed = dispatch(s);
  ASSERT_TRUE(replayed.has_value()) << word(replayed.error());
  EXPECT_EQ(*replayed, *first);
}

TEST_F(PlanDispatchTest, a_move_and_a_later_rename_dispatch_as_a_rename) {
  PlanScenario s = test::rename_scenario();
  s.events = {"ev-0", "ev-1"};
  s.plan.first_sequence = 1;
  s.seal();
  s.journal += test::journal_row("ev-0", 1, "moved", test::quoted_text(test::before_name),
                              test::quoted_text(test::before_name));
  run(s.sql());
  auto d = dispatch(s);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(text("SELECT expected_mutation_kind FROM mutation_echo_expectations"), "rename");
}

TEST_F(PlanDispatchTest, a_move_dispatches_as_a_move) {
  PlanScenario s = test::rename_scenario();
  s.journal.replace(s.journal.find("'renamed'"), 9, "'moved'");
  run(s.sql());
  auto d = dispatch(s);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(text("SELECT intent FROM operation_tasks WHERE operation_id='" + d->mutation_operation_id + "'"),
            "move_remote_item");
}

TEST_F(PlanDispatchTest, a_delete_records_no_parent_and_no_placement) {
  PlanScenario s = test::delete_scenario();
  run(s.sql());
  auto d = dispatch(s);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(text(std::string(echo_columns_sql)), "delete|file|item-1|-|7|-|-|-|2|1|pendingpendingpending");
  EXPECT_EQ(text("SELECT intent FROM operation_tasks WHERE operation_id='" + d->mutation_operation_id + "'"),
            "delete_remote_item");
}

TEST_F(PlanDispatchTest, a_folder_create_records_size_zero_and_no_item) {
  PlanScenario s = test::folder_create_scenario();
  run(s.sql());
  auto d = dispatch(s);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(text(std::string(echo_columns_sql)), "folder_create|folder|-|sroot|-|-|0|newdir|2|1|pendingpendingpending");
  EXPECT_EQ(text("SELECT intent||'|'||affected_identities||'|'||COALESCE(expected_revision,'-') FROM operation_tasks "
                 "WHERE operation_id='" + d->mutation_operation_id + "'"),
            "create_remote_folder|[\"sroot\"]|-");
}

// Each refusal leaves the file exactly as it was.
TEST_F(PlanDispatchTest, refusals_change_nothing) {
  struct Case {
    std::string name;
    std::function<PlanScenario()> make;
    std::string change;  // run after the scenario's rows
    DispatchFailure expected;
  };
  auto many_events = [] {
    PlanScenario s = test::rename_scenario();
    s.events.clear();
    for (int i = 0; i < 513; ++i) s.events.push_back("ev-" + std::to_string(i));
    s.seal();
    return s;
  };
  auto changed_digest = [] {
    PlanScenario s = test::rename_scenario();
    s.plan.source_facts_digest[5] ^= 1;
    s.plan_id = local_mutation_plan_idempotency_key("root-a", s.plan, s.events, {});
    return s;
  };
  auto residency = [] {
    PlanScenario s = test::rename_scenario();
    s.plan.draft_intent = LocalMutationKind::residency;
    s.seal();
    return s;
  };
  auto other_binding = [] {
    PlanScenario s = test::folder_create_scenario();
    s.after_task = "INSERT INTO local_mutation_plan_reservation_history VALUES ('root-a','%PLAN%'," +
                   x(test::hex(32, 0x3d)) + ");";
    return s;
  };
  auto only_deleted_event = [] {
    PlanScenario s = test::rename_scenario();
    s.journal.replace(s.journal.find("'renamed'"), 9, "'deleted'");
    return s;
  };
  const std::vector<Case> cases = {
      {"513 source events", many_events, "", DispatchFailure::not_ready},
      {"no active generation", test::rename_scenario, "UPDATE root_authority_state SET active_authority_generation=NULL",
       DispatchFailure::not_ready},
      {"running attempt", test::rename_scenario,
       "UPDATE operation_attempts SET state='running',lease_generation=1 WHERE attempt_number=0;"
       "INSERT INTO operation_attempts SELECT root_key,operation_id,1,'running',2,NULL,1,NULL,0,NULL,0 "
       "FROM operation_attempts",
       DispatchFailure::invalid_input},
      {"one digest byte changed", changed_digest, "", DispatchFailure::not_ready},
      {"residency plan", residency, "", DispatchFailure::not_ready},
      {"namespace plan from a delete", only_deleted_event, "", DispatchFailure::not_ready},
      {"event planned elsewhere", test::rename_scenario,
       "UPDATE local_observation_journal SET status='settled'", DispatchFailure::not_ready},
      {"object moved on", test::rename_scenario, "UPDATE local_objects SET local_change_sequence=3",
       DispatchFailure::not_ready},
      {"name no longer reserved", test::rename_scenario, "DELETE FROM namespace_reservations",
       DispatchFailure::not_ready},
      {"item tombstoned", test::rename_scenario, "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'",
       DispatchFailure::not_ready},
      {"unresolved observed delete above", test::rename_scenario,
       "INSERT INTO observed_local_delete_scopes VALUES ('root-a'," + x(test::object_id_hex) + ",'sroot'," +
           x(test::file_key_hex) + ",2,100,'{}'," + x(test::token_hex) + ",1,'unresolved')",
       DispatchFailure::not_ready},
      {"runtime base differs from the plan", test::rename_scenario,
       "UPDATE item_runtime_states SET base_revision=7,base_content_version=1,base_content_fingerprint='fp'",
       DispatchFailure::invalid_input},
      {"create whose name is no longer held", test::folder_create_scenario, "DELETE FROM namespace_reservations",
       DispatchFailure::not_ready},
      {"create without its reservation binding", other_binding, "", DispatchFailure::not_ready},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanScenario s = c.make();
    expect_refused("case-" + std::to_string(index++), s.sql() + c.change, s, c.expected);
  }
}

TEST_F(PlanDispatchTest, a_recorded_hand_off_of_a_content_echo_is_a_replay_mismatch) {
  PlanScenario s = test::rename_scenario();
  const std::string recorded =
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
      "created_unix_ms) VALUES ('root-a',1,'" + s.plan_id + "'," + x(test::hex(32, 0x42)) + "," +
      x(test::object_id_hex) + ",2,'file_update','file','item-1','sroot',7,'ab',5,'" + test::after_name +
      "','pending','pending','pending',0);"
      "INSERT INTO operation_tasks VALUES ('root-a','mut-x','plan-x',1,'upload_content','transfer',"
      "'p3_user_mutation','[\"ev-1\"]','[\"item-1\"]',7,'[]','{}','mut-x',9);"
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'" + s.plan_id + "','mut-x',0);";
  expect_refused("content-echo", s.sql() + recorded, s, DispatchFailure::replay_mismatch);
}

TEST_F(PlanDispatchTest, a_stored_expectation_without_a_hand_off_is_reused_only_when_equal) {
  PlanScenario s = test::rename_scenario();
  Digest32 stored{};
  stored.fill(0x42);
  const std::string insert =
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
      "created_unix_ms) VALUES ('root-a',1,'" + s.plan_id + "'," + x(hex_lower(stored)) + "," + x(test::object_id_hex) +
      ",2,'rename','file','item-1','sroot',%REV%,NULL,NULL,'" + test::after_name + "','pending','pending','pending',0)";
  auto with_revision = [&](const std::string& revision, int generation) {
    std::string row = insert;
    row.replace(row.find("%REV%"), 5, revision);
    row.replace(row.find("('root-a',1,"), 12, "('root-a'," + std::to_string(generation) + ",");
    return row;
  };
  struct Case {
    std::string name;
    std::string rows;
    DispatchFailure expected;
  };
  const std::string generation_two =
      "INSERT INTO root_authority_generations VALUES ('root-a',2," + x(test::hex(32, 1)) + "," + x(test::hex(32, 2)) +
      "," + x(test::root_dir_hex) + "," + x(test::hex(32, 3)) + "," + x(test::tag_hex) + ",1,1);";
  const std::vector<Case> cases = {
      {"another revision", with_revision("6", 1), DispatchFailure::replay_mismatch},
      {"another authority generation", generation_two + with_revision("7", 2), DispatchFailure::reconciling},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused("stored-" + std::to_string(index++), s.sql() + c.rows, s, c.expected);
  }

  run(s.sql() + with_revision("7", 1));
  auto d = dispatch(s);
  ASSERT_TRUE(d.has_value()) << word(d.error());
  EXPECT_EQ(d->client_mutation_id, stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mutation_echo_expectations"), 1);
}

TEST_F(PlanDispatchTest, a_content_plan_passing_every_check_is_not_ready_and_leaves_no_expectation) {
  PlanScenario s = test::rename_scenario();
  s.plan.draft_intent = LocalMutationKind::update_content;
  s.plan.base = LocalMutationBaseV1{7, 3, "fp"};
  s.seal();
  s.journal.replace(s.journal.find("'renamed'"), 9, "'content_modified'");
  run(s.sql());
  run("UPDATE item_runtime_states SET base_revision=7,base_content_version=3,base_content_fingerprint='fp';"
      "UPDATE local_objects SET base_remote_revision=7,base_content_size=5,base_fingerprint='fp',"
      "base_content_version=3;"
      "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(test::object_id_hex) + ",2," + x(test::file_key_hex) +
      ",2,5,'md5'," + x(test::hex(16, 0xcd)) + ",100,0,X'0102030405060709',480,'stable',NULL,NULL,0);");
  const std::string before = snapshot();
  auto d = dispatch(s);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), DispatchFailure::not_ready);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mutation_echo_expectations"), 0);
}

TEST_F(PlanDispatchTest, a_failed_commit_leaves_nothing_and_the_retry_converges) {
  PlanScenario s = test::rename_scenario();
  run(s.sql());
  const std::string before = snapshot();
  conn().fail_next_commit_for_testing();
  auto failed = dispatch(s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), DispatchFailure::store);
  EXPECT_EQ(snapshot(), before);
  auto retried = dispatch(s);
  ASSERT_TRUE(retried.has_value()) << word(retried.error());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mutation_echo_handoffs"), 1);
}

TEST_F(PlanDispatchTest, a_lost_commit_acknowledgement_is_recognised_by_the_retry) {
  PlanScenario s = test::rename_scenario();
  run(s.sql());
  conn().report_next_commit_failed_for_testing();
  auto reported = dispatch(s);
  ASSERT_FALSE(reported.has_value());
  EXPECT_EQ(reported.error(), DispatchFailure::store);
  const std::string committed = snapshot();
  EXPECT_EQ(count("SELECT COUNT(*) FROM mutation_echo_handoffs"), 1);
  auto retried = dispatch(s);
  ASSERT_TRUE(retried.has_value()) << word(retried.error());
  EXPECT_EQ(text("SELECT mutation_operation_id FROM mutation_echo_handoffs"), retried->mutation_operation_id);
  EXPECT_EQ(text("SELECT lower(hex(client_mutation_id)) FROM mutation_echo_expectations"),
            hex_lower(retried->client_mutation_id));
  EXPECT_EQ(snapshot(), committed);
}

TEST_F(PlanDispatchTest, the_entry_refuses_unbounded_keys_before_any_transaction) {
  EXPECT_EQ(dispatch_local_mutation_plan_in_transaction(store(), "", "op").error(), DispatchFailure::invalid_input);
  EXPECT_EQ(dispatch_local_mutation_plan_in_transaction(store(), std::string(1025, 'r'), "op").error(),
            DispatchFailure::invalid_input);
  EXPECT_EQ(dispatch_local_mutation_plan_in_transaction(store(), "root-a", "op", "other").error(),
            DispatchFailure::invalid_input);
  EXPECT_FALSE(conn().in_transaction());
}

TEST(PlanHandoffDigest, the_mutation_id_matches_an_independent_computation) {
  const std::string placement = "{\"collision_key\":\"b.txt\",\"component\":\"b.txt\"}";
  Digest32 facts{};
  facts.fill(0x11);
  EchoExpectationValues rename{"rename", "file", "item-1", "sroot", 7, std::nullopt, std::nullopt, placement};
  EXPECT_EQ(namespace_mutation_operation_id("root-a", "plan-op", rename, facts),
            "f4cbcb786862fbedcaa3a07d2f860454692f96b3172856bb869458f9634379f1");
  // Without the zero byte after the tag the id would differ.
  EXPECT_NE(namespace_mutation_operation_id("root-a", "plan-op", rename, facts),
            "e97314936d60b1e5520e44f6582b7ef5957d02034237fe6c6066fc21471e5456");
  // The item kind does not enter it.
  EchoExpectationValues folder_kind = rename;
  folder_kind.item_kind = "folder";
  EXPECT_EQ(namespace_mutation_operation_id("root-a", "plan-op", folder_kind, facts),
            namespace_mutation_operation_id("root-a", "plan-op", rename, facts));
  EchoExpectationValues create{"folder_create", "folder", std::nullopt, "sroot", std::nullopt, std::nullopt, 0, placement};
  EXPECT_EQ(namespace_mutation_operation_id("root-a", "plan-op", create, facts),
            "70f482cee9baa7caf26c32d963b9da0f15440f959b01bf4fc2d163cfea7933b2");
}

TEST(PlanSourcesDigest, the_tag_ends_in_backslash_zero_not_a_nul) {
  const std::vector<std::string> events = {"ev-1"};
  EXPECT_EQ(hex_lower(local_mutation_plan_sources_digest(events, 1)),
            "b63b3659350de410d5800779a3d1e29ce717e1c0877c94d731418ac0db6a7080");
  EXPECT_NE(hex_lower(local_mutation_plan_sources_digest(events, 1)),
            "3ca88aa0af24e1d4ab415502058275e207795f185b664c925d3e2b0434a199ba");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
