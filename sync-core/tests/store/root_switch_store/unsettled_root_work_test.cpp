#include "store/root_switch_store/unsettled_root_work.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/root_switch_store/root_switch_fixture.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using P = RootPlatformState;
using test::blob;

// "old" was switched away from; "live" is the current root.
class UnsettledRootWork : public RootSwitchStoreTest {
 public:
  void SetUp() override {
    RootSwitchStoreTest::SetUp();
    old_ = retired_binding("old", "C:\\Old", 1, 1);
    add_authority("old", old_, 1, false);
    add_platform("old", old_);
    run("INSERT INTO sync_roots (root_key) VALUES ('live')");
    const RetainedRootBinding live = binding("live", "D:\\Live", 7, P::current);
    add_platform("live", live);
    store_document(document(2, {old_, live}));
  }

  bool unsettled(std::string_view key = "live") {
    auto r = root_has_unsettled_attempts(store(), test::as_root(key));
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }

  // A task of `root` and its attempts; attempt columns after the key:
  // state, lease, not-before, started, finished, retries, category,
  // checkpoint revision.
  void task(const std::string& root, const std::string& id, const std::string& intent, const std::string& family,
            const std::string& payload = "{}") {
    run("INSERT INTO operation_tasks VALUES (?1, ?2, 'plan', 1, ?3, ?4, 'p2_safety', '[]', '[]', NULL, '[]', ?5,"
        " ?6, 0)",
        {root, id, intent, family, payload, "idem-" + id});
  }
  void attempt(const std::string& root, const std::string& id, const std::string& row) {
    run("INSERT INTO operation_attempts VALUES ('" + root + "', '" + id + "', " + row + ")");
  }

  // A dirty local object of `root` whose head observation (sequence 1) is a
  // pending, unplanned "created" from the watcher.
  void dirty_object(const std::string& root) {
    run("INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,current_modified_100ns,"
        "local_change_sequence,last_event_id,last_event_unix_ms,last_order) VALUES ('" +
        root + "'," + blob(32, 0xa1) + "," + blob(32, 0xb1) + ",1,7,'file','present','dirty'," +
        test::placement("a.txt") + ",10,0,1,'e',0,1)");
    run("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
        "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('" +
        root + "','ev-1'," + blob(32, 0xa1) + ",1,'watcher_scan','created'," + blob(32, 0xb1) +
        ",1,7,10,0,'pending',0,1," + blob(32, 0xd1) + ")");
  }

  RetainedRootBinding old_;
};

TEST_F(UnsettledRootWork, registry_decides_before_any_work_table) {
  EXPECT_FALSE(unsettled("live"));
  EXPECT_TRUE(unsettled("old")) << "a retired root is never the settled one";
  EXPECT_TRUE(unsettled("elsewhere"));

  // A disconnected current root is not settled either.
  RetainedRootBinding live = binding("live", "D:\\Live", 7, P::current);
  live.normal_disconnect = facts("live", 1, 1, 1, 1);
  live.normal_disconnect->operation = live.operation;
  add_authority("live", live, 1, false);
  RootSwitchRegistry next = document(3, {old_, live});
  store_document(next);
  EXPECT_TRUE(unsettled("live"));
}

TEST_F(UnsettledRootWork, no_registry_is_settled) {
  std::filesystem::remove(path());
  open();
  EXPECT_FALSE(unsettled("anything"));
}

TEST_F(UnsettledRootWork, leftover_rows_of_a_retired_root) {
  const std::string placeholder_payload =
      R"({"payload":{"PlaceholderMaterialization":{"task":{"CreatePlaceholder":{"materialization_mode":)"
      R"("CreateIfMissing"}}}}})";
  struct Case {
    const char* name;
    std::function<void(UnsettledRootWork&)> write;
    bool unsettled;
  };
  const std::vector<Case> cases = {
      {"started running attempt",
       [](auto& t) {
         t.task("old", "op-1", "upsert_metadata", "remote_apply");
         t.attempt("old", "op-1", "1, 'running', 1, NULL, 100, NULL, 0, NULL, 0");
       },
       true},
      {"the same attempt succeeded",
       [](auto& t) {
         t.task("old", "op-1", "upsert_metadata", "remote_apply");
         t.attempt("old", "op-1", "1, 'succeeded', 1, NULL, 100, 200, 0, NULL, 0");
       },
       false},
      {"an attempt that never started",
       [](auto& t) {
         t.task("old", "op-1", "upsert_metadata", "remote_apply");
         t.attempt("old", "op-1", "1, 'pending', NULL, NULL, NULL, NULL, 0, NULL, 0");
       },
       false},
      {"placeholder attempt superseded by a later success",
       [&](auto& t) {
         t.task("old", "op-1", "create_placeholder", "platform", placeholder_payload);
         t.attempt("old", "op-1", "1, 'runnable', 1, NULL, 100, NULL, 0, NULL, 0");
         t.attempt("old", "op-1", "2, 'succeeded', 2, NULL, 200, 300, 0, NULL, 0");
       },
       false},
      {"later success under an older lease",
       [&](auto& t) {
         t.task("old", "op-1", "create_placeholder", "platform", placeholder_payload);
         t.attempt("old", "op-1", "1, 'runnable', 3, NULL, 100, NULL, 0, NULL, 0");
         t.attempt("old", "op-1", "2, 'succeeded', 2, NULL, 200, 300, 0, NULL, 0");
       },
       true},
      {"dirty object with only its plain pending change", [](auto& t) { t.dirty_object("old"); }, false},
      {"the same change with a captured snapshot",
       [](auto& t) {
         t.dirty_object("old");
         t.run("INSERT INTO stable_content_snapshots VALUES ('old'," + blob(32, 0xa1) + ",1," + blob(32, 0xb1) +
               ",1,10,'md5'," + blob(16, 0x55) + ",7,0,NULL,NULL,'stable',NULL,NULL,0)");
       },
       true},
      {"the current root's own running attempt",
       [](auto& t) {
         t.task("live", "op-1", "upsert_metadata", "remote_apply");
         t.attempt("live", "op-1", "1, 'running', 1, NULL, 100, NULL, 0, NULL, 0");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    SetUp();
    c.write(*this);
    EXPECT_EQ(unsettled("live"), c.unsettled);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
