#include "store/operation_tasks/namespace_content_followup.h"

#include <gtest/gtest.h>

#include <string>

#include "model/operation/upload_digests.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_preflight.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::NamespaceContentFollowupRequest;

// The file "a.txt" (item-1, local object 0x0a..., generation 2) was renamed
// at sequence 5 (operation "ren-1", handed off to the remote move "mv-1",
// which succeeded; echoed at revision 9) and edited again at sequence 6 from
// its base revision 8.
const std::string followup_placement = object_placement(true);
constexpr std::string_view planned_id = "6f91532e47ee3796c95f6c96575ab4b9012ee601c39384e7187851357ef9dfb3";
const std::string planned_client_mutation_hex = "f6952a3f8e03ba2e054bdb3b31de6af1155444829618f6a6a3da9044c83e23fb";

// The stored JSON form of a byte string: its bytes as decimals.
std::string byte_array_text(const std::string& hex_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < hex_text.size(); i += 2) {
    if (i != 0) out += ',';
    out += std::to_string(std::stoi(hex_text.substr(i, 2), nullptr, 16));
  }
  return out + "]";
}

std::string journal_row(const std::string& event, int sequence, const std::string& kind) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','" + event + "'," + x(object_id_hex) + "," + std::to_string(sequence) +
         ",'watcher_scan','" + kind + "'," + x(file_key_hex) + ",2,100,X'0102030405060709',500,12,3,NULL,'" +
         followup_placement + "',NULL,NULL,NULL,'settled',0," + std::to_string(sequence) + ",zeroblob(32));";
}

std::string followup_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/Shared','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','Shared',1,0,0,1,NULL,"
         "NULL),('root-a','folder-1','scope-root','scope-1','folder','docs',2,0,0,1,NULL,NULL),"
         "('root-a','item-1','folder-1','scope-1','file','a.txt',9,0,0,1,10,'fp-9');"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "base_revision,base_content_version,base_content_fingerprint,platform_identity_generation) VALUES "
         "('root-a','item-1','scope-1',9,'active','present','online_only','clean','none','none','unspecified',8,3,"
         "'fp-8',2);"
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",2,100,X'0102030405060709',500,'file','present','dirty','item-1','scope-1','" + followup_placement +
         "',12,3,6,8,10,'fp-8',3,'ev-6',0,1);" +
         journal_row("ev-5", 5, "renamed") + journal_row("ev-6", 6, "content_modified") +
         "INSERT INTO operation_tasks VALUES ('root-a','ren-1','plan-ren',1,'reconcile_local_observation','metadata',"
         "'p3_user_mutation','[\"ev-5\"]','[]',NULL,'[]','{}','idem-ren-1',1),"
         "('root-a','mv-1','plan-ren',1,'move_remote_item','namespace','p3_user_mutation','[\"ev-5\"]',"
         "'[\"item-1\"]',8,'[]','{}','idem-mv-1',2);"
         "INSERT INTO operation_attempts VALUES ('root-a','mv-1',1,'succeeded',3,NULL,900,950,0,NULL,0);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,request_content_version,created_unix_ms)"
         " VALUES ('root-a',1,'ren-1'," + x(hex(32, 0x41)) + "," + x(object_id_hex) + ",5,'rename','file','item-1',"
         "'folder-1',8,NULL,NULL,'" + followup_placement + "','responded','observed','echoed',9,NULL,0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ren-1','mv-1',0);";
}

// The commitment over the object's observed facts (generation 2, sequence 6,
// 12 bytes) under the given stable parent.
core::Digest32 provenance_under(const core::PlatformKey& parent, std::uint64_t parent_creation,
                                core::StableParentKind parent_kind) {
  core::UploadObservationFacts facts;
  facts.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  facts.platform_identity_generation = 2;
  facts.sequence = 6;
  facts.creation_evidence = 100;
  facts.modified_100ns = 3;
  facts.size = 12;
  facts.usn_position = core::UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 9}, 500};
  facts.stable_parent_platform_key = parent;
  facts.stable_parent_creation_100ns = parent_creation;
  facts.stable_parent_kind = parent_kind;
  return core::upload_snapshot_provenance_digest(filled<core::LocalObjectId>(0x0a), facts)
      .provenance()
      .observation_commitment;
}

NamespaceContentFollowupRequest followup_request() {
  NamespaceContentFollowupRequest r;
  r.source_operation_id = "ren-1";
  r.mutation_operation_id = "mv-1";
  r.base_fingerprint = "fp-8";
  r.echo_revision = 9;
  r.base_revision = 8;
  r.base_content_version = 3;
  r.base_content_size = 10;
  r.local_object_id = filled<core::LocalObjectId>(0x0a);
  r.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  r.platform_identity_generation = 2;
  r.local_change_sequence = 6;
  r.current_size = 12;
  r.snapshot_md5.fill(0x6d);
  r.snapshot_provenance_digest =
      provenance_under(key_of(core::PlatformKeyKind::folder, 0x50), 555, core::StableParentKind::platform_directory);
  return r;
}

// A store holding echo hand-offs does not open again yet (the open-time
// check of hand-offs refuses them), so each case writes its rows afresh.
class NamespaceContentFollowupTest : public FreshStoreTest {
 protected:
  void SetUp() override { reset(); }
  void reset() {
    FreshStoreTest::SetUp();
    exec(followup_rows());
  }
  std::string snapshot() { return tables(); }
  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? *r : std::string();
  }

  std::expected<core::NamespaceContentFollowupPlanning, core::StoreError> plan(
      const NamespaceContentFollowupRequest& r = followup_request()) {
    return core::plan_namespace_content_followup(store(), as_root("root-a"), r);
  }

  std::string attempt_states(std::string_view operation_id) {
    return text("SELECT group_concat(attempt_number||':'||state) FROM operation_attempts WHERE operation_id='" +
                std::string(operation_id) + "'");
  }
};

TEST_F(NamespaceContentFollowupTest, plans_one_runnable_upload_and_finds_it_again) {
  auto first = plan();
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_TRUE(first->planned);
  EXPECT_FALSE(first->store_failure);
  // Computed from the fixture's facts by an independent script.
  EXPECT_EQ(first->planned->view(), planned_id);
  EXPECT_FALSE(conn().in_transaction());
  const std::string id(planned_id);
  EXPECT_EQ(text("SELECT intent||' '||executor_family||' '||priority||' '||expected_revision||' '||plan_id FROM "
                 "operation_tasks WHERE operation_id='" + id + "'"),
            "upload_content transfer p3_user_mutation 9 namespace-content-followup-v1");
  EXPECT_EQ(text("SELECT source_event_ids||affected_identities||preconditions||(idempotency_key=operation_id) "
                 "FROM operation_tasks WHERE operation_id='" + id + "'"),
            "[\"ev-6\"][\"item-1\"][\"namespace content followup awaits exact current writer proof\"]1");
  EXPECT_EQ(text("SELECT json_extract(payload,'$.payload.UploadContent.namespace_content_followup."
                 "namespace_target_operation_id')||' '||json_extract(payload,"
                 "'$.payload.UploadContent.client_mutation_id') FROM operation_tasks WHERE operation_id='" + id + "'"),
            "mv-1 " + byte_array_text(planned_client_mutation_hex))
      << "client mutation id, also from the independent script";
  EXPECT_EQ(attempt_states(id), "0:runnable");

  // Replanning in the same state finds the same task and does not release
  // it again.
  auto again = plan();
  ASSERT_TRUE(again) << again.error().describe();
  ASSERT_TRUE(again->planned);
  EXPECT_EQ(again->planned->view(), planned_id);
  EXPECT_EQ(attempt_states(id), "0:runnable");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM operation_tasks"), "3");
}

// The upload checks read the planned task as a content follow-up of the
// rename: once the journal runs it (attempt 1 under a lease), the preflight
// accepts it on the rename's base.
TEST_F(NamespaceContentFollowupTest, the_planned_upload_passes_the_file_update_preflight) {
  auto planned = plan();
  ASSERT_TRUE(planned && planned->planned);
  const std::string id(planned_id);
  // Recording the upload wrote its file-update echo expectation (under the
  // planned client mutation id) and its content snapshot.
  EXPECT_EQ(text("SELECT expected_mutation_kind||' '||lower(hex(client_mutation_id))||' '||expected_revision FROM "
                 "mutation_echo_expectations WHERE operation_id='" + id + "'"),
            "file_update " + planned_client_mutation_hex + " 9");
  exec("INSERT INTO operation_attempts VALUES ('root-a','" + id + "',1,'running',7,NULL,1000,NULL,0,NULL,0);");
  core::UploadPreflightRequest request{as_operation(id), 1, 7, {}};
  auto resolved = core::resolve_upload_echo_request(store(), as_root("root-a"), request, {});
  ASSERT_TRUE(resolved) << core::word(resolved.error());
  EXPECT_EQ(resolved->remote_path, (std::vector<std::string>{"Shared", "docs", "a.txt"}));

  // The same upload on another base is no longer the rename's follow-up.
  auto rebased = conn().execute_batch("UPDATE item_runtime_states SET base_content_version=4");
  ASSERT_TRUE(rebased);
  auto refused = core::resolve_upload_echo_request(store(), as_root("root-a"), request, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::StoreCheckFailure::invalid);
}

TEST_F(NamespaceContentFollowupTest, a_state_that_no_longer_holds_plans_nothing_and_changes_nothing) {
  struct Case {
    const char* name;
    std::string rows;  // run before planning
    void (*change)(NamespaceContentFollowupRequest&);
  };
  const Case cases[] = {
      {"no source operation", "", [](NamespaceContentFollowupRequest& r) { r.source_operation_id.reset(); }},
      {"journal entry not the last event", "UPDATE local_objects SET last_event_id='ev-5'", nullptr},
      {"local change sequence 0", "", [](NamespaceContentFollowupRequest& r) { r.local_change_sequence = 0; }},
      {"negative size", "", [](NamespaceContentFollowupRequest& r) { r.current_size = -1; }},
      {"move still running", "UPDATE operation_attempts SET state='running',finished_unix_ms=NULL", nullptr},
      {"a later move attempt not finished",
       "INSERT INTO operation_attempts VALUES ('root-a','mv-1',2,'waiting_retry',4,NULL,990,NULL,1,'retryable',0)",
       nullptr},
      {"item at another revision", "UPDATE sync_tree_items SET revision=10 WHERE item_id='item-1'", nullptr},
      {"reader scope", "UPDATE sync_scopes SET role='reader'", nullptr},
      {"object clean", "UPDATE local_objects SET dirty_state='clean'", nullptr},
      {"other base", "", [](NamespaceContentFollowupRequest& r) { r.base_content_version = 4; }},
      {"other provenance", "", [](NamespaceContentFollowupRequest& r) { r.snapshot_provenance_digest[0] ^= 1; }},
      {"checksum contract without storage checksum", "",
       [](NamespaceContentFollowupRequest& r) {
         r.checksum_contract = core::UploadChecksumContract{core::OrderedMultipartMd5V1{}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (!c.rows.empty()) exec(c.rows);
    const std::string before = snapshot();
    auto r = followup_request();
    if (c.change) c.change(r);
    auto outcome = plan(r);
    ASSERT_TRUE(outcome) << outcome.error().describe();
    EXPECT_FALSE(outcome->planned);
    EXPECT_FALSE(outcome->store_failure);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(NamespaceContentFollowupTest, the_root_anchor_as_stable_parent_is_accepted) {
  auto moved = conn().execute_batch(
      "UPDATE local_objects SET current_placement='" + object_placement(false) + "'");
  ASSERT_TRUE(moved) << moved.error().describe();
  auto r = followup_request();
  r.snapshot_provenance_digest =
      provenance_under(key_of(core::PlatformKeyKind::folder, 0x5a), 0, core::StableParentKind::root_anchor);
  auto outcome = plan(r);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_TRUE(outcome->planned);
}

// A broken store still answers "nothing planned", but says why.
TEST_F(NamespaceContentFollowupTest, a_store_failure_is_kept_beside_nothing_planned) {
  ASSERT_TRUE(conn().execute_batch("ALTER TABLE sync_scopes RENAME TO sync_scopes_gone"));
  const std::string before = snapshot();
  auto outcome = plan();
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_FALSE(outcome->planned);
  ASSERT_TRUE(outcome->store_failure);
  EXPECT_TRUE(outcome->store_failure->is_database());
  EXPECT_EQ(outcome->store_failure->database.operation, core::StoreOperation::load);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(snapshot(), before);

  // A stored task under the planned id with other content: the insert's
  // refusal is kept too, and nothing is written.
  reset();
  ASSERT_TRUE(conn().execute_batch(
      "INSERT INTO operation_tasks VALUES ('root-a','" + std::string(planned_id) +
      "','other',1,'upload_content','transfer','p3_user_mutation','[]','[\"item-1\"]',9,'[]','{}','other-key',3)"));
  const std::string taken = snapshot();
  auto clash = plan();
  ASSERT_TRUE(clash) << clash.error().describe();
  EXPECT_FALSE(clash->planned);
  EXPECT_TRUE(clash->store_failure);
  EXPECT_EQ(snapshot(), taken);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
