#include "store/operation_tasks/supersession_chain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::LocalMutationKind;
using core::NamespaceEventKind;
using Failure = core::SupersessionChainFailure;

// A plan of the linked folder "docs" (object 0x0f) over sequences
// first..terminal, superseding `supersedes` when given.
core::EncodedPayload folder_plan(LocalMutationKind intent, std::uint64_t first, std::uint64_t terminal,
                                 std::optional<std::string> supersedes) {
  core::EncodedPayload plan;
  plan.draft_intent = intent;
  plan.object_kind = core::ItemKind::folder;
  plan.lane = core::LinkedLane{"folder-1"};
  core::LocalObjectId::Bytes id{};
  id.fill(0x0f);
  plan.local_object_id = core::LocalObjectId(id);
  plan.first_sequence = first;
  plan.terminal_sequence = terminal;
  plan.identity_generation = 1;
  plan.source_authority_generation = 1;
  if (supersedes) plan.supersession = core::LocalMutationSupersessionV1{*supersedes, std::nullopt};
  return plan;
}

struct Entry {
  std::string event_id;
  int sequence;
  std::string kind;
};

// The plan task `id` and the journal entries planned into it.
std::string plan_rows(const std::string& id, const core::EncodedPayload& plan, const std::vector<Entry>& entries,
                      const std::string& status = "planned", bool journal = true) {
  std::vector<std::string> events;
  for (const Entry& e : entries) events.push_back(e.event_id);
  const std::string document = core::json::write(core::StoredOperationPayloadDocument{
      core::OperationPayload(plan), {}, core::OperationDurability::durable});
  std::string s = "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',1,'reconcile_local_observation',"
                  "'metadata','p4_background'," + sql_quoted(core::json::write(events)) + ",'[]',NULL,'[]'," +
                  sql_quoted(document) + ",'idem-" + id + "',1);";
  for (const Entry& e : entries) {
    if (!journal) break;
    s += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) "
         "VALUES ('root-a','" + e.event_id + "'," + x(folder_object_hex) + "," + std::to_string(e.sequence) +
         ",'watcher_scan','" + e.kind + "'," + x(folder_key_hex) + ",1,555,0,0,'" + id + "','" + status + "',0," +
         std::to_string(e.sequence) + ",zeroblob(32));";
  }
  return s;
}

class SupersessionChain : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows());
  }
  std::expected<std::optional<NamespaceEventKind>, Failure> resolve(const core::EncodedPayload& plan,
                                                                   const std::string& id = "plan-z") {
    return core::resolve_supersession_namespace_kind(store(), as_root("root-a"), as_operation(id), plan);
  }
};

TEST_F(SupersessionChain, a_chain_ends_at_the_latest_move_or_rename_of_its_namespace_plan) {
  // plan-a renamed then moved the folder; plan-b edited it; plan-z supersedes plan-b.
  exec(plan_rows("plan-a", folder_plan(LocalMutationKind::namespace_change, 2, 4, std::nullopt),
                 {{"ev-4", 4, "moved"}, {"ev-2", 2, "renamed"}, {"ev-3", 3, "metadata_modified"}}) +
       plan_rows("plan-b", folder_plan(LocalMutationKind::update_content, 5, 6, "plan-a"),
                 {{"ev-5", 5, "renamed"}, {"ev-6", 6, "metadata_modified"}}));
  auto moved = resolve(folder_plan(LocalMutationKind::update_content, 7, 7, "plan-b"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, NamespaceEventKind::moved);
  // Straight at the namespace plan.
  exec(plan_rows("plan-c", folder_plan(LocalMutationKind::namespace_change, 8, 9, std::nullopt),
                 {{"ev-8", 8, "moved"}, {"ev-9", 9, "renamed"}}, "settled"));
  auto renamed = resolve(folder_plan(LocalMutationKind::deletion, 10, 10, "plan-c"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, NamespaceEventKind::renamed);
  EXPECT_EQ(core::word(*renamed.value()), "renamed");
}

TEST_F(SupersessionChain, a_plan_that_supersedes_nothing_reads_nothing) {
  exec("ALTER TABLE operation_tasks RENAME TO moved_away;");
  auto none = resolve(folder_plan(LocalMutationKind::namespace_change, 3, 3, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto failed = resolve(folder_plan(LocalMutationKind::namespace_change, 3, 3, "plan-a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Failure::store_failure);
}

TEST_F(SupersessionChain, every_inconsistency_is_reason_one) {
  const auto ns = [](std::uint64_t first, std::uint64_t terminal) {
    return folder_plan(LocalMutationKind::namespace_change, first, terminal, std::nullopt);
  };
  const std::string plan_a = plan_rows("plan-a", ns(2, 2), {{"ev-2", 2, "renamed"}});
  auto other_lane = ns(2, 2);
  other_lane.lane = core::LinkedLane{"folder-2"};
  auto other_generation = ns(2, 2);
  other_generation.source_authority_generation = std::nullopt;
  auto other_identity = ns(2, 2);
  other_identity.identity_generation = 2;
  struct Case {
    const char* name;
    std::string rows;
    core::EncodedPayload plan;
    std::string plan_id;
  };
  const auto later = folder_plan(LocalMutationKind::update_content, 5, 5, "plan-a");
  // Each case would answer "renamed" but for the one fault it names.
  const std::vector<Case> cases = {
      {"a plan superseding itself", plan_a, folder_plan(LocalMutationKind::update_content, 5, 5, "plan-z"),
       "plan-z"},
      {"a missing plan task", "", later, "plan-z"},
      {"a namespace plan without a move or rename",
       plan_rows("plan-a", ns(2, 3), {{"ev-2", 2, "content_modified"}, {"ev-3", 3, "metadata_modified"}}), later,
       "plan-z"},
      {"an earlier plan that ends after the later one begins", plan_a,
       folder_plan(LocalMutationKind::update_content, 2, 5, "plan-a"), "plan-z"},
      {"another lane", plan_rows("plan-a", other_lane, {{"ev-2", 2, "renamed"}}), later, "plan-z"},
      {"another authority", plan_rows("plan-a", other_generation, {{"ev-2", 2, "renamed"}}), later, "plan-z"},
      {"another identity generation", plan_rows("plan-a", other_identity, {{"ev-2", 2, "renamed"}}), later,
       "plan-z"},
      {"an entry still pending", plan_rows("plan-a", ns(2, 2), {{"ev-2", 2, "renamed"}}, "pending"), later,
       "plan-z"},
      {"an entry planned into another task",
       plan_rows("plan-b", ns(3, 3), {{"ev-3", 3, "renamed"}}) +
           plan_rows("plan-a", ns(3, 3), {{"ev-3", 3, "renamed"}}, "planned", false),
       later, "plan-z"},
      {"a task that is not a plan",
       "INSERT INTO operation_tasks VALUES ('root-a','plan-a','p',1,'reconcile_local_observation','metadata',"
       "'p4_background','[\"ev-2\"]','[]',NULL,'[]','{\"payload\":{\"Metadata\":{}}}','idem-plan-a',1);",
       later, "plan-z"},
      {"a cycle",
       plan_rows("plan-a", folder_plan(LocalMutationKind::update_content, 2, 2, "plan-b"), {{"ev-2", 2, "renamed"}}) +
           plan_rows("plan-b", folder_plan(LocalMutationKind::update_content, 3, 3, "plan-a"),
                     {{"ev-3", 3, "renamed"}}),
       folder_plan(LocalMutationKind::update_content, 9, 9, "plan-b"), "plan-z"},
  };
  exec(plan_a);
  auto sound = resolve(later);
  ASSERT_TRUE(sound);
  EXPECT_EQ(*sound, NamespaceEventKind::renamed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.rows.empty()) exec(c.rows);
    auto r = resolve(c.plan, c.plan_id);
    ASSERT_FALSE(r) << (r->has_value() ? core::word(**r) : "none");
    EXPECT_EQ(r.error(), Failure::inconsistent);
  }
}

TEST_F(SupersessionChain, at_most_sixteen_plans_are_followed) {
  // plan-k covers sequence k and supersedes plan-(k-1); only plan-1 (or, in
  // the second chain, plan-2) is a namespace plan.
  const auto chain = [](int namespace_plan) {
    std::string rows;
    for (int k = 1; k <= 17; ++k) {
      const auto intent = k == namespace_plan ? LocalMutationKind::namespace_change : LocalMutationKind::update_content;
      const std::optional<std::string> supersedes =
          k > 1 ? std::optional<std::string>("plan-" + std::to_string(k - 1)) : std::nullopt;
      const auto seq = static_cast<std::uint64_t>(k);
      rows += plan_rows("plan-" + std::to_string(k), folder_plan(intent, seq, seq, supersedes),
                        {{"ev-" + std::to_string(k), k, "renamed"}});
    }
    return rows;
  };
  const auto top = folder_plan(LocalMutationKind::update_content, 18, 18, "plan-17");
  exec(chain(2));
  auto sixteenth = resolve(top);
  ASSERT_TRUE(sixteenth);
  EXPECT_EQ(*sixteenth, NamespaceEventKind::renamed);
  SetUp();
  exec(chain(1));
  auto seventeenth = resolve(top);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), Failure::inconsistent);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
