#include "model/operation/plan_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using Guards = std::vector<RemoteApplyPrecondition>;

CreatePlaceholderTask create_task(PlaceholderMaterializationMode mode) {
  CreatePlaceholderTask t;
  t.item_kind = PlaceholderItemKind::file;
  t.materialization_mode = mode;
  t.placement = PlaceholderPlacementBinding{SerializedPlacement{PlacementPlatform::windows, "a.txt", "a.txt"}};
  t.logical_size = 10;
  t.modified_unix_ms = 1700000000000;
  return t;
}

Guards create_guards(std::uint64_t r) {
  using namespace precondition;
  return {ItemActive{}, ExpectedRevision{r}, ParentPlacementResolvable{}, NoDurableLink{}, TargetVacant{}};
}

PlanTaskRecord placeholder_task() {
  PlanTaskRecord t;
  t.task_id = "placeholder:item-1";
  t.causes = {"candidate:item-1"};
  t.affected = {"item-1"};
  t.preconditions = {"placeholder creation requires a vacant target"};
  t.expected_revision = 7;
  t.intent = PlanTaskIntent::create_placeholder;
  t.idempotency_key = "placeholder:item-1";
  t.payload = TaskPayload{create_task(PlaceholderMaterializationMode::create_if_missing)};
  t.guards = create_guards(7);
  return t;
}

PlanTaskRecord remote_apply_task(PlanTaskIntent intent) {
  PlanTaskRecord t;
  t.task_id = "remote-apply:17:placement:x";
  t.causes = {"remote-change:17"};
  t.affected = {"x"};
  t.preconditions = {"remote apply requires an exact current writer fence"};
  t.expected_revision = 3;
  t.intent = intent;
  t.idempotency_key = t.task_id;
  t.payload = TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::relocate_same_link, 4, 0, std::nullopt}};
  return t;
}

PlanTaskRecord metadata_task(PlanTaskIntent intent) {
  PlanTaskRecord t;
  t.task_id = "upsert:item-1";
  t.causes = {"remote-change:4"};
  t.affected = {"item-1"};
  t.intent = intent;
  t.idempotency_key = t.task_id;
  return t;
}

TEST(PlanTask, intent_words_and_the_operations_they_become) {
  struct Row {
    std::string_view word;
    OperationIntent operation;
  };
  const Row rows[] = {{"upsert", OperationIntent::upsert_metadata},
                      {"remove", OperationIntent::remove_metadata},
                      {"resync", OperationIntent::resync_subtree},
                      {"local", OperationIntent::reconcile_local_observation},
                      {"create_placeholder", OperationIntent::create_placeholder},
                      {"refresh_resident_content", OperationIntent::refresh_resident_content},
                      {"apply_remote_placement", OperationIntent::apply_remote_placement},
                      {"apply_remote_tombstone", OperationIntent::apply_remote_tombstone},
                      {"dehydrate_residency", OperationIntent::dehydrate_residency}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::string(rows[i].word));
    const auto intent = static_cast<PlanTaskIntent>(i);
    EXPECT_EQ(word(intent), rows[i].word);
    EXPECT_EQ(plan_task_intent_from_word(rows[i].word), intent);
    EXPECT_EQ(operation_intent_for(intent), rows[i].operation);
  }
  EXPECT_EQ(plan_task_intent_from_word("upsert_metadata"), std::nullopt);
}

TEST(PlanTask, payload_intent_revision_and_guards_must_agree) {
  using P = PlanTaskIntent;
  using M = PlaceholderMaterializationMode;
  using R = PlanTaskRefusal;
  using Edit = std::function<void(PlanTaskRecord&)>;
  ExistingLocalBinding binding;
  binding.local_object_id = LocalObjectId(LocalObjectId::Bytes{1});
  binding.component = "a.txt";
  binding.collision_key = "a.txt";
  auto bound = [binding](M mode) {
    CreatePlaceholderTask t = create_task(mode);
    t.placement = PlaceholderPlacementBinding{binding};
    return TaskPayload{t};
  };
  const Guards inspect = {precondition::ItemActive{}, precondition::ExpectedRevision{7},
                          precondition::ParentPlacementResolvable{}, precondition::NoDurableLink{},
                          precondition::CanonicalTargetInspection{}};
  const Guards bind = {precondition::ItemActive{}, precondition::ExpectedRevision{7},
                       precondition::ParentPlacementResolvable{}, precondition::CanonicalTargetInspection{}};

  struct Case {
    const char* name;
    std::function<PlanTaskRecord()> base;
    Edit edit;
    std::optional<R> refusal;
  };
  auto placeholder = [] { return placeholder_task(); };
  auto apply = [] { return remote_apply_task(P::apply_remote_placement); };
  auto upsert = [] { return metadata_task(P::upsert); };
  const Case cases[] = {
      {"metadata upsert", upsert, [](auto&) {}, std::nullopt},
      {"metadata with a revision", upsert, [](auto& t) { t.expected_revision = 1; }, std::nullopt},
      {"none on a placeholder intent", upsert, [](auto& t) { t.intent = P::create_placeholder; },
       R::payload_intent_mismatch},
      {"none with guards", upsert, [](auto& t) { t.guards = {precondition::ItemActive{}}; }, R::guards_mismatch},
      {"remote apply placement", apply, [](auto&) {}, std::nullopt},
      {"remote apply on a placeholder intent", apply, [](auto& t) { t.intent = P::create_placeholder; }, std::nullopt},
      {"remote apply refresh", apply, [](auto& t) { t.intent = P::refresh_resident_content; }, std::nullopt},
      {"remote apply tombstone", apply, [](auto& t) { t.intent = P::apply_remote_tombstone; }, std::nullopt},
      {"remote apply on a dehydration intent", apply, [](auto& t) { t.intent = P::dehydrate_residency; },
       R::payload_intent_mismatch},
      {"remote apply on an upsert", apply, [](auto& t) { t.intent = P::upsert; }, R::payload_intent_mismatch},
      {"remote apply without revision", apply, [](auto& t) { t.expected_revision.reset(); },
       R::missing_expected_revision},
      {"remote apply with guards", apply, [](auto& t) { t.guards = {precondition::ItemActive{}}; }, R::guards_mismatch},
      {"create if missing", placeholder, [](auto&) {}, std::nullopt},
      {"inspect only",
       placeholder,
       [&](auto& t) {
         t.payload = TaskPayload{create_task(M::inspect_only)};
         t.guards = inspect;
       },
       std::nullopt},
      {"bind existing",
       placeholder,
       [&](auto& t) {
         t.payload = bound(M::bind_existing_resident);
         t.guards = bind;
       },
       std::nullopt},
      {"bind existing of a plain placement",
       placeholder,
       [&](auto& t) {
         t.payload = TaskPayload{create_task(M::bind_existing_resident)};
         t.guards = bind;
       },
       R::guards_mismatch},
      {"create if missing of a binding", placeholder, [&](auto& t) { t.payload = bound(M::create_if_missing); },
       R::guards_mismatch},
      {"restore exact link", placeholder,
       [](auto& t) { t.payload = TaskPayload{create_task(M::restore_existing_exact_link)}; }, R::payload_intent_mismatch},
      {"placeholder on a placement intent", placeholder, [](auto& t) { t.intent = P::apply_remote_placement; },
       R::payload_intent_mismatch},
      {"placeholder without revision", placeholder, [](auto& t) { t.expected_revision.reset(); },
       R::missing_expected_revision},
      {"guard of another revision", placeholder, [](auto& t) { t.guards = create_guards(8); }, R::guards_mismatch},
      {"guards out of order", placeholder, [](auto& t) { std::swap(t.guards[3], t.guards[4]); }, R::guards_mismatch},
      {"a guard missing", placeholder, [](auto& t) { t.guards.pop_back(); }, R::guards_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTaskRecord task = c.base();
    c.edit(task);
    auto valid = validate_plan_task(task);
    if (c.refusal) {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), *c.refusal);
      EXPECT_EQ(encode_plan_task_columns(task).error(), *c.refusal);  // nothing to write
    } else {
      EXPECT_TRUE(valid.has_value()) << word(valid.error());
    }
  }
}

TEST(PlanTask, columns_hold_compact_json_and_null_for_none) {
  auto columns = encode_plan_task_columns(placeholder_task());
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ(columns->task_id, "placeholder:item-1");
  EXPECT_EQ(columns->causes, "[\"candidate:item-1\"]");
  EXPECT_EQ(columns->affected, "[\"item-1\"]");
  EXPECT_EQ(columns->preconditions, "[\"placeholder creation requires a vacant target\"]");
  EXPECT_EQ(columns->expected_revision, 7u);
  EXPECT_EQ(columns->intent, "create_placeholder");
  EXPECT_EQ(columns->payload,
            "{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"materialization_mode\":\"CreateIfMissing\","
            "\"placement\":{\"platform\":\"Windows\",\"relative_path\":\"a.txt\",\"collision_key\":\"a.txt\"},"
            "\"logical_size\":10,\"modified_unix_ms\":1700000000000,\"downloaded_bytes\":0,"
            "\"parent_operation_id\":null}}");
  EXPECT_EQ(columns->guards,
            "[\"ItemActive\",{\"ExpectedRevision\":7},\"ParentPlacementResolvable\",\"NoDurableLink\","
            "\"TargetVacant\"]");
  EXPECT_EQ(decode_plan_task_columns(*columns), placeholder_task());

  auto metadata = encode_plan_task_columns(metadata_task(PlanTaskIntent::resync));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->preconditions, "[]");
  EXPECT_EQ(metadata->expected_revision, std::nullopt);
  EXPECT_EQ(metadata->intent, "resync");
  EXPECT_EQ(metadata->payload, std::nullopt);
  EXPECT_EQ(metadata->guards, std::nullopt);
  EXPECT_EQ(decode_plan_task_columns(*metadata), metadata_task(PlanTaskIntent::resync));
}

TEST(PlanTask, columns_that_do_not_read_back_are_refused) {
  const PlanTaskColumns good = *encode_plan_task_columns(remote_apply_task(PlanTaskIntent::apply_remote_placement));
  using Edit = std::function<void(PlanTaskColumns&)>;
  struct Case {
    const char* name;
    Edit edit;
    PlanTaskRefusal refusal;
  };
  const Case cases[] = {
      {"causes not a list", [](auto& c) { c.causes = "\"remote-change:17\""; }, PlanTaskRefusal::unreadable_column},
      {"affected not JSON", [](auto& c) { c.affected = "[x]"; }, PlanTaskRefusal::unreadable_column},
      {"a precondition not text", [](auto& c) { c.preconditions = "[1]"; }, PlanTaskRefusal::unreadable_column},
      {"operation intent word", [](auto& c) { c.intent = "apply_remote_tombstone "; },
       PlanTaskRefusal::unreadable_column},
      {"payload of an unknown variant", [](auto& c) { c.payload = "{\"Remote\":{}}"; },
       PlanTaskRefusal::unreadable_column},
      {"guard as a bare revision", [](auto& c) { c.guards = "[\"ExpectedRevision\"]"; },
       PlanTaskRefusal::unreadable_column},
      {"guards gained", [](auto& c) { c.guards = "[\"ItemActive\"]"; }, PlanTaskRefusal::guards_mismatch},
      {"revision lost", [](auto& c) { c.expected_revision.reset(); }, PlanTaskRefusal::missing_expected_revision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTaskColumns columns = good;
    c.edit(columns);
    auto decoded = decode_plan_task_columns(columns);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.refusal);
  }
}

// The plan tables keep the columns as text; what SQLite stores reads back to
// the same task.
class PlanTaskStorage : public test::TempDirTest {};

TEST_F(PlanTaskStorage, tasks_survive_a_round_trip_through_the_plan_table) {
  auto store = create_state_store_file(dir_.file("sync-state.sqlite"));
  ASSERT_TRUE(store.has_value()) << store.error().describe();
  sql::Connection& conn = store->connection();
  ASSERT_TRUE(conn.execute("INSERT INTO sync_roots(root_key) VALUES (?1)", {"root"}).has_value());

  const std::vector<PlanTaskRecord> tasks = {placeholder_task(), remote_apply_task(PlanTaskIntent::apply_remote_placement),
                                             metadata_task(PlanTaskIntent::upsert)};
  std::int64_t order = 0;
  for (const PlanTaskRecord& task : tasks) {
    auto c = encode_plan_task_columns(task);
    ASSERT_TRUE(c.has_value());
    auto inserted = conn.execute(
        "INSERT INTO bootstrap_tasks(root_key,task_id,causes,affected,preconditions,expected_revision,intent,"
        "idempotency_key,payload,guards,plan_order) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
        {"root", c->task_id, c->causes, c->affected, c->preconditions, c->expected_revision, c->intent,
         c->idempotency_key, c->payload, c->guards, order++});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().describe();
  }
  EXPECT_EQ(*conn.query_i64("SELECT COUNT(*) FROM bootstrap_tasks WHERE payload IS NULL AND guards IS NULL"), 1);
  EXPECT_EQ(*conn.query_i64("SELECT COUNT(*) FROM bootstrap_tasks "
                            "WHERE json_extract(payload,'$.CreatePlaceholder.materialization_mode')='CreateIfMissing'"),
            1);

  auto rows = conn.query_rows(
      "SELECT task_id,causes,affected,preconditions,expected_revision,intent,idempotency_key,payload,guards "
      "FROM bootstrap_tasks WHERE root_key=?1 ORDER BY plan_order",
      {"root"}, [](const sql::Row& row) -> sql::Result<PlanTaskColumns> {
        auto task_id = row.text(0);
        auto causes = row.text(1);
        auto affected = row.text(2);
        auto preconditions = row.text(3);
        auto revision = row.opt_u64(4);
        auto intent = row.text(5);
        auto key = row.text(6);
        auto payload = row.opt_text(7);
        auto guards = row.opt_text(8);
        for (const sql::Result<std::string>* t : {&task_id, &causes, &affected, &preconditions, &intent, &key}) {
          if (!*t) return std::unexpected(t->error());
        }
        if (!revision) return std::unexpected(revision.error());
        if (!payload) return std::unexpected(payload.error());
        if (!guards) return std::unexpected(guards.error());
        return PlanTaskColumns{*task_id, *causes, *affected, *preconditions, *revision, *intent, *key, *payload, *guards};
      });
  ASSERT_TRUE(rows.has_value()) << rows.error().describe();
  std::vector<PlanTaskRecord> read;
  for (const PlanTaskColumns& c : *rows) {
    auto task = decode_plan_task_columns(c);
    ASSERT_TRUE(task.has_value()) << word(task.error());
    read.push_back(std::move(*task));
  }
  EXPECT_EQ(read, tasks);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
