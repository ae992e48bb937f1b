#include "store/operation_tasks/upload_source_plan.h"
#include "store/operation_tasks/newer_save_check.h"
#include "store/operation_tasks/upload_supersession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/payload.h"
#include "model/operation/samples.h"
#include "store/attempts/lineage_rows.h"
#include "store/operation_store/journal_insert.h"
#include "store/observations/namespace_echo_chain.h"
#include "store/operation_tasks/newer_save_scene.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class UploadSourcePlanTest : public LocalObjectStoreTest {
 protected:
  std::expected<bool, core::StoreError> load() {
    return core::load_upload_source_plan(store(), as_root("root-a"), as_operation("up-1"));
  }

  // The answer for `source` written over a fresh seed; everything is rolled
  // back afterwards and the check itself must have written nothing.
  bool answer(const Source& source, const std::string& after = "") {
    run("SAVEPOINT fresh");
    seed();
    run(source.sql() + after);
    const std::string before = snapshot();
    auto r = load();
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO fresh; RELEASE fresh");
    return r.value_or(false);
  }
};

TEST_F(UploadSourcePlanTest, an_intact_source_plan_is_trusted) {
  EXPECT_TRUE(answer(Source()));
  // White space after the document reads, as long as the text stays in bounds.
  Source padded;
  padded.document_sql = "?||'  '";
  EXPECT_TRUE(answer(padded));
}

// The row behind the check: the plan's id, events and document, and no row
// once the document is one byte over the caller's cap.
TEST_F(UploadSourcePlanTest, the_source_plan_row_holds_to_its_byte_caps) {
  seed();
  run(Source().sql());
  const auto read = [&](std::int64_t payload_cap, std::int64_t events_cap) {
    return core::read_upload_source_plan_row(conn(), as_root("root-a"), "up-1", payload_cap, events_cap);
  };
  auto row = read(65536, 526338);
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->source_event_ids, "[\"ev-5\",\"ev-6\"]");
  EXPECT_EQ(text("SELECT payload FROM operation_tasks WHERE operation_id='" + row->source_operation_id + "'"),
            row->source_payload);
  const auto payload_bytes = static_cast<std::int64_t>(row->source_payload.size());
  const auto event_bytes = static_cast<std::int64_t>(row->source_event_ids.size());
  EXPECT_TRUE(read(payload_bytes, event_bytes)) << "the caps are inclusive";
  EXPECT_TRUE(read(payload_bytes - 1, event_bytes).error().is_no_rows());
  EXPECT_TRUE(read(payload_bytes, event_bytes - 1).error().is_no_rows());
}

TEST_F(UploadSourcePlanTest, a_plan_task_with_128_dependencies_proceeds_and_129_is_refused) {
  Source at_limit;
  at_limit.dependencies = dependency_ids(128);
  EXPECT_TRUE(answer(at_limit));
  Source over;
  over.dependencies = dependency_ids(129);
  EXPECT_FALSE(answer(over));
}

TEST_F(UploadSourcePlanTest, every_broken_fact_answers_false) {
  struct Case {
    const char* name;
    std::function<void(Source&)> change;
    std::string after = {};  // SQL run after the rows are written
  };
  const std::vector<Case> cases = {
      // Every digest and the key are computed over the repeated list.
      {"an event listed twice", [](Source& s) { s.events = {"ev-5", "ev-6", "ev-6"}; }},
      {"sources digest without the authority generation",
       [](Source& s) { s.sources_digest_with_generation = false; }},
      {"plan task id is not its idempotency key", [](Source& s) { s.plan_id_override = "plan-task-1"; }},
      {"process-local plan task", [](Source& s) { s.execution_binding = "process_local_callback"; }},
      {"plan task carries a guard", [](Source& s) { s.guards = "[\"ItemActive\"]"; }},
      {"plan task without an execution binding",
       [](Source& s) { s.document_sql = "json_remove(?,'$.execution_binding')"; }},
      {"plan attempt failed", [](Source& s) { s.plan_attempt_state = "'failed'"; }},
      {"plan attempt succeeded with a failure category", [](Source& s) { s.plan_attempt_failure = "'offline'"; }},
      {"upload names another event", [](Source& s) { s.upload_events = "'[\"ev-5\"]'"; }},
      {"upload with a second dependency", [](Source& s) { s.dependencies = dependency_ids(1); },
       "INSERT INTO operation_dependencies VALUES ('root-a','up-1','dep-000');"},
      {"base revision differs from the echo", [](Source& s) { s.echo_revision = "9"; }},
      {"base content version differs from the echo", [](Source& s) { s.echo_content_version = "2"; }},
      {"fingerprint not hexadecimal", [](Source& s) { s.plan.base->fingerprint[3] = 'g'; }},
      {"fingerprint of 31 characters", [](Source& s) { s.plan.base->fingerprint.pop_back(); }},
      {"plan of a folder", [](Source& s) { s.plan.object_kind = core::ItemKind::folder; }},
      {"plan of another item", [](Source& s) { s.plan.lane = core::LinkedLane{"item-2"}; }},
      {"plan of another identity generation", [](Source& s) { s.plan.identity_generation = 3; }},
      {"plan of another authority generation", [](Source& s) { s.plan.source_authority_generation = 2; }},
      {"plan starting at another sequence", [](Source& s) { s.plan.first_sequence = 4; }},
      {"terminal event still planned", [](Source& s) { s.terminal_status = "'planned'"; }},
      {"earlier event suppressed", [](Source& s) { s.first_suppression = "'up-1'"; }},
      {"earlier event above the terminal USN", [](Source& s) { s.first_usn = "481"; }},
      {"earlier event without a USN", [](Source& s) { s.first_usn = "0"; }},
      {"no echo", {}, "DELETE FROM mutation_echo_expectations WHERE operation_id='up-1';"},
      {"plan payload over 65536 bytes",
       [](Source& s) { s.document_sql = "?||printf('%.65536c',' ')"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    if (c.change) c.change(source);
    EXPECT_FALSE(answer(source, c.after));
  }
}

TEST_F(UploadSourcePlanTest, a_failing_read_is_a_migration_database_failure) {
  seed();
  run(Source().sql() + "ALTER TABLE operation_dependencies RENAME TO gone;");
  auto r = load();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_database());
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::migration);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
}

class UploadEchoLinkTest : public UploadSourcePlanTest {
 protected:
  bool matches(const std::string& change, bool relaxed, const NewerSave& save = {}) {
    run("SAVEPOINT fresh");
    seed();
    run(Source().sql() + edited_again(save) + change);
    const std::string before = snapshot();
    auto r = core::upload_echo_matches_link(store(), as_root("root-a"), as_operation("up-1"), relaxed);
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO fresh; RELEASE fresh");
    return r.value_or(false);
  }
};

TEST_F(UploadEchoLinkTest, an_upload_overtaken_by_a_clean_newer_save_matches_its_link) {
  EXPECT_TRUE(matches("", false));
  EXPECT_TRUE(matches("", true));
}

TEST_F(UploadEchoLinkTest, anything_but_clean_newer_edits_of_the_same_identity_does_not_match) {
  struct Case {
    const char* name;
    std::string change;
    bool strict;
    bool relaxed;
    NewerSave save = {};
  };
  const std::vector<Case> cases = {
      {"newer entry settled", "", false, true, {.status = "'settled'"}},
      {"edited 17 times", "UPDATE local_objects SET local_change_sequence=23;", false, false},
      {"newer entry of another identity", "", false, false, {.generation = "3"}},
      {"newer entry suppressed", "", false, false, {.suppression = "'up-1'"}},
      {"newer USN not above the one before", "", false, false, {.usn = "480"}},
      {"an open proposal of the object",
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,deadline_unix_ms) "
       "VALUES ('root-a','prop-1',zeroblob(32),'ev-7'," + x(object_id_hex) + ",7,'delete'," +
           quoted(object_placement(false)) + ",'pending','pending',0,1000);",
       false, false},
      {"remote item moved on", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';", false, true},
      {"link carries another identity generation",
       "UPDATE platform_item_links SET identity_generation=3 WHERE item_id='item-1';", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.change, false, c.save), c.strict);
    EXPECT_EQ(matches(c.change, true, c.save), c.relaxed);
  }
}

TEST_F(UploadSourcePlanTest, an_upload_naming_no_earlier_save_continues_none) {
  seed();
  run(Source().sql());
  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  const std::string before = snapshot();
  auto r = core::find_newer_save_predecessor_upload(store(), as_root("root-a"), core::LocalObjectId(id),
                                                    as_operation("up-1"), 6);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(snapshot(), before);
}


TEST_F(UploadSourcePlanTest, a_newer_save_reaches_its_predecessor_and_stops_at_the_unproven_checkpoint) {
  seed();
  run(NewerSaveScene().sql());
  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  auto r = core::find_newer_save_predecessor_upload(store(), as_root("root-a"), core::LocalObjectId(id),
                                                    as_operation("up-2"), 7);
  // up-1 qualifies and its running attempt recorded no progress of its own.
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, std::optional<std::string>("up-1"));
  // Progress its latest attempt did not record itself stops the search.
  run(NewerSaveScene::progress_of_an_earlier_attempt());
  auto unproven = core::find_newer_save_predecessor_upload(store(), as_root("root-a"), core::LocalObjectId(id),
                                                           as_operation("up-2"), 7);
  ASSERT_FALSE(unproven.has_value());
  EXPECT_EQ(unproven.error().journal_category, "invalid_stored_data") << unproven.error().describe();
  run("DELETE FROM transfer_checkpoints;");
  // A stale snapshot disqualifies it: nothing is continued.
  run("UPDATE stable_content_snapshots SET snapshot_state='superseded';");
  auto none = core::find_newer_save_predecessor_upload(store(), as_root("root-a"), core::LocalObjectId(id),
                                                       as_operation("up-2"), 7);
  ASSERT_TRUE(none.has_value()) << none.error().describe();
  EXPECT_EQ(*none, std::nullopt);
}

class NewerSavePendingTest : public UploadSourcePlanTest {
 protected:
  std::expected<bool, core::StoreError> pending(const std::string& operation,
                                                const std::vector<core::OperationId>& in_flight) {
    return core::newer_save_predecessors_pending(store(), as_root("root-a"), as_operation(operation), in_flight);
  }
};

TEST_F(NewerSavePendingTest, uploads_continuing_no_earlier_save_are_never_held_and_broken_tasks_are_refused) {
  struct Case {
    const char* name;
    std::string newer_sql;
    std::string change;
    std::string operation;
    std::optional<bool> answer;  // none: the failure below
    core::StoreErrorKind kind = core::StoreErrorKind::sqlite;
  };
  const std::vector<Case> cases = {
      {"an upload naming no earlier save", "?", "", "up-1", false},
      {"a task that is no upload", "?", "", "plan-7", false},
      {"no such task", "?", "", "up-9", std::nullopt, core::StoreErrorKind::sqlite},
      {"an undecodable payload", "'{\"payload\":7}'", "", "up-2", std::nullopt,
       core::StoreErrorKind::invalid_stored_data},
      {"a sequence beyond the stored integers",
       "replace(?,'\"sequence\":7,','\"sequence\":9223372036854775808,')", "", "up-2", std::nullopt,
       core::StoreErrorKind::invalid_stored_data},
      // The lineage reaches up-1, whose segment no attempt of its own recorded.
      {"an earlier save whose progress is unproven", "?", NewerSaveScene::progress_of_an_earlier_attempt(), "up-2",
       std::nullopt, core::StoreErrorKind::invalid_stored_data},
      {"a lineage that does not reach the named earlier save", "?",
       "UPDATE stable_content_snapshots SET snapshot_state='superseded';", "up-2", std::nullopt,
       core::StoreErrorKind::invalid_stored_data},
  };
  const std::vector<core::OperationId> in_flight = {as_operation("up-1")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed();
    NewerSaveScene scene;
    scene.newer_sql = c.newer_sql;
    run(scene.sql() + c.change);
    const std::string before = snapshot();
    auto r = pending(c.operation, in_flight);
    EXPECT_EQ(snapshot(), before);
    if (c.answer) {
      ASSERT_TRUE(r.has_value()) << r.error().describe();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_TRUE(r.error().is_database()) << r.error().describe();
      EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
      EXPECT_EQ(r.error().database.kind, c.kind);
    }
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

// Superseded candidates: waiting uploads of the object at sequences within
// the 16 before its current one.
class SupersededUploadsTest : public LocalObjectStoreTest {
 protected:
  void candidates(int count) {
    std::string s = "UPDATE local_objects SET local_change_sequence=40 WHERE local_object_id=" + x(object_id_hex) +
                    ";";
    for (int i = 0; i < count; ++i) {
      const std::string id = "up-" + std::to_string(i);
      const std::string sequence = std::to_string(24 + i);
      s += plain_task(id, 20 + i);
      s += "INSERT INTO operation_attempts VALUES ('root-a','" + id +
           "',2,'cancelled',NULL,NULL,1,2,1,'source_superseded_before_storage',0);";
      s += "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
           "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,"
           "replay_facts_digest) VALUES ('root-a','ev-" + sequence + "'," + x(object_id_hex) + "," + sequence +
           ",'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,NULL,NULL,10,0,NULL,NULL,NULL,NULL,"
           "NULL,'pending',0," + sequence + ",zeroblob(32));";
      s += "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "expected_fingerprint,expected_size,response_state,scan_state,echo_state,created_unix_ms) VALUES "
           "('root-a',1,'" + id + "'," + x(hex(32, static_cast<std::uint8_t>(0x40 + i))) + "," + x(object_id_hex) +
           "," + sequence + ",'file_update','file','item-1',8,'fp',10,'pending','pending','pending',0);";
    }
    run(s);
  }

  std::expected<std::vector<std::string>, core::StoreError> list() {
    core::LocalObjectId::Bytes id{};
    id.fill(0x0a);
    return core::list_superseded_upload_operations(store(), as_root("root-a"), core::LocalObjectId(id), false);
  }
};

TEST_F(SupersededUploadsTest, more_than_sixteen_superseded_uploads_are_reported_as_none) {
  seed();
  candidates(17);
  auto r = list();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_TRUE(r->empty());
}

TEST_F(SupersededUploadsTest, candidates_the_retry_history_does_not_prove_are_skipped) {
  seed();
  candidates(16);
  const std::string before = snapshot();
  auto r = list();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  // No pre-storage retry history is proven yet, so none is kept.
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(snapshot(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
