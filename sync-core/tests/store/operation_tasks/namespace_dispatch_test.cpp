#include "store/operation_tasks/namespace_dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Kind = core::StoreCheckFailure;

// The user renamed the linked file "item-1" from "a.txt" to "b.txt" under the
// scope root "sroot" (not yet applied); plan "ns-plan-1" succeeded and handed
// off to "ns-mut-1", whose attempt 1 now holds lease 5. Every fact agrees.
std::string rename_base_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','sroot',NULL,'scope-1','folder','Root',0,0,0,1,NULL,NULL);"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','sroot');"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','sroot','scope-1','file','a.txt',7,0,0,1,5,'fp');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent) "
         "VALUES ('root-a','item-1','scope-1',7,'active','present','online_only','clean','none','none',"
         "'unspecified');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",2,100,X'0102030405060709',480,'file','present','dirty','item-1','scope-1'," + quoted(after_placement) +
         ",5,0,2,NULL,NULL,NULL,NULL,'ev-ns',0,1);"
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','sroot','b.txt','item','item-1',NULL,'b.txt');";
}

Chain rename_chain() {
  Chain chain(false, true);
  chain.pre = rename_base_rows();
  chain.echo_parent = "'sroot'";
  return chain;
}

core::NamespaceDispatchRequest request(std::int64_t attempt = 1, std::int64_t lease = 5) {
  core::Digest32 ticket{};
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<std::uint8_t>(i);
  return {as_operation("ns-mut-1"), attempt, lease, ticket};
}

class NamespaceDispatchTest : public NamespaceEchoChainTest {
 protected:
  std::expected<core::NamespaceDispatchAuthorization, Kind> authorize(
      const core::NamespaceDispatchRequest& r = request(), std::int64_t now = 2000) {
    return core::authorize_namespace_dispatch(store(), as_root("root-a"), r, now);
  }

  // The answer for `chain` written over a fresh store (with `after` run on
  // top); the store must be unchanged afterwards, whatever the answer.
  std::expected<core::NamespaceDispatchAuthorization, Kind> answer(
      const Chain& chain, const std::string& after = "", const core::NamespaceDispatchRequest& r = request(),
      std::int64_t now = 2000) {
    run(chain.sql() + after);
    const std::string before = snapshot();
    auto result = authorize(r, now);
    EXPECT_EQ(snapshot(), before);
    return result;
  }
};

TEST_F(NamespaceDispatchTest, a_rename_whose_facts_all_agree_is_authorised) {
  auto a = answer(rename_chain());
  ASSERT_TRUE(a.has_value()) << static_cast<int>(a.error());
  EXPECT_EQ(a->mutation_kind, core::NamespaceMutationKind::rename);
  EXPECT_EQ(a->expected_revision, 7);
  EXPECT_EQ(a->expected_item_id, "item-1");
  EXPECT_EQ(a->expected_parent_item_id, "sroot");
  EXPECT_EQ(a->selected_name, "b.txt");
  EXPECT_EQ(a->collision_key, "b.txt");
  EXPECT_EQ(a->source_placement, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(a->target_placement, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(a->authority_generation, 1);
  EXPECT_EQ(a->sequence, 2);
  EXPECT_FALSE(a->is_folder);
  EXPECT_FALSE(a->is_folder_delete);
  EXPECT_FALSE(a->directory_delete_proven);
  EXPECT_EQ(a->request.operation_id.view(), "ns-mut-1");
  // Computed outside this code base over the fixture's facts.
  EXPECT_EQ(core::hex_lower(a->dispatch_digest), "2f7ffaed52e133c55d0e3d7df998c1b84316d2b709b894a9421e964e993698ce");
}

TEST_F(NamespaceDispatchTest, the_digest_binds_the_ticket) {
  run(rename_chain().sql());
  auto first = authorize();
  auto other_ticket = request();
  other_ticket.dispatch_ticket[0] ^= 1;
  auto second = authorize(other_ticket);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->dispatch_digest, second->dispatch_digest);
}

TEST_F(NamespaceDispatchTest, out_of_bounds_arguments_are_invalid_before_any_statement) {
  // No statement can run against this store: every one would fail.
  run("ALTER TABLE operation_tasks RENAME TO gone;");
  EXPECT_EQ(authorize(request(), -1).error(), Kind::invalid);
  EXPECT_EQ(authorize(request(0), 2000).error(), Kind::invalid);
  EXPECT_EQ(authorize(request(), 2000).error(), Kind::store_failure);
}

TEST_F(NamespaceDispatchTest, a_start_at_the_dispatch_time_is_accepted_and_one_later_is_refused) {
  run(rename_chain().sql());
  EXPECT_TRUE(authorize(request(), 1000).has_value());
  EXPECT_EQ(authorize(request(), 999).error(), Kind::refused);
}

// The user deleted the linked folder "item-1" ("docs", revision 7) under the
// scope root; plan "ns-plan-1" handed the delete off to "ns-mut-1".
Chain folder_delete_chain() {
  const std::string placement = placement_json("docs", "docs", "root_anchor", root_dir_hex);
  Chain chain(false, true);
  chain.pre = root_authority_rows() +
              "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
              "INSERT INTO sync_tree_items VALUES ('root-a','sroot',NULL,'scope-1','folder','Root',0,0,0,1,NULL,NULL);"
              "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','sroot');"
              "INSERT INTO sync_tree_items VALUES ('root-a','item-1','sroot','scope-1','folder','docs',7,0,0,1,NULL,"
              "NULL);"
              "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
              "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
              "pin_intent) VALUES ('root-a','item-1','scope-1',7,'active','present','online_only','clean','none',"
              "'none','unspecified');"
              "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(folder_key_hex) +
              ",2,100,X'0102030405060709',480,'folder','missing','delete_pending','item-1','scope-1'," +
              quoted(placement) + ",5,0,2,NULL,NULL,NULL,NULL,'ev-ns',0,1);";
  chain.echo_kind = "'delete'";
  chain.echo_item_kind = "'folder'";
  chain.echo_placement = "NULL";
  chain.child_intent = "'delete_remote_item'";
  chain.journal_kind = "'deleted'";
  chain.journal_platform_key = x(folder_key_hex);
  chain.journal_before = quoted(placement);
  chain.journal_after = "NULL";
  chain.proposed = false;
  chain.plan.draft_intent = core::LocalMutationKind::deletion;
  chain.plan.object_kind = core::ItemKind::folder;
  return chain;
}

TEST_F(NamespaceDispatchTest, a_folder_delete_without_a_proof_of_absence_is_authorised_unproven) {
  auto a = answer(folder_delete_chain());
  ASSERT_TRUE(a.has_value()) << static_cast<int>(a.error());
  EXPECT_EQ(a->mutation_kind, core::NamespaceMutationKind::delete_item);
  EXPECT_TRUE(a->is_folder);
  EXPECT_TRUE(a->is_folder_delete);
  EXPECT_FALSE(a->directory_delete_proven);
  EXPECT_EQ(a->source_placement, (std::vector<std::string>{"docs"}));
  EXPECT_EQ(a->target_placement, std::nullopt);
  EXPECT_EQ(a->selected_name, std::nullopt);
}

TEST_F(NamespaceDispatchTest, a_delete_takes_any_placement_on_its_deleted_event) {
  Chain chain = folder_delete_chain();
  chain.journal_after = quoted(after_placement);
  EXPECT_TRUE(answer(chain).has_value());
}

TEST_F(NamespaceDispatchTest, a_delete_whose_echo_names_a_placement_is_refused) {
  Chain chain = folder_delete_chain();
  chain.echo_placement = quoted(placement_json("docs", "docs", "root_anchor", root_dir_hex));
  EXPECT_EQ(answer(chain).error(), Kind::refused);
}

// The user created the folder "newdir" directly under the scope root; its
// object is unlinked and holds the name through its own reservation.
Chain folder_create_chain() {
  const std::string placement = placement_json("newdir", "newdir", "root_anchor", root_dir_hex);
  Chain chain(false, true);
  chain.pre = root_authority_rows() +
              "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
              "INSERT INTO sync_tree_items VALUES ('root-a','sroot',NULL,'scope-1','folder','Root',0,0,0,1,NULL,NULL);"
              "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','sroot');"
              "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(folder_key_hex) +
              ",2,100,X'0102030405060709',480,'folder','present','dirty',NULL,NULL," + quoted(placement) +
              ",5,0,2,NULL,NULL,NULL,NULL,'ev-ns',0,1);"
              "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','sroot','newdir','local_object','" +
              object_id_hex + "'," + x(object_id_hex) + ",'newdir');";
  chain.echo_kind = "'folder_create'";
  chain.echo_item_kind = "'folder'";
  chain.echo_item_id = "NULL";
  chain.echo_expected_revision = "NULL";
  chain.echo_parent = "'sroot'";
  chain.echo_size = "0";
  chain.echo_placement = quoted(placement);
  chain.child_intent = "'create_remote_folder'";
  chain.task_affected = "'[\"sroot\"]'";
  chain.task_revision = "NULL";
  chain.journal_kind = "'created'";
  chain.journal_platform_key = x(folder_key_hex);
  chain.journal_before = "NULL";
  chain.journal_after = quoted(placement);
  chain.proposed = false;
  chain.plan.draft_intent = core::LocalMutationKind::create_folder;
  chain.plan.object_kind = core::ItemKind::folder;
  chain.plan.lane = core::UnlinkedLane{chain.plan.local_object_id};
  return chain;
}

TEST_F(NamespaceDispatchTest, a_folder_create_under_an_unmaterialised_scope_root_is_authorised) {
  auto a = answer(folder_create_chain());
  ASSERT_TRUE(a.has_value()) << static_cast<int>(a.error());
  EXPECT_EQ(a->mutation_kind, core::NamespaceMutationKind::folder_create);
  EXPECT_EQ(a->expected_revision, std::nullopt);
  EXPECT_EQ(a->source_placement, std::nullopt);
  EXPECT_EQ(a->target_placement, (std::vector<std::string>{"newdir"}));
  EXPECT_EQ(a->selected_name, "newdir");
  EXPECT_TRUE(a->is_folder);
  EXPECT_FALSE(a->is_folder_delete);
}

TEST_F(NamespaceDispatchTest, a_folder_create_planned_on_a_linked_lane_is_refused) {
  Chain linked = folder_create_chain();
  linked.plan.lane = core::LinkedLane{"item-1"};
  EXPECT_EQ(answer(linked).error(), Kind::refused);
}

TEST_F(NamespaceDispatchTest, a_folder_create_without_its_name_reserved_is_refused) {
  EXPECT_EQ(answer(folder_create_chain(), "DELETE FROM namespace_reservations;").error(), Kind::refused);
}

TEST_F(NamespaceDispatchTest, a_remote_task_carrying_all_128_dependencies_of_its_plan_is_authorised) {
  Chain chain = rename_chain();
  for (int i = 0; i < 128; ++i) {
    const std::string id = "dep-" + std::to_string(1000 + i);
    chain.post += plain_task(id, 10 + i) + "UPDATE operation_attempts SET state='succeeded' WHERE operation_id='" +
                  id + "';INSERT INTO operation_dependencies VALUES ('root-a','ns-plan-1','" + id +
                  "'),('root-a','ns-mut-1','" + id + "');";
  }
  EXPECT_TRUE(answer(chain).has_value());
}

struct Refusal {
  const char* name;
  std::function<void(Chain&)> change;
  std::string after;
  Kind expected;
  core::NamespaceDispatchRequest req = request();
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"echo_already_echoed",
       [](Chain& c) {
         c.echo_state = "'echoed'";
         c.echo_revision = "9";
       },
       "", Kind::precondition_failed},
      {"echo_of_another_generation",
       [](Chain& c) {
         c.pre += second_generation();
         c.echo_generation = "2";
       },
       "", Kind::precondition_failed},
      {"echo_answered", [](Chain& c) { c.echo_response = "'responded'"; }, "", Kind::precondition_failed},
      {"another_attempt", {}, "", Kind::refused, request(2, 5)},
      {"another_lease", {}, "", Kind::refused, request(1, 6)},
      {"remote_attempt_not_running", [](Chain& c) { c.target_state = "'waiting_retry'"; }, "", Kind::refused},
      {"source_attempt_not_succeeded", [](Chain& c) { c.first_state = "'running'"; }, "", Kind::refused},
      {"remote_task_of_another_family", [](Chain& c) { c.child_family = "'metadata'"; }, "", Kind::refused},
      {"remote_task_of_another_intent", [](Chain& c) { c.child_intent = "'move_remote_item'"; }, "", Kind::refused},
      {"source_events_differ", [](Chain& c) { c.source_events = "'[\"ev-ns\",\"ev-ns\"]'"; }, "", Kind::refused},
      {"plan_of_a_content_update",
       [](Chain& c) { c.plan.draft_intent = core::LocalMutationKind::update_content; }, "", Kind::refused},
      {"plan_on_an_unlinked_lane", [](Chain& c) { c.plan.lane = core::UnlinkedLane{c.plan.local_object_id}; }, "",
       Kind::refused},
      {"plan_at_another_sequence",
       [](Chain& c) {
         c.plan.first_sequence = 1;
         c.plan.terminal_sequence = 3;
       },
       "", Kind::refused},
      {"object_not_dirty", {}, "UPDATE local_objects SET dirty_state='clean';", Kind::refused},
      {"object_moved_on", {}, "UPDATE local_objects SET local_change_sequence=3;", Kind::refused},
      {"event_not_the_last", {}, "UPDATE local_objects SET last_event_id='ev-other';", Kind::refused},
      {"event_of_another_kind", [](Chain& c) { c.journal_kind = "'moved'"; }, "", Kind::refused},
      {"event_already_settled", [](Chain& c) { c.journal_status = "'settled'"; }, "", Kind::refused},
      {"name_not_reserved", {}, "DELETE FROM namespace_reservations;", Kind::refused},
      {"item_moved_on_remotely", {}, "UPDATE sync_tree_items SET revision=8 WHERE item_id='item-1';",
       Kind::refused},
      {"item_runtime_base_differs_from_the_plan", {},
       "UPDATE item_runtime_states SET base_revision=7,base_content_version=1,base_content_fingerprint='fp' "
       "WHERE item_id='item-1';",
       Kind::invalid},
      {"item_under_an_unresolved_observed_delete", {},
       "INSERT INTO observed_local_delete_scopes VALUES ('root-a'," + x(object_id_hex) + ",'item-1'," +
           x(file_key_hex) + ",2,100,'{}'," + x(token_hex) + ",1,'unresolved');",
       Kind::refused},
      {"one_dependency_too_many",
       [](Chain& c) {
         for (int i = 0; i < 129; ++i) c.post += plain_task("dep-" + std::to_string(1000 + i), 10 + i);
         for (int i = 0; i < 129; ++i) {
           c.post += "INSERT INTO operation_dependencies VALUES ('root-a','ns-mut-1','dep-" +
                     std::to_string(1000 + i) + "');";
         }
       },
       "", Kind::refused},
      {"dependency_the_plan_does_not_carry",
       [](Chain& c) {
         c.post += plain_task("dep-1", 10) + "INSERT INTO operation_dependencies VALUES ('root-a','ns-mut-1','dep-1');";
       },
       "", Kind::refused},
      {"no_hand_off_for_the_operation", {}, "", Kind::refused,
       core::NamespaceDispatchRequest{as_operation("ns-plan-1"), 1, 5, {}}},
  };
  return cases;
}

// One store per case: the authorisation opens its own transaction.
class NamespaceDispatchRefusalTest : public NamespaceDispatchTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(NamespaceDispatchRefusalTest, refuses_with_its_kind_and_writes_nothing) {
  const Refusal& c = refusals()[GetParam()];
  Chain chain = rename_chain();
  if (c.change) c.change(chain);
  auto r = answer(chain, c.after, c.req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamespaceDispatchRefusalTest, ::testing::Range<std::size_t>(0, refusals().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return std::string(refusals()[param.param].name);
                         });

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
