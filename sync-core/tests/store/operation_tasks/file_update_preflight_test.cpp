#include "store/operation_tasks/file_update_preflight.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreCheckFailure;

class FileUpdatePreflightTest : public FileUpdateStoreTest {
 protected:
  std::expected<core::UploadPreflightResolution, StoreCheckFailure> preflight(
      const core::UploadPreflightRequest& r = running_update_attempt()) {
    return core::preflight_upload_echo_request(store(), as_root("root-a"), r, update_evidence());
  }
  std::expected<core::UploadPreflightResolution, StoreCheckFailure> resolve(
      const core::UploadPreflightRequest& r = running_update_attempt()) {
    return core::resolve_upload_echo_request(store(), as_root("root-a"), r, update_evidence());
  }
};

TEST_F(FileUpdatePreflightTest, a_running_update_resolves_its_path_and_a_known_digest) {
  auto r = preflight();
  ASSERT_TRUE(r.has_value()) << core::word(r.error());
  EXPECT_EQ(r->remote_path, (std::vector<std::string>{"Shared", "docs", "a.txt"}));
  EXPECT_EQ(r->operation_id.view(), "up-1");
  EXPECT_EQ(r->attempt_number, 1);
  EXPECT_EQ(r->lease_generation, 7);
  EXPECT_EQ(r->request_key, running_update_attempt().request_key);
  EXPECT_EQ(r->evidence, update_evidence());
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

  auto other_evidence = update_evidence();
  other_evidence.bytes[39] = 0;
  auto changed = core::resolve_upload_echo_request(store(), as_root("root-a"), running_update_attempt(), other_evidence);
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
    core::UploadPreflightRequest req = running_update_attempt();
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
      {"attempt of another number", [] {}, StoreCheckFailure::invalid, running_update_attempt(2, 7)},
      {"new lease on the attempt", [] {}, StoreCheckFailure::invalid, running_update_attempt(1, 6)},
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


// The upload follows the rename "ns-source" (handed off to "ns-target",
// echoed at revision 8) and carries the base the rename recorded.
class FollowupPreflightTest : public FileUpdatePreflightTest {
 protected:
  static core::UploadContentPayloadV1 followup_upload(std::uint64_t base_size) {
    core::UploadContentPayloadV1 u = file_update_upload();
    u.snapshot_provenance.local_object_id = core::LocalObjectId(filled<32>(0x0a));
    u.snapshot_provenance.sequence = 6;
    u.namespace_content_followup = core::NamespaceContentFollowupV1{"ns-source", "ns-target", 8, 8, 3, "fp-8",
                                                                    base_size};
    return u;
  }
  void write_followup(std::uint64_t base_size) {
    run("INSERT INTO operation_tasks VALUES ('root-a','ns-source','plan',1,'reconcile_local_observation','metadata',"
        "'p4_background','[\"ev-5\"]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":"
        "{\"content_followup\":true}}}','idem-ns-source',2),('root-a','ns-target','plan',1,'rename_remote_item',"
        "'mutation','p3_user_mutation','[\"ev-5\"]','[\"item-1\"]',7,'[]','{}','idem-ns-target',3);"
        "INSERT INTO operation_attempts VALUES ('root-a','ns-target',1,'succeeded',1,NULL,1,2,0,NULL,0);"
        "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
        "observed_modified_100ns,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) "
        "VALUES ('root-a','ev-5'," + x(object_id_hex) + ",5,'cfapi','renamed'," + x(file_key_hex) +
        ",2,100,12,3,'ns-source','settled',0,5,zeroblob(32));"
        "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
        "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
        "expected_parent_item_id,expected_revision,response_state,scan_state,echo_state,"
        "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'ns-source'," + x(hex(32, 0x32)) + "," +
        x(object_id_hex) + ",5,'rename','file','item-1','folder-1',7,'responded','pending','echoed',8,0);"
        "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ns-source','ns-target',0);");
    rewrite_task("upload_content", stored_document(core::OperationPayload(followup_upload(base_size))));
  }
};

TEST_F(FollowupPreflightTest, a_content_upload_after_a_rename_rests_on_the_renames_base) {
  write_followup(10);
  auto r = resolve();
  ASSERT_TRUE(r) << core::word(r.error());
  EXPECT_EQ(r->remote_path, (std::vector<std::string>{"Shared", "docs", "a.txt"}));

  reset();
  write_followup(11);
  auto other_base = resolve();
  ASSERT_FALSE(other_base);
  EXPECT_EQ(other_base.error(), StoreCheckFailure::invalid);

  reset();
  write_followup(10);
  run("UPDATE operation_attempts SET state='failed' WHERE operation_id='ns-target'");
  auto unfinished_rename = resolve();
  ASSERT_FALSE(unfinished_rename);
  EXPECT_EQ(unfinished_rename.error(), StoreCheckFailure::invalid);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
