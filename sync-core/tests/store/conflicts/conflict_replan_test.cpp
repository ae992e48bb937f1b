#include "store/conflicts/conflict_replan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/conflicts/conflict_family_operations.h"
#include "model/item_state/identity.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_task.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"
#include "support/attempt_move_watch.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreErrorCategory;

// Computed independently (SHA-256 over the documented framings).
const std::string local_object_key = "local-object-cd15ffee5b7b657c9431741b0b38f44fd0664fab73033e76af3bdcc38984f076";
const std::string reservation_token = "reservation-17ebe24fa46e028fefc1d6cc7f6c367b78e4eabc22c23ff7ba01d522d36d072b";
const std::string apply_at_9 = "conflict-op-217ef56e3f176d2f69daa693827b3c016695432deaa3b7825b63110a29a324a2";
const std::string upload_at_9 = "conflict-op-c668e14e6bc76c64e85302d6b5ce4b462a7c40e8c9631488c7d8aecd68f8d370";
const std::string preserve_at_8 = "conflict-op-4fd38263e84fdf6297fd386a997d156b0e1936f1cdaa8b963573bf9f1178162e";

std::vector<std::uint8_t> identity_of(const std::string& key) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto id = core::derive_logical_object_identity({std::span<const std::uint8_t>(b, key.size())});
  return {id.bytes().begin(), id.bytes().end()};
}

// One remote conflict family of item-1 (generation 1, frozen local sequence
// 5, base revision 7) planned for revision 8 with its copy durable, while the
// tree already holds revision 9 of the item.
class ConflictReplanTest : public TempDirTest {
 public:
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void SetUp() override {
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  // `local_preserve` stores the preserve operation with a local-only payload,
  // which makes the family a local conflict family.
  void seed(bool local_preserve = false) {
    exec("INSERT INTO sync_roots (root_key) VALUES ('root-c')");
    exec("INSERT INTO sync_scopes VALUES ('root-c','s1','/','owner')");
    exec("INSERT INTO sync_tree_items VALUES ('root-c','item-1',NULL,'s1','file','a.txt',9,0,0,1,10,'fp-new')");
    exec("INSERT INTO item_runtime_states (root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "base_revision,base_content_version,base_content_fingerprint,pending_revision,local_change_sequence) VALUES "
         "('root-c','item-1','s1',7,'active','present','online_only','dirty','content','local_copy_durable',"
         "'unspecified',7,3,'fp-base',9,5)");

    core::RemoteConflictDraftParts parts;
    parts.root_key = "root-c";
    parts.original_item_id = "item-1";
    parts.conflict_id = "conflict-1";
    parts.local_object_key = local_object_key;
    parts.base_revision = 7;
    parts.base_content_version = 3;
    parts.base_fingerprint = "fp-base";
    parts.pending_revision = 8;
    parts.remote_source_position = 42;
    parts.pending_action = core::ConflictPendingKind::content;
    parts.frozen_local_sequence = 5;
    parts.lifecycle_generation = 1;
    parts.reservation_token = reservation_token;
    auto draft = core::new_remote_conflict_draft(parts);
    ASSERT_TRUE(draft);
    auto defs = core::build_conflict_family_operations(*draft, true);
    ASSERT_TRUE(defs);
    ASSERT_EQ((*defs)[0].operation_id(), preserve_at_8);
    if (local_preserve) (*defs)[0] = local_only_copy((*defs)[0]);
    {
      auto tx = store().connection().begin();
      ASSERT_TRUE(tx);
      auto inserted = core::insert_operation_task(store(), test::as_root("root-c"), "plan-8", *defs);
      ASSERT_TRUE(inserted) << inserted.error().describe();
      ASSERT_TRUE(tx->commit());
    }
    preserve_ = (*defs)[0].operation_id();
    apply_ = (*defs)[1].operation_id();
    upload_ = (*defs)[2].operation_id();

    const auto identity = identity_of(local_object_key);
    auto r = store().connection().execute(
        "INSERT INTO conflict_records (conflict_id,root_key,item_id,scope_id,local_identity,conflict_kind,"
        "conflict_state,source_events_json,base_revision,base_fingerprint,pending_revision,frozen_local_sequence,"
        "preservation_operation_id,apply_operation_id,upload_operation_id,base_content_version,"
        "active_tail_generation,remote_source_position) VALUES ('conflict-1','root-c','item-1','s1',?1,'content',"
        "'local_copy_durable','[\"remote-change:42\"]',7,'fp-base',9,5,?2,?3,?4,3,1,42)",
        {identity, preserve_, apply_, upload_}, core::sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe();
    r = store().connection().execute(
        "INSERT INTO conflict_generations (root_key,conflict_id,item_id,generation,frozen_local_sequence,"
        "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
        "apply_operation_id,upload_operation_id) VALUES ('root-c','conflict-1','item-1',1,5,'local_copy_durable',?1,"
        "1,?2,?3,?4)",
        {identity, preserve_, apply_, upload_}, core::sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe();
  }

  static core::OperationDefinition local_only_copy(const core::OperationDefinition& d) {
    auto payload = std::get<core::ConflictOperationPayload>(d.payload());
    payload.mode = core::ConflictPayloadMode::local_only;
    core::OperationDefinitionParts p;
    p.operation_id = d.operation_id();
    p.source_event_ids = d.source_event_ids();
    p.affected_identities = d.affected_identities();
    p.expected_revision = d.expected_revision();
    p.preconditions = d.preconditions();
    p.intent = d.intent();
    p.payload = core::OperationPayload{payload};
    p.dependencies = d.dependencies();
    p.priority = d.priority();
    p.generation = d.generation();
    p.idempotency_key = d.idempotency_key();
    auto out = core::build_operation_definition(std::move(p));
    EXPECT_TRUE(out);
    return *out;
  }

  // Runs the replan in a transaction, committing on success and rolling back
  // on failure, as the remote-apply settlement does.
  std::expected<void, core::StoreError> replan(const std::string& conflict = "conflict-1") {
    auto tx = store().connection().begin(core::sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx);
    auto r = core::replan_conflict_after_newer_revision(store(), as_root("root-c"), conflict);
    if (!r) {
      tx->abandon();
      return r;
    }
    auto committed = tx->commit();
    EXPECT_TRUE(committed);
    return r;
  }

  void exec(const std::string& sql) {
    SeedingRows seeding(store().connection());
    auto r = store().connection().execute(sql, {}, core::sql::Caching::uncached);
    ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
  }

  std::string text(const std::string& sql) {
    auto r = store().connection().query_single_row(
        sql, {}, [](const core::sql::Row& row) { return row.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }

  // Every row of every table: a refusal must leave all of them as they were.
  static std::string snapshot(core::sql::Connection& conn) { return image(conn); }
  std::string snapshot() { return snapshot(store().connection()); }

  core::StateStore& store() { return *store_; }

  std::optional<core::StateStore> store_;
  std::string preserve_, apply_, upload_;
};

TEST_F(ConflictReplanTest, points_generation_and_record_at_operations_for_the_newer_revision) {
  seed();
  ASSERT_TRUE(replan());

  EXPECT_EQ(text("SELECT json_array(active_operation_revision,preservation_operation_id,apply_operation_id,"
                 "upload_operation_id) FROM conflict_generations"),
            "[2,\"" + preserve_at_8 + "\",\"" + apply_at_9 + "\",\"" + upload_at_9 + "\"]");
  EXPECT_EQ(text("SELECT json_array(preservation_operation_id,apply_operation_id,upload_operation_id) "
                 "FROM conflict_records"),
            "[\"" + preserve_at_8 + "\",\"" + apply_at_9 + "\",\"" + upload_at_9 + "\"]");

  auto apply = core::read_operation_task(store(), test::as_root("root-c"), test::as_operation(apply_at_9));
  ASSERT_TRUE(apply) << apply.error().describe();
  EXPECT_EQ(apply->plan_id, "conflict-safe-disposition:conflict-1:9:2");
  EXPECT_EQ(apply->definition.intent(), core::OperationIntent::apply_remote_placement);
  EXPECT_EQ(apply->definition.expected_revision(), std::optional<std::uint64_t>(9));
  EXPECT_EQ(apply->definition.preconditions(), std::vector<std::string>{"conflict operation revision:2"});
  EXPECT_EQ(apply->definition.dependencies(), std::vector<std::string>{preserve_at_8});
  EXPECT_EQ(apply->definition.source_event_ids(), std::vector<std::string>{"remote-change:42"});
  const auto* task = std::get_if<core::MetadataPayload>(&apply->definition.payload());
  ASSERT_NE(task, nullptr);
  ASSERT_NE(task->task.remote_apply(), nullptr);
  EXPECT_EQ(task->task.remote_apply()->effect, core::RemoteApplyTaskEffect::update_online_only);
  EXPECT_EQ(task->task.remote_apply()->depends_on_operation_id, std::optional<std::string>(preserve_at_8));

  auto upload = core::read_operation_task(store(), test::as_root("root-c"), test::as_operation(upload_at_9));
  ASSERT_TRUE(upload) << upload.error().describe();
  EXPECT_EQ(upload->definition.dependencies(), std::vector<std::string>{apply_at_9});
  EXPECT_EQ(upload->definition.affected_identities(), (std::vector<std::string>{"item-1", local_object_key}));

  // The superseded operations stay; the caller settles them.
  EXPECT_EQ(text("SELECT count(*) || '' FROM operation_tasks"), "5");
  // The new apply waits for the finished preservation, so it starts pending.
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='" + apply_at_9 + "'"), "pending");
}

TEST_F(ConflictReplanTest, pending_action_follows_the_tree_at_the_pending_revision) {
  struct Case {
    const char* name;
    const char* tree_update;
    core::OperationIntent intent;
    core::RemoteApplyTaskEffect effect;
  };
  const Case cases[] = {
      {"same content as the base is a metadata change", "content_hash='fp-base'",
       core::OperationIntent::apply_remote_placement, core::RemoteApplyTaskEffect::update_online_only},
      {"no content hash is a content change", "content_hash=NULL", core::OperationIntent::apply_remote_placement,
       core::RemoteApplyTaskEffect::update_online_only},
      {"a tombstone removes", "tombstone=1", core::OperationIntent::apply_remote_tombstone,
       core::RemoteApplyTaskEffect::remove_same_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    seed();
    exec(std::string("UPDATE sync_tree_items SET ") + c.tree_update);
    ASSERT_TRUE(replan());
    const std::string apply_id = text("SELECT apply_operation_id FROM conflict_generations");
    auto apply = core::read_operation_task(store(), test::as_root("root-c"), test::as_operation(apply_id));
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->definition.intent(), c.intent);
    EXPECT_EQ(std::get<core::MetadataPayload>(apply->definition.payload()).task.remote_apply()->effect, c.effect);
  }
}

TEST_F(ConflictReplanTest, successive_newer_revisions_raise_the_operation_revision_by_one_each) {
  seed();
  ASSERT_TRUE(replan());
  exec("UPDATE sync_tree_items SET revision=10");
  exec("UPDATE conflict_records SET pending_revision=10");
  ASSERT_TRUE(replan());
  EXPECT_EQ(text("SELECT json_array(active_operation_revision,preservation_operation_id) FROM conflict_generations"),
            "[3,\"" + preserve_at_8 + "\"]");
  const std::string apply_id = text("SELECT apply_operation_id FROM conflict_records");
  EXPECT_NE(apply_id, apply_at_9);
  auto apply = core::read_operation_task(store(), test::as_root("root-c"), test::as_operation(apply_id));
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->plan_id, "conflict-safe-disposition:conflict-1:10:3");
}

TEST_F(ConflictReplanTest, highest_raisable_operation_revision_is_accepted_and_the_next_refused) {
  seed();
  exec("UPDATE conflict_generations SET active_operation_revision=9223372036854775805");
  ASSERT_TRUE(replan());
  EXPECT_EQ(text("SELECT active_operation_revision || '' FROM conflict_generations"), "9223372036854775806");

  exec("UPDATE sync_tree_items SET revision=10");
  exec("UPDATE conflict_records SET pending_revision=10");
  const std::string before = snapshot();
  auto r = replan();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(snapshot(), before);
}

// A family that no longer qualifies is not found: {load, sqlite} without a
// code, and nothing is written.
TEST_F(ConflictReplanTest, family_that_does_not_qualify_is_not_found_and_nothing_is_written) {
  struct Case {
    const char* name;
    const char* change;
    const char* conflict;
  };
  const Case cases[] = {
      {"pending revision not above the apply's", "UPDATE conflict_records SET pending_revision=8", "conflict-1"},
      {"newer local change than the frozen sequence", "UPDATE item_runtime_states SET local_change_sequence=6",
       "conflict-1"},
      {"copy not durable", "UPDATE conflict_records SET conflict_state='applying_remote_original'", "conflict-1"},
      {"tree not at the pending revision", "UPDATE sync_tree_items SET revision=10", "conflict-1"},
      {"unknown family", "DELETE FROM sync_checkpoints", "conflict-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    seed();
    exec(c.change);
    const std::string before = snapshot();
    auto r = replan(c.conflict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::database);
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
    EXPECT_FALSE(r.error().database.sqlite_code.has_value());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ConflictReplanTest, refusals_write_nothing) {
  struct Case {
    const char* name;
    bool local_preserve;
    std::string change;
    StoreErrorCategory category;
  };
  const Case cases[] = {
      {"local conflict family", true, "DELETE FROM sync_checkpoints", StoreErrorCategory::invalid_input},
      {"local identity of another key", false,
       "UPDATE conflict_records SET local_identity=X'564C4F4401" + std::string(64, 'a') + "'",
       StoreErrorCategory::invalid_stored_data},
      {"no remote source position", false, "UPDATE conflict_records SET remote_source_position=NULL",
       StoreErrorCategory::invalid_stored_data},
      // The record no longer names the generation's apply and upload: the
      // record's guarded update changes no row.
      {"record out of step with its generation", false,
       "UPDATE conflict_records SET upload_operation_id=apply_operation_id", StoreErrorCategory::invalid_stored_data},
      // Something moves the generation between the read and the guarded
      // update (a concurrent writer would): it changes no row.
      {"generation moved under the replan", false,
       "CREATE TEMP TRIGGER move_generation AFTER INSERT ON main.operation_tasks BEGIN "
       "UPDATE conflict_generations SET active_operation_revision=active_operation_revision+1; END",
       StoreErrorCategory::invalid_stored_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    seed(c.local_preserve);
    exec(c.change);
    const std::string before = snapshot();
    auto r = replan();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ConflictReplanTest, refuses_to_run_outside_a_transaction) {
  seed();
  const std::string before = snapshot();
  auto r = core::replan_conflict_after_newer_revision(store(), as_root("root-c"), "conflict-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(snapshot(), before);
}

// A failed commit after the replan leaves the file as it was. The store's
// open checks refuse conflict generations, so the file is read back with a
// plain connection.
TEST_F(ConflictReplanTest, failed_commit_leaves_the_family_as_it_was) {
  seed();
  const std::string before = snapshot();
  {
    auto tx = store().connection().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(core::replan_conflict_after_newer_revision(store(), as_root("root-c"), "conflict-1"));
    store().connection().fail_next_commit_for_testing();
    EXPECT_FALSE(tx->commit());
  }
  store_.reset();
  auto conn = core::sql::Connection::open(path(), core::sql::OpenMode::read_only);
  ASSERT_TRUE(conn);
  EXPECT_EQ(snapshot(*conn), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
