#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/plan_task.h"
#include "reconciler/reconciler.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/bind_obligation_rows.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::array<std::uint8_t, 32> bytes32(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// ---- giving up a replacement bind ----

// item-1's link still shows the old file (key 0xa2); its pending obligation
// "op-4", prepared once, binds the new dirty file 0xb1 (key 0xb2).
class ReplacementBindBlockTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(
        std::string(test::root_a_at_authority_1) +
        "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
        " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
        blob(32, 0x7e) + ", 1, " + blob(32, 0xa2) + ", 1, 'present');" +
        "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xb1) + "," + blob(32, 0xb2) +
        ",1,0,NULL,NULL,'file','present','dirty',NULL,NULL,'" +
        test::placement_json("a.txt", "a.txt", "root_anchor", test::root_dir_hex) +
        "',0,0,1,NULL,NULL,NULL,NULL,'ev-b',0,1);");
    seed_pending_obligation();
  }
  // A blocked obligation never returns to pending: each case lays it anew.
  void seed_pending_obligation() {
    const test::Cols pending = {{"state", "'pending'"}, {"completed_usn", "NULL"}, {"attempt_count", "1"}};
    seed_unchecked("DELETE FROM local_replacement_bind_obligations;" +
                   test::insert("local_replacement_bind_obligations", test::with(test::bind_obligation, pending)));
  }
  static BindAttempt attempt() {
    return BindAttempt{"item-1", "op-4", 1, 1, LinkToken(bytes32(0x7e)), LocalObjectId(bytes32(0xb1))};
  }
  std::string obligation() {
    return text("SELECT state || '/' || coalesce(failure_category, '-') FROM local_replacement_bind_obligations");
  }
};

TEST_F(ReplacementBindBlockTest, each_category_blocks_the_pending_obligation_once_with_its_own_word) {
  for (BindObligationFailureCategory category :
       {BindObligationFailureCategory::native_effect_uncertain, BindObligationFailureCategory::identity_mismatch,
        BindObligationFailureCategory::usn_mismatch, BindObligationFailureCategory::authority_stale}) {
    SCOPED_TRACE(std::string(word(category)));
    seed_pending_obligation();
    auto blocked = rec().block_replacement_bind(as_root("root-a"), attempt(), category);
    ASSERT_TRUE(blocked) << blocked.error().describe();
    EXPECT_TRUE(*blocked);
    EXPECT_EQ(obligation(), "blocked/" + std::string(word(category)));
    // Blocked is no longer pending: a second call has nothing to block.
    const std::string after = test::image(conn());
    auto again = rec().block_replacement_bind(as_root("root-a"), attempt(), category);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_FALSE(*again);
    EXPECT_EQ(test::image(conn()), after);
  }
}

TEST_F(ReplacementBindBlockTest, a_bind_that_cannot_be_blocked_leaves_the_obligation_pending) {
  BindAttempt other_count = attempt();
  other_count.attempt_count = 2;
  BindAttempt long_item = attempt();
  long_item.item_id = std::string(1025, 'i');
  struct Case {
    const char* name;
    const char* root;
    BindAttempt attempt;
    const char* change;  // applied before the call
    std::optional<StoreError> failure;
  };
  const std::vector<Case> cases = {
      {"attempt of another count", "root-a", other_count, "", std::nullopt},
      {"unknown root", "root-b", attempt(), "", std::nullopt},
      {"item id of 1025 bytes", "root-a", long_item, "",
       StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data)},
      {"new file became clean", "root-a", attempt(), "UPDATE local_objects SET dirty_state='clean'",
       StoreError::db(StoreOperation::write, StoreErrorKind::sqlite)},
      {"link moved to another file", "root-a", attempt(),
       "UPDATE platform_item_links SET platform_local_identity=zeroblob(32)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.change) exec(c.change);
    const std::string before = test::image(conn());
    auto blocked = rec().block_replacement_bind(as_root(c.root), c.attempt,
                                                BindObligationFailureCategory::identity_mismatch);
    if (c.failure) {
      ASSERT_FALSE(blocked);
      EXPECT_EQ(blocked.error().database, c.failure->database);
    } else {
      ASSERT_TRUE(blocked) << blocked.error().describe();
      EXPECT_FALSE(*blocked);
    }
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(test::image(conn()), before);
  }
}

// ---- bootstrap staging ----

PlanTaskRecord staged_task(std::string task_id, PlanTaskIntent intent = PlanTaskIntent::upsert) {
  PlanTaskRecord t;
  t.task_id = std::move(task_id);
  t.causes = {"bootstrap"};
  t.affected = {"item-1"};
  t.intent = intent;
  t.idempotency_key = t.task_id;
  return t;
}

BootstrapTreeItem tree_item(std::string item_id, std::string scope_id, std::string name) {
  BootstrapTreeItem item;
  item.item_id = std::move(item_id);
  item.parent_item_id = "parent";
  item.scope_id = std::move(scope_id);
  item.kind = RemoteItemKind::file;
  item.name = std::move(name);
  item.revision = 3;
  item.modified_unix_ms = 1000;
  item.owner_id = 7;
  item.size = 12;
  item.content_hash = "hash";
  return item;
}

class BootstrapStagingEntryTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a')");
  }
  std::string staged_items() {
    return text("SELECT group_concat(item_id || ':' || scope_id || ':' || name || ':' || kind || ':' || revision,"
                " ' ') FROM (SELECT * FROM bootstrap_tree_items ORDER BY item_id)");
  }
  std::string staged_tasks() {
    return text("SELECT group_concat(task_id || '@' || plan_order, ' ') FROM"
                " (SELECT * FROM bootstrap_tasks ORDER BY plan_order)");
  }
};

TEST_F(BootstrapStagingEntryTest, scopes_items_and_tasks_are_staged_in_arrival_order) {
  const RootKey root = as_root("root-a");
  for (const BootstrapScope& scope : {BootstrapScope{"scope-1", "/", ScopeRole::owner},
                                      BootstrapScope{"scope-2", "/shared", ScopeRole::reader}}) {
    auto staged = rec().stage_bootstrap_scope(root, scope);
    ASSERT_TRUE(staged) << staged.error().describe();
  }
  EXPECT_EQ(text("SELECT group_concat(scope_id || ':' || virtual_path || ':' || role, ' ') FROM"
                 " (SELECT * FROM bootstrap_scopes ORDER BY scope_id)"),
            "scope-1:/:owner scope-2:/shared:reader");

  // A batch without tasks leaves the task table as it is.
  const std::vector<BootstrapTreeItem> first_items = {tree_item("item-1", "scope-1", "a.txt")};
  ASSERT_TRUE(rec().stage_bootstrap_batch(root, first_items, {}));
  EXPECT_EQ(staged_tasks(), "<none>");

  const std::vector<PlanTaskRecord> three = {staged_task("t-1"), staged_task("t-2"), staged_task("t-3")};
  const std::vector<PlanTaskRecord> two = {staged_task("t-4"), staged_task("t-5")};
  BootstrapTreeItem renamed = tree_item("item-1", "scope-1", "b.txt");
  renamed.revision = 4;
  const std::vector<BootstrapTreeItem> second_items = {renamed, tree_item("item-2", "scope-2", "c.txt")};
  auto second = rec().stage_bootstrap_batch(root, second_items, three);
  ASSERT_TRUE(second) << second.error().describe();
  auto third = rec().stage_bootstrap_batch(root, {}, two);
  ASSERT_TRUE(third) << third.error().describe();
  EXPECT_EQ(staged_items(), "item-1:scope-1:b.txt:file:4 item-2:scope-2:c.txt:file:3");
  EXPECT_EQ(staged_tasks(), "t-1@0 t-2@1 t-3@2 t-4@3 t-5@4");
  open_reconciler();
  EXPECT_EQ(staged_tasks(), "t-1@0 t-2@1 t-3@2 t-4@3 t-5@4");
}

TEST_F(BootstrapStagingEntryTest, a_refused_batch_or_scope_stages_nothing_of_itself) {
  const RootKey root = as_root("root-a");
  ASSERT_TRUE(rec().stage_bootstrap_scope(root, BootstrapScope{"scope-1", "/", ScopeRole::owner}));
  ASSERT_TRUE(rec().stage_bootstrap_scope(root, BootstrapScope{"scope-2", "/s", ScopeRole::owner}));
  const std::vector<BootstrapTreeItem> staged = {tree_item("item-1", "scope-1", "a.txt")};
  ASSERT_TRUE(rec().stage_bootstrap_batch(root, staged, std::vector<PlanTaskRecord>{staged_task("t-1")}));

  BootstrapTreeItem negative_time = tree_item("item-3", "scope-1", "n.txt");
  negative_time.modified_unix_ms = -1;
  const StoreDatabaseFailure refused{std::nullopt, StoreOperation::write, StoreErrorKind::invalid_stored_data,
                                     std::nullopt};
  struct Case {
    const char* name;
    std::vector<BootstrapTreeItem> items;
    std::vector<PlanTaskRecord> tasks;
    StoreDatabaseFailure failure;
  };
  const std::vector<Case> cases = {
      {"item moved to another scope", {tree_item("item-2", "scope-1", "x"), tree_item("item-1", "scope-2", "a.txt")},
       {}, refused},
      {"scope not staged", {tree_item("item-2", "scope-1", "x"), tree_item("item-4", "scope-9", "y")}, {}, refused},
      {"negative modification time", {negative_time}, {}, refused},
      {"task that may not be planned", {tree_item("item-2", "scope-1", "x")},
       {staged_task("t-2"), staged_task("t-3", PlanTaskIntent::create_placeholder)}, refused},
      {"task id already staged", {tree_item("item-2", "scope-1", "x")}, {staged_task("t-1")},
       StoreDatabaseFailure{1555, StoreOperation::write, StoreErrorKind::sqlite, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = test::image(conn());
    auto batch = rec().stage_bootstrap_batch(root, c.items, c.tasks);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().database, c.failure) << batch.error().describe();
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(test::image(conn()), before);
    open_reconciler();
    EXPECT_EQ(test::image(conn()), before);
  }

  // A scope staged twice, and a scope of a root the store does not hold.
  const std::string before = test::image(conn());
  auto twice = rec().stage_bootstrap_scope(root, BootstrapScope{"scope-1", "/again", ScopeRole::owner});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().database.sqlite_code, std::optional<std::int32_t>(1555));
  auto unknown = rec().stage_bootstrap_scope(as_root("root-b"), BootstrapScope{"scope-1", "/", ScopeRole::owner});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().database.operation, StoreOperation::write);
  EXPECT_EQ(unknown.error().database.kind, StoreErrorKind::sqlite);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(BootstrapStagingEntryTest, a_batch_whose_commit_fails_leaves_nothing_staged_after_reopening) {
  const RootKey root = as_root("root-a");
  ASSERT_TRUE(rec().stage_bootstrap_scope(root, BootstrapScope{"scope-1", "/", ScopeRole::owner}));
  const std::string before = test::image(conn());
  conn().fail_next_commit_for_testing();
  const std::vector<BootstrapTreeItem> items = {tree_item("item-1", "scope-1", "a.txt")};
  auto batch = rec().stage_bootstrap_batch(root, items, std::vector<PlanTaskRecord>{staged_task("t-1")});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().database.operation, StoreOperation::commit);
  EXPECT_FALSE(conn().in_transaction());
  open_reconciler();
  EXPECT_EQ(test::image(conn()), before);
  // The same batch goes through once the disk takes it.
  ASSERT_TRUE(rec().stage_bootstrap_batch(root, items, std::vector<PlanTaskRecord>{staged_task("t-1")}));
  EXPECT_EQ(staged_tasks(), "t-1@0");
}

// ---- a sealed directory delete's members ----

// The delete proposal "p-1" sealed with three members whose keys sort by
// byte ("M" before "a", "ab" before "abc").
class SealedMemberFactsTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(std::string(test::root_a_at_authority_1) + proposal_row("p-1") + seal_row("p-1", "accepted") +
                   proposal_row("p-absent") + seal_row("p-absent", "absent") + proposal_row("p-echoed") +
                   seal_row("p-echoed", "echoed") + proposal_row("p-cancelled") +
                   seal_row("p-cancelled", "cancelled") +
                   "INSERT INTO directory_delete_members(root_key,proposal_id,member_key,variant,item_id,facts_json)"
                   " VALUES ('root-a','p-1','abc','canonical_only','item-3','{\"n\":3}'),"
                   " ('root-a','p-1','ab','canonical_only','item-2','{\"n\":2}'),"
                   " ('root-a','p-1','M','canonical_only','item-1','{\"n\":1}');");
    for (const char* other : {"p-absent", "p-echoed", "p-cancelled"})
      exec("INSERT INTO directory_delete_members(root_key,proposal_id,member_key,variant,item_id,facts_json)"
           " VALUES ('root-a','" + std::string(other) + "','M','canonical_only','item-1','{}')");
  }
  static std::string proposal_row(const std::string& id) {
    return "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
           " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
           " completion_state, created_unix_ms, deadline_unix_ms) VALUES ('root-a', '" + id + "', " +
           blob(32, 0xc1) + ", 'ev-" + id + "', " + blob(32, 0xa1) + ", 3, 'delete', " + test::placement("docs") +
           ", NULL, 'accepted', 'pending', 0, 1000);";
  }
  static std::string seal_row(const std::string& id, const std::string& phase) {
    return "INSERT INTO directory_delete_seals(root_key,proposal_id,format_version,authority_generation,"
           "provider_generation,session_generation,membership_generation,root_platform_key,parent_facts_json,"
           "member_count,members_digest,phase) VALUES ('root-a','" + id + "',1,1,1,1,1,zeroblob(32),'{}',3,"
           "zeroblob(32),'" + phase + "');";
  }
  ProposalReference proposal(const std::string& id = "p-1") {
    ProposalReference r;
    r.proposal_id = id;
    r.rowid = std::stoll(text("SELECT CAST(rowid AS TEXT) FROM preoperation_proposals WHERE proposal_id='" + id + "'"));
    r.kind = ProposalKind::remove;
    r.directory = true;
    return r;
  }
  static std::string keys(const std::vector<DirectoryDeleteMemberRow>& page) {
    std::string out;
    for (const auto& m : page) out += m.member_key + "=" + m.facts_json + " ";
    return out;
  }
};

TEST_F(SealedMemberFactsTest, an_accepted_seal_hands_out_its_members_in_key_order_after_the_cursor) {
  auto all = rec().read_sealed_member_facts(as_root("root-a"), proposal(), std::nullopt);
  ASSERT_TRUE(all) << all.error().describe();
  ASSERT_TRUE(*all);
  EXPECT_EQ(keys(**all), "M={\"n\":1} ab={\"n\":2} abc={\"n\":3} ");
  auto rest = rec().read_sealed_member_facts(as_root("root-a"), proposal(), std::string("ab"));
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(keys(**rest), "abc={\"n\":3} ");
  auto past = rec().read_sealed_member_facts(as_root("root-a"), proposal(), std::string("abc"));
  ASSERT_TRUE(past && *past);
  EXPECT_TRUE((*past)->empty());
}

TEST_F(SealedMemberFactsTest, a_seal_that_is_not_accepted_or_another_proposal_row_hands_out_nothing) {
  ProposalReference other_row = proposal();
  other_row.rowid = proposal("p-absent").rowid;
  struct Case {
    const char* name;
    const char* root;
    ProposalReference reference;
  };
  const std::vector<Case> cases = {
      {"another proposal's row", "root-a", other_row},
      {"unknown root", "root-b", proposal()},
      {"absent seal", "root-a", proposal("p-absent")},
      {"echoed seal", "root-a", proposal("p-echoed")},
      {"cancelled seal", "root-a", proposal("p-cancelled")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = rec().read_sealed_member_facts(as_root(c.root), c.reference, std::nullopt);
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_FALSE(*read);
  }
}

// ---- a platform's delete report of a linked placeholder ----

// The linked folder "docs" (folder-1, object 0x0f, key fill 0x50) and its
// placeholder identity under the root's registration tag.
class ObservedDeleteCaptureTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec(test::root_authority_rows() + test::scope_folder_rows() + test::linked_folder_rows());
  }
  static PlatformDeleteReport folder_report() {
    PlatformDeleteReport r;
    const std::string hex = test::folder_identity_hex;
    for (std::size_t i = 0; i < r.placeholder_identity.size(); ++i)
      r.placeholder_identity[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    r.file_id = 0x5050505050505050ULL;
    r.directory = true;
    return r;
  }
  std::string scopes() {
    return text("SELECT group_concat(item_id || ':' || phase || ':' || authority_generation, ' ')"
                " FROM observed_local_delete_scopes");
  }
};

TEST_F(ObservedDeleteCaptureTest, a_deleted_linked_folder_is_held_open_once) {
  auto captured = rec().record_observed_local_delete(as_root("root-a"), 1, folder_report());
  ASSERT_TRUE(captured) << captured.error().describe();
  EXPECT_EQ(*captured, ObservedDeleteCapture::captured);
  EXPECT_EQ(scopes(), "folder-1:unresolved:1");
  EXPECT_EQ(text("SELECT lower(hex(link_token)) || ':' || placement FROM observed_local_delete_scopes"),
            test::folder_token_hex + ":" +
                test::placement_json("docs", "docs", "root_anchor", test::root_dir_hex));
  const std::string after = test::image(conn());
  auto again = rec().record_observed_local_delete(as_root("root-a"), 1, folder_report());
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, ObservedDeleteCapture::captured);
  open_reconciler();
  EXPECT_EQ(test::image(conn()), after);
}

TEST_F(ObservedDeleteCaptureTest, a_report_that_names_no_linked_folder_of_the_root_holds_nothing_open) {
  PlatformDeleteReport as_file = folder_report();
  as_file.directory = false;
  PlatformDeleteReport other_file_id = folder_report();
  other_file_id.file_id = 0x5050505050505051ULL;
  PlatformDeleteReport other_tag = folder_report();
  other_tag.placeholder_identity[8] ^= 0xff;
  PlatformDeleteReport bad_magic = folder_report();
  bad_magic.placeholder_identity[0] = 'X';
  PlatformDeleteReport zero_generation = folder_report();
  zero_generation.placeholder_identity[63] = 0;
  struct Case {
    const char* name;
    const char* root;
    std::int64_t generation;
    PlatformDeleteReport report;
    ObservedDeleteCapture answer;
  };
  const std::vector<Case> cases = {
      {"folder reported as a file", "root-a", 1, as_file, ObservedDeleteCapture::not_captured},
      {"another file id", "root-a", 1, other_file_id, ObservedDeleteCapture::not_captured},
      {"another registration tag", "root-a", 1, other_tag, ObservedDeleteCapture::not_captured},
      {"inactive authority generation", "root-a", 2, folder_report(), ObservedDeleteCapture::not_captured},
      {"unknown root", "root-b", 1, folder_report(), ObservedDeleteCapture::not_captured},
      {"malformed identity", "root-a", 1, bad_magic, ObservedDeleteCapture::rejected},
      {"zero identity generation", "root-a", 1, zero_generation, ObservedDeleteCapture::rejected},
  };
  const std::string before = test::image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = rec().record_observed_local_delete(as_root(c.root), c.generation, c.report);
    ASSERT_TRUE(captured) << captured.error().describe();
    EXPECT_EQ(*captured, c.answer);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(ObservedDeleteCaptureTest, a_deleted_file_is_captured_without_a_scope) {
  // item-1's file, linked like the folder, under the same tag.
  exec("INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,5,'fp');"
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
       "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',8,'active','present',"
       "'online_only','clean','none','none','unspecified',NULL,1);"
       "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + test::x(test::token_hex) + ",1," +
       test::x(test::file_key_hex) + ",500,'present');"
       "INSERT INTO local_objects VALUES ('root-a'," + test::x(test::object_id_hex) + "," +
       test::x(test::file_key_hex) + ",1,100,X'0102030405060709',500,'file','present','clean','item-1','scope-1','" +
       test::object_placement(false) + "',5,0,1,NULL,NULL,NULL,NULL,'ev-1',0,1);");
  PlatformDeleteReport file = folder_report();
  const std::string identity = "564c443201000000" + test::tag_hex + test::token_hex + "0000000000000001";
  for (std::size_t i = 0; i < file.placeholder_identity.size(); ++i)
    file.placeholder_identity[i] = static_cast<std::uint8_t>(std::stoi(identity.substr(2 * i, 2), nullptr, 16));
  file.file_id = 0x4b4b4b4b4b4b4b4bULL;
  file.directory = false;
  const std::string before = test::image(conn());
  auto captured = rec().record_observed_local_delete(as_root("root-a"), 1, file);
  ASSERT_TRUE(captured) << captured.error().describe();
  EXPECT_EQ(*captured, ObservedDeleteCapture::captured);
  EXPECT_EQ(test::image(conn()), before);
}

TEST_F(ObservedDeleteCaptureTest, the_delete_of_a_conflict_original_being_retired_defers_its_observation) {
  // The folder's object is the source of conflict "c1", whose original is
  // being released; a second source names another identity of it.
  const auto source = [](const std::string& conflict, const std::string& creation, const std::string& sequence) {
    return "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
           "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
           "canonical_snapshot,source_relationship,copy_component,copy_identity,copy_creation,copy_parent_creation,"
           "copy_size,copy_sha256,copy_md5,phase,sha256,md5) VALUES('root-a','" + conflict + "',1,1," +
           test::x(test::folder_object_hex) + "," + test::x(test::folder_key_hex) + ",1," + sequence + "," + creation +
           ",6,7,x'0000000000000008',9,'{\"p\":1}','{}','ordinary','copy.txt',x'" + test::hex(32, 0x09) +
           "',10,11,7,zeroblob(32),x'" + test::hex(16, 0x0f) + "','original_releasing',zeroblob(32),x'" +
           test::hex(16, 0x0f) + "');"
           "INSERT INTO local_conflict_original_retirements(root_key,conflict_id,generation,turn,facts,phase,"
           "native_uncertain,effect_authorized,guard_certificate) VALUES('root-a','" + conflict +
           "',1,1,'{}','releasing',1,1,'{}');";
  };
  seed_unchecked(source("c1", "555", "4") + source("c2", "556", "5"));
  auto captured = rec().record_observed_local_delete(as_root("root-a"), 1, folder_report());
  ASSERT_TRUE(captured) << captured.error().describe();
  EXPECT_EQ(*captured, ObservedDeleteCapture::not_captured);
  EXPECT_FALSE(conn().in_transaction());
  // Every retirement of the object waits for its observation; no scope.
  EXPECT_EQ(text("SELECT group_concat(conflict_id || ':' || observation_deferred, ' ') FROM"
                 " (SELECT * FROM local_conflict_original_retirements ORDER BY conflict_id)"),
            "c1:1 c2:1");
  EXPECT_EQ(scopes(), "<none>");
}

// ---- staging a remote subtree's listing ----

ManifestItem listed(std::string item_id, std::optional<std::string> parent, std::string name, RemoteItemKind kind,
                    std::uint64_t owner = 7) {
  ManifestItem item;
  item.owner_id = owner;
  item.item_id = std::move(item_id);
  item.parent_item_id = std::move(parent);
  item.name = std::move(name);
  item.item_type = kind;
  item.revision = 4;
  item.modified_unix_ms = 1000;
  return item;
}

// Root "root-a" at authority generation 1; the subtree "top" of manifest
// "m-1" asked for by the change at position 5, revision 9.
class SubtreeStagingEntryTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    exec(test::root_authority_rows());
    fence_.owner.fill(0x0e);
    fence_.generations = {3, 0, 7, 1};
  }
  SubtreeStageBegin begin(std::string stage_id, std::int64_t expected) const {
    SubtreeStageBegin b;
    b.stage_id = std::move(stage_id);
    b.declared_scope = "subtree:m-1";
    b.role = ScopeRole::collaborator;
    b.expected_count = expected;
    b.change.operation = RemoteChangeOperation::subtree_resync;
    b.change.item_id = "top";
    b.change.position = 5;
    b.change.revision = 9;
    b.change.manifest_id = "m-1";
    b.change.mutation_id = "mut-1";
    b.header = SubtreeManifestHeader{1, "g-1", 0, "subtree", "m-1", "mut-1", "top"};
    return b;
  }
  static SubtreeStageAppend rows(std::vector<ManifestItem> items) {
    SubtreeStageAppend a{"stage-1", {}};
    for (auto& item : items) a.rows.push_back(SubtreeStageRow{std::move(item), "subtree:m-1"});
    return a;
  }
  std::expected<void, StoreError> stage(SubtreeStageRequest request, std::uint8_t cursor_fill = 0) {
    SubtreeManifestStageRequest r;
    r.cursor.bytes.fill(cursor_fill);
    r.cursor.state = 0;
    r.fence = fence_;
    r.request = std::move(request);
    return rec().stage_subtree_manifest(as_root("root-a"), r);
  }
  std::string staged_rows() {
    return text("SELECT group_concat(ordinal || ':' || item_id || ':' || component_key, ' ') FROM"
                " (SELECT * FROM subtree_stage_rows ORDER BY ordinal)");
  }
  SubtreeStageFence fence_;
};

TEST_F(SubtreeStagingEntryTest, a_listing_is_staged_in_batches_and_sealed_at_its_announced_count) {
  ASSERT_TRUE(stage(begin("stage-1", 3), 0x11));
  EXPECT_EQ(text("SELECT (owner = x'" + test::hex(32, 0x0e) + "' AND generations='[[3,0,7,1],\"Windows\"]'"
                 " AND platform='windows' AND authority_generation=1 AND checkpoint_generation=0 AND position=5"
                 " AND cause_revision=9 AND root_item_id='top' AND namespace_generation='g-1'"
                 " AND role='collaborator' AND row_count=0 AND sealed=0) || '' FROM subtree_stage_headers"),
            "1");
  auto first = stage(rows({listed("top", std::nullopt, "Top", RemoteItemKind::folder),
                           listed("f-1", "top", "A.txt", RemoteItemKind::file)}),
                     0x22);
  ASSERT_TRUE(first) << first.error().describe();
  auto second = stage(rows({listed("f-2", "top", "b.txt", RemoteItemKind::file)}), 0x33);
  ASSERT_TRUE(second) << second.error().describe();
  auto sealed = stage(SubtreeStageSeal{"stage-1", 3}, 0x44);
  ASSERT_TRUE(sealed) << sealed.error().describe();
  EXPECT_EQ(rec().manifest_stage_cursor().bytes[0], 0x44);
  EXPECT_EQ(rec().manifest_stage_cursor().state, 0);
  open_reconciler();
  EXPECT_EQ(staged_rows(), "0:top:top 1:f-1:a.txt 2:f-2:b.txt");
  EXPECT_EQ(text("SELECT row_count || '/' || sealed FROM subtree_stage_headers"), "3/1");
  EXPECT_EQ(text("SELECT json_extract(item_json,'$.name') FROM subtree_stage_rows WHERE item_id='f-1'"), "A.txt");
  // The owner discards it; the rows go with it.
  ASSERT_TRUE(stage(SubtreeStageDiscard{"stage-1"}));
  EXPECT_EQ(text("SELECT count(*) || '' FROM subtree_stage_rows"), "0");
  EXPECT_EQ(text("SELECT count(*) || '' FROM subtree_stage_headers"), "0");
}

TEST_F(SubtreeStagingEntryTest, a_request_that_breaks_the_staging_rules_stages_nothing) {
  ASSERT_TRUE(stage(begin("stage-1", 5)));
  ASSERT_TRUE(stage(rows({listed("top", std::nullopt, "Top", RemoteItemKind::folder),
                          listed("f-1", "top", "a.txt", RemoteItemKind::file)})));
  SubtreeStageBegin other_scope = begin("stage-2", 1);
  other_scope.declared_scope = "subtree:m-2";
  SubtreeStageBegin other_header = begin("stage-2", 1);
  other_header.change.mutation_id = "mut-2";
  ManifestItem deleted = listed("f-3", "top", "d.txt", RemoteItemKind::file);
  deleted.deleted = true;
  SubtreeStageFence other_fence = fence_;
  other_fence.generations[2] = 8;
  const StoreDatabaseFailure refused{std::nullopt, StoreOperation::write, StoreErrorKind::invalid_stored_data,
                                     std::nullopt};
  struct Case {
    const char* name;
    SubtreeStageRequest request;
    StoreDatabaseFailure failure;
    std::optional<SubtreeStageFence> fence;
  };
  const std::vector<Case> cases = {
      {"declared scope of another manifest", other_scope, refused, std::nullopt},
      {"header of another mutation", other_header, refused, std::nullopt},
      {"stage id of 65 bytes", begin(std::string(65, 's'), 1), refused, std::nullopt},
      {"stage id with a slash", begin("a/b", 1), refused, std::nullopt},
      {"parent is a file", rows({listed("f-3", "f-1", "c.txt", RemoteItemKind::file)}), refused, std::nullopt},
      {"parent staged later in the batch",
       rows({listed("f-3", "sub", "c.txt", RemoteItemKind::file), listed("sub", "top", "sub", RemoteItemKind::folder)}),
       refused, std::nullopt},
      {"deleted item", rows({deleted}), refused, std::nullopt},
      {"item of another owner", rows({listed("f-3", "top", "c.txt", RemoteItemKind::file, 8)}),
       StoreDatabaseFailure{std::nullopt, StoreOperation::write, StoreErrorKind::invalid_change_scope, std::nullopt},
       std::nullopt},
      {"more rows than announced",
       rows({listed("f-3", "top", "c.txt", RemoteItemKind::file), listed("f-4", "top", "d.txt", RemoteItemKind::file),
             listed("f-5", "top", "e.txt", RemoteItemKind::file), listed("f-6", "top", "f.txt", RemoteItemKind::file)}),
       refused, std::nullopt},
      {"names that collide by case",
       rows({listed("f-3", "top", "C.txt", RemoteItemKind::file), listed("f-4", "top", "c.txt", RemoteItemKind::file)}),
       StoreDatabaseFailure{2067, StoreOperation::write, StoreErrorKind::sqlite, std::nullopt}, std::nullopt},
      {"seal below the announced count", SubtreeStageSeal{"stage-1", 2}, refused, std::nullopt},
      {"rows under another fence", rows({listed("f-3", "top", "c.txt", RemoteItemKind::file)}), refused, other_fence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = test::image(conn());
    if (c.fence) std::swap(fence_, other_fence);
    auto staged = stage(c.request);
    if (c.fence) std::swap(fence_, other_fence);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().database, c.failure) << staged.error().describe();
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(test::image(conn()), before);
  }

  // Once the change feed's checkpoint moved on, the stage takes nothing
  // more, but its owner may still discard it; an unknown root has no open
  // stage.
  exec("INSERT INTO sync_checkpoints(root_key,cursor,generation,last_position) VALUES ('root-a','c-1',1,0)");
  const std::string before = test::image(conn());
  EXPECT_FALSE(stage(SubtreeStageSeal{"stage-1", 2}));
  EXPECT_FALSE(stage(rows({listed("f-3", "top", "c.txt", RemoteItemKind::file)})));
  SubtreeManifestStageRequest unknown;
  unknown.fence = fence_;
  unknown.request = rows({listed("f-3", "top", "c.txt", RemoteItemKind::file)});
  EXPECT_FALSE(rec().stage_subtree_manifest(as_root("root-b"), unknown));
  EXPECT_EQ(test::image(conn()), before);
  open_reconciler();
  ASSERT_TRUE(stage(SubtreeStageDiscard{"stage-1"}));
  EXPECT_EQ(text("SELECT count(*) || '' FROM subtree_stage_headers"), "0");
}

TEST_F(SubtreeStagingEntryTest, a_root_takes_at_most_five_hundred_stages) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<499)"
       " INSERT INTO subtree_stage_headers(root_key,stage_id,owner,generations,platform,authority_generation,"
       "checkpoint_generation,position,cause_revision,root_item_id,manifest_id,mutation_id,namespace_generation,"
       "declared_scope,role,expected_count) SELECT 'root-a','old-'||i,zeroblob(32),'[]','windows',1,0,0,0,'r','m',"
       "'mu','g','subtree:m','owner',1 FROM n");
  auto last = stage(begin("stage-500", 1));
  ASSERT_TRUE(last) << last.error().describe();
  auto over = stage(begin("stage-501", 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().database.kind, StoreErrorKind::invalid_stored_data);
  EXPECT_EQ(text("SELECT count(*) || '' FROM subtree_stage_headers"), "500");
}

// ---- entry points whose store operations are not there yet ----

TEST_F(BootstrapStagingEntryTest, entry_points_without_their_store_operation_refuse_and_write_nothing) {
  exec("INSERT INTO bootstrap_scopes VALUES ('root-a','scope-1','/','owner');"
       "INSERT INTO bootstrap_tree_items VALUES ('root-a','item-1',NULL,'scope-1','folder','',1,0,0,1,NULL,NULL);");
  const RootKey root = as_root("root-a");
  ProposalReference proposal;
  proposal.proposal_id = "p-1";
  LocalScanBatch batch;
  batch.scan_id = "scan-1";
  const std::vector<DirectoryDeleteMemberRow> members = {{"P", "M", "{}"}};

  struct Case {
    const char* name;
    std::function<std::optional<StoreError>()> call;  // the refusal, none when it answered
  };
  const auto refusal = [](const auto& r) -> std::optional<StoreError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"local-only effects", [&] { return refusal(rec().commit_local_only_effects(root, LocalOnlyEffectsCommit{})); }},
      {"completed bootstrap",
       [&] { return refusal(rec().commit_completed_bootstrap(root, CompletedBootstrap{4, 1, "cursor-4", 1000})); }},
      {"root state", [&] { return refusal(rec().load_root_state_snapshot(root)); }},
      {"local scan batch", [&] { return refusal(rec().commit_local_scan_batch(root, batch, false)); }},
      {"delete members", [&] { return refusal(rec().resolve_directory_delete_members(root, proposal, members)); }},
      {"scan deletes",
       [&] { return refusal(rec().complete_scan_deletes(root, ScanDeleteFacts{"scan-1", 0, "windows", 1})); }},
      {"proposal completion",
       [&] {
         return refusal(rec().complete_object_preoperation_proposals(root, 1, proposal, ObservedObjectFacts{}));
       }},
  };
  const std::string before = test::image(conn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.call();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->category, StoreErrorCategory::unavailable);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(test::image(conn()), before);
  }
  // A seal is never proven as holding.
  auto probed = rec().probe_directory_delete_seal(root, proposal, DirectoryDeleteSeal{});
  ASSERT_TRUE(probed) << probed.error().describe();
  EXPECT_FALSE(*probed);
  open_reconciler();
  EXPECT_EQ(test::image(conn()), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
