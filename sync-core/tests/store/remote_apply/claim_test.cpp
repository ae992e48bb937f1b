#include "store/remote_apply/claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model/json/codec.h"
#include "store/local_conflict_store/remote_tombstone_task.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/remote_apply/attempt_failure.h"
#include "store/remote_apply/interrupted.h"
#include "store/remote_apply/phase_advance.h"
#include "store/remote_apply/settlement.h"
#include "store/db/state_store.h"
#include "support/bootstrap_absence_task.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

constexpr const char* root = "root-a";

std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

// A well-formed platform key as a blob literal, so the store's open-time
// checks accept a reopened fixture.
PlatformKey fixture_key(PlatformKeyKind kind, std::uint8_t fill) {
  std::array<std::uint8_t, 16> id{};
  id.fill(fill);
  return make_platform_key(kind, 1, id);
}
std::string key_blob(PlatformKeyKind kind, std::uint8_t fill) { return "X'" + fixture_key(kind, fill).hex() + "'"; }

std::string payload_document(RemoteApplyTaskEffect effect, std::uint64_t size) {
  StoredOperationPayloadDocument doc;
  doc.payload = OperationPayload{MetadataPayload{TaskPayload{RemoteApplyTask{effect, size, 1000, std::nullopt}}}};
  return json::write(doc);
}

struct ItemSpec {
  std::string item;
  std::string operation;
  std::string intent = "apply_remote_placement";
  std::string priority = "p2_safety";
  RemoteApplyTaskEffect effect = RemoteApplyTaskEffect::update_online_only;
  int created_order = 0;
  int revision = 5;
  std::uint8_t token_fill = 0x11;
  std::string pending_action = "metadata";
  std::string tree_hash = hex(32, 0xab);
  std::string pending_fingerprint = hex(32, 0xab);
  bool gated_refresh_facts = false;
};

class RemoteApplyClaimTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto opened = create_state_store_file(path());
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms VALUES ('root-a','windows',X'00112233445566778899aabbccddeeff',1);"
         "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
         "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES ('root-a','folder-root',NULL,'s1','folder','Root',1,0,0,1,"
         "NULL,NULL);"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "platform_identity_generation) VALUES ('root-a','folder-root','s1',1,'active','present','online_only',"
         "'clean','none','none','unspecified',2);"
         "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
         "platform_local_identity,link_state) VALUES ('root-a','folder-root','s1'," + blob(32, 0xf0) + ",2," +
         key_blob(PlatformKeyKind::folder, 0xf1) + ",'present');");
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
  std::string word_of(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const sql::Row& row) { return row.opt_text(0); }, sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r && *r ? **r : std::string("<null>");
  }

  // A linked, clean, online-only file under the scope root with a remote
  // revision pending and its remote-apply task waiting in attempt 0.
  void add_item(const ItemSpec& s) {
    const std::string token = blob(32, s.token_fill);
    const std::string identity = key_blob(PlatformKeyKind::file, static_cast<std::uint8_t>(s.token_fill + 1));
    const bool refresh = s.effect == RemoteApplyTaskEffect::refresh_resident;
    exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES ('root-a'," + q(s.item) + ",'folder-root','s1','file'," +
         q(s.item + ".txt") + "," + std::to_string(s.revision) + ",0,0,1,10," + q(s.tree_hash) + ");");
    std::string presence = refresh ? "'resident'" : "'online_only'";
    std::string content = refresh ? "1,3," + q(hex(32, 0xcd)) : "NULL,NULL,NULL";
    std::string pending_content = refresh ? "2," + q(s.pending_fingerprint) : "NULL,NULL";
    exec("INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,content_version,"
         "content_bound_revision,content_fingerprint,remote_lifecycle,placeholder_presence,content_presence,"
         "local_mutation_state,pending_remote_action,conflict_state,pin_intent,pending_revision,"
         "pending_content_version,pending_content_fingerprint,platform_identity_generation) VALUES ('root-a'," +
         q(s.item) + ",'s1'," + std::to_string(s.revision - 1) + "," + content + ",'active','present'," + presence +
         ",'clean'," + q(refresh ? "content" : s.pending_action) + ",'none','unspecified'," +
         std::to_string(s.revision) + "," + pending_content + ",3);");
    exec("INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
         "platform_local_identity,last_validated_usn,link_state) VALUES ('root-a'," + q(s.item) + ",'s1'," + token +
         ",3," + identity + ",7,'present');");
    const std::string family = s.intent == "refresh_resident_content" ? "transfer" : "platform";
    exec("INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
         " VALUES ('root-a'," + q(s.operation) + ",'plan-1',1," + q(s.intent) + "," + q(family) + "," +
         q(s.priority) + ",'[\"ev-1\"]','[\"" + s.item + "\"]'," + std::to_string(s.revision) + ",'[]'," +
         q(payload_document(s.effect, refresh ? 10 : 0)) + "," + q("key-" + s.operation) + "," +
         std::to_string(s.created_order) + ");"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a'," +
         q(s.operation) + ",0,'runnable');");
  }

  ItemSpec item(const std::string& name, int created_order = 0) {
    ItemSpec s;
    s.item = name;
    s.operation = "apply-" + name;
    s.created_order = created_order;
    s.token_fill = static_cast<std::uint8_t>(0x10 + 2 * (next_fill_++));
    return s;
  }

  static RemoteApplyClaimFilter filter(bool gated = true, std::vector<RemoteApplyTarget> targets = {},
                                       bool all = true) {
    auto f = RemoteApplyClaimFilter::build(std::move(targets), all, gated);
    EXPECT_TRUE(f);
    return *f;
  }

  std::expected<RemoteApplyClaim, StoreError> claim(std::int64_t now = 10'000,
                                                    const RemoteApplyClaimFilter& f = filter(),
                                                    std::optional<RemoteApplyRemovalPin> pin = std::nullopt) {
    return claim_remote_apply_batch(store(), as_root(root), now, pin, f, 77);
  }

  // Settles the open checkpoint of `operation` so the next call scans again.
  void settle(const std::string& operation) {
    exec("UPDATE remote_apply_checkpoints SET phase='writer_committed', prepared_context_json=NULL"
         " WHERE operation_id=" + q(operation) + ";"
         "UPDATE operation_attempts SET state='succeeded' WHERE operation_id=" + q(operation) +
         " AND attempt_number>0;");
  }

  std::string tables() { return image(conn()); }

  // item-1 claimed and settled at revision 5, so the item stands there
  // through that apply; an older apply of it (revision 4) still waits in
  // attempt 0, and with `placeholder` an older placeholder creation too.
  void add_stale_siblings(bool placeholder) {
    add_item(item("item-1"));
    ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
    settle("apply-item-1");
    exec("UPDATE item_runtime_states SET applied_revision=5, pending_revision=5 WHERE item_id='item-1';"
         "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
         " VALUES ('root-a','apply-old-item-1','plan-1',1,'apply_remote_placement','platform','p2_safety',"
         "'[\"ev-1\"]','[\"item-1\"]',4,'[]'," + q(payload_document(RemoteApplyTaskEffect::update_online_only, 0)) +
         ",'key-apply-old-item-1',7);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a',"
         "'apply-old-item-1',0,'runnable');");
    if (!placeholder) return;
    exec("INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
         " VALUES ('root-a','place-old-item-1','plan-1',1,'create_placeholder','platform','p2_safety','[\"ev-1\"]',"
         "'[\"item-1\"]',4,'[]','{}','key-place-old-item-1',8);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a',"
         "'place-old-item-1',0,'pending');");
  }

  // Closes the store and opens the file again, as after a restart.
  void restart() {
    store_.reset();
    auto reopened = create_state_store_file(path());
    ASSERT_TRUE(reopened) << reopened.error().describe();
    store_.emplace(std::move(*reopened));
  }

  // An empty store again, for the next case of a table.
  void start_over() {
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
  }

  std::optional<StateStore> store_;
  int next_fill_ = 0;
};

TEST_F(RemoteApplyClaimTest, refuses_broken_arguments_before_touching_the_store) {
  add_item(item("item-1"));
  const std::string before = tables();
  struct Case {
    const char* name;
    std::string root_key;
    std::int64_t now;
    std::optional<RemoteApplyRemovalPin> pin;
  };
  const std::vector<Case> cases = {
      {"blank root", "  \t", 1, std::nullopt},
      {"empty root", "", 1, std::nullopt},
      {"over-long root", std::string(1025, 'r'), 1, std::nullopt},
      {"negative clock", root, -1, std::nullopt},
      {"negative pinned attempt", root, 1, RemoteApplyRemovalPin{"apply-item-1", -1}},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank and over-long keys never reach the store: their factory refuses them.
    const auto root_key = RootKey::from(c.root_key);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    auto r = claim_remote_apply_batch(store(), *root_key, c.now, c.pin, filter(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(refused_keys, 3);
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyClaimTest, filter_refuses_bad_target_lists_and_allows_named_attempts) {
  struct Case {
    const char* name;
    std::vector<RemoteApplyTarget> targets;
    std::optional<RemoteApplyTargetsRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"zero number", {{"op-aaaaaaaa", 0}}, RemoteApplyTargetsRefusal::zero_number},
      {"empty id", {{"", 1}}, RemoteApplyTargetsRefusal::invalid_identifier},
      {"duplicate", {{"op-a", 1}, {"op-a", 1}}, RemoteApplyTargetsRefusal::duplicate_target},
      {"33 targets", std::vector<RemoteApplyTarget>(33, {"op", 1}), RemoteApplyTargetsRefusal::too_many_targets},
      {"same id, two numbers", {{"op-a", 1}, {"op-a", 2}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = RemoteApplyClaimFilter::build(c.targets, false, false);
    if (c.refusal) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), *c.refusal);
    } else {
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->allows("op-a", 2));
      EXPECT_FALSE(f->allows("op-a", 3));
      EXPECT_FALSE(f->allows("op-A", 1));
    }
  }
  EXPECT_TRUE(filter(false, {}, true).allows("anything", 9));
}

TEST_F(RemoteApplyClaimTest, missing_root_is_a_load_failure_and_pending_collision_plan_is_idle) {
  auto missing = claim_remote_apply_batch(store(), as_root("root-unknown"), 1, std::nullopt, filter(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, StoreErrorCategory::database);
  EXPECT_EQ(missing.error().database.operation, StoreOperation::load);

  add_item(item("item-1"));
  exec("UPDATE sync_roots SET collision_plan_pending_scan_id='scan-1' WHERE root_key='root-a';");
  const std::string before = tables();
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
  EXPECT_FALSE(r->lease);
  EXPECT_TRUE(r->notices.empty());
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyClaimTest, claims_a_candidate_with_a_running_lease_checkpoint) {
  add_item(item("item-1"));
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
  ASSERT_TRUE(r->lease);
  EXPECT_EQ(r->notices, (std::vector<RemoteApplyNotice>{{1, remote_apply_notice_running}}));

  const RemoteApplyCheckpointRecord& c = r->lease->checkpoint;
  EXPECT_EQ(c.operation_id, "apply-item-1");
  EXPECT_EQ(c.idempotency_key, "key-apply-item-1");
  EXPECT_EQ(c.item_id, "item-1");
  EXPECT_EQ(c.attempt_number, 1u);
  EXPECT_EQ(c.revision, 5u);
  EXPECT_EQ(c.identity_generation, 4u);
  EXPECT_EQ(c.effect, RemoteApplyEffect::update_online_only);
  EXPECT_EQ(c.expected_prior_presence, ContentPresence::online_only);
  EXPECT_EQ(c.phase, RemoteApplyPhase::running_lease);

  const RemoteApplyLeaseFacts& f = r->lease->facts;
  EXPECT_EQ(f.prior_identity_generation, 3u);
  EXPECT_EQ(f.target_identity_generation, 4u);
  EXPECT_EQ(f.protected_component, "item-1.txt");
  EXPECT_EQ(f.expected_usn, std::optional<std::uint64_t>(7));
  EXPECT_EQ(f.caller_value, 77u);
  ASSERT_TRUE(f.destination_parent);
  const auto* parent = std::get_if<PlatformIdentityParent>(&*f.destination_parent);
  ASSERT_TRUE(parent);
  LinkToken::Bytes parent_token{};
  parent_token.fill(0xf0);
  EXPECT_EQ(parent->platform_key, fixture_key(PlatformKeyKind::folder, 0xf1));
  EXPECT_EQ(parent->expected_identity,
            write_placeholder_identity_blob({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                              0xcc, 0xdd, 0xee, 0xff},
                                             LinkToken(parent_token),
                                             2}));
  auto identity = parse_placeholder_identity_blob(f.target_file_identity);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->identity_generation, 4u);
  EXPECT_EQ(identity->link_token, c.link_token);

  // The link moved ahead; the runtime state keeps the old generation until
  // the apply commits.
  EXPECT_EQ(number("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'"), 4);
  EXPECT_EQ(number("SELECT platform_identity_generation FROM item_runtime_states WHERE item_id='item-1'"), 3);
  EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE operation_id='apply-item-1' AND attempt_number=1"),
            "running");
  EXPECT_EQ(number("SELECT started_unix_ms FROM operation_attempts WHERE attempt_number=1"), 10'000);
  EXPECT_EQ(word_of("SELECT phase FROM remote_apply_checkpoints WHERE operation_id='apply-item-1'"), "running_lease");
  EXPECT_EQ(number("SELECT COUNT(*) FROM remote_apply_lease_facts WHERE operation_id='apply-item-1'"
                   " AND attempt_number=1 AND target_identity_generation=4 AND parent_form='platform_local_identity'"),
            1);
  EXPECT_EQ(word_of("SELECT prepared_context_json FROM remote_apply_checkpoints"), json::write(r->lease->context));
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(RemoteApplyClaimTest, candidates_are_taken_in_lane_then_creation_order) {
  struct Spec {
    const char* item;
    const char* priority;
    int created_order;
  };
  // Inserted out of order on purpose; the two background ties fall back to
  // the operation id.
  const std::vector<Spec> specs = {
      {"bg-late", "p4_background", 2},  {"bg-tie-b", "p4_background", 1}, {"bg-tie-a", "p4_background", 1},     {"p1-second", "p1_interactive", 5},
      {"p1-first", "p1_interactive", 3}, {"p0-late", "p0_deadline", 9},   {"p3-only", "p3_user_mutation", 0},
      {"p2-only", "p2_safety", 8},
  };
  for (const auto& s : specs) {
    ItemSpec spec = item(s.item, s.created_order);
    spec.priority = s.priority;
    add_item(spec);
  }
  std::vector<std::string> order;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto r = claim();
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
    order.push_back(r->lease->checkpoint.item_id);
    settle(r->lease->checkpoint.operation_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"p0-late", "p1-first", "p1-second", "p2-only", "p3-only", "bg-tie-a",
                                             "bg-tie-b", "bg-late"}));
  auto r = claim();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
}

TEST_F(RemoteApplyClaimTest, the_513th_candidate_is_reached_on_the_second_page) {
  // 512 candidates that are skipped (their link generation does not match the
  // runtime state) ahead of one that can be claimed.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 513; ++i) {
    ItemSpec s = item("item-" + std::to_string(1000 + i), i);
    s.token_fill = 0;
    const std::string token = "X'" + hex(28, 0x5a) + [&] {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x", i);
      return std::string(buf);
    }() + "'";
    // Written directly: the shared helper derives the token from one byte.
    sql += ("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES ('root-a'," + q(s.item) + ",'folder-root','s1','file'," +
         q(s.item) + ",5,0,0,1,10,NULL);"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation) VALUES ('root-a'," + q(s.item) + ",'s1',4,'active','present',"
         "'online_only','clean','metadata','none','unspecified',5," + (i < 512 ? "2" : "3") + ");"
         "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state)"
         " VALUES ('root-a'," + q(s.item) + ",'s1'," + token + ",3,'present');"
         "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
         "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
         " VALUES ('root-a'," + q(s.operation) + ",'plan-1',1,'apply_remote_placement','platform','p2_safety','[\"ev-1\"]',"
         "'[\"" + s.item + "\"]',5,'[]'," + q(payload_document(RemoteApplyTaskEffect::update_online_only, 0)) + "," +
         q("key-" + s.operation) + "," + std::to_string(i) + ");"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a'," +
         q(s.operation) + ",0,'runnable');");
  }
  exec(sql + "COMMIT;");
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(r->lease->checkpoint.item_id, "item-1512");
}

TEST_F(RemoteApplyClaimTest, refresh_candidates_need_the_gate_and_matching_content_hash) {
  ItemSpec s = item("item-r");
  s.intent = "refresh_resident_content";
  s.priority = "p3_user_mutation";
  s.effect = RemoteApplyTaskEffect::refresh_resident;
  s.pending_fingerprint = hex(32, 0xee);  // differs from the tree's hash
  add_item(s);

  auto ungated = claim(10'000, filter(false));
  ASSERT_TRUE(ungated) << ungated.error().describe();
  EXPECT_EQ(ungated->outcome, RemoteApplyClaimOutcome::idle);

  auto mismatch = claim();
  ASSERT_TRUE(mismatch) << mismatch.error().describe();
  EXPECT_EQ(mismatch->outcome, RemoteApplyClaimOutcome::refresh_deferred);
  EXPECT_EQ(number("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number>0"), 0);

  // Named targets: only the next attempt number (latest + 1) counts.
  exec("UPDATE item_runtime_states SET pending_content_fingerprint=" + q(hex(32, 0xab)) + " WHERE item_id='item-r';");
  auto not_named = claim(10'000, filter(true, {{"apply-item-r", 2}}, false));
  ASSERT_TRUE(not_named);
  EXPECT_EQ(not_named->outcome, RemoteApplyClaimOutcome::idle);
  auto named = claim(10'000, filter(true, {{"apply-item-r", 1}}, false));
  ASSERT_TRUE(named) << named.error().describe();
  ASSERT_EQ(named->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(named->lease->checkpoint.expected_prior_presence, ContentPresence::resident);
  ASSERT_TRUE(named->lease->facts.exact_content_binding);
  EXPECT_EQ(named->lease->facts.exact_content_binding->content_version, 2u);
  EXPECT_EQ(named->lease->facts.logical_size, 10u);
  EXPECT_EQ(number("SELECT length(content_fingerprint) FROM remote_apply_lease_facts"), 32);
}

TEST_F(RemoteApplyClaimTest, a_refresh_held_up_by_download_traffic_keeps_that_category_when_claimed) {
  exec(authority_generation_row(root, 1) + ";"
       "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
       " VALUES ('root-a',1,0);");
  struct Case {
    const char* name;
    const char* attempt_category;
    const char* claimed_category;
  };
  const std::vector<Case> cases = {
      {"held up", "'download_traffic_blocked'", "download_traffic_blocked"},
      {"not held up", "NULL", "<null>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemSpec s = item("item-r" + std::to_string(n++));
    s.intent = "refresh_resident_content";
    s.effect = RemoteApplyTaskEffect::refresh_resident;
    add_item(s);
    exec("UPDATE operation_attempts SET failure_category=" + std::string(c.attempt_category) +
         " WHERE operation_id=" + q(s.operation) + ";");
    auto r = claim();
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
    EXPECT_EQ(word_of("SELECT failure_category FROM operation_attempts WHERE attempt_number=1 AND operation_id=" +
                      q(s.operation)),
              c.claimed_category);
    EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE attempt_number=1 AND operation_id=" +
                      q(s.operation)),
              "running");
    settle(s.operation);
  }
}

TEST_F(RemoteApplyClaimTest, nothing_claimable_reports_outstanding_placeholder_work) {
  exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
       "tombstone,owner_id,size,content_hash) VALUES ('root-a','new-item','folder-root','s1','file','n',1,0,0,1,1,"
       "NULL);");
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::placeholder_work_pending);
  exec("UPDATE sync_scopes SET role='reader';");
  auto reader = claim();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->outcome, RemoteApplyClaimOutcome::idle);
}

TEST_F(RemoteApplyClaimTest, held_items_are_skipped) {
  add_item(item("item-1"));
  // A pending editor rename of the item's local object holds it.
  exec("INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
       "creation_evidence,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,"
       "current_modified_100ns,local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('root-a'," +
       blob(32, 0x70) + "," + blob(32, 0x12) + ",1,1,'file','present','clean','item-1','s1'," + placement("item-1.txt") +
       ",0,0,1,'ev-1',0,1);");
  const std::string before = tables();
  exec("PRAGMA foreign_keys=OFF;"
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
       "created_unix_ms,deadline_unix_ms) VALUES ('root-a','prop-1'," + blob(32, 0x71) + ",'ev-1'," + blob(32, 0x70) +
       ",1,'rename'," + placement("item-1.txt") + "," + placement("renamed.txt") + ",'pending','pending',0,1000);"
       "PRAGMA foreign_keys=ON;");
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
  exec("DELETE FROM preoperation_proposals;");
  EXPECT_EQ(tables(), before);
  auto claimed = claim();
  ASSERT_TRUE(claimed) << claimed.error().describe();
  EXPECT_EQ(claimed->outcome, RemoteApplyClaimOutcome::claimed);
}

TEST_F(RemoteApplyClaimTest, a_local_conflict_business_child_is_left_to_its_retirement) {
  add_item(item("item-1"));
  exec("PRAGMA foreign_keys=OFF;"
       "INSERT INTO local_conflict_business_children(root_key,conflict_id,generation,retirement_turn,"
       "business_operation_id,business_lease_generation,child_operation_id,child_definition,canonical_snapshot,phase)"
       " VALUES ('root-a','conflict-1',1,1,'business-op',1,'apply-item-1','{}','{}','planned');"
       "PRAGMA foreign_keys=ON;");
  const std::string before = tables();
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_NE(r->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyClaimTest, an_open_running_checkpoint_is_resumed_with_the_same_lease) {
  add_item(item("item-1"));
  add_item(item("item-2", 1));
  auto first = claim();
  ASSERT_TRUE(first && first->outcome == RemoteApplyClaimOutcome::claimed);
  // The lease survives later changes to the tables it was derived from.
  exec("UPDATE sync_tree_items SET name='moved.txt' WHERE item_id='item-1';");
  auto again = claim();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->outcome, RemoteApplyClaimOutcome::resumed);
  EXPECT_TRUE(again->notices.empty());
  ASSERT_TRUE(again->lease);
  EXPECT_EQ(again->lease->checkpoint, first->lease->checkpoint);
  EXPECT_EQ(again->lease->context, first->lease->context);
  EXPECT_EQ(again->lease->facts.protected_component, "item-1.txt");
  EXPECT_EQ(number("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number>0"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM remote_apply_lease_facts"), 1);
}

TEST_F(RemoteApplyClaimTest, waiting_attempts_resume_by_their_failure_category) {
  add_item(item("item-1"));
  auto first = claim();
  ASSERT_TRUE(first && first->outcome == RemoteApplyClaimOutcome::claimed);

  exec("UPDATE operation_attempts SET state='waiting_retry', failure_category='interrupted',"
       " not_before_unix_ms=20000 WHERE attempt_number=1;");
  auto early = claim(19'999);
  ASSERT_TRUE(early) << early.error().describe();
  EXPECT_NE(early->outcome, RemoteApplyClaimOutcome::resumed);
  EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE attempt_number=1"), "waiting_retry");

  auto due = claim(20'000);
  ASSERT_TRUE(due) << due.error().describe();
  EXPECT_EQ(due->outcome, RemoteApplyClaimOutcome::resumed);
  EXPECT_EQ(due->notices, (std::vector<RemoteApplyNotice>{{1, remote_apply_notice_running}}));
  EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE attempt_number=1"), "running");
  EXPECT_EQ(word_of("SELECT failure_category FROM operation_attempts WHERE attempt_number=1"), "<null>");
  EXPECT_EQ(number("SELECT not_before_unix_ms IS NULL FROM operation_attempts WHERE attempt_number=1"), 1);
  EXPECT_EQ(number("SELECT started_unix_ms FROM operation_attempts WHERE attempt_number=1"), 10'000);

  // Download-blocked: resumed at once and keeps its category.
  exec("UPDATE operation_attempts SET state='waiting_retry', failure_category='download_traffic_blocked',"
       " not_before_unix_ms=99999999 WHERE attempt_number=1;");
  auto blocked = claim(1);
  ASSERT_TRUE(blocked) << blocked.error().describe();
  EXPECT_EQ(blocked->outcome, RemoteApplyClaimOutcome::resumed);
  EXPECT_EQ(word_of("SELECT failure_category FROM operation_attempts WHERE attempt_number=1"),
            "download_traffic_blocked");
}

TEST_F(RemoteApplyClaimTest, newer_revision_supersedes_a_checkpoint_before_its_effect_only) {
  struct Case {
    const char* phase;
    bool superseded;
  };
  for (const Case& c : {Case{"cache_committed", true}, Case{"effect_started", false}}) {
    SCOPED_TRACE(c.phase);
    TearDown();
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    add_item(item("item-1"));
    auto first = claim();
    ASSERT_TRUE(first && first->outcome == RemoteApplyClaimOutcome::claimed);
    exec(std::string("UPDATE remote_apply_checkpoints SET phase='") + c.phase + "';"
         "UPDATE item_runtime_states SET pending_revision=6 WHERE item_id='item-1';");
    auto r = claim(20'000);
    ASSERT_TRUE(r) << r.error().describe();
    if (c.superseded) {
      EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
      EXPECT_EQ(r->notices, (std::vector<RemoteApplyNotice>{{1, remote_apply_notice_superseded}}));
      EXPECT_EQ(word_of("SELECT terminal_disposition FROM remote_apply_checkpoints"), "superseded_newer_revision");
      EXPECT_EQ(word_of("SELECT phase FROM remote_apply_checkpoints"), "cache_committed");
      EXPECT_EQ(number("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'"), 3);
      EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE attempt_number=1"), "cancelled");
      EXPECT_EQ(word_of("SELECT failure_category FROM operation_attempts WHERE attempt_number=1"),
                "remote_metadata_invalidated");
      EXPECT_EQ(number("SELECT finished_unix_ms FROM operation_attempts WHERE attempt_number=1"), 10'000);
    } else {
      EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::resumed);
      EXPECT_TRUE(r->notices.empty());
      EXPECT_EQ(number("SELECT terminal_disposition IS NULL FROM remote_apply_checkpoints"), 1);
      EXPECT_EQ(number("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'"), 4);
    }
  }
}

TEST_F(RemoteApplyClaimTest, supersession_goes_on_to_the_next_open_checkpoint) {
  add_item(item("item-1"));
  add_item(item("item-2", 1));
  ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
  // Make the second one claimable while the first is still open.
  exec("UPDATE remote_apply_checkpoints SET phase='writer_committed';");
  ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
  exec("UPDATE remote_apply_checkpoints SET phase='handle_inspected';"
       "UPDATE item_runtime_states SET pending_revision=6 WHERE item_id='item-1';");
  auto r = claim(20'000);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::resumed);
  EXPECT_EQ(r->lease->checkpoint.item_id, "item-2");
  EXPECT_EQ(r->notices, (std::vector<RemoteApplyNotice>{{1, remote_apply_notice_superseded}}));
}

TEST_F(RemoteApplyClaimTest, removal_pin_limits_removals_only) {
  ItemSpec removal = item("item-rm");
  removal.intent = "apply_remote_tombstone";
  removal.effect = RemoteApplyTaskEffect::remove_same_link;
  removal.pending_action = "tombstone";
  add_item(removal);
  exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-rm';");
  add_item(item("item-1", 1));

  const RemoteApplyRemovalPin pin{"apply-other", 1};
  auto pinned = claim(10'000, filter(), pin);
  ASSERT_TRUE(pinned) << pinned.error().describe();
  ASSERT_EQ(pinned->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(pinned->lease->checkpoint.item_id, "item-1");
  settle("apply-item-1");

  auto unpinned = claim();
  ASSERT_TRUE(unpinned) << unpinned.error().describe();
  ASSERT_EQ(unpinned->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(unpinned->lease->checkpoint.item_id, "item-rm");
  EXPECT_EQ(unpinned->lease->checkpoint.effect, RemoteApplyEffect::remove_same_link);

  // The open removal is resumed only under its own pin.
  auto other_pin = claim(10'000, filter(), pin);
  ASSERT_TRUE(other_pin) << other_pin.error().describe();
  EXPECT_EQ(other_pin->outcome, RemoteApplyClaimOutcome::idle);
  auto own_pin = claim(10'000, filter(), RemoteApplyRemovalPin{"apply-item-rm", 1});
  ASSERT_TRUE(own_pin) << own_pin.error().describe();
  EXPECT_EQ(own_pin->outcome, RemoteApplyClaimOutcome::resumed);
  // Without the gate a removal resumes only once its effect has started.
  auto ungated = claim(10'000, filter(false));
  ASSERT_TRUE(ungated);
  EXPECT_EQ(ungated->outcome, RemoteApplyClaimOutcome::idle);
}

TEST_F(RemoteApplyClaimTest, a_started_removal_whose_item_left_the_tree_resumes_only_for_bootstrap_absence) {
  for (const std::string operation : {"bootstrap-absence:item-rm", "apply-item-rm-other"}) {
    SCOPED_TRACE(operation);
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    ItemSpec removal = item("item-rm");
    removal.operation = operation;
    removal.intent = "apply_remote_tombstone";
    removal.effect = RemoteApplyTaskEffect::remove_same_link;
    removal.pending_action = "tombstone";
    add_item(removal);
    exec("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-rm';");
    auto first = claim();
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(first->outcome, RemoteApplyClaimOutcome::claimed);
    // The effect started, then the item's tree row went away.
    exec("UPDATE remote_apply_checkpoints SET phase='effect_started';"
         "DELETE FROM sync_tree_items WHERE item_id='item-rm';");
    auto r = claim();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->outcome, operation.starts_with("bootstrap-absence:") ? RemoteApplyClaimOutcome::resumed
                                                                       : RemoteApplyClaimOutcome::idle);
  }
}

// A removal the bootstrap of generation 5 planned for item-rm at revision 5,
// on a root whose active authority carries the Windows registration tag and
// whose scope is anchored at folder-root, after the item left the tree.
// Under a newer bootstrap baseline (6) the removal is no longer eligible; under
// its own baseline (5) it is, but its lease cannot be prepared without the
// tree row yet. Either way it is passed over and the next candidate claimed.
// The removal of an item the remote tree no longer lists is claimed only while
// its task is the current bootstrap's word that the item is gone (baseline 5
// planned it, a newer baseline 6 did not); its lease then comes from the
// item's one clean local object, found under the root anchor.
TEST_F(RemoteApplyClaimTest, a_removal_of_a_vanished_item_is_claimed_while_eligible) {
  for (const int baseline : {6, 5}) {
    SCOPED_TRACE(baseline);
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    exec("INSERT INTO root_authority_generations VALUES ('root-a',1," + blob(32, 1) + "," + blob(32, 2) + "," +
         blob(32, 3) + "," + blob(32, 4) + ",X'00112233445566778899aabbccddeeff',1,1);"
         "INSERT INTO root_authority_state VALUES ('root-a',1,0);"
         "INSERT INTO scope_root_identities VALUES ('root-a','s1','folder-root');"
         "INSERT INTO bootstrap_baselines VALUES ('root-a','cursor-" + std::to_string(baseline) + "'," +
         std::to_string(baseline) + ");");
    const std::string removal = bootstrap_absence_operation("item-rm", 5, 5);
    ItemSpec spec = item("item-rm");
    spec.operation = removal;
    spec.intent = "apply_remote_tombstone";
    spec.effect = RemoteApplyTaskEffect::remove_same_link;
    spec.pending_action = "tombstone";
    add_item(spec);
    // The bootstrap found the item gone at the revision it had applied; the
    // file (10 bytes, written at 1000 ms) sits under the root anchor at the
    // USN its link was validated at.
    exec("DELETE FROM operation_attempts WHERE operation_id='" + removal + "';"
         "DELETE FROM operation_tasks WHERE operation_id='" + removal + "';"
         "DELETE FROM sync_tree_items WHERE item_id='item-rm';"
         "UPDATE item_runtime_states SET applied_revision=5 WHERE item_id='item-rm';"
         "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
         "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
         "last_event_unix_ms,last_order) SELECT 'root-a'," + blob(32, 0x0a) + ",link.platform_local_identity,3,100,"
         "X'0102030405060708',7,'file','present','clean','item-rm','s1','{\"collision_key\":\"item-rm.txt\","
         "\"component\":\"item-rm.txt\",\"stable_parent\":{\"creation_100ns\":0,\"kind\":\"root_anchor\","
         "\"platform_key\":\"" + hex(32, 3) + "\"},\"version\":1}',10,116444736010000000,1,'ev-rm',0,1"
         " FROM platform_item_links AS link WHERE link.item_id='item-rm';");
    insert_bootstrap_absence_task(store(), root, "item-rm", 5, 5);
    add_item(item("item-1", 1));
    auto eligible = load_eligible_remote_tombstone_task(store(), as_root(root), "item-rm", as_operation(removal), 5);
    ASSERT_TRUE(eligible) << eligible.error().describe();
    EXPECT_EQ(*eligible, baseline == 5);

    // item-1's lane outranks the background removal.
    auto first = claim();
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(first->outcome, RemoteApplyClaimOutcome::claimed);
    EXPECT_EQ(first->lease->checkpoint.item_id, "item-1");
    settle("apply-item-1");

    auto r = claim();
    ASSERT_TRUE(r) << r.error().describe();
    if (baseline == 6) {
      EXPECT_NE(r->outcome, RemoteApplyClaimOutcome::claimed);
      EXPECT_EQ(number("SELECT COUNT(*) FROM remote_apply_checkpoints WHERE item_id='item-rm'"), 0);
      EXPECT_EQ(number("SELECT identity_generation FROM platform_item_links WHERE item_id='item-rm'"), 3);
      continue;
    }
    ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
    const RemoteApplyLeaseFacts& f = r->lease->facts;
    EXPECT_EQ(f.checkpoint.item_id, "item-rm");
    EXPECT_EQ(f.checkpoint.effect, RemoteApplyEffect::remove_same_link);
    EXPECT_EQ(f.checkpoint.identity_generation, 4u);
    EXPECT_EQ(f.prior_identity_generation, 3u);
    EXPECT_EQ(f.target_identity_generation, 4u);
    EXPECT_EQ(f.expected_usn, std::optional<std::uint64_t>(7));
    EXPECT_EQ(f.protected_component, "item-rm.txt");
    EXPECT_EQ(f.logical_size, 10u);
    EXPECT_EQ(f.modified_unix_ms, 1000u);
    EXPECT_EQ(f.destination_parent, std::optional<PreparedDestinationParent>(ScopeRootRelativeParent{"/"}));
    EXPECT_FALSE(f.exact_content_binding);
    EXPECT_EQ(r->notices, (std::vector<RemoteApplyNotice>{{1, remote_apply_notice_running}}));
    EXPECT_EQ(word_of("SELECT parent_form FROM remote_apply_lease_facts WHERE operation_id='" + removal + "'"),
              "scope_root_relative");
    EXPECT_EQ(number("SELECT content_fingerprint IS NULL FROM remote_apply_lease_facts WHERE operation_id='" +
                     removal + "'"),
              1);
  }
}

TEST_F(RemoteApplyClaimTest, a_started_effect_blocked_by_scope_loss_stays_resumable_without_its_tree_row) {
  add_item(item("item-1"));
  ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
  exec("UPDATE remote_apply_checkpoints SET phase='platform_acknowledged';"
       "DELETE FROM sync_tree_items WHERE item_id='item-1';");
  auto gone = claim();
  ASSERT_TRUE(gone) << gone.error().describe();
  EXPECT_EQ(gone->outcome, RemoteApplyClaimOutcome::idle);

  exec("UPDATE item_runtime_states SET conflict_state='blocked_preserving_original' WHERE item_id='item-1';"
       "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
       "source_events_json,pending_revision,apply_operation_id,blocking_reason) VALUES ('conflict-1','root-a',"
       "'item-1','s1','recovery_required','blocked_preserving_original','[]',5,'apply-item-1','scope_removed');");
  auto blocked = claim();
  ASSERT_TRUE(blocked) << blocked.error().describe();
  EXPECT_EQ(blocked->outcome, RemoteApplyClaimOutcome::resumed);
}

TEST_F(RemoteApplyClaimTest, metadata_conflict_moves_to_applying_with_the_claim) {
  add_item(item("item-1"));
  exec("UPDATE item_runtime_states SET local_mutation_state='dirty', conflict_state='detected', base_revision=4,"
       " base_content_version=1, base_content_fingerprint='fp', local_change_sequence=9 WHERE item_id='item-1';"
       "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
       "source_events_json,pending_revision,frozen_local_sequence,apply_operation_id) VALUES ('conflict-1','root-a',"
       "'item-1','s1','metadata_only','detected','[]',5,9,'apply-item-1');");
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(word_of("SELECT conflict_state FROM conflict_records"), "applying_remote_original");
  EXPECT_EQ(word_of("SELECT conflict_state FROM item_runtime_states WHERE item_id='item-1'"), "applying_remote_original");

  // An applying conflict is finished even when a newer revision arrived.
  exec("UPDATE item_runtime_states SET pending_revision=6 WHERE item_id='item-1';");
  auto again = claim();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->outcome, RemoteApplyClaimOutcome::resumed);
}

TEST_F(RemoteApplyClaimTest, durable_local_copy_conflict_moves_with_the_claim_or_not_at_all) {
  add_item(item("item-1"));
  exec("UPDATE item_runtime_states SET local_mutation_state='dirty', conflict_state='local_copy_durable',"
       " base_revision=4, base_content_version=1, base_content_fingerprint='fp', local_change_sequence=9"
       " WHERE item_id='item-1';"
       "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
       "source_events_json,base_revision,base_fingerprint,base_content_version,pending_revision,frozen_local_sequence,"
       "selected_conflict_placement_json,apply_operation_id,active_tail_generation) VALUES ('conflict-1','root-a',"
       "'item-1','s1','content_edit','local_copy_durable','[]',4,'fp',1,5,9,"
       "'{\"collision_key\":\"k\",\"original_name\":\"item-1.txt\",\"selected_name\":\"item-1 (copy).txt\","
       "\"timestamp\":\"2026-01-01 00:00:00\"}','apply-item-1',1);"
       // The preservation and upload operations are named but not stored:
       // only their absence of a preservation checkpoint matters here.
       "PRAGMA foreign_keys=OFF;"
       "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
       "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id,"
       "apply_operation_id,upload_operation_id,verified_platform_identity,verified_complete_fingerprint,"
       "detached_from_original) VALUES ('root-a','conflict-1','item-1',1,9,'local_copy_durable'," + blob(37, 0x37) +
       ",1,'preserve-item-1','apply-item-1','upload-item-1'," + blob(32, 0x32) + "," + q(hex(32, 0x99)) + ",1);"
       "PRAGMA foreign_keys=ON;"
       "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
       "reservation_owner_id,selected_name) VALUES ('root-a','s1','parent-x','k','conflict','conflict-1',"
       "'item-1 (copy).txt');");

  // One of the three moves cannot happen: nothing of the claim remains.
  exec("UPDATE conflict_generations SET generation_state='preserving_local';");
  const std::string before = tables();
  auto refused = claim();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(tables(), before);

  exec("UPDATE conflict_generations SET generation_state='local_copy_durable';");
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(word_of("SELECT conflict_state FROM conflict_records"), "applying_remote_original");
  EXPECT_EQ(word_of("SELECT generation_state FROM conflict_generations"), "applying_remote_original");
  EXPECT_EQ(word_of("SELECT conflict_state FROM item_runtime_states WHERE item_id='item-1'"),
            "applying_remote_original");
}

TEST_F(RemoteApplyClaimTest, a_dirty_item_without_a_waiting_conflict_is_not_claimed) {
  add_item(item("item-1"));
  exec("UPDATE item_runtime_states SET local_mutation_state='dirty', base_revision=4, base_content_version=1,"
       " base_content_fingerprint='fp', local_change_sequence=9 WHERE item_id='item-1';");
  const std::string before = tables();
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyClaimTest, stale_sibling_is_cancelled_with_a_notice) {
  add_stale_siblings(false);
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
  EXPECT_EQ(r->notices, (std::vector<RemoteApplyNotice>{{0, remote_apply_notice_superseded}}));
  EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE operation_id='apply-old-item-1'"), "cancelled");
}

// A placeholder creation planned for an older revision of its item is never
// ready to run: the scan cancels it with the stale candidate, and it does not
// count as outstanding placeholder work.
TEST_F(RemoteApplyClaimTest, a_stale_placeholder_creation_is_cancelled_and_not_counted_as_outstanding_work) {
  add_stale_siblings(true);
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->outcome, RemoteApplyClaimOutcome::idle);
  EXPECT_EQ(r->notices, (std::vector<RemoteApplyNotice>{{0, remote_apply_notice_superseded}}));
  EXPECT_EQ(word_of("SELECT state FROM operation_attempts WHERE operation_id='place-old-item-1'"), "cancelled");
  auto next = claim();
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_EQ(next->outcome, RemoteApplyClaimOutcome::idle);
}

TEST_F(RemoteApplyClaimTest, broken_stored_data_fails_and_changes_nothing) {
  add_item(item("item-1"));
  // The definition trigger forbids edits; it is dropped so each case can
  // break one stored fact and put it back.
  exec("DROP TRIGGER operation_tasks_immutable;");
  struct Case {
    const char* name;
    std::string breakage;
    std::string repair;
  };
  const std::string payload = payload_document(RemoteApplyTaskEffect::update_online_only, 0);
  const std::vector<Case> cases = {
      {"two affected identities", "UPDATE operation_tasks SET affected_identities='[\"item-1\",\"item-2\"]';",
       "UPDATE operation_tasks SET affected_identities='[\"item-1\"]';"},
      {"no expected revision", "UPDATE operation_tasks SET expected_revision=NULL;",
       "UPDATE operation_tasks SET expected_revision=5;"},
      {"undecodable payload", "UPDATE operation_tasks SET payload='{\"payload\":{\"Nope\":{}},\"guards\":[]}';",
       "UPDATE operation_tasks SET payload=" + q(payload) + ";"},
      {"unknown content presence",
       "PRAGMA ignore_check_constraints=ON; UPDATE item_runtime_states SET content_presence='hologram';"
       " PRAGMA ignore_check_constraints=OFF;",
       "UPDATE item_runtime_states SET content_presence='online_only';"},
      // The next attempt would be numbered past the largest integer.
      {"latest attempt at the largest number", "UPDATE operation_attempts SET attempt_number=9223372036854775807;",
       "UPDATE operation_attempts SET attempt_number=0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.breakage);
    const std::string before = tables();
    auto r = claim();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().category == StoreErrorCategory::invalid_stored_data ||
                r.error().journal_category == "invalid_stored_data")
        << r.error().describe();
    EXPECT_EQ(tables(), before);
    EXPECT_FALSE(conn().in_transaction());
    exec(c.repair);
  }
  auto repaired = claim();
  ASSERT_TRUE(repaired) << repaired.error().describe();
  EXPECT_EQ(repaired->outcome, RemoteApplyClaimOutcome::claimed);
}

TEST_F(RemoteApplyClaimTest, more_than_512_open_checkpoints_fail_the_call) {
  add_item(item("item-1"));
  ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
  // Copies of the open checkpoint under other operations of the same item.
  exec("DROP TRIGGER operation_tasks_immutable;");
  std::string sql;
  for (int i = 0; i < 512; ++i) {
    const std::string op = q("apply-copy-" + std::to_string(i));
    sql += "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
           "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,"
           "created_order) SELECT root_key," + op + ",plan_id,generation,intent,executor_family,priority,"
           "source_event_ids,affected_identities,expected_revision,preconditions,payload,'key-'||" + op +
           ",100 FROM operation_tasks WHERE operation_id='apply-item-1';"
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-a'," + op +
           ",1,'running');"
           "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,"
           "revision,link_token,identity_generation,effect,expected_prior_presence,phase) SELECT root_key," + op +
           ",'key-'||" + op + ",1,item_id,revision,link_token,identity_generation,effect,expected_prior_presence,"
           "phase FROM remote_apply_checkpoints WHERE operation_id='apply-item-1';";
  }
  exec("BEGIN;" + sql + "COMMIT;");
  const std::string before = tables();
  auto r = claim();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(tables(), before);
  exec("DELETE FROM remote_apply_checkpoints WHERE operation_id='apply-copy-0';");
  auto at_limit = claim();
  ASSERT_TRUE(at_limit) << at_limit.error().describe();
  EXPECT_EQ(at_limit->outcome, RemoteApplyClaimOutcome::resumed);
}

TEST_F(RemoteApplyClaimTest, two_racing_claims_never_take_the_same_candidate_twice) {
  add_item(item("item-1"));
  auto other = create_state_store_file(path());
  ASSERT_TRUE(other) << other.error().describe();
  std::atomic<int> ready{0};
  std::vector<std::expected<RemoteApplyClaim, StoreError>> results(2, std::unexpected(StoreError::not_found()));
  auto race = [&](StateStore& s, std::size_t slot) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    results[slot] = claim_remote_apply_batch(s, as_root(root), 10'000, std::nullopt, filter(), 1);
  };
  std::thread a(race, std::ref(store()), 0);
  std::thread b(race, std::ref(*other), 1);
  a.join();
  b.join();

  int claimed = 0;
  for (const auto& r : results) {
    if (r) {
      EXPECT_TRUE(r->outcome == RemoteApplyClaimOutcome::claimed || r->outcome == RemoteApplyClaimOutcome::resumed);
      claimed += r->outcome == RemoteApplyClaimOutcome::claimed;
    } else {
      // The loser of a lock upgrade is refused by the database, not applied.
      EXPECT_EQ(r.error().category, StoreErrorCategory::database) << r.error().describe();
    }
  }
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM remote_apply_checkpoints"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number>0"), 1);
  EXPECT_EQ(number("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'"), 4);
}

TEST_F(RemoteApplyClaimTest, failed_commit_leaves_no_part_of_the_claim) {
  add_item(item("item-1"));
  const std::string before = tables();
  conn().fail_next_commit_for_testing();
  auto r = claim();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::database);
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(tables(), before);

  // What a restart finds.
  restart();
  EXPECT_EQ(tables(), before);
  auto again = claim();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(again->lease->checkpoint.attempt_number, 1u);
  EXPECT_EQ(again->lease->checkpoint.identity_generation, 4u);
}

// A run may stop at any point of the road between the claim and the writer
// commit; whatever it left behind must open again and carry on.
TEST_F(RemoteApplyClaimTest, a_claim_resumes_after_a_restart_wherever_its_run_stopped) {
  struct Case {
    const char* name;
    bool refresh;
    std::function<void(const RemoteApplyCheckpointRecord&)> stop;  // what the run did before it stopped
    std::int64_t due;                                              // the first time the claim resumes
    RemoteApplyPhaseStep next;                                     // the resumed apply's next step
  };
  auto step = [this](RemoteApplyPhaseStep s) {
    auto r = advance_remote_apply_phase(store(), as_root(root), as_operation("apply-item-1"), s);
    ASSERT_TRUE(r) << r.error().describe();
  };
  const std::vector<Case> cases = {
      {"right after the claim", false, [](const auto&) {}, 10'000, RemoteApplyPhaseStep::cache_committed},
      {"after a phase step", false, [&](const auto&) { step(RemoteApplyPhaseStep::cache_committed); }, 10'000,
       RemoteApplyPhaseStep::handle_inspected},
      {"abandoned with nothing newer",
       false,
       [this](const RemoteApplyCheckpointRecord& c) {
         RemoteApplyOutcome abandoned;
         abandoned.kind = RemoteApplyOutcomeKind::abandoned;
         auto r = settle_remote_apply_outcome(store(), as_root(root), c, abandoned, 10'100);
         ASSERT_TRUE(r) << r.error().describe();
         EXPECT_EQ(*r, RemoteApplySettlement::unchanged);
       },
       10'000, RemoteApplyPhaseStep::cache_committed},
      {"interrupted on the retry ladder",
       false,
       [&](const auto&) {
         step(RemoteApplyPhaseStep::cache_committed);
         auto r = interrupt_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), 10'000);
         ASSERT_TRUE(r) << r.error().describe();
         EXPECT_EQ(*r, 11'000);
       },
       11'000, RemoteApplyPhaseStep::handle_inspected},
      {"interrupted by a stopped run",
       false,
       [this](const auto&) {
         auto r = retry_interrupted_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), 10'000);
         ASSERT_TRUE(r) << r.error().describe();
       },
       10'050, RemoteApplyPhaseStep::cache_committed},
      {"refresh parked by the download-traffic block",
       true,
       [this](const auto&) {
         auto r = defer_refresh_for_download_traffic_block(store(), as_root(root), as_operation("apply-item-1"), 50'000);
         ASSERT_TRUE(r) << r.error().describe();
       },
       10'000, RemoteApplyPhaseStep::cache_committed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    ItemSpec s = item("item-1");
    if (c.refresh) {
      s.intent = "refresh_resident_content";
      s.effect = RemoteApplyTaskEffect::refresh_resident;
    }
    add_item(s);
    auto first = claim();
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(first->outcome, RemoteApplyClaimOutcome::claimed);
    c.stop(first->lease->checkpoint);
    const std::string stopped = tables();

    restart();
    EXPECT_EQ(tables(), stopped);
    if (c.due > 10'000) {
      auto early = claim(c.due - 1);
      ASSERT_TRUE(early) << early.error().describe();
      EXPECT_NE(early->outcome, RemoteApplyClaimOutcome::resumed);
    }
    auto again = claim(c.due);
    ASSERT_TRUE(again) << again.error().describe();
    ASSERT_EQ(again->outcome, RemoteApplyClaimOutcome::resumed);
    EXPECT_EQ(again->lease->checkpoint.operation_id, "apply-item-1");
    EXPECT_EQ(again->lease->checkpoint.attempt_number, 1u);
    EXPECT_EQ(again->lease->context, first->lease->context);

    // The resumed attempt, held up by traffic or not, opens again and goes on.
    restart();
    step(c.next);
    restart();
    EXPECT_EQ(number("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number>0"), 1);
  }
}

TEST_F(RemoteApplyClaimTest, a_claim_that_ended_before_its_commit_leaves_a_store_that_opens) {
  struct Case {
    const char* name;
    std::function<void(const RemoteApplyCheckpointRecord&)> end;
    std::string attempt;  // state/category afterwards
  };
  // Only an apply whose effect started is ended by its settlement.
  auto settle_as = [this](const RemoteApplyCheckpointRecord& c, RemoteApplyOutcomeKind kind) {
    RemoteApplyOutcome outcome;
    outcome.kind = kind;
    auto r = settle_remote_apply_outcome(store(), as_root(root), c, outcome, 10'100);
    ASSERT_TRUE(r) << r.error().describe();
  };
  auto start_effect = [this] {
    for (auto s : {RemoteApplyPhaseStep::cache_committed, RemoteApplyPhaseStep::handle_inspected,
                   RemoteApplyPhaseStep::effect_started}) {
      auto r = advance_remote_apply_phase(store(), as_root(root), as_operation("apply-item-1"), s);
      ASSERT_TRUE(r) << r.error().describe();
    }
  };
  const std::vector<Case> cases = {
      {"the file was not what the claim expected",
       [&](const auto& c) {
         start_effect();
         settle_as(c, RemoteApplyOutcomeKind::mismatch);
       },
       "blocked/dependency"},
      {"abandoned under a newer revision",
       [&](const auto& c) {
         start_effect();
         exec("UPDATE item_runtime_states SET pending_revision=6 WHERE item_id='item-1';");
         settle_as(c, RemoteApplyOutcomeKind::abandoned);
       },
       "cancelled/remote_metadata_invalidated"},
      {"failed before its effect",
       [this](const auto&) {
         auto r = fail_remote_apply_attempt(store(), as_root(root), as_operation("apply-item-1"), 10'100);
         ASSERT_TRUE(r) << r.error().describe();
       },
       "terminal_failed/execution_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    add_item(item("item-1"));
    auto first = claim();
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_EQ(first->outcome, RemoteApplyClaimOutcome::claimed);
    c.end(first->lease->checkpoint);
    const std::string ended = tables();

    restart();
    EXPECT_EQ(tables(), ended);
    EXPECT_EQ(word_of("SELECT state||'/'||failure_category FROM operation_attempts WHERE attempt_number=1"),
              c.attempt);
    auto later = claim(100'000);
    ASSERT_TRUE(later) << later.error().describe();
    EXPECT_NE(later->outcome, RemoteApplyClaimOutcome::resumed);
    EXPECT_EQ(number("SELECT COUNT(*) FROM operation_attempts WHERE operation_id='apply-item-1'"
                     " AND attempt_number>0"),
              1);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// The lease preparation seen through claims: the fixture's checkpoints are
// the claim's own.
class RemoteApplyLeasePreparationTest : public RemoteApplyClaimTest {};

TEST_F(RemoteApplyLeasePreparationTest, binding_digest_matches_its_framing) {
  RemoteApplyLeaseFacts f;
  f.checkpoint.operation_id = "op-12345";
  f.checkpoint.attempt_number = 2;
  f.checkpoint.revision = 9;
  f.checkpoint.link_token = LinkToken(LinkToken::Bytes{});
  f.checkpoint.identity_generation = 5;
  f.modified_unix_ms = 1000;
  f.prior_identity_generation = 4;
  f.target_identity_generation = 5;
  f.target_file_identity = std::vector<std::uint8_t>(64, 0x01);
  f.destination_parent = ScopeRootRelativeParent{"/a"};
  f.protected_component = "x";
  f.item_kind = RemoteItemKind::file;
  f.exact_content_binding = ExactRemoteContentBinding{3, 10, ContentFingerprint::md5(Digest16{}), false};

  // The same framing written out byte by byte.
  std::vector<std::uint8_t> b;
  auto be = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto text = [&](std::string_view t) { b.insert(b.end(), t.begin(), t.end()); };
  text("velmora-sync/remote-apply-binding/v1");
  be(6); text("root-a");
  be(8); text("op-12345");
  be(2); be(9); be(1000);
  b.push_back(0);  // no source file key
  be(4); be(5);
  be(64); b.insert(b.end(), 64, 0x01);
  b.push_back(1); be(2); text("/a");
  be(1); text("x");
  b.push_back(1);  // file
  b.push_back(0);  // no USN
  be(3); be(10); b.push_back(1); be(16); b.insert(b.end(), 16, 0x00);
  b.insert(b.end(), 32, 0x00);
  be(5);
  EXPECT_EQ(remote_apply_binding_digest(as_root("root-a"), f), sha256(b));
}

TEST_F(RemoteApplyLeasePreparationTest, relocation_has_no_content_binding) {
  ItemSpec s = item("item-1");
  s.effect = RemoteApplyTaskEffect::relocate_same_link;
  add_item(s);
  auto r = claim();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_FALSE(r->lease->facts.exact_content_binding);
  EXPECT_EQ(number("SELECT content_version IS NULL AND content_fingerprint IS NULL FROM remote_apply_lease_facts"), 1);
  EXPECT_FALSE(r->lease->relocate_echo_settled);
}

TEST_F(RemoteApplyLeasePreparationTest, a_stored_context_that_is_not_its_own_encoding_fails_the_resume) {
  add_item(item("item-1"));
  ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
  exec("UPDATE remote_apply_checkpoints SET prepared_context_json=' '||prepared_context_json;");
  const std::string before = tables();
  auto r = claim();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(tables(), before);
}

TEST_F(RemoteApplyLeasePreparationTest, a_moved_link_generation_refuses_a_fresh_lease) {
  add_item(item("item-1"));
  ASSERT_EQ(claim()->outcome, RemoteApplyClaimOutcome::claimed);
  // Drop the prepared lease and move the link on: the checkpoint's epoch is
  // no longer the link's.
  exec("DELETE FROM remote_apply_lease_facts;"
       "UPDATE remote_apply_checkpoints SET prepared_context_json=NULL;"
       "UPDATE platform_item_links SET identity_generation=9 WHERE item_id='item-1';");
  const std::string before = tables();
  auto r = claim();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  EXPECT_EQ(tables(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
