#include "store/echo/local_plan_certification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/operation/definition.h"
#include "store/operation_store/held_back_rename_fixture.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_restoration_planning.h"
#include "store/operation_store/journal_transaction.h"
#include "model/json/codec.h"
#include "store/db/store_error.h"
#include "store/echo/echo_handoff_checks.h"
#include "support/checked_keys.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class LocalPlanReopen : public HeldBackRenameTest {
 protected:
  // Closes the store and opens it again: empty when it opened, else the
  // stage that refused it. A refused file must be left byte for byte.
  std::string reopen_stage() {
    close();
    const auto before = file_bytes(path());
    auto reopened = core::open_state_store_file(path());
    if (reopened) return "";
    EXPECT_EQ(file_bytes(path()), before);
    if (!reopened.error().is_database()) return "<not a store failure>";
    const core::StoreError& e = *reopened.error().database();
    EXPECT_EQ(e.database.operation, core::StoreOperation::migration);
    EXPECT_EQ(e.database.kind, core::StoreErrorKind::incompatible_schema) << e.describe();
    auto fields = core::log_fields(e);
    return fields ? std::string(fields->validation_stage) : std::string("<no stage>");
  }

  // The restoration of the held-back rename, planned by the record that
  // still shows the old name.
  std::string plan_restoration() {
    auto r = core::journal_transaction(store(), [&] {
      return core::reconcile_namespace_handoff_record(
          store(), as_root("root-a"),
          core::RemoteItemRecord{"item-1", 7, core::RemoteLiveItem{core::ItemKind::file, "a.txt", "scope-root"}});
    });
    EXPECT_TRUE(r) << r.error().describe();
    return text("SELECT operation_id FROM operation_tasks WHERE plan_id='namespace-permission-restoration-v1'");
  }

  std::string plan_where() { return " WHERE operation_id='" + plan_id() + "'"; }
};

TEST_F(LocalPlanReopen, a_plan_the_journal_inserted_reopens) {
  seed();
  core::OperationDefinitionParts p;
  p.operation_id = plan_id();
  p.idempotency_key = plan_id();
  p.intent = core::OperationIntent::reconcile_local_observation;
  p.source_event_ids = {"ev-ns"};
  p.affected_identities = {"item-1"};
  p.payload = core::OperationPayload(chain_.plan);
  auto d = core::build_operation_definition(std::move(p));
  ASSERT_TRUE(d) << core::word(d.error());
  auto tx = conn().begin();
  ASSERT_TRUE(tx);
  auto inserted = core::insert_operation_task(store(), as_root("root-a"), "plan-ns", std::span(&*d, 1));
  ASSERT_TRUE(inserted) << inserted.error().describe();
  run("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
      "observed_size,observed_modified_100ns,before_placement,after_placement,planned_operation_id,status,"
      "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-ns'," + x(object_id_hex) +
      ",2,'cfapi','renamed'," + x(file_key_hex) + ",2,100,X'0102030405060709',480,5,0,'" + before_placement +
      "','" + case_renamed_placement + "','" + plan_id() + "','planned',0,2,zeroblob(32));");
  ASSERT_TRUE(tx->commit());

  EXPECT_EQ(reopen_stage(), "");
  open_checks_pass();
  EXPECT_EQ(text("SELECT intent||'|'||idempotency_key FROM operation_tasks" + plan_where()),
            "reconcile_local_observation|" + plan_id());
}

TEST_F(LocalPlanReopen, a_handed_off_plan_and_its_restoration_reopen) {
  write();
  EXPECT_EQ(reopen_stage(), "");
  open_checks_pass();
  const std::string restoration = plan_restoration();
  ASSERT_EQ(restoration.size(), 64u);
  EXPECT_EQ(reopen_stage(), "");
  // An empty metadata task of the same intent asks nothing more.
  open_checks_pass();
  run("INSERT INTO operation_tasks VALUES ('root-a','meta-1','plan-x',1,'reconcile_local_observation','metadata',"
      "'p4_background','[]','[]',NULL,'[]','{\"payload\":{\"Metadata\":\"None\"},\"guards\":[],"
      "\"execution_binding\":\"durable\"}','meta-1',9);"
      "INSERT INTO operation_attempts VALUES ('root-a','meta-1',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0)");
  EXPECT_EQ(reopen_stage(), "");
}

// Each case breaks one fact of a store that reopens; the store stays closed
// at the stage that proves it and its file is left as it was.
TEST_F(LocalPlanReopen, each_broken_rule_keeps_the_store_closed) {
  struct Case {
    Case(std::string n, std::function<void(Chain&)> c, std::string q = "", bool r = false,
         std::string s = "local_plan")
        : name(std::move(n)), chain(std::move(c)), sql(std::move(q)), restoration(r), stage(std::move(s)) {}
    std::string name;
    std::function<void(Chain&)> chain;  // applied before the rows are written
    std::string sql;                    // run after them
    bool restoration;                   // after the restoration is planned
    std::string stage;
  };
  auto events = [](std::string list) {
    return [list](Chain& c) {
      c.source_events = test::quoted(list);
      c.child_events = c.source_events;
    };
  };
  auto document = [](const Chain& c, std::vector<core::RemoteApplyPrecondition> guards,
                     core::OperationDurability durability) {
    return test::quoted(core::json::write(
        core::StoredOperationPayloadDocument{core::OperationPayload(c.plan), std::move(guards), durability}));
  };
  auto resealed = [](std::function<void(core::EncodedPayload&)> change) {
    return [change](Chain& c) {
      change(c.plan);
      c.as_written();
    };
  };
  std::string many = "[";
  for (int i = 0; i < 513; ++i) many += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  many += "]";
  const std::vector<Case> cases = {
      {"idempotency key other than the operation id", [](Chain& c) { c.plan_key = "other-key"; }},
      {"no source events", events("[]")},
      {"513 source events", events(many)},
      {"an empty source event", events("[\"\"]")},
      {"a source event of 1025 bytes", events("[\"" + std::string(1025, 'e') + "\"]")},
      {"a repeated source event", events("[\"ev-ns\",\"ev-ns\"]")},
      {"a process-local plan",
       [&](Chain& c) { c.plan_document = document(c, {}, core::OperationDurability::process_local_callback); }},
      {"a guarded plan",
       [&](Chain& c) {
         c.plan_document = document(c, {core::RemoteApplyPrecondition{}}, core::OperationDurability::durable);
       }},
      {"a plan that expects a suppression",
       resealed([](core::EncodedPayload& p) { p.suppression_expectation = core::Digest32{}; })},
      {"a reservation digest without its history row", resealed([](core::EncodedPayload& p) {
         core::Digest32 d{};
         d.fill(0x3c);
         p.reservation_binding_digest = d;
       })},
      {"an identity generation the object does not have",
       resealed([](core::EncodedPayload& p) { p.identity_generation = 3; })},
      {"a lane of another item", resealed([](core::EncodedPayload& p) { p.lane = core::LinkedLane{"item-2"}; })},
      {"a stability proof of other sequences",
       [](Chain& c) {
         c.plan.stability_proof = core::local_mutation_plan_stability_proof(c.plan.local_object_id, 1, 2);
         c.plan_id = core::local_mutation_plan_idempotency_key("root-a", c.plan, std::vector<std::string>{"ev-ns"}, {});
         c.plan_key = c.plan_id;
         c.journal_planned = test::quoted(c.plan_id);
         c.proposal_operation = test::quoted(c.plan_id);
         c.handoff.source_operation_id = c.plan_id;
       }},
      {"a journal entry blocked with its echo neither conflicted nor stale",
       [](Chain& c) { c.journal_status = "'blocked'"; }},
      {"another payload variant", nullptr,
       "INSERT INTO operation_tasks SELECT root_key,'odd-1',plan_id,generation,'reconcile_local_observation',"
       "'metadata',priority,source_event_ids,affected_identities,expected_revision,preconditions,payload,'odd-1',7"
       " FROM operation_tasks WHERE operation_id='ns-mut-1'"},
      {"a restoration whose link moved on", nullptr,
       "UPDATE platform_item_links SET last_validated_usn=481 WHERE item_id='item-1'", true},
      {"a restoration of an item now under another parent", nullptr,
       "UPDATE sync_tree_items SET parent_item_id='folder-1' WHERE item_id='item-1'", true},
      // The hand-off's own rules, proven with the local journal's records.
      {"a hand-off to a move of a renamed item", [](Chain& c) { c.child_intent = "'move_remote_item'"; }, "", false,
       "local_mutation"},
      {"a hand-off target affecting another item", [](Chain& c) { c.task_affected = "'[\"item-2\"]'"; }, "", false,
       "local_mutation"},
      {"a hand-off target of other source events", [](Chain& c) { c.child_events = "'[\"ev-x\"]'"; }, "", false,
       "local_mutation"},
      {"a hand-off payload naming another source", [](Chain& c) { c.handoff.source_operation_id = "other"; }, "",
       false, "local_mutation"},
      {"a hand-off whose plan has not finished", [](Chain& c) { c.first_state = "'running'"; }, "", false,
       "local_mutation"},
      {"a hand-off whose journal entry was suppressed", [](Chain& c) { c.journal_status = "'suppressed'"; }, "",
       false, "local_mutation"},
      {"a hand-off of another authority generation",
       [](Chain& c) {
         c.pre = second_generation();
         c.handoff_generation = "2";
       },
       "", false, "local_mutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_ = Chain{false, true};
    SetUp();
    if (c.chain) c.chain(chain_);
    write();
    if (c.restoration) ASSERT_EQ(plan_restoration().size(), 64u);
    if (!c.sql.empty()) run(c.sql);
    EXPECT_EQ(reopen_stage(), c.stage);
  }
}

// The hand-off rules read the echo's kind and the source plan's member as
// they are stored.
TEST_F(LocalPlanReopen, handoff_rules_read_the_echo_kind_and_the_plans_member) {
  const std::string envelope_tail = ",\"guards\":[],\"execution_binding\":\"durable\"}'";
  struct Case {
    std::string name;
    std::function<void(Chain&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"as written", [](Chain&) {}, true},
      {"a source payload without a plan member",
       [&](Chain& c) { c.plan_document = "'{\"payload\":{\"Metadata\":\"None\"}" + envelope_tail; }, true},
      {"a plan member that is text",
       [&](Chain& c) { c.plan_document = "'{\"payload\":{\"LocalMutationPlanV1\":\"plan\"}" + envelope_tail; },
       false},
      {"a plan member that is a number",
       [&](Chain& c) { c.plan_document = "'{\"payload\":{\"LocalMutationPlanV1\":7}" + envelope_tail; }, false},
      {"a delete handed to a rename",
       [](Chain& c) {
         c.echo_kind = "'delete'";
         c.journal_kind = "'deleted'";
       },
       false},
      {"a delete handed to a delete",
       [](Chain& c) {
         c.echo_kind = "'delete'";
         c.journal_kind = "'deleted'";
         c.child_intent = "'delete_remote_item'";
       },
       true},
      {"a move handed to a move", [](Chain& c) { c.as_move(); }, true},
      {"a rename handed to a metadata task", [](Chain& c) { c.child_family = "'metadata'"; }, false},
      {"a target without its expected revision", [](Chain& c) { c.task_revision = "NULL"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_ = Chain{false, true};
    SetUp();
    c.change(chain_);
    write();
    auto r = core::validate_echo_handoffs(conn());
    if (c.holds) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.operation, core::StoreOperation::migration);
      EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema);
    }
  }
  // No hand-off at all holds too.
  chain_ = Chain{false, true};
  SetUp();
  seed();
  EXPECT_TRUE(core::validate_echo_handoffs(conn()));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
