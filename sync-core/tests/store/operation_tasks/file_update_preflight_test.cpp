#include "store/operation_tasks/file_update_preflight.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/operation_tasks/file_update_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreCheckFailure;

core::UploadPreflightRequest request(std::int64_t attempt = 1, std::int64_t lease = 7) {
  core::UploadPreflightRequest r{as_operation("up-1"), attempt, lease, {}};
  r.request_key.fill(0x6b);
  return r;
}

core::UploadPreflightEvidence evidence() {
  core::UploadPreflightEvidence e;
  e.number = 42;
  e.bytes.fill(0x5e);
  return e;
}

class FileUpdatePreflightTest : public FileUpdateStoreTest {
 protected:
  std::expected<core::UploadPreflightResolution, StoreCheckFailure> preflight(
      const core::UploadPreflightRequest& r = request()) {
    return core::preflight_upload_echo_request(store(), as_root("root-a"), r, evidence());
  }
  std::expected<core::UploadPreflightResolution, StoreCheckFailure> resolve(
      const core::UploadPreflightRequest& r = request()) {
    return core::resolve_upload_echo_request(store(), as_root("root-a"), r, evidence());
  }
};

TEST_F(FileUpdatePreflightTest, a_running_update_resolves_its_path_and_a_known_digest) {
  auto r = preflight();
  ASSERT_TRUE(r.has_value()) << core::word(r.error());
  EXPECT_EQ(r->remote_path, (std::vector<std::string>{"Shared", "docs", "a.txt"}));
  EXPECT_EQ(r->operation_id.view(), "up-1");
  EXPECT_EQ(r->attempt_number, 1);
  EXPECT_EQ(r->lease_generation, 7);
  EXPECT_EQ(r->request_key, request().request_key);
  EXPECT_EQ(r->evidence, evidence());
  // Computed from the fixture's facts by an independent script.
  EXPECT_EQ(core::hex_lower(r->preflight_digest), "8f5b5858980ee9fe14e79fb6b9c5c9afe4730d387344ee000c51483d3302f3f7");
}

TEST_F(FileUpdatePreflightTest, the_same_facts_give_the_same_digest_and_any_changed_fact_another) {
  auto first = resolve();
  auto again = resolve();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->preflight_digest, again->preflight_digest);

  run("UPDATE sync_scopes SET role='collaborator'");
  auto role = resolve();
  ASSERT_TRUE(role);
  EXPECT_NE(role->preflight_digest, first->preflight_digest);

  auto other_evidence = evidence();
  other_evidence.bytes[39] = 0;
  auto changed = core::resolve_upload_echo_request(store(), as_root("root-a"), request(), other_evidence);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->preflight_digest, role->preflight_digest);
}

TEST_F(FileUpdatePreflightTest, the_path_starts_at_the_scope_path) {
  run("UPDATE sync_tree_items SET parent_item_id='scope-root' WHERE item_id='item-1'");
  rewrite_echo_parent("scope-root");
  auto in_root = resolve();
  ASSERT_TRUE(in_root) << core::word(in_root.error());
  EXPECT_EQ(in_root->remote_path, (std::vector<std::string>{"Shared", "a.txt"}));

  run("UPDATE sync_scopes SET virtual_path='/'");
  auto at_slash = resolve();
  ASSERT_TRUE(at_slash) << core::word(at_slash.error());
  EXPECT_EQ(at_slash->remote_path, (std::vector<std::string>{"a.txt"}));
}

TEST_F(FileUpdatePreflightTest, each_disagreeing_fact_is_refused_and_nothing_is_written) {
  const std::string other_placement = placement_json("docs/b.txt", "b.txt", "platform_directory", folder_key_hex, 555);
  struct Case {
    const char* name;
    std::function<void()> change;
    StoreCheckFailure expected;
    core::UploadPreflightRequest req = request();
  };
  const std::vector<Case> cases = {
      {"no echo of the operation", [&] { run("DELETE FROM mutation_echo_expectations"); }, StoreCheckFailure::refused},
      {"undecodable task", [&] { rewrite_task("upload_content", "{}"); }, StoreCheckFailure::refused},
      {"upload under another intent",
       [&] {
         rewrite_task("reconcile_local_observation",
                      stored_document(core::OperationPayload(file_update_upload())));
       },
       StoreCheckFailure::refused},
      {"attempt of another number", [] {}, StoreCheckFailure::invalid, request(2, 7)},
      {"new lease on the attempt", [] {}, StoreCheckFailure::invalid, request(1, 6)},
      {"attempt no longer running", [&] { run("UPDATE operation_attempts SET state='waiting_retry'"); },
       StoreCheckFailure::invalid},
      {"a later attempt started",
       [&] { run("INSERT INTO operation_attempts VALUES ('root-a','up-1',2,'running',8,NULL,2000,NULL,0,NULL,0)"); },
       StoreCheckFailure::invalid},
      {"remote change pending",
       [&] { run("UPDATE item_runtime_states SET pending_remote_action='metadata',pending_revision=9"); },
       StoreCheckFailure::invalid},
      {"item dirty without a newer save or superseded bind",
       [&] { run("UPDATE item_runtime_states SET local_mutation_state='dirty',local_change_sequence=6"); },
       StoreCheckFailure::invalid},
      {"tree item tombstoned", [&] { run("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'"); },
       StoreCheckFailure::invalid},
      {"tree ahead of the applied revision",
       [&] { run("UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1'"); }, StoreCheckFailure::invalid},
      {"object moved elsewhere",
       [&] { run("UPDATE local_objects SET current_placement='" + other_placement + "'"); },
       StoreCheckFailure::invalid},
      {"object no longer dirty", [&] { run("UPDATE local_objects SET dirty_state='clean'"); },
       StoreCheckFailure::invalid},
      {"item moved to another parent",
       [&] { run("UPDATE sync_tree_items SET parent_item_id='scope-root' WHERE item_id='item-1'"); },
       StoreCheckFailure::invalid},
      {"scope only readable", [&] { run("UPDATE sync_scopes SET role='viewer'"); }, StoreCheckFailure::invalid},
      {"runtime base above the expected revision",
       [&] { run("UPDATE item_runtime_states SET base_revision=9"); }, StoreCheckFailure::invalid},
      {"runtime base below the expected revision without a proven lineage",
       [&] { run("UPDATE item_runtime_states SET base_revision=7"); }, StoreCheckFailure::invalid},
      {"no runtime base content version", [&] { run("UPDATE item_runtime_states SET base_content_version=NULL"); },
       StoreCheckFailure::invalid},
      {"no scope root recorded", [&] { run("DELETE FROM scope_root_identities"); }, StoreCheckFailure::refused},
      {"scope path not rooted", [&] { run("UPDATE sync_scopes SET virtual_path='Shared'"); },
       StoreCheckFailure::refused},
      {"tree cycle below the scope root",
       [&] { run("UPDATE sync_tree_items SET parent_item_id='item-1' WHERE item_id='folder-1'"); },
       StoreCheckFailure::precondition_failed},
      {"reserved name on the way up", [&] { run("UPDATE sync_tree_items SET name='CON' WHERE item_id='folder-1'"); },
       StoreCheckFailure::precondition_failed},
      {"name ending in a dot", [&] { run("UPDATE sync_tree_items SET name='docs.' WHERE item_id='folder-1'"); },
       StoreCheckFailure::precondition_failed},
      {"a file where a folder must be",
       [&] { run("UPDATE sync_tree_items SET kind='file' WHERE item_id='folder-1'"); },
       StoreCheckFailure::precondition_failed},
      {"ancestor tombstoned", [&] { run("UPDATE sync_tree_items SET tombstone=1 WHERE item_id='folder-1'"); },
       StoreCheckFailure::precondition_failed},
      {"object edited again after the echo", [&] { run("UPDATE local_objects SET local_change_sequence=7"); },
       StoreCheckFailure::precondition_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change();
    const std::string before = snapshot();
    auto r = preflight(c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << core::word(r.error());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(FileUpdatePreflightTest, a_newer_edit_is_busy_inside_and_a_failed_precondition_outside) {
  run("UPDATE local_objects SET local_change_sequence=7");
  auto inner = resolve();
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), StoreCheckFailure::busy);
  auto outer = preflight();
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error(), StoreCheckFailure::precondition_failed);
}

// `folders` folders between the scope root and docs.
std::string deep_chain(int folders) {
  std::string rows = "BEGIN;";
  std::string parent = "scope-root";
  for (int i = 0; i < folders; ++i) {
    const std::string id = "deep-" + std::to_string(i);
    rows += "INSERT INTO sync_tree_items VALUES ('root-a','" + id + "','" + parent + "','scope-1','folder','d" +
            std::to_string(i) + "',2,0,0,1,NULL,NULL);";
    parent = id;
  }
  return rows + "UPDATE sync_tree_items SET parent_item_id='" + parent + "' WHERE item_id='folder-1';COMMIT;";
}

TEST_F(FileUpdatePreflightTest, more_than_256_items_on_the_way_up_end_the_walk) {
  // The file, docs, 253 folders and the scope root: 256 items.
  run(deep_chain(253));
  auto fits = resolve();
  ASSERT_TRUE(fits) << core::word(fits.error());
  EXPECT_EQ(fits->remote_path.size(), 256u);

  reset();
  run(deep_chain(254));
  auto r = resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreCheckFailure::precondition_failed);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
