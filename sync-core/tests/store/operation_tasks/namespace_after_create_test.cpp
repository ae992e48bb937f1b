#include "store/operation_tasks/namespace_after_create.h"

#include <gtest/gtest.h>

#include <string>

#include "model/operation/payload.h"
#include "store/echo/exact_create_bind.h"
#include "store/operation_tasks/post_create_resident_binding.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/store_file_test.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

TEST(ExactCreateBind, the_digest_frames_each_text_after_its_tag) {
  EXPECT_EQ(core::exact_create_bind_digest("", "", "", 0),
            "60c67ecb2229765656264cf2f9340137dca3c73e3ab2aa63655bb6ea6dbf6a19");
  EXPECT_EQ(core::exact_create_bind_digest("root-a", "ren-2", "item-new", 7),
            "e72fac0e0b89a21d527001665df259b3368f607ee62120d640054b32585daf4f");
}

// The new file 0xa1 was created by "create-1" (echoed at revision 5 as the
// item "item-new") and then renamed by "ren-1" ... "ren-n", rename k at
// sequence k+1 echoing at revision 5+k.
class NamespaceAfterCreateTest : public FreshStoreTest {
 protected:
  static core::EncodedPayload plan(core::LocalMutationKind kind, std::uint64_t sequence) {
    core::EncodedPayload p;
    p.draft_intent = kind;
    p.object_kind = core::ItemKind::file;
    p.local_object_id = core::LocalObjectId(filled<32>(0xa1));
    p.lane = kind == core::LocalMutationKind::create_file ? core::LocalMutationLaneV1(core::UnlinkedLane{p.local_object_id})
                                                         : core::LocalMutationLaneV1(core::LinkedLane{"item-new"});
    p.first_sequence = sequence;
    p.terminal_sequence = sequence;
    p.identity_generation = 1;
    p.source_authority_generation = 1;
    return p;
  }
  // The rename that follows `renames` earlier renames.
  static core::EncodedPayload rename(int renames) {
    core::EncodedPayload p = plan(core::LocalMutationKind::namespace_change, static_cast<std::uint64_t>(renames) + 2);
    p.namespace_after_create = core::NamespaceAfterCreateV1{
        "create-1", "item-new", renames == 0 ? "create-1" : "ren-" + std::to_string(renames),
        static_cast<std::uint64_t>(5 + renames)};
    return p;
  }

  void write_plan(const std::string& id, const core::EncodedPayload& p, const std::string& echo_kind,
                  const std::string& expected_item, const std::string& expected_revision, int revision) {
    const std::string sequence = std::to_string(p.terminal_sequence);
    exec("INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'reconcile_local_observation',"
         "'metadata','p4_background','[\"ev-" + sequence + "\"]','[]',NULL,'[]','" +
         stored_document(core::OperationPayload(p)) + "','idem-" + id + "'," + sequence + ");"
         "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',1,'succeeded',1,NULL,1,2,0,NULL,0);" +
         journal_row("ev-" + sequence, 0xa1, static_cast<int>(p.terminal_sequence), "watcher_scan", "created",
                     "settled") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "expected_fingerprint,expected_size,response_state,scan_state,echo_state,authoritative_echo_revision,"
         "created_unix_ms) VALUES ('root-a',1,'" + id + "'," + blob(32, static_cast<std::uint8_t>(p.terminal_sequence)) +
         "," + blob(32, 0xa1) + "," + sequence + ",'" + echo_kind + "','file'," + expected_item + "," +
         expected_revision + "," + (echo_kind == "file_create" ? "'" + create_fingerprint_ + "',0" : std::string("NULL,NULL")) +
         ",'responded','pending','echoed'," + std::to_string(revision) + ",0);");
  }

  void chain(int renames) {
    FreshStoreTest::SetUp();
    exec(owner_scope_item_rows("item-new", 5) +
         "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xa1) + "," + blob(32, 0xa2) +
         ",1,0,NULL,NULL,'file','present','dirty',NULL,NULL,'" + object_placement(false) +
         "',0,0,1,NULL,NULL,NULL,NULL,'ev-1',0,1);");
    write_plan("create-1", plan(core::LocalMutationKind::create_file, 1), "file_create", "NULL", "NULL", 5);
    for (int k = 1; k <= renames; ++k) {
      write_plan("ren-" + std::to_string(k), rename(k - 1), "rename", "'item-new'", std::to_string(4 + k), 5 + k);
    }
  }

  std::string create_fingerprint_ = "fp";  // what create-1's echo came back with

  bool proven(const core::EncodedPayload& p) {
    auto r = core::namespace_after_create_chain_proven(store(), as_root("root-a"), p);
    EXPECT_TRUE(r) << r.error().describe();
    return r.value_or(false);
  }
};

TEST_F(NamespaceAfterCreateTest, a_chain_of_up_to_16_plans_back_to_the_create_is_proven) {
  chain(0);
  EXPECT_TRUE(proven(rename(0)));
  chain(15);
  EXPECT_TRUE(proven(rename(15)));
  chain(16);
  EXPECT_FALSE(proven(rename(16)));
}

TEST_F(NamespaceAfterCreateTest, a_link_that_breaks_the_chain_answers_no) {
  chain(2);
  EXPECT_TRUE(proven(rename(2)));
  EXPECT_FALSE(proven(plan(core::LocalMutationKind::namespace_change, 4)));  // no chain at all

  auto other_generation = rename(2);
  other_generation.identity_generation = 2;
  EXPECT_FALSE(proven(other_generation));
  auto other_authority = rename(2);
  other_authority.source_authority_generation = 2;
  EXPECT_FALSE(proven(other_authority));
  auto wrong_revision = rename(2);
  wrong_revision.namespace_after_create->predecessor_echo_revision = 8;
  EXPECT_FALSE(proven(wrong_revision));
  auto starts_too_early = rename(2);
  starts_too_early.first_sequence = 3;  // ren-2 ends at 3
  EXPECT_FALSE(proven(starts_too_early));

  // ren-2 claims to build on an echo revision no lower than its own.
  chain(1);
  auto rising = rename(1);
  rising.namespace_after_create->predecessor_echo_revision = 6;
  write_plan("ren-2", rising, "rename", "'item-new'", "6", 6);
  EXPECT_FALSE(proven(rename(2)));
}

TEST_F(NamespaceAfterCreateTest, the_context_names_the_plan_as_the_next_predecessor_and_a_fresh_placeholder) {
  chain(2);
  core::PlanContextQuery q{core::LocalObjectId(filled<32>(0xa1)), core::LinkedLane{"item-new"}, 1, 4, 1, false};
  auto context = core::resolve_local_mutation_plan_context(store(), as_root("root-a"), as_operation("ren-2"), q);
  ASSERT_TRUE(context) << context.error().describe();
  ASSERT_TRUE(context->has_value());
  EXPECT_EQ((*context)->namespace_after_create, (core::NamespaceAfterCreateV1{"create-1", "item-new", "ren-2", 7}));
  EXPECT_FALSE((*context)->create_placeholder_operation_id);

  for (auto mismatch : {core::PlanContextQuery{q.local_object_id, q.lane, 2, 4, 1, false},
                        core::PlanContextQuery{q.local_object_id, q.lane, 1, 3, 1, false},
                        core::PlanContextQuery{q.local_object_id, core::LinkedLane{"other"}, 1, 4, 1, false},
                        core::PlanContextQuery{q.local_object_id, q.lane, 1, 4, 2, false}}) {
    auto none = core::resolve_local_mutation_plan_context(store(), as_root("root-a"), as_operation("ren-2"), mismatch);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }

  const std::string bind = core::exact_create_bind_digest("root-a", "ren-2", "item-new", 7);
  exec("INSERT INTO operation_tasks VALUES ('root-a','" + bind + "','plan',1,'create_placeholder','platform',"
       "'p2_safety','[]','[]',7,'[]','{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{\"CreatePlaceholder\":"
       "{\"materialization_mode\":\"BindExistingResident\",\"parent_operation_id\":\"ren-2\"}}}}}','idem-bind',20);"
       "INSERT INTO operation_attempts VALUES ('root-a','" + bind + "',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
  auto fresh = core::resolve_local_mutation_plan_context(store(), as_root("root-a"), as_operation("ren-2"), q);
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_EQ((*fresh)->create_placeholder_operation_id, bind);

  exec("UPDATE operation_attempts SET state='succeeded',finished_unix_ms=5 WHERE operation_id='" + bind + "';"
       "INSERT INTO operation_attempts VALUES ('root-a','" + bind + "',1,'running',3,NULL,4,NULL,0,NULL,0);");
  auto held = core::resolve_local_mutation_plan_context(store(), as_root("root-a"), as_operation("ren-2"), q);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());
  q.allow_running = true;
  auto running = core::resolve_local_mutation_plan_context(store(), as_root("root-a"), as_operation("ren-2"), q);
  ASSERT_TRUE(running && running->has_value());
  EXPECT_EQ((*running)->create_placeholder_operation_id, bind);
  exec("UPDATE operation_attempts SET state='succeeded',finished_unix_ms=9 WHERE attempt_number=1 "
       "AND operation_id='" + bind + "'");
  auto finished = core::resolve_local_mutation_plan_context(store(), as_root("root-a"), as_operation("ren-2"), q);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->has_value());
}

TEST_F(NamespaceAfterCreateTest, a_planned_create_placeholder_is_found_in_the_roots_plan_table) {
  chain(0);
  exec("INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','p',3);"
       "INSERT INTO tasks(root_key,task_id,causes,affected,preconditions,intent,idempotency_key) "
       "VALUES ('root-a','t-1','[]','[]','[]','create_placeholder','k-1'),"
       "('root-a','t-2','[]','[]','[]','hydrate_range','k-2');");
  const auto planned = [&](std::int64_t generation, const char* task) {
    auto r = core::check_create_placeholder_planned(store(), as_root("root-a"), generation, task);
    EXPECT_TRUE(r) << r.error().describe();
    return r.value_or(false);
  };
  EXPECT_TRUE(planned(3, "t-1"));
  EXPECT_FALSE(planned(2, "t-1"));
  EXPECT_FALSE(planned(3, "t-2"));
  auto negative = core::check_create_placeholder_planned(store(), as_root("root-a"), -1, "t-1");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().database.kind, core::StoreErrorKind::invalid_stored_data);
}

// After chain(1): item-new stands in the tree at revision 6 (ren-1's echo)
// as "a.txt" under the scope root, reserved for itself; the object is linked
// to it by a planned link, still dirty at ren-1's sequence 2, with the stable
// snapshot (MD5 0a...0a) that create-1 echoed.
class PostCreateResidentBindingTest : public NamespaceAfterCreateTest {
 protected:
  const std::string where = object_placement(false);

  void scene(const std::string& echoed_fingerprint = std::string(32, 'A')) {
    create_fingerprint_ = echoed_fingerprint;
    chain(1);
    exec("INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','',1,0,0,1,NULL,NULL),"
         "('root-a','item-new','scope-root','scope-1','file','a.txt',6,0,0,1,0,'fp');"
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','a.txt','item','item-new',NULL,"
         "'a.txt');"
         "INSERT INTO platform_item_links VALUES ('root-a','item-new','scope-1'," + blob(32, 0x33) +
         ",1,NULL,NULL,'planned');"
         "UPDATE item_runtime_states SET placeholder_presence='missing',applied_revision=6 WHERE item_id='item-new';"
         "UPDATE local_objects SET linked_item_id='item-new',linked_scope_id='scope-1',local_change_sequence=2,"
         "journal_id=x'0102030405060708',observed_usn=70;"
         "INSERT INTO stable_content_snapshots VALUES ('root-a'," + blob(32, 0xa1) + ",2," + blob(32, 0xa2) +
         ",1,0,'md5'," + blob(16, 0xaa) + ",0,0,x'0102030405060708',70,'stable',NULL,NULL,0);");
  }

  core::NamespaceEchoForBinding echo(std::string_view kind = "rename") const {
    core::NamespaceEchoForBinding e{as_operation("ren-1"), core::LocalObjectId(filled<32>(0xa1)), 2, 1, kind,
                                    "item-new", where, "item-new", 41, 6, 1234, "plan-echo", 1};
    return e;
  }

  std::expected<core::PostCreateBindingOutcome, core::StoreError> bind_for(const core::NamespaceEchoForBinding& e) {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx);
    auto r = core::plan_post_create_resident_binding(store(), as_root("root-a"), e);
    if (r) {
      EXPECT_TRUE(tx->commit());
    } else {
      tx->abandon();
    }
    return r;
  }
};

TEST_F(PostCreateResidentBindingTest, the_echoed_file_is_planned_as_its_items_resident_placeholder_once) {
  scene();
  const std::string id = core::exact_create_bind_digest("root-a", "ren-1", "item-new", 6);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto r = bind_for(echo());
    ASSERT_TRUE(r) << r.error().describe();
    const auto* planned = std::get_if<core::BindingPlanned>(&*r);
    ASSERT_NE(planned, nullptr);
    EXPECT_EQ(planned->operation_id, id);
  }
  EXPECT_EQ(query_text(conn(), "SELECT COUNT(*)||'|'||intent||'|'||source_event_ids||'|'||affected_identities||'|'||"
                 "expected_revision||'|'||preconditions FROM operation_tasks WHERE operation_id='" + id + "'"),
            "1|create_placeholder|[\"remote-change:41\"]|[\"item-new\"]|6|"
            "[\"exact post-create resident binding remains pending runtime gates\"]");
  const std::string payload = query_text(conn(), "SELECT payload FROM operation_tasks WHERE operation_id='" + id + "'");
  for (const char* part : {"\"BindExistingResident\"", "\"parent_operation_id\":\"ren-1\"", "\"component\":\"a.txt\"",
                           "\"modified_unix_ms\":1234", "\"local_sequence\":2"}) {
    EXPECT_NE(payload.find(part), std::string::npos) << part << " in " << payload;
  }
}

TEST_F(PostCreateResidentBindingTest, anything_short_of_the_waiting_echoed_object_plans_nothing) {
  struct Case {
    const char* name;
    std::string change;
    std::string_view kind;
    int expected;  // 0 nothing, 1 not provable, 2 planned
    std::string echoed_fingerprint = std::string(32, 'A');
  };
  const std::vector<Case> cases = {
      {"a delete echo", "", "delete", 0},
      {"the object is clean already", "UPDATE local_objects SET dirty_state='clean'", "rename", 0},
      {"the link is present already", "UPDATE platform_item_links SET link_state='present'", "rename", 0},
      {"a placeholder exists", "UPDATE item_runtime_states SET placeholder_presence='present'", "rename", 0},
      {"the item is not reserved under its parent", "DELETE FROM namespace_reservations", "rename", 0},
      {"the tree moved on", "UPDATE sync_tree_items SET revision=7 WHERE item_id='item-new'", "rename", 0},
      {"the create echoed other bytes", "", "rename", 1, std::string(32, 'b')},
      {"no stable snapshot of the file", "UPDATE stable_content_snapshots SET snapshot_state='released'", "rename", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene(c.echoed_fingerprint);
    exec(c.change + ";");
    const std::string before = tables();
    auto r = bind_for(echo(c.kind));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(static_cast<int>(r->index()), c.expected);
    if (c.expected == 1) EXPECT_EQ(std::get<core::BindingNotProvable>(*r).created_item_id, "item-new");
    if (c.expected != 2) EXPECT_EQ(tables(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
