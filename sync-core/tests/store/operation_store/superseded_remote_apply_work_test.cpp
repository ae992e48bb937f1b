#include "store/operation_store/superseded_remote_apply_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreErrorCategory;
using core::StoreOperation;

constexpr std::int64_t new_revision = 10;

std::optional<core::OperationId> as_optional_operation(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return as_operation(*text);
}

// A root with two items ("item-1", "item-2") and authority generation 1. The
// helpers add operations in the shapes the remote-apply writer leaves behind;
// every call of the routine runs inside a transaction the test owns.
class SupersededRemoteApplyWorkTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    store_.emplace(std::move(*s));
    run("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');" +
        item_runtime_row("root-a", "item-1") + ";" + item_runtime_row("root-a", "item-2") + ";" +
        authority_generation_row("root-a", 1) + ";");
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  // What a new connection reads from the file. A plain connection: the
  // store's open-time checks refuse the stand-in authority identity of this
  // fixture, which the routine never reads.
  std::string image_from_file() {
    auto fresh = core::sql::Connection::open(path(), core::sql::OpenMode::read_only);
    EXPECT_TRUE(fresh.has_value());
    return fresh ? image(*fresh) : std::string();
  }

  void run(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto r = conn().query_i64(sql, {}, core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe()) << "\n" << sql;
    return r ? *r : -1;
  }
  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    if (!r) return "<none>";
    return *r;
  }

  bool task_exists(const std::string& id) {
    return count("SELECT COUNT(*) FROM operation_tasks WHERE operation_id='" + id + "'") == 1;
  }
  bool checkpoint_exists(const std::string& id) {
    return count("SELECT COUNT(*) FROM remote_apply_checkpoints WHERE operation_id='" + id + "'") == 1;
  }
  // "state/category" of the operation's attempt 0.
  std::string first_attempt(const std::string& id) {
    return text("SELECT state||'/'||ifnull(failure_category,'-') FROM operation_attempts WHERE operation_id='" + id +
                "' AND attempt_number=0");
  }

  // ---- operations ----

  static std::string task_sql(const std::string& id, const std::string& intent, std::int64_t revision,
                              const std::string& identities = "'[\"item-1\"]'", int order = 0,
                              const std::string& payload = "'{}'") {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'" + intent + "','remote_apply',"
           "'p2_safety','[]'," + identities + "," + std::to_string(revision) + ",'[]'," + payload + ",'idem-" + id +
           "'," + std::to_string(order) + ");";
  }
  // Attempt columns after the key: state, lease generation, not-before,
  // started, finished, retry count, failure category, checkpoint revision.
  static std::string attempt_sql(const std::string& id, int number, const std::string& state,
                                 const std::string& category = "NULL", const std::string& lease = "NULL",
                                 const std::string& started = "NULL", const std::string& finished = "NULL",
                                 int retries = 0, int checkpoint_revision = 0, const std::string& not_before = "NULL") {
    return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "'," + std::to_string(number) + ",'" + state +
           "'," + lease + "," + not_before + "," + started + "," + finished + "," + std::to_string(retries) + "," +
           category + "," + std::to_string(checkpoint_revision) + ");";
  }
  static std::string checkpoint_sql(const std::string& id, std::int64_t revision, const std::string& effect,
                                    const std::string& phase, const std::string& disposition = "NULL",
                                    const std::string& item = "item-1") {
    return "INSERT INTO remote_apply_checkpoints VALUES ('root-a','" + id + "','idem-" + id + "',1,'" + item + "'," +
           std::to_string(revision) + "," + blob(32, 0x11) + ",2,'" + effect + "','online_only','" + phase + "'," +
           disposition + ",NULL);";
  }
  static std::string lease_sql(const std::string& id, const std::string& source = "NULL", int prior_generation = 1,
                               const std::string& usn = "NULL") {
    return "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,source_local_identity,"
           "prior_identity_generation,target_identity_generation,target_root_tag,target_file_identity,parent_form,"
           "protected_component,item_kind,logical_size,modified_unix_ms,expected_usn) VALUES ('root-a','" +
           id + "',1," + source + "," + std::to_string(prior_generation) + ",2," + blob(16, 5) + "," + blob(64, 6) +
           ",'none','a.txt','file',0,0," + usn + ");";
  }

  // An apply whose writer committed at `revision`, with its lease.
  void finished(const std::string& id, std::int64_t revision, const std::string& effect = "update_online_only",
                const std::string& source = "NULL", int prior_generation = 1, const std::string& usn = "NULL",
                const std::string& item = "item-1") {
    run(task_sql(id, "apply_remote_placement", revision, "'[\"" + item + "\"]'") +
        attempt_sql(id, 1, "succeeded", "NULL", "1", "100", "200") +
        checkpoint_sql(id, revision, effect, "writer_committed", "NULL", item) +
        lease_sql(id, source, prior_generation, usn));
  }
  // An apply a newer revision overtook after it had claimed its checkpoint.
  void superseded(const std::string& id, std::int64_t revision) {
    run(task_sql(id, "apply_remote_placement", revision) +
        attempt_sql(id, 1, "cancelled", "'remote_metadata_invalidated'", "1", "100", "200") +
        checkpoint_sql(id, revision, "update_online_only", "cache_committed", "'superseded_newer_revision'"));
  }
  void unstarted(const std::string& id, const std::string& intent, std::int64_t revision,
                 const std::string& state = "pending", const std::string& category = "NULL", int order = 0,
                 const std::string& identities = "'[\"item-1\"]'") {
    run(task_sql(id, intent, revision, identities, order) + attempt_sql(id, 0, state, category));
  }

  // ---- local side ----

  // Local object n: id bytes 0xa0+n, platform key bytes 0xb0+n.
  static std::string object_id(int n) { return blob(32, static_cast<std::uint8_t>(0xa0 + n)); }
  static std::string platform_key(int n) { return blob(32, static_cast<std::uint8_t>(0xb0 + n)); }

  void object(int n) {
    run("INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,current_placement,current_size,"
        "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
        object_id(n) + "," + platform_key(n) + ",1,7," + blob(8, 1) + ",9,'file','present','clean'," +
        placement("a" + std::to_string(n) + ".txt") + ",10,0,1,'e',0,1);");
  }

  // An echo expectation of `op` for local object n, with the journal row it
  // needs; `with_task` false when the operation exists already.
  void echo(const std::string& op, const std::string& kind, int n, const std::string& echo_state,
            const std::string& response_state, const std::string& authoritative, bool with_task = true) {
    ++sequence_;
    const std::string seq = std::to_string(sequence_);
    const bool content = kind == "file_update";
    if (with_task) run(mutation_task_row("root-a", op) + ";");
    run("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
        "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-" + seq + "'," +
        object_id(n) + "," + seq + ",'watcher_scan','content_modified'," + platform_key(n) + ",1,7,10,0,'planned',0," +
        seq + "," + blob(32, 0xd1) + ");"
        "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
        "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
        "expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
        "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" + op + "'," +
        blob(32, static_cast<std::uint8_t>(sequence_)) + "," + object_id(n) + "," + seq + ",'" + kind +
        "','file','item-1',2," + (content ? "'fp',10" : "NULL,NULL") + "," + placement("a.txt") + ",'" +
        response_state + "','observed','" + echo_state + "'," + authoritative + ",0);");
  }

  // Runs the routine in a transaction of its own and commits on success.
  std::expected<void, core::StoreError> retire(std::int64_t revision = new_revision,
                                               std::optional<std::string_view> operation_id = std::nullopt,
                                               std::string_view item = "item-1") {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx.has_value());
    auto r = core::retire_superseded_remote_apply_work(store(), as_root("root-a"), item, revision,
                                                       as_optional_operation(operation_id));
    if (!r) {
      tx->abandon();
      return r;
    }
    auto committed = tx->commit();
    EXPECT_TRUE(committed.has_value()) << committed.error().describe();
    return r;
  }

  // Runs the routine after `setup` in a transaction that is rolled back, so
  // each case of a table starts from the same rows.
  template <class Check>
  void in_rolled_back(const std::string& setup, std::optional<std::string_view> operation_id, Check check) {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx.has_value());
    run(setup);
    auto r = core::retire_superseded_remote_apply_work(store(), as_root("root-a"), "item-1", new_revision,
                                                       as_optional_operation(operation_id));
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    check();
    tx->abandon();
  }

 private:
  std::optional<core::StateStore> store_;
  int sequence_ = 0;
};

// ---- main path ----

TEST_F(SupersededRemoteApplyWorkTest, retires_older_work_of_the_item_and_keeps_the_rest) {
  unstarted("refresh-old", "refresh_resident_content", 5);
  unstarted("place-old-1", "apply_remote_placement", 5, "runnable");
  unstarted("tomb-old-1", "apply_remote_tombstone", 4);
  unstarted("place-current", "apply_remote_placement", new_revision);
  unstarted("place-other-item", "apply_remote_placement", 5, "pending", "NULL", 0, "'[\"item-2\"]'");
  finished("done-old-7", 7);
  superseded("superseded-8", 8);
  finished("done-current", new_revision);
  finished("done-other-item", 3, "update_online_only", "NULL", 1, "NULL", "item-2");
  run(task_sql("running-6", "apply_remote_placement", 6) +
      attempt_sql("running-6", 1, "running", "NULL", "1", "100") +
      checkpoint_sql("running-6", 6, "update_online_only", "effect_started"));
  run("INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,pending_revision,resolution_reason) VALUES "
      "('conflict-old','root-a','item-1','s1','metadata_only','resolved','[]',6,'metadata_only_remote_won'),"
      "('conflict-current','root-a','item-1','s1','metadata_only','resolved','[]',10,'metadata_only_remote_won');");

  auto r = retire();
  ASSERT_TRUE(r.has_value()) << r.error().describe();

  // Unstarted: a refresh is only cancelled; placements and tombstones go.
  EXPECT_EQ(first_attempt("refresh-old"), "cancelled/remote_metadata_invalidated");
  EXPECT_FALSE(task_exists("place-old-1"));
  EXPECT_FALSE(task_exists("tomb-old-1"));
  EXPECT_EQ(first_attempt("place-current"), "pending/-");
  EXPECT_EQ(first_attempt("place-other-item"), "pending/-");
  // Finished history: task, attempts, checkpoint and lease all leave.
  for (const char* gone : {"done-old-7", "superseded-8"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(task_exists(gone));
    EXPECT_FALSE(checkpoint_exists(gone));
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM operation_attempts WHERE operation_id='") + gone + "'"), 0);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM remote_apply_lease_facts WHERE operation_id='") + gone + "'"),
              0);
  }
  for (const char* kept : {"done-current", "done-other-item", "running-6"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(task_exists(kept));
    EXPECT_TRUE(checkpoint_exists(kept));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_apply_lease_facts"), 2);
  EXPECT_EQ(text("SELECT group_concat(conflict_id) FROM conflict_records"), "conflict-current");

  // Nothing is left for a second call at the same revision.
  const std::string after = image(conn());
  ASSERT_TRUE(retire().has_value());
  EXPECT_EQ(image(conn()), after);
}

// ---- step 1: cancelling unstarted applies ----

// Placements are cancelled too, but leave right after (see the main path);
// refreshes and placeholder creations stay as cancelled attempts.
TEST_F(SupersededRemoteApplyWorkTest, cancels_every_unstarted_shape_and_keeps_a_download_block) {
  struct Case {
    const char* name;
    std::string intent;
    std::string state;
    std::string category;
    std::string not_before;
    const char* after;
  };
  const Case cases[] = {
      {"runnable refresh", "refresh_resident_content", "runnable", "NULL", "NULL",
       "cancelled/remote_metadata_invalidated"},
      {"pending placeholder", "create_placeholder", "pending", "NULL", "NULL", "cancelled/remote_metadata_invalidated"},
      {"download-blocked refresh", "refresh_resident_content", "blocked", "'download_traffic_blocked'", "NULL",
       "cancelled/download_traffic_blocked"},
      {"pending with a download block", "refresh_resident_content", "pending", "'download_traffic_blocked'", "NULL",
       "cancelled/download_traffic_blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_rolled_back(task_sql("target-op", c.intent, 5) +
                       attempt_sql("target-op", 0, c.state, c.category, "NULL", "NULL", "NULL", 0, 0, c.not_before),
                   std::nullopt, [&] { EXPECT_EQ(first_attempt("target-op"), c.after); });
  }
}

TEST_F(SupersededRemoteApplyWorkTest, leaves_attempts_that_started_or_left_evidence) {
  object(1);
  run("INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json) VALUES ('family-1','root-a','item-1','s1','content','detected','[]');");
  const std::string target = task_sql("target-op", "refresh_resident_content", 5);
  const std::string pending = attempt_sql("target-op", 0, "pending");
  struct Case {
    const char* name;
    std::string setup;
  };
  const std::vector<Case> cases = {
      {"revision not older", task_sql("target-op", "refresh_resident_content", new_revision) + pending},
      {"other intent", task_sql("target-op", "hydrate_range", 5) + pending},
      {"two items", task_sql("target-op", "refresh_resident_content", 5, "'[\"item-1\",\"item-2\"]'") + pending},
      {"attempt 1", target + attempt_sql("target-op", 1, "pending")},
      {"second attempt", target + pending + attempt_sql("target-op", 1, "pending")},
      {"leased", target + attempt_sql("target-op", 0, "pending", "NULL", "3")},
      {"started", target + attempt_sql("target-op", 0, "pending", "NULL", "NULL", "100")},
      {"finished", target + attempt_sql("target-op", 0, "pending", "NULL", "NULL", "NULL", "200")},
      {"retried", target + attempt_sql("target-op", 0, "pending", "NULL", "NULL", "NULL", "NULL", 1)},
      {"checkpointed", target + attempt_sql("target-op", 0, "pending", "NULL", "NULL", "NULL", "NULL", 0, 4)},
      {"running", target + attempt_sql("target-op", 0, "running")},
      {"blocked otherwise", target + attempt_sql("target-op", 0, "blocked", "'interrupted'")},
      {"download block with a retry time",
       target + attempt_sql("target-op", 0, "blocked", "'download_traffic_blocked'", "NULL", "NULL", "NULL", 0, 0,
                            "500")},
      {"transfer segment", target + pending +
                               "INSERT INTO transfer_checkpoints VALUES ('root-a','target-op','hydration',0,0,10,10,"
                               "NULL,NULL,0);"},
      {"receipt", target + pending +
                      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,"
                      "state) VALUES ('root-a','target-op','cm-1','rf','sent');"},
      {"conflict apply", target + pending +
                             "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,"
                             "conflict_state,source_events_json,apply_operation_id) VALUES ('family-2','root-a',"
                             "'item-1','s1','content','detected','[]','target-op');"},
      {"conflict generation", target + pending +
                                  "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,"
                                  "frozen_local_sequence,generation_state,planned_local_object_identity,"
                                  "active_operation_revision,preservation_operation_id,apply_operation_id,"
                                  "upload_operation_id) VALUES ('root-a','family-1','item-1',1,1,'detected'," +
                                  blob(37, 0) + ",5,'target-op','target-op','target-op');"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_rolled_back(c.setup, std::nullopt, [&] {
      EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE state='cancelled'"), 0);
    });
  }
  // An echo expectation names the operation too.
  {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx.has_value());
    run(target + pending);
    echo("target-op", "file_update", 1, "pending", "pending", "NULL", false);
    ASSERT_TRUE(
        core::retire_superseded_remote_apply_work(store(), as_root("root-a"), "item-1", new_revision, std::nullopt));
    EXPECT_EQ(first_attempt("target-op"), "pending/-");
    tx->abandon();
  }
}

TEST_F(SupersededRemoteApplyWorkTest, cancels_only_the_named_operation_and_only_without_edges) {
  unstarted("refresh-a1", "refresh_resident_content", 5);
  unstarted("refresh-b1", "refresh_resident_content", 5);
  unstarted("waits-c01", "refresh_resident_content", 5);
  unstarted("needed-d1", "refresh_resident_content", 5);
  run(task_sql("other-op1", "upsert_metadata", 0, "'[]'"));
  run("INSERT INTO operation_dependencies VALUES ('root-a','waits-c01','other-op1'),"
      "('root-a','other-op1','needed-d1');");

  ASSERT_TRUE(retire(new_revision, "refresh-a1").has_value());
  EXPECT_EQ(first_attempt("refresh-a1"), "cancelled/remote_metadata_invalidated");
  EXPECT_EQ(first_attempt("refresh-b1"), "pending/-");

  // An edge on either side keeps the named operation.
  for (const char* id : {"waits-c01", "needed-d1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(retire(new_revision, id).has_value());
    EXPECT_EQ(first_attempt(id), "pending/-");
  }
  // Without a name, edges do not matter to the cancel.
  ASSERT_TRUE(retire().has_value());
  EXPECT_EQ(first_attempt("refresh-b1"), "cancelled/remote_metadata_invalidated");
  EXPECT_EQ(first_attempt("waits-c01"), "cancelled/remote_metadata_invalidated");
  EXPECT_EQ(first_attempt("needed-d1"), "cancelled/remote_metadata_invalidated");
}

// The cancel reaches the attempts through the item's own tasks instead of
// reading every attempt of the root. On stores seeded with tasks of many
// shapes it must cancel exactly what the statement it replaced cancelled.
TEST_F(SupersededRemoteApplyWorkTest, cancel_matches_the_root_wide_statement_it_replaced) {
  // The statement before it was bounded to the item, kept as the reference.
  constexpr std::string_view reference_cancel_sql =
      "UPDATE operation_attempts SET state='cancelled',failure_category=CASE WHEN "
      "failure_category='download_traffic_blocked' THEN 'download_traffic_blocked' ELSE 'remote_metadata_invalidated' "
      "END WHERE operation_attempts.root_key=?1 AND operation_attempts.attempt_number=0"
      " AND (operation_attempts.state IN ('pending','runnable') OR (operation_attempts.state='blocked'"
      " AND operation_attempts.failure_category='download_traffic_blocked'"
      " AND operation_attempts.not_before_unix_ms IS NULL))"
      " AND operation_attempts.lease_generation IS NULL AND operation_attempts.started_unix_ms IS NULL"
      " AND operation_attempts.finished_unix_ms IS NULL AND operation_attempts.retry_count=0"
      " AND operation_attempts.checkpoint_revision=0"
      " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=operation_attempts.root_key"
      " AND other.operation_id=operation_attempts.operation_id AND other.attempt_number<>0)"
      " AND EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=operation_attempts.root_key"
      " AND task.operation_id=operation_attempts.operation_id AND task.affected_identities=json_array(?2)"
      " AND task.expected_revision<?3"
      " AND task.intent IN ('apply_remote_placement','refresh_resident_content','create_placeholder'))"
      " AND (?4 IS NULL OR (operation_attempts.operation_id=?4"
      " AND NOT EXISTS(SELECT 1 FROM remote_apply_lease_facts AS lease WHERE lease.root_key=operation_attempts.root_key"
      " AND lease.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS edge WHERE edge.root_key=operation_attempts.root_key"
      " AND (edge.operation_id=operation_attempts.operation_id"
      " OR edge.depends_on_operation_id=operation_attempts.operation_id))))"
      " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS applied WHERE applied.root_key=operation_attempts.root_key"
      " AND applied.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS transfer WHERE transfer.root_key=operation_attempts.root_key"
      " AND transfer.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=operation_attempts.root_key"
      " AND receipt.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=operation_attempts.root_key"
      " AND echo.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM preservation_checkpoints AS keep WHERE keep.root_key=operation_attempts.root_key"
      " AND keep.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM recovery_records AS recovery WHERE recovery.root_key=operation_attempts.root_key"
      " AND recovery.operation_id=operation_attempts.operation_id)"
      " AND NOT EXISTS(SELECT 1 FROM conflict_records AS family WHERE family.root_key=operation_attempts.root_key"
      " AND (family.preservation_operation_id=operation_attempts.operation_id"
      " OR family.apply_operation_id=operation_attempts.operation_id"
      " OR family.upload_operation_id=operation_attempts.operation_id))"
      " AND NOT EXISTS(SELECT 1 FROM conflict_generations AS gen WHERE gen.root_key=operation_attempts.root_key"
      " AND (gen.preservation_operation_id=operation_attempts.operation_id"
      " OR gen.apply_operation_id=operation_attempts.operation_id"
      " OR gen.upload_operation_id=operation_attempts.operation_id))";

  // Attempt 0 shapes: (state, category, lease, started, finished, retries,
  // checkpoint revision, not-before); the first four can be cancelled.
  struct Attempt {
    const char* state;
    const char* category;
    const char* lease;
    const char* started;
    const char* finished;
    int retries;
    int checkpoint_revision;
    const char* not_before;
  };
  const std::vector<Attempt> shapes = {
      {"pending", "NULL", "NULL", "NULL", "NULL", 0, 0, "NULL"},
      {"runnable", "NULL", "NULL", "NULL", "NULL", 0, 0, "NULL"},
      {"blocked", "'download_traffic_blocked'", "NULL", "NULL", "NULL", 0, 0, "NULL"},
      {"pending", "'download_traffic_blocked'", "NULL", "NULL", "NULL", 0, 0, "NULL"},
      {"blocked", "'download_traffic_blocked'", "NULL", "NULL", "NULL", 0, 0, "500"},
      {"blocked", "'interrupted'", "NULL", "NULL", "NULL", 0, 0, "NULL"},
      {"pending", "NULL", "3", "NULL", "NULL", 0, 0, "NULL"},
      {"runnable", "NULL", "NULL", "100", "NULL", 0, 0, "NULL"},
      {"pending", "NULL", "NULL", "NULL", "200", 0, 0, "NULL"},
      {"pending", "NULL", "NULL", "NULL", "NULL", 1, 0, "NULL"},
      {"pending", "NULL", "NULL", "NULL", "NULL", 0, 4, "NULL"},
      {"running", "NULL", "1", "100", "NULL", 0, 0, "NULL"},
      {"succeeded", "NULL", "1", "100", "200", 0, 0, "NULL"},
  };
  object(1);
  std::mt19937 random(7);
  auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const std::vector<std::string> intents = {"apply_remote_placement", "refresh_resident_content", "create_placeholder",
                                            "apply_remote_placement", "apply_remote_tombstone", "hydrate_range"};
  const std::vector<std::string> identities = {"'[\"item-1\"]'", "'[\"item-1\"]'", "'[\"item-1\"]'",
                                               "'[\"item-2\"]'", "'[\"item-1\",\"item-2\"]'",
                                               "'[ \"item-1\" ]'"};
  auto pick = [&](const auto& from) -> const auto& {
    return from[static_cast<std::size_t>(number(0, static_cast<int>(from.size()) - 1))];
  };
  std::vector<std::string> ids;
  std::string sql = "INSERT INTO operation_tasks VALUES ('root-a','other-op1','plan',1,'upsert_metadata',"
                    "'remote_apply','p2_safety','[]','[]',0,'[]','{}','idem-other-op1',0);";
  for (int i = 0; i < 400; ++i) {
    const std::string id = "op-" + std::to_string(1000 + i);
    ids.push_back(id);
    // Half the attempts in a shape that can be cancelled.
    const Attempt& a = number(0, 1) == 0 ? shapes[static_cast<std::size_t>(number(0, 3))] : pick(shapes);
    sql += task_sql(id, pick(intents), number(5, 12), pick(identities), i);
    sql += attempt_sql(id, 0, a.state, a.category, a.lease, a.started, a.finished, a.retries, a.checkpoint_revision,
                       a.not_before);
    // Evidence that keeps an attempt, each on a few operations.
    switch (number(0, 11)) {
      case 0: sql += attempt_sql(id, 1, "pending"); break;
      case 1: sql += "INSERT INTO operation_dependencies VALUES ('root-a','" + id + "','other-op1');"; break;
      case 2: sql += "INSERT INTO operation_dependencies VALUES ('root-a','other-op1','" + id + "');"; break;
      case 3:
        sql += "INSERT INTO transfer_checkpoints VALUES ('root-a','" + id + "','hydration',0,0,10,10,NULL,NULL,0);";
        break;
      case 4:
        sql += "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
               "source_events_json,apply_operation_id) VALUES ('family-" + id + "','root-a','item-1','s1','content',"
               "'detected','[]','" + id + "');";
        break;
      case 5:
        sql += "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state)"
               " VALUES ('root-a','" + id + "','cm-" + id + "','rf','sent');";
        break;
      default: break;
    }
  }
  run(sql);
  // A finished apply with its checkpoint and lease facts, whose attempt 0
  // still looks untouched.
  finished("done-lease", 7);
  run(attempt_sql("done-lease", 0, "pending"));
  ids.push_back("done-lease");

  auto attempts = [&] {
    return text("SELECT group_concat(operation_id||'/'||attempt_number||'/'||state||'/'||ifnull(failure_category,'-'),"
                "';') FROM (SELECT * FROM operation_attempts ORDER BY operation_id, attempt_number)");
  };
  // Item 1 at the usual new revision and just above the oldest tasks, item 2,
  // and each way of naming one operation.
  struct Call {
    std::string item;
    std::int64_t revision;
    std::optional<std::string> operation;
  };
  std::vector<Call> calls = {{"item-1", new_revision, std::nullopt}, {"item-1", 8, std::nullopt},
                             {"item-2", new_revision, std::nullopt}, {"item-3", new_revision, std::nullopt}};
  // Named: operations the unnamed call cancels (an edge may still keep them
  // now) and a spread of others.
  std::vector<std::string> cancellable;
  {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn().execute(reference_cancel_sql, {"root-a", "item-1", new_revision, core::sql::null}));
    auto rows = conn().query_rows("SELECT operation_id FROM operation_attempts WHERE state='cancelled'", {},
                                  [](const core::sql::Row& row) { return row.text(0); });
    ASSERT_TRUE(rows.has_value());
    cancellable = *rows;
    tx->abandon();
  }
  ASSERT_GT(cancellable.size(), 10u);
  for (std::size_t i = 0; i < cancellable.size(); i += 2) calls.push_back({"item-1", new_revision, cancellable[i]});
  for (std::size_t i = 0; i < ids.size(); i += 23) calls.push_back({"item-1", new_revision, ids[i]});
  calls.push_back({"item-1", new_revision, "done-lease"});
  std::size_t cancelled_somewhere = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.item + " at " + std::to_string(c.revision) + " naming " + c.operation.value_or("none"));
    const core::sql::Param named = c.operation ? core::sql::Param(*c.operation) : core::sql::Param(core::sql::null);

    std::int64_t expected_count = 0;
    std::string expected;
    {
      auto tx = conn().begin();
      ASSERT_TRUE(tx.has_value());
      auto changed = conn().execute(reference_cancel_sql, {"root-a", c.item, c.revision, named});
      ASSERT_TRUE(changed.has_value()) << changed.error().describe();
      expected_count = *changed;
      expected = attempts();
      tx->abandon();
    }
    {
      auto tx = conn().begin();
      ASSERT_TRUE(tx.has_value());
      std::optional<std::string_view> operation;
      if (c.operation) operation = *c.operation;
      auto changed = core::cancel_unstarted_remote_apply_attempts(store(), as_root("root-a"), c.item, c.revision,
                                                                  as_optional_operation(operation));
      ASSERT_TRUE(changed.has_value()) << changed.error().describe();
      EXPECT_EQ(*changed, expected_count);
      EXPECT_EQ(attempts(), expected);
      tx->abandon();
    }
    if (expected_count > 0) ++cancelled_somewhere;
  }
  // Most named calls cancel their operation; those with an edge keep it.
  EXPECT_GT(cancelled_somewhere, cancellable.size() / 4);
}

// ---- step 2: resolved metadata-only conflicts ----

TEST_F(SupersededRemoteApplyWorkTest, deletes_only_finished_metadata_conflicts) {
  const std::string insert =
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,pending_revision,resolution_reason) VALUES ";
  const std::string gone = insert + "('target-c','root-a','item-1','s1','metadata_only','resolved','[]',6,"
                                    "'metadata_only_remote_won');";
  struct Case {
    const char* name;
    std::string setup;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"resolved older one", gone, true},
      {"content conflict",
       insert + "('target-c','root-a','item-1','s1','content','resolved','[]',6,'metadata_only_remote_won');", false},
      {"not resolved",
       insert + "('target-c','root-a','item-1','s1','metadata_only','detected','[]',6,'metadata_only_remote_won');",
       false},
      {"other reason", insert + "('target-c','root-a','item-1','s1','metadata_only','resolved','[]',6,'local_won');",
       false},
      {"not older",
       insert + "('target-c','root-a','item-1','s1','metadata_only','resolved','[]',10,'metadata_only_remote_won');",
       false},
      {"other item",
       insert + "('target-c','root-a','item-2','s1','metadata_only','resolved','[]',6,'metadata_only_remote_won');",
       false},
      {"with a generation", gone +
                                "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,"
                                "frozen_local_sequence,generation_state,planned_local_object_identity,"
                                "active_operation_revision) VALUES ('root-a','target-c','item-1',1,1,'resolved'," +
                                blob(37, 0) + ",5);",
       false},
      {"holding a name", gone +
                             "INSERT INTO namespace_reservations VALUES ('root-a','s1','parent','a.txt','conflict',"
                             "'target-c',NULL,'a.txt');",
       false},
      {"a name held by an item of the same id", gone +
                                                     "INSERT INTO namespace_reservations VALUES ('root-a','s1',"
                                                     "'parent','a.txt','item','target-c',NULL,'a.txt');",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_rolled_back(c.setup, std::nullopt, [&] {
      EXPECT_EQ(count("SELECT COUNT(*) FROM conflict_records WHERE conflict_id='target-c'"), c.deleted ? 0 : 1);
    });
  }
}

// ---- step 3: finished checkpoints and the evidence that keeps them ----

TEST_F(SupersededRemoteApplyWorkTest, keeps_finished_checkpoints_that_other_records_rely_on) {
  object(1);
  object(2);
  run("INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json) VALUES ('family-1','root-a','item-1','s1','content','detected','[]');");
  run(task_sql("other-op1", "upsert_metadata", 0, "'[]'"));

  // The target: a relocate finished at revision 5 whose lease acted on
  // object 1 at USN 9.
  const std::string target = task_sql("target-op", "apply_remote_placement", 5) +
                             attempt_sql("target-op", 1, "succeeded", "NULL", "1", "100", "200") +
                             checkpoint_sql("target-op", 5, "relocate_same_link", "writer_committed") +
                             lease_sql("target-op", platform_key(1), 1, "9");
  const auto generation = [](const std::string& apply) {
    return "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
           "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
           "apply_operation_id,upload_operation_id) VALUES ('root-a','family-1','item-1',1,1,'detected'," +
           blob(37, 0) + ",5,'other-op1','" + apply + "','other-op1');";
  };
  // Objects 1 (old) and 2 (new) joined by a lane, with the bind that a file
  // update echo of object 2 asked for.
  const auto bind = [&](const std::string& state, const std::string& completed_usn) {
    return "INSERT INTO local_replacement_lanes VALUES ('root-a'," + object_id(1) + "," + object_id(2) +
           ",NULL);"
           "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
           "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
           "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
           "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state,completed_usn) VALUES ('root-a',"
           "'item-1','s1','update-op1',3,1," +
           object_id(1) + "," + platform_key(1) + ",1,9," + object_id(2) + "," + platform_key(2) + ",1,7,1," +
           blob(8, 1) + ",9,10," + blob(16, 7) + ",'" + state + "'," + completed_usn + ");";
  };
  // The same relocate, acting on object 2.
  const std::string target_on_new = task_sql("target-op", "apply_remote_placement", 5) +
                                    attempt_sql("target-op", 1, "succeeded", "NULL", "1", "100", "200") +
                                    checkpoint_sql("target-op", 5, "relocate_same_link", "writer_committed") +
                                    lease_sql("target-op", platform_key(2), 1, "9");

  struct Case {
    const char* name;
    std::string setup;
    // Echoes to add: operation, kind, object, echo state, response, revision.
    std::vector<std::vector<std::string>> echoes;
    std::string after;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no evidence", target, {}, "", false},
      {"waits for another", target + "INSERT INTO operation_dependencies VALUES ('root-a','target-op','other-op1');",
       {}, "", true},
      {"another waits for it",
       target + "INSERT INTO operation_dependencies VALUES ('root-a','other-op1','target-op');", {}, "", true},
      {"receipt", target +
                      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,"
                      "state) VALUES ('root-a','target-op','cm-1','rf','sent');",
       {}, "", true},
      {"conflict family", target + "UPDATE conflict_records SET apply_operation_id='target-op';", {}, "", true},
      {"conflict generation", target + generation("target-op"), {}, "", true},
      {"preservation", target + generation("other-op1") +
                           "INSERT INTO preservation_checkpoints(root_key,operation_id,attempt_number,"
                           "attempt_identity,family_id,family_generation,operation_revision,lease_generation,"
                           "frozen_local_sequence,frozen_source_identity,frozen_fingerprint,phase,checkpoint_order)"
                           " VALUES ('root-a','target-op',1," +
                           blob(37, 1) + ",'family-1',1,5,1,1," + blob(32, 2) + ",'fp','preservation_pending',0);",
       {}, "", true},
      {"content bridge of an acknowledged upload", target,
       {{"upload-op1", "file_update", "1", "echoed", "responded", "3"}},
       "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state,ack_usn) VALUES "
       "('root-a','upload-op1','acknowledged',9);",
       true},
      {"upload not acknowledged yet", target, {{"upload-op1", "file_update", "1", "echoed", "responded", "3"}},
       "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state) VALUES "
       "('root-a','upload-op1','pending');",
       false},
      {"upload echoed after the checkpoint", target,
       {{"upload-op1", "file_update", "1", "echoed", "responded", "6"}},
       "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state,ack_usn) VALUES "
       "('root-a','upload-op1','acknowledged',9);",
       false},
      {"successor of an echoed rename", target, {{"rename-op1", "rename", "1", "echoed", "responded", "3"}}, "",
       true},
      {"rename not echoed", target, {{"rename-op1", "rename", "1", "pending", "responded", "NULL"}}, "", false},
      {"first relocate after a completed bind", target_on_new + bind("completed", "9"),
       {{"update-op1", "file_update", "2", "pending", "pending", "NULL"}}, "", true},
      {"bind still pending", target_on_new + bind("pending", "NULL"),
       {{"update-op1", "file_update", "2", "pending", "pending", "NULL"}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx.has_value());
    // Echoes first: a bind names its file update echo.
    for (const auto& e : c.echoes) echo(e[0], e[1], std::stoi(e[2]), e[3], e[4], e[5]);
    run(c.setup);
    if (!c.after.empty()) run(c.after);
    auto r =
        core::retire_superseded_remote_apply_work(store(), as_root("root-a"), "item-1", new_revision, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(task_exists("target-op"), c.kept);
    EXPECT_EQ(checkpoint_exists("target-op"), c.kept);
    tx->abandon();
  }
}

TEST_F(SupersededRemoteApplyWorkTest, keeps_the_undo_of_an_echoed_namespace_change) {
  object(1);
  echo("rename-op1", "rename", 1, "echoed", "responded", "3");
  finished("namespace-undo:rename-op1", 5, "relocate_same_link");
  finished("namespace-undo:never-sent", 5, "relocate_same_link");
  ASSERT_TRUE(retire().has_value());
  EXPECT_TRUE(checkpoint_exists("namespace-undo:rename-op1"));
  EXPECT_FALSE(checkpoint_exists("namespace-undo:never-sent"));
}

TEST_F(SupersededRemoteApplyWorkTest, keeps_only_the_first_bridge_of_a_succeeded_placeholder_creation) {
  // The placeholder was bound at identity generation 3 when planned for
  // revision 2; only the binding generation of the payload is read here.
  const std::string payload =
      "'{\"payload\":{\"PlaceholderMaterialization\":{\"binding\":{\"identity_generation\":3}}}}'";
  struct Case {
    const char* name;
    std::string creation_attempt;
    bool bridge_kept;
  };
  const Case cases[] = {
      {"succeeded", attempt_sql("create-ph1", 1, "succeeded", "NULL", "1", "100", "200"), true},
      {"still running", attempt_sql("create-ph1", 1, "running", "NULL", "1", "100"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx.has_value());
    run(task_sql("create-ph1", "create_placeholder", 2, "'[\"item-1\"]'", 0, payload) + c.creation_attempt);
    finished("before-ph", 2, "update_online_only", platform_key(1), 3, "9");  // not above the plan's revision
    finished("other-gen", 3, "update_online_only", platform_key(1), 9, "9");  // another binding generation
    finished("no-usn-3", 3, "update_online_only", platform_key(1), 3, "0");   // no usable USN
    finished("bridge-b", 4, "update_online_only", platform_key(1), 3, "9");   // the bridge
    finished("bridge-a", 4, "update_online_only", platform_key(1), 3, "9");   // same revision, earlier id
    finished("later-ph", 5, "update_online_only", platform_key(1), 3, "9");
    auto r =
        core::retire_superseded_remote_apply_work(store(), as_root("root-a"), "item-1", new_revision, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(checkpoint_exists("bridge-a"), c.bridge_kept);
    for (const char* gone : {"before-ph", "other-gen", "no-usn-3", "bridge-b", "later-ph"}) {
      SCOPED_TRACE(gone);
      EXPECT_FALSE(checkpoint_exists(gone));
    }
    EXPECT_TRUE(task_exists("create-ph1"));
    tx->abandon();
  }
}

// ---- the per-call cap and step 5 ----

TEST_F(SupersededRemoteApplyWorkTest, retires_at_most_128_oldest_checkpoints_and_no_unstarted_task_then) {
  // 200 finished applies, two per revision; within a revision the later one
  // has the smaller id, so id order and insertion order differ.
  std::vector<std::pair<std::int64_t, std::string>> all;
  run("BEGIN;");
  for (int i = 0; i < 200; ++i) {
    const std::int64_t revision = 1 + i / 2;
    const std::string id = "done-" + std::to_string(1000 - i);
    finished(id, revision);
    all.emplace_back(revision, id);
  }
  unstarted("place-old-1", "apply_remote_placement", 1);
  run("COMMIT;");
  std::sort(all.begin(), all.end());

  ASSERT_TRUE(retire(1000).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_apply_checkpoints"), 72);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].second);
    EXPECT_EQ(checkpoint_exists(all[i].second), i >= 128);
  }
  // Step 1 still ran, but the unstarted task waits for the next call.
  EXPECT_EQ(first_attempt("place-old-1"), "cancelled/remote_metadata_invalidated");

  ASSERT_TRUE(retire(1000).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_apply_checkpoints"), 0);
  EXPECT_FALSE(task_exists("place-old-1"));
}

TEST_F(SupersededRemoteApplyWorkTest, deletes_unstarted_applies_in_order_within_what_is_left_of_the_cap) {
  run("BEGIN;");
  for (int i = 0; i < 120; ++i) finished("done-" + std::to_string(100 + i), 1);
  run("COMMIT;");
  // Ordered by revision, then creation order, then id: unst-08 and unst-09
  // first (revision 2), then the revision-3 ones by creation order.
  struct Unstarted {
    const char* id;
    std::int64_t revision;
    int order;
  };
  const Unstarted tasks[] = {{"unst-01", 3, 1}, {"unst-02", 3, 2}, {"unst-03", 3, 3}, {"unst-04", 3, 9},
                             {"unst-05", 3, 8}, {"unst-06", 3, 7}, {"unst-07", 4, 0}, {"unst-08", 2, 5},
                             {"unst-09", 2, 5}, {"unst-10", 3, 4}};
  for (const auto& t : tasks) unstarted(t.id, "apply_remote_tombstone", t.revision, "pending", "NULL", t.order);

  ASSERT_TRUE(retire().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_apply_checkpoints"), 0);
  // 8 of the cap remain: both of revision 2 and six of revision 3 by order.
  EXPECT_EQ(text("SELECT group_concat(operation_id) FROM (SELECT operation_id FROM operation_tasks "
                 "WHERE operation_id LIKE 'unst-%' ORDER BY operation_id)"),
            "unst-04,unst-07");
}

TEST_F(SupersededRemoteApplyWorkTest, keeps_unstarted_applies_that_are_not_plain_leftovers) {
  run(task_sql("other-op1", "upsert_metadata", 0, "'[]'"));
  struct Case {
    const char* name;
    std::string setup;
    const char* attempt;
  };
  const std::vector<Case> cases = {
      {"download-blocked", task_sql("target-op", "apply_remote_placement", 5) +
                               attempt_sql("target-op", 0, "blocked", "'download_traffic_blocked'"),
       "cancelled/download_traffic_blocked"},
      {"cancelled for another reason", task_sql("target-op", "apply_remote_tombstone", 5) +
                                           attempt_sql("target-op", 0, "cancelled", "'user_cancelled'"),
       "cancelled/user_cancelled"},
      {"waits for another", task_sql("target-op", "apply_remote_placement", 5) +
                                attempt_sql("target-op", 0, "pending") +
                                "INSERT INTO operation_dependencies VALUES ('root-a','target-op','other-op1');",
       "cancelled/remote_metadata_invalidated"},
      {"receipt", task_sql("target-op", "apply_remote_tombstone", 5) + attempt_sql("target-op", 0, "pending") +
                      "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,"
                      "state) VALUES ('root-a','target-op','cm-1','rf','sent');",
       "pending/-"},
      {"not older", task_sql("target-op", "apply_remote_tombstone", new_revision) +
                        attempt_sql("target-op", 0, "pending"),
       "pending/-"},
      {"a later attempt", task_sql("target-op", "apply_remote_tombstone", 5) + attempt_sql("target-op", 0, "pending") +
                              attempt_sql("target-op", 1, "pending"),
       "pending/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_rolled_back(c.setup, std::nullopt, [&] {
      EXPECT_TRUE(task_exists("target-op"));
      EXPECT_EQ(first_attempt("target-op"), c.attempt);
    });
  }
}

// ---- refusals and failures ----

TEST_F(SupersededRemoteApplyWorkTest, refuses_bad_keys_before_any_statement) {
  unstarted("place-old-1", "apply_remote_placement", 5);
  finished("done-old-7", 7);
  const std::string before = image(conn());
  const std::string long_text(1025, 'k');
  struct Case {
    const char* name;
    std::string root;
    std::string item;
    std::optional<std::string> operation;
  };
  const Case cases[] = {
      {"blank root", " ", "item-1", std::nullopt},
      {"long root", long_text, "item-1", std::nullopt},
      {"empty item", "root-a", "", std::nullopt},
      {"long item", "root-a", long_text, std::nullopt},
      {"blank operation", "root-a", "item-1", std::string("\t")},
      {"long operation", "root-a", "item-1", long_text},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factories refuse them.
    const auto root = core::RootKey::from(c.root);
    std::optional<core::OperationId> op;
    if (c.operation) {
      auto checked = core::OperationId::from(*c.operation);
      if (checked) op = std::move(*checked);
    }
    if (!root || (c.operation && !op)) {
      ++refused_keys;
      continue;
    }
    auto r = core::retire_superseded_remote_apply_work(store(), *root, c.item, new_revision, op);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_EQ(image(conn()), before);
  }
  EXPECT_EQ(refused_keys, 4);
}

TEST_F(SupersededRemoteApplyWorkTest, a_delete_that_misses_its_row_is_invalid_stored_data) {
  finished("done-old-6", 6);
  finished("done-old-7", 7);
  unstarted("place-old-1", "apply_remote_placement", 5);
  const std::string before = image(conn());
  // A trigger that silently skips the one row stands for rows that moved
  // under the selection.
  struct Case {
    const char* name;
    std::string trigger;
  };
  const Case cases[] = {
      {"checkpoint", "CREATE TEMP TRIGGER skip_row BEFORE DELETE ON main.remote_apply_checkpoints "
                     "WHEN OLD.operation_id='done-old-7' BEGIN SELECT RAISE(IGNORE); END;"},
      {"finished task", "CREATE TEMP TRIGGER skip_row BEFORE DELETE ON main.operation_tasks "
                        "WHEN OLD.operation_id='done-old-7' BEGIN SELECT RAISE(IGNORE); END;"},
      {"unstarted task", "CREATE TEMP TRIGGER skip_row BEFORE DELETE ON main.operation_tasks "
                         "WHEN OLD.operation_id='place-old-1' BEGIN SELECT RAISE(IGNORE); END;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.trigger);
    auto r = retire();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
    run("DROP TRIGGER temp.skip_row;");
    // The caller rolled back: nothing of the call stays.
    EXPECT_EQ(image(conn()), before);
  }
}

TEST_F(SupersededRemoteApplyWorkTest, a_database_failure_reports_the_write_stage_and_its_code) {
  object(1);
  finished("done-old-7", 7);
  // A journal row planned by the operation holds its task in place.
  run("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
      "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
      "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-x'," +
      object_id(1) + ",1,'watcher_scan','content_modified'," + platform_key(1) + ",1,7,10,0,'done-old-7','planned',0,1," +
      blob(32, 0xd1) + ");");
  const std::string before = image(conn());
  auto r = retire();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().category, StoreErrorCategory::database) << r.error().describe();
  EXPECT_EQ(r.error().database.operation, StoreOperation::write);
  // A restricting reference reports a constraint failure (its extended
  // code is SQLite's trigger form of the foreign key action).
  ASSERT_TRUE(r.error().database.sqlite_code.has_value());
  EXPECT_EQ(*r.error().database.sqlite_code & 0xff, 19);
  EXPECT_EQ(image(conn()), before);
}

// ---- the caller's commit ----

TEST_F(SupersededRemoteApplyWorkTest, nothing_stays_when_the_callers_commit_fails) {
  unstarted("refresh-old", "refresh_resident_content", 5);
  unstarted("place-old-1", "apply_remote_placement", 5);
  finished("done-old-7", 7);
  const std::string before = image(conn());
  {
    auto tx = conn().begin(core::sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(
        core::retire_superseded_remote_apply_work(store(), as_root("root-a"), "item-1", new_revision, std::nullopt));
    conn().fail_next_commit_for_testing();
    ASSERT_FALSE(tx->commit().has_value());
  }
  EXPECT_EQ(image_from_file(), before);

  // Run again and commit: the work is done once and is on disk.
  ASSERT_TRUE(retire().has_value());
  const std::string retired = image(conn());
  EXPECT_NE(retired, before);
  EXPECT_EQ(image_from_file(), retired);
  EXPECT_EQ(first_attempt("refresh-old"), "cancelled/remote_metadata_invalidated");
  EXPECT_FALSE(task_exists("place-old-1"));
  EXPECT_FALSE(task_exists("done-old-7"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
