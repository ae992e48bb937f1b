#include "store/remote_apply/attempt_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

constexpr const char* root = "root-a";
constexpr std::uint64_t max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint8_t tag_fill = 0x5a;

std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string payload_document(RemoteApplyTaskEffect effect) {
  StoredOperationPayloadDocument doc;
  doc.payload = OperationPayload{MetadataPayload{TaskPayload{RemoteApplyTask{effect, 10, 1000, std::nullopt}}}};
  return json::write(doc);
}

RemoteApplyTaskEffect task_effect(const std::string& word) {
  if (word == "refresh_resident") return RemoteApplyTaskEffect::refresh_resident;
  if (word == "relocate_same_link") return RemoteApplyTaskEffect::relocate_same_link;
  return RemoteApplyTaskEffect::update_online_only;
}

// One remote-apply operation with its attempt 1 and that attempt's
// checkpoint. Values are SQL literals where a test may want NULL.
struct Apply {
  std::string item = "item-1";
  std::string operation = "apply-item-1";
  std::string effect = "relocate_same_link";
  std::string phase = "cache_committed";
  std::string state = "running";
  int retry_count = 0;
  std::string category = "NULL";
  std::string not_before = "NULL";
  std::string finished = "NULL";
  int revision = 5;
  std::uint8_t token_fill = 0x21;
  bool new_item = true;  // false: a second operation on an item already added
  bool lease = false;
};

class RemoteApplyAttemptFailureTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto opened = create_state_store_file(path());
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + blob(16, tag_fill) + ",1);"
         "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');");
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  StateStore& store() { return *store_; }
  sql::Connection& conn() { return store_->connection(); }

  void exec(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }
  std::int64_t number(const std::string& sql) {
    auto r = conn().query_i64(sql, {}, sql::Caching::uncached);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe()) << "\n" << sql;
    return r ? *r : -1;
  }
  // The attempt's state, category, retry count, not-before and finished time.
  std::string attempt(const std::string& operation = "apply-item-1") {
    auto r = conn().query_single_row(
        "SELECT state||'|'||coalesce(failure_category,'-')||'|'||retry_count||'|'||"
        "coalesce(not_before_unix_ms,'-')||'|'||coalesce(finished_unix_ms,'-') FROM operation_attempts "
        "WHERE root_key='root-a' AND operation_id=?1 AND attempt_number=1",
        {operation}, [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
    EXPECT_TRUE(r);
    return r ? *r : std::string("<none>");
  }
  std::string tables() { return image(conn()); }

  // Removes every row `add` and the case tables write, for operations whose
  // own transaction rules out running a case inside a savepoint.
  void clear() {
    exec("DELETE FROM preoperation_proposals; DELETE FROM local_objects; DELETE FROM remote_apply_lease_facts;"
         "DELETE FROM remote_apply_checkpoints; DELETE FROM operation_attempts; DELETE FROM operation_tasks;"
         "DELETE FROM platform_item_links; DELETE FROM item_runtime_states; DELETE FROM sync_tree_items;"
         "DELETE FROM sync_roots WHERE root_key<>'root-a';");
  }

  // A clean, present placeholder of `a.item` waiting for revision
  // `a.revision`, and the operation's running attempt 1 with its checkpoint.
  void add(const Apply& a) {
    const std::string token = blob(32, a.token_fill);
    const bool refresh = a.effect == "refresh_resident";
    if (a.new_item) {
      exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,"
           "modified_unix_ms,tombstone,owner_id,size,content_hash) VALUES ('root-a'," + q(a.item) + ",NULL,'s1',"
           "'file'," + q(a.item + ".txt") + "," + std::to_string(a.revision) + ",0,0,1,10,NULL);"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent,pending_revision,platform_identity_generation) VALUES ('root-a'," + q(a.item) + ",'s1'," +
           std::to_string(a.revision - 1) + ",'active','present','online_only','clean'," +
           q(refresh ? "content" : "metadata") + ",'none','unspecified'," + std::to_string(a.revision) + ",3);"
           "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state)"
           " VALUES ('root-a'," + q(a.item) + ",'s1'," + token + ",3,'present');");
    }
    exec("INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,"
         "created_order) VALUES ('root-a'," + q(a.operation) + ",'plan-1',1," +
         q(refresh ? "refresh_resident_content" : "apply_remote_placement") + "," +
         q(refresh ? "transfer" : "platform") + ",'p2_safety','[\"ev-1\"]','[\"" + a.item + "\"]'," +
         std::to_string(a.revision) + ",'[]'," + q(payload_document(task_effect(a.effect))) + "," +
         q("key-" + a.operation) + ",0);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a'," +
         q(a.operation) + ",0,'runnable');"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,"
         "not_before_unix_ms,started_unix_ms,finished_unix_ms,retry_count,failure_category) VALUES ('root-a'," +
         q(a.operation) + ",1," + q(a.state) + ",7," + a.not_before + ",100," + a.finished + "," +
         std::to_string(a.retry_count) + "," + a.category + ");"
         "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
         "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES ('root-a'," + q(a.operation) +
         "," + q("ckpt-" + a.operation) + ",1," + q(a.item) + "," + std::to_string(a.revision) + "," + token +
         ",3," + q(a.effect) + ",'online_only'," + q(a.phase) + ");");
    if (a.lease)
      exec("INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,prior_identity_generation,"
           "target_identity_generation,target_root_tag,target_file_identity,parent_form,protected_component,"
           "item_kind,logical_size,modified_unix_ms) VALUES ('root-a'," + q(a.operation) + ",1,3,4," +
           blob(16, tag_fill) + ",x'0a0b',"
           "'none'," + q(a.item + ".txt") + ",'file',10,0);");
  }

  std::optional<StateStore> store_;
};

void expect_invalid_input(const StoreError& e) {
  EXPECT_EQ(e.category, StoreErrorCategory::invalid_input) << e.describe();
}

// ---- fail_remote_apply_attempt ----

class RemoteApplyAttemptFailureFail : public RemoteApplyAttemptFailureTest {};

TEST_F(RemoteApplyAttemptFailureFail, fails_an_attempt_whose_effect_never_started) {
  for (const char* phase : {"running_lease", "cache_committed"}) {
    SCOPED_TRACE(phase);
    Apply a;
    a.item = std::string("item-") + phase;
    a.operation = std::string("apply-") + phase;
    a.phase = phase;
    a.token_fill = a.phase == std::string("running_lease") ? 0x22 : 0x23;
    a.not_before = "50";  // a left-over wake-up time must not survive the failure
    add(a);
    auto r = fail_remote_apply_attempt(store(), as_root(root), as_operation(a.operation), 9000);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(attempt(a.operation), "terminal_failed|execution_failed|0|-|9000");
  }
}

TEST_F(RemoteApplyAttemptFailureFail, an_attempt_in_any_other_state_is_refused_and_kept) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"handle inspected", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'"},
      {"effect started", "UPDATE remote_apply_checkpoints SET phase='effect_started'"},
      {"terminal disposition", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'"},
      {"attempt waiting", "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted'"},
      {"attempt already failed", "UPDATE operation_attempts SET state='terminal_failed'"},
      {"checkpoint of another attempt",
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
       "('root-a','apply-item-1',2,'running'); UPDATE operation_attempts SET state='cancelled' "
       "WHERE attempt_number=1"},
  };
  add(Apply{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change + ";");
    const std::string before = tables();
    auto r = fail_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), 9000);
    ASSERT_FALSE(r);
    expect_invalid_input(r.error());
    EXPECT_EQ(tables(), before);
    exec("ROLLBACK TO c; RELEASE c;");
  }
  auto unknown = fail_remote_apply_attempt(store(), as_root(root), as_operation("apply-unknown"), 9000);
  ASSERT_FALSE(unknown);
  expect_invalid_input(unknown.error());
  auto other_root = fail_remote_apply_attempt(store(), as_root("root-b"), as_operation("apply-item-1"), 9000);
  ASSERT_FALSE(other_root);
  expect_invalid_input(other_root.error());
}

TEST_F(RemoteApplyAttemptFailureFail, broken_arguments_are_refused_before_any_statement) {
  add(Apply{});
  const std::string before = tables();
  const std::string long_key(1025, 'k');
  struct Case {
    const char* name;
    std::string root_key;
    std::string operation;
    std::uint64_t time;
  };
  const std::vector<Case> cases = {
      {"blank root", " \t", "apply-item-1", 1},
      {"long root", long_key, "apply-item-1", 1},
      {"blank operation", root, "", 1},
      {"long operation", root, long_key, 1},
      {"time beyond signed range", root, "apply-item-1", max_signed + 1},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factory refuses them.
    const auto root_key = RootKey::from(c.root_key);
    const auto operation = OperationId::from(c.operation);
    if (!root_key || !operation) {
      ++refused_keys;
      continue;
    }
    auto failed = fail_remote_apply_attempt(store(), *root_key, *operation, c.time);
    ASSERT_FALSE(failed);
    expect_invalid_input(failed.error());
    auto interrupted = interrupt_remote_apply_attempt(store(), *root_key, *operation, c.time);
    ASSERT_FALSE(interrupted);
    expect_invalid_input(interrupted.error());
    auto deferred = defer_refresh_for_download_traffic_block(store(), *root_key, *operation, c.time);
    ASSERT_FALSE(deferred);
    expect_invalid_input(deferred.error());
    auto live = refresh_checkpoint_is_live(store(), *root_key, *operation, c.time);
    ASSERT_FALSE(live);
    expect_invalid_input(live.error());
  }
  EXPECT_EQ(refused_keys, 4);
  for (const std::string& key : {std::string(" "), long_key}) EXPECT_FALSE(RootKey::from(key));
  auto requeued = requeue_failed_relocate_attempts(store(), as_root(root), max_signed + 1);
  ASSERT_FALSE(requeued);
  expect_invalid_input(requeued.error());
  EXPECT_EQ(tables(), before);
}

// ---- interrupt_remote_apply_attempt ----

class RemoteApplyAttemptFailureInterrupt : public RemoteApplyAttemptFailureTest {};

TEST_F(RemoteApplyAttemptFailureInterrupt, climbs_the_ladder_and_stops_at_its_last_rung) {
  struct Case {
    const char* name;
    int retry_count;
    std::string effect;
    std::string phase;
    std::int64_t not_before;
    int count_after;
  };
  const std::vector<Case> cases = {
      {"first interruption", 0, "relocate_same_link", "cache_committed", 21'000, 1},
      {"second interruption", 1, "update_online_only", "cache_committed", 25'000, 2},
      {"third interruption", 2, "relocate_same_link", "cache_committed", 35'000, 2},
      {"refresh acknowledged by the platform", 0, "refresh_resident", "platform_acknowledged", 21'000, 1},
      {"refresh at its last rung", 2, "refresh_resident", "platform_acknowledged", 35'000, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apply a;
    a.item = "item-" + std::to_string(n);
    a.operation = "apply-item-" + std::to_string(n);
    a.token_fill = static_cast<std::uint8_t>(0x30 + n++);
    a.retry_count = c.retry_count;
    a.effect = c.effect;
    a.phase = c.phase;
    a.finished = "400";  // a running attempt with a stray finish time comes out without one
    add(a);
    auto r = interrupt_remote_apply_attempt(store(), as_root(root), as_operation(a.operation), 20'000);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.not_before);
    EXPECT_EQ(attempt(a.operation), "waiting_retry|interrupted|" + std::to_string(c.count_after) + "|" +
                                        std::to_string(c.not_before) + "|-");
  }
}

TEST_F(RemoteApplyAttemptFailureInterrupt, an_attempt_that_may_not_be_retried_is_refused_and_kept) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"before the cache commit", "UPDATE remote_apply_checkpoints SET phase='running_lease'"},
      {"handle inspected", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'"},
      {"effect started", "UPDATE remote_apply_checkpoints SET phase='effect_started'"},
      {"acknowledged, not a refresh", "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged'"},
      {"writer committed", "UPDATE remote_apply_checkpoints SET phase='writer_committed'"},
      {"terminal disposition", "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision'"},
      {"retry count past the ladder", "UPDATE operation_attempts SET retry_count=3"},
      {"attempt not running", "UPDATE operation_attempts SET state='runnable'"},
  };
  add(Apply{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change + ";");
    const std::string before = tables();
    auto r = interrupt_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), 20'000);
    ASSERT_FALSE(r);
    expect_invalid_input(r.error());
    EXPECT_EQ(tables(), before);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(RemoteApplyAttemptFailureInterrupt, the_last_rung_must_fit_the_signed_range) {
  Apply a;
  a.retry_count = 2;
  add(a);
  const std::string before = tables();
  const auto edge = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 15'000);
  auto refused = interrupt_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), edge + 1);
  ASSERT_FALSE(refused);
  expect_invalid_input(refused.error());
  EXPECT_EQ(tables(), before);

  auto r = interrupt_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), edge);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, std::numeric_limits<std::int64_t>::max());
}

// ---- requeue_failed_relocate_attempts ----

class RemoteApplyAttemptFailureRequeue : public RemoteApplyAttemptFailureTest {
 protected:
  // A relocation that failed terminally on its last rung.
  Apply failed_relocation(const std::string& name, std::uint8_t fill) {
    Apply a;
    a.item = name;
    a.operation = "apply-" + name;
    a.state = "terminal_failed";
    a.category = "'execution_failed'";
    a.retry_count = 2;
    a.finished = "900";
    a.token_fill = fill;
    return a;
  }
};

TEST_F(RemoteApplyAttemptFailureRequeue, requeues_failed_relocations_in_operation_order) {
  add(failed_relocation("item-b", 0x41));
  add(failed_relocation("item-a", 0x42));
  Apply other = failed_relocation("item-c", 0x43);
  other.effect = "update_online_only";
  add(other);
  auto r = requeue_failed_relocate_attempts(store(), as_root(root), 60'000);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(attempt("apply-item-a"), "waiting_retry|interrupted|2|60000|-");
  EXPECT_EQ(attempt("apply-item-b"), "waiting_retry|interrupted|2|60000|-");
  EXPECT_EQ(attempt("apply-item-c"), "terminal_failed|execution_failed|2|-|900");

  // Once re-queued they no longer match.
  auto again = requeue_failed_relocate_attempts(store(), as_root(root), 70'000);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(attempt("apply-item-a"), "waiting_retry|interrupted|2|60000|-");
}

TEST_F(RemoteApplyAttemptFailureRequeue, a_relocation_whose_item_moved_on_is_left_failed) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"not on the last rung", "UPDATE operation_attempts SET retry_count=1"},
      {"other failure", "UPDATE operation_attempts SET failure_category='remote_metadata_invalidated'"},
      {"handle inspected", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'"},
      {"terminal disposition", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'"},
      {"newer revision pending", "UPDATE item_runtime_states SET pending_revision=6"},
      {"revision already applied", "UPDATE item_runtime_states SET applied_revision=5"},
      {"content pending", "UPDATE item_runtime_states SET pending_remote_action='content'"},
      {"conflict", "UPDATE item_runtime_states SET conflict_state='detected'"},
      {"placeholder missing", "UPDATE item_runtime_states SET placeholder_presence='missing'"},
      {"remote tombstone", "UPDATE item_runtime_states SET remote_lifecycle='tombstoned'"},
      {"tree tombstone", "UPDATE sync_tree_items SET tombstone=1"},
      {"tree revision moved", "UPDATE sync_tree_items SET revision=6"},
      {"another root", "INSERT INTO sync_roots(root_key) VALUES ('root-b')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    add(failed_relocation("item-1", 0x41));
    exec(c.change + ";");
    const std::string before = tables();
    auto r = requeue_failed_relocate_attempts(store(), as_root(c.name == std::string("another root") ? "root-b" : root),
                                              60'000);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(RemoteApplyAttemptFailureRequeue, a_failed_commit_requeues_nothing_and_the_call_can_be_repeated) {
  add(failed_relocation("item-1", 0x41));
  const std::string before = tables();
  conn().fail_next_commit_for_testing();
  auto r = requeue_failed_relocate_attempts(store(), as_root(root), 60'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(tables(), before);

  // What a restart finds: nothing of the failed call.
  store_.reset();
  auto reopened = create_state_store_file(path());
  ASSERT_TRUE(reopened) << reopened.error().describe();
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(tables(), before);
  auto again = requeue_failed_relocate_attempts(store(), as_root(root), 60'000);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(attempt(), "waiting_retry|interrupted|2|60000|-");
}

TEST_F(RemoteApplyAttemptFailureRequeue, a_transaction_already_open_is_a_begin_failure) {
  add(failed_relocation("item-1", 0x41));
  exec("BEGIN;");
  auto r = requeue_failed_relocate_attempts(store(), as_root(root), 60'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, StoreOperation::begin_transaction);
  exec("ROLLBACK;");
  EXPECT_EQ(attempt(), "terminal_failed|execution_failed|2|-|900");
}

// ---- expedite_interrupted_retry_for_identity ----

class RemoteApplyAttemptFailureExpedite : public RemoteApplyAttemptFailureTest {
 protected:
  // An interrupted relocation waiting for its second rung, leased at link
  // generation 3.
  Apply waiting(const std::string& name, std::uint8_t fill, bool new_item = true) {
    Apply a;
    a.item = name;
    a.operation = "apply-" + name;
    a.state = "waiting_retry";
    a.category = "'interrupted'";
    a.retry_count = 1;
    a.not_before = "50000";
    a.token_fill = fill;
    a.new_item = new_item;
    a.lease = true;
    return a;
  }

  static std::vector<std::uint8_t> identity(std::uint8_t tag, std::uint8_t token, std::uint64_t generation) {
    PlaceholderIdentity id;
    id.root_tag.fill(tag);
    LinkToken::Bytes t{};
    t.fill(token);
    id.link_token = LinkToken(t);
    id.identity_generation = generation;
    auto blob = write_placeholder_identity_blob(id);
    return {blob.begin(), blob.end()};
  }

  std::expected<InterruptedRetryExpedite, StoreError> expedite(std::vector<std::uint8_t> bytes,
                                                               std::uint64_t now = 10'000, std::uint8_t form = 1) {
    std::vector<PlaceholderIdentityEntry> entries{{form, std::move(bytes)}};
    return expedite_interrupted_retry_for_identity(store(), as_root(root), entries, now);
  }
};

TEST_F(RemoteApplyAttemptFailureExpedite, brings_the_placeholders_retry_forward_once) {
  add(waiting("item-1", 0x51));
  add(waiting("item-2", 0x52));
  for (std::uint8_t form : {std::uint8_t{1}, std::uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(form));
    const std::string op = form == 1 ? "apply-item-1" : "apply-item-2";
    auto r = expedite(identity(tag_fill, form == 1 ? 0x51 : 0x52, 3), 10'000, form);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, InterruptedRetryExpedite::brought_forward);
    EXPECT_EQ(attempt(op), "waiting_retry|interrupted|1|10000|-");
    // Only the named placeholder's retry moves.
    if (form == 1) EXPECT_EQ(attempt("apply-item-2"), "waiting_retry|interrupted|1|50000|-");
  }

  // Already due: nothing left to bring forward.
  const std::string before = tables();
  auto again = expedite(identity(tag_fill, 0x51, 3), 10'000);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, InterruptedRetryExpedite::none_matched);
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyAttemptFailureExpedite, an_identity_that_no_longer_matches_changes_nothing) {
  struct Case {
    const char* name;
    std::string change;
    std::vector<std::uint8_t> identity;
  };
  const auto good = identity(tag_fill, 0x51, 3);
  const std::vector<Case> cases = {
      {"other root tag", "", identity(0x77, 0x51, 3)},
      {"other link token", "", identity(tag_fill, 0x99, 3)},
      {"older link generation", "", identity(tag_fill, 0x51, 2)},
      {"link re-planned", "UPDATE platform_item_links SET identity_generation=4", good},
      {"link unbound", "UPDATE platform_item_links SET link_state='unbound'", good},
      {"runtime generation moved", "UPDATE item_runtime_states SET platform_identity_generation=4", good},
      {"placeholder missing", "UPDATE item_runtime_states SET placeholder_presence='missing'", good},
      {"conflict", "UPDATE item_runtime_states SET conflict_state='detected'", good},
      {"already due", "UPDATE operation_attempts SET not_before_unix_ms=10000", good},
      {"first rung not taken", "UPDATE operation_attempts SET retry_count=0", good},
      {"blocked by traffic", "UPDATE operation_attempts SET failure_category='download_traffic_blocked'", good},
      {"checkpoint past cache commit", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'", good},
      {"newer attempt", "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
                        "('root-a','apply-item-1',2,'runnable')", good},
      {"pending editor rename",
       "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
       "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
       "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES "
       "('root-a'," + blob(32, 0x70) + "," + blob(32, 0x12) + ",1,1,'file','present','clean','item-1','s1'," +
           placement("item-1.txt") + ",0,0,1,'ev-1',0,1);"
       // The proposal's journal row is not part of what is checked here.
       "PRAGMA foreign_keys=OFF;"
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
       "created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-1'," + blob(32, 0x71) + ",'ev-1'," +
           blob(32, 0x70) + ",1,'rename'," + placement("item-1.txt") + "," + placement("renamed.txt") +
           ",'accepted','pending',0,1000);PRAGMA foreign_keys=ON",
       good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    add(waiting("item-1", 0x51));
    exec(c.change + ";");
    const std::string before = tables();
    auto r = expedite(c.identity);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, InterruptedRetryExpedite::none_matched);
    EXPECT_EQ(tables(), before);
  }
  clear();
  add(waiting("item-1", 0x51));
  auto r = expedite(good);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, InterruptedRetryExpedite::brought_forward);
}

TEST_F(RemoteApplyAttemptFailureExpedite, two_retries_for_one_placeholder_are_broken_stored_data) {
  add(waiting("item-1", 0x51));
  // A second operation on the same placeholder, also waiting to retry.
  Apply second = waiting("item-1", 0x51, false);
  second.operation = "apply-item-1-again";
  add(second);
  const std::string before = tables();
  auto r = expedite(identity(tag_fill, 0x51, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyAttemptFailureExpedite, broken_identities_are_refused_before_any_statement) {
  add(waiting("item-1", 0x51));
  const std::string before = tables();
  auto good = identity(tag_fill, 0x51, 3);
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  auto generation = [&](std::uint64_t g) {
    auto b = good;
    for (int i = 0; i < 8; ++i) b[56 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(g >> (56 - 8 * i));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint8_t form = 1;
    std::uint64_t now = 10'000;
  };
  const std::vector<Case> cases = {
      {"unknown form", good, 2},
      {"short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"long", [&] { auto b = good; b.push_back(0); return b; }()},
      {"bad magic", with(0, 'X')},
      {"other version", with(4, 2)},
      {"reserved byte set", with(6, 1)},
      {"zero generation", generation(0)},
      {"generation beyond signed range", generation(max_signed + 1)},
      {"now beyond signed range", good, 1, max_signed + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = expedite(c.bytes, c.now, c.form);
    ASSERT_FALSE(r);
    expect_invalid_input(r.error());
  }
  auto none = expedite_interrupted_retry_for_identity(store(), as_root(root), {}, 10'000);
  ASSERT_FALSE(none);
  expect_invalid_input(none.error());
  std::vector<PlaceholderIdentityEntry> entries{{1, good}};
  // A blank root key never reaches the store: its factory refuses it.
  EXPECT_FALSE(RootKey::from("  "));
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyAttemptFailureExpedite, a_failed_commit_keeps_the_old_wait) {
  add(waiting("item-1", 0x51));
  const std::string before = tables();
  conn().fail_next_commit_for_testing();
  auto r = expedite(identity(tag_fill, 0x51, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_FALSE(conn().in_transaction());

  // The store's open checks refuse waiting attempts they cannot prove yet, so
  // the file is read back through a plain connection.
  store_.reset();
  auto plain = sql::Connection::open(path(), sql::OpenMode::read_write);
  ASSERT_TRUE(plain) << plain.error().describe();
  EXPECT_EQ(image(*plain), before);
  auto wait = plain->query_i64("SELECT not_before_unix_ms FROM operation_attempts WHERE operation_id='apply-item-1'"
                               " AND attempt_number=1");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 50'000);
}

// ---- defer_refresh_for_download_traffic_block ----

class RemoteApplyAttemptFailureDefer : public RemoteApplyAttemptFailureTest {
 protected:
  static Apply refresh(const std::string& name, std::uint8_t fill) {
    Apply a;
    a.item = name;
    a.operation = "refresh-" + name;
    a.effect = "refresh_resident";
    a.phase = "running_lease";
    a.token_fill = fill;
    return a;
  }
};

TEST_F(RemoteApplyAttemptFailureDefer, parks_a_refresh_and_keeps_its_retry_count) {
  struct Case {
    const char* name;
    std::string phase;
    int retry_count;
  };
  const std::vector<Case> cases = {
      {"running lease, never retried", "running_lease", 0},
      {"cache committed, first rung", "cache_committed", 1},
      {"last rung", "cache_committed", 2},
  };
  std::uint8_t fill = 0x61;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apply a = refresh("item-" + std::to_string(fill), fill);
    ++fill;
    a.phase = c.phase;
    a.retry_count = c.retry_count;
    a.finished = "77";
    add(a);
    auto r = defer_refresh_for_download_traffic_block(store(), as_root(root), as_operation(a.operation), 123'456);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, 123'456);
    EXPECT_EQ(attempt(a.operation),
              "waiting_retry|download_traffic_blocked|" + std::to_string(c.retry_count) + "|123456|-");
  }
}

TEST_F(RemoteApplyAttemptFailureDefer, anything_but_a_running_refresh_before_inspection_is_refused) {
  struct Case {
    const char* name;
    std::string change;
    std::string operation = "refresh-item-1";
  };
  const std::vector<Case> cases = {
      {"handle inspected", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'"},
      {"acknowledged", "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged'"},
      {"terminal disposition", "UPDATE remote_apply_checkpoints SET terminal_disposition='scope_policy_fenced'"},
      {"attempt waiting", "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted'"},
      {"retry count past the ladder", "UPDATE operation_attempts SET retry_count=3"},
      {"not a refresh", "", "apply-item-2"},
      // The task intent and its payload come from the fixture of another
      // effect; only the checkpoint claims a refresh.
      {"task of another intent", "UPDATE remote_apply_checkpoints SET effect='refresh_resident' "
                                 "WHERE operation_id='apply-item-2'", "apply-item-2"},
  };
  add(refresh("item-1", 0x61));
  Apply relocation;
  relocation.item = "item-2";
  relocation.operation = "apply-item-2";
  relocation.token_fill = 0x62;
  add(relocation);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change + ";");
    const std::string before = tables();
    auto r = defer_refresh_for_download_traffic_block(store(), as_root(root), as_operation(c.operation), 123'456);
    ASSERT_FALSE(r);
    expect_invalid_input(r.error());
    EXPECT_EQ(tables(), before);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(RemoteApplyAttemptFailureDefer, a_refresh_task_whose_payload_names_another_effect_is_refused) {
  // Same intent and family, but the planned payload is not a refresh.
  exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
       "tombstone,owner_id,size,content_hash) VALUES ('root-a','item-9',NULL,'s1','file','item-9.txt',5,0,0,1,10,"
       "NULL);"
       "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
       "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
       "pending_revision,platform_identity_generation) VALUES ('root-a','item-9','s1',4,'active','present',"
       "'online_only','clean','content','none','unspecified',5,3);"
       "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
       "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
       " VALUES ('root-a','refresh-item-9','plan-1',1,'refresh_resident_content','transfer','p2_safety',"
       "'[\"ev-1\"]','[\"item-9\"]',5,'[]'," + q(payload_document(RemoteApplyTaskEffect::update_online_only)) +
       ",'key-refresh-item-9',0);"
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
       "('root-a','refresh-item-9',1,'running');"
       "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
       "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES ('root-a','refresh-item-9',"
       "'ckpt-refresh-item-9',1,'item-9',5," + blob(32, 0x69) + ",3,'refresh_resident','online_only',"
       "'running_lease');");
  const std::string before = tables();
  auto r = defer_refresh_for_download_traffic_block(store(), as_root(root), as_operation("refresh-item-9"), 123'456);
  ASSERT_FALSE(r);
  expect_invalid_input(r.error());
  EXPECT_EQ(tables(), before);
}

// ---- refresh_checkpoint_is_live ----

class RemoteApplyAttemptFailureLiveness : public RemoteApplyAttemptFailureTest {};

TEST_F(RemoteApplyAttemptFailureLiveness, answers_whether_the_refresh_may_still_apply) {
  struct Case {
    const char* name;
    std::string change;
    bool live;
    std::uint64_t attempt_number = 1;
  };
  const std::vector<Case> cases = {
      {"running lease", "", true},
      {"cache committed", "UPDATE remote_apply_checkpoints SET phase='cache_committed'", true},
      {"handle inspected", "UPDATE remote_apply_checkpoints SET phase='handle_inspected'", true},
      {"attempt waiting", "UPDATE operation_attempts SET state='waiting_retry',failure_category='interrupted'",
       true},
      {"effect started", "UPDATE remote_apply_checkpoints SET phase='effect_started'", false},
      {"terminal disposition", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch'",
       false},
      {"not a refresh", "UPDATE remote_apply_checkpoints SET effect='update_online_only'", false},
      {"attempt failed", "UPDATE operation_attempts SET state='terminal_failed'", false},
      {"tree tombstone", "UPDATE sync_tree_items SET tombstone=1", false},
      {"tree revision moved", "UPDATE sync_tree_items SET revision=6", false},
      {"newer revision pending", "UPDATE item_runtime_states SET pending_revision=6", false},
      {"metadata pending", "UPDATE item_runtime_states SET pending_remote_action='metadata'", false},
      {"another attempt", "", false, 2},
  };
  Apply a;
  a.operation = "refresh-item-1";
  a.effect = "refresh_resident";
  a.phase = "running_lease";
  add(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change + ";");
    auto r = refresh_checkpoint_is_live(store(), as_root(root), as_operation("refresh-item-1"), c.attempt_number);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.live);
    exec("ROLLBACK TO c; RELEASE c;");
  }
  auto zero = refresh_checkpoint_is_live(store(), as_root(root), as_operation("refresh-item-1"), 0);
  ASSERT_FALSE(zero);
  expect_invalid_input(zero.error());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
