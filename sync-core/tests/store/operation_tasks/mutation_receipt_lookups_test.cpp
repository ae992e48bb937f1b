#include "store/operation_tasks/mutation_receipt_lookups.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "store/operation_tasks/replaced_source_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Lookup = std::function<std::expected<bool, core::StoreError>(core::StateStore&)>;

const std::string cmid_hex = hex(32, 0xe1);
const std::string checksum_hex = hex(16, 0xab);
const std::string journal_id_sql = "X'0102030405060708'";

// The upload "up-1" of the object 0x0a (the file a.txt, item-1, in docs),
// planned from its observation at sequence 4, with its echo, snapshot and
// receipt. Each field is one fact a case changes; rows are written once, in
// their final form, because echoes and snapshots are immutable.
struct Scene {
  std::string upload_payload = "{\"payload\":{\"UploadContent\":{}}}";
  std::string attempt_state = "succeeded";
  std::string attempt_category = "NULL";
  std::string lease = "7";
  std::string receipt_state = "acknowledged";
  std::string semantic_result = "NULL";
  std::string receipt_echo_revision = "NULL";
  std::string receipt_cmid = cmid_hex;
  std::string mutation_kind = "file_update";
  std::string echo_item = "'item-1'";
  std::string echo_revision = "8";
  std::string echo_state = "pending";
  std::string echo_authoritative = "NULL";
  std::string echo_placement = object_placement(true);
  std::string dirty_state = "awaiting_remote_echo";
  std::string object_placement_text = object_placement(true);
  int object_sequence = 4;
  int object_size = 5;
  int snapshot_size = 5;
  std::string journal_status = "planned";
  std::string journal_planned = "'up-1'";
  std::string extra;  // further rows
};

std::string object_row(const Scene& s) {
  return "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
         "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
         "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
         "base_content_size,base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order) "
         "VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",2,100," + journal_id_sql +
         ",500,'file','present','" + s.dirty_state + "','item-1','scope-1'," + sql_quoted(s.object_placement_text) +
         "," + std::to_string(s.object_size) + ",0," + std::to_string(s.object_sequence) +
         ",8,5,'fp',1,'ev-4',0,1);";
}

std::string journal_row_at(int sequence, const std::string& event, const std::string& kind, const std::string& status,
                           const std::string& planned, const std::string& placement) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,after_placement,planned_operation_id,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','" + event + "'," + x(object_id_hex) + "," +
         std::to_string(sequence) + ",'watcher_scan','" + kind + "'," + x(file_key_hex) + ",2,100," +
         journal_id_sql + ",500,5,0," + sql_quoted(placement) + "," + planned + ",'" + status + "',0," +
         std::to_string(sequence) + ",zeroblob(32));";
}

std::string scene_rows(const Scene& s) {
  return root_authority_rows() + scope_folder_rows() + linked_folder_rows() + file_item_rows() +
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
         x(file_key_hex) + ",400,'present');"
         "INSERT INTO operation_tasks VALUES ('root-a','up-1','p',1,'upload_content','transfer','p3_user_mutation',"
         "'[\"ev-4\"]','[\"item-1\"]',8,'[]'," + sql_quoted(s.upload_payload) + ",'up-1',1);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,started_unix_ms,"
         "finished_unix_ms,failure_category) VALUES ('root-a','up-1',1,'" + s.attempt_state + "'," + s.lease +
         ",10,20," + s.attempt_category + ");" +
         object_row(s) +
         journal_row_at(4, "ev-4", "content_modified", s.journal_status, s.journal_planned, s.object_placement_text) +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
         "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,"
         "echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'up-1'," + x(cmid_hex) + "," +
         x(object_id_hex) + ",4,'" + s.mutation_kind + "','file'," + s.echo_item + ",'folder-1'," + s.echo_revision +
         ",'" + checksum_hex + "',5," + sql_quoted(s.echo_placement) + ",'responded','pending','" + s.echo_state +
         "'," + s.echo_authoritative + ",0);"
         "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
         "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
         "observed_usn,snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(object_id_hex) + ",4," +
         x(file_key_hex) + ",2," + std::to_string(s.snapshot_size) + ",'md5'," + x(checksum_hex) + ",100,0," +
         journal_id_sql + ",500,'stable',0);"
         "INSERT INTO mutation_receipts VALUES ('root-a','up-1','" + s.receipt_cmid + "','request-fp','" +
         s.receipt_state + "',NULL,NULL,3," + s.semantic_result + "," + s.receipt_echo_revision + ");" + s.extra;
}

// The receipt reconciled at the echoed revision 9.
Scene reconciled(Scene s) {
  s.receipt_state = "reconciled";
  s.receipt_echo_revision = "9";
  s.echo_state = "echoed";
  s.echo_authoritative = "9";
  return s;
}

// A plain file create of a new, still unlinked file, reconciled at revision
// 0; the object moved on to sequence 5 by one quiet observation.
Scene unlinked_create() {
  Scene s = reconciled(Scene{});
  s.upload_payload = "{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":true}}}";
  s.mutation_kind = "file_create";
  s.echo_item = "NULL";
  s.echo_revision = "NULL";
  s.receipt_echo_revision = "0";
  s.echo_authoritative = "0";
  s.object_sequence = 5;
  s.extra = journal_row_at(5, "ev-5", "metadata_modified", "pending", "NULL", s.object_placement_text);
  return s;
}

Lookup consistent(bool ignore_placement = false) {
  return [=](core::StateStore& st) {
    return core::upload_receipt_consistent(st, as_root("root-a"), as_operation("up-1"), ignore_placement);
  };
}

Lookup blocked_attempt(std::optional<std::int64_t> lease) {
  return [=](core::StateStore& st) {
    return core::reconciled_receipt_blocked_attempt(st, as_root("root-a"), as_operation("up-1"), 1, lease);
  };
}

Lookup awaits_echo(std::int64_t lease = 7) {
  return [=](core::StateStore& st) {
    core::DeduplicatedUploadFacts f;
    f.attempt_number = 1;
    f.lease_generation = lease;
    f.item_id = "item-1";
    f.sequence = 4;
    const std::vector<std::uint8_t> cmid(32, 0xe1);
    f.client_mutation_id = cmid;
    f.local_object_id = core::LocalObjectId(filled<core::LocalObjectId>(0x0a));
    f.expected_parent_item_id = "folder-1";
    f.expected_revision = 8;
    f.expected_fingerprint = checksum_hex;
    f.expected_size = 5;
    return core::deduplicated_upload_receipt_awaits_echo(st, as_root("root-a"), as_operation("up-1"), f);
  };
}

Lookup unlinked_reconciled(bool by_object, bool by_operation) {
  return [=](core::StateStore& st) {
    const core::LocalObjectId object(filled<core::LocalObjectId>(0x0a));
    const core::OperationId operation = as_operation("up-1");
    return core::unlinked_create_receipt_reconciled(st, as_root("root-a"), by_object ? &object : nullptr,
                                                    by_operation ? &operation : nullptr);
  };
}

class MutationReceiptLookupsTest : public FreshStoreTest {};

TEST_F(MutationReceiptLookupsTest, receipt_lookups_answer_from_the_seeded_rows) {
  Scene dedup;
  dedup.semantic_result = "'deduplicated'";
  Scene blocked = reconciled(Scene{});
  blocked.attempt_state = "blocked";
  blocked.attempt_category = "'reconcile_mutation'";
  Scene blocked_unleased = blocked;
  blocked_unleased.lease = "NULL";
  Scene dirty_again = reconciled(Scene{});
  dirty_again.dirty_state = "dirty";
  dirty_again.object_sequence = 6;
  dirty_again.object_size = 9;
  Scene moved = Scene{};
  moved.object_placement_text = object_placement(false);
  Scene bound_create = unlinked_create();
  bound_create.dirty_state = "dirty";

  struct Case {
    const char* name;
    Scene scene;
    Lookup lookup;
    bool expected;
  };
  const auto with = [](Scene s, auto change) {
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      // upload_receipt_consistent
      {"acknowledged and awaited", Scene{}, consistent(), true},
      {"reconciled at the echoed revision, object clean", with(reconciled(Scene{}), [](Scene& s) {
         s.dirty_state = "clean";
       }), consistent(), true},
      {"edited again after the echo, within 256 changes", dirty_again, consistent(), true},
      {"a de-duplicated receipt is not a plain one", dedup, consistent(), false},
      {"the attempt failed", with(Scene{}, [](Scene& s) { s.attempt_state = "failed"; }), consistent(), false},
      {"the snapshot has another size", with(Scene{}, [](Scene& s) { s.snapshot_size = 6; }), consistent(), false},
      {"the receipt names another echo", with(Scene{}, [](Scene& s) { s.receipt_cmid = hex(32, 0xe2); }),
       consistent(), false},
      {"the object moved", moved, consistent(), false},
      {"the object moved, placement not compared", moved, consistent(true), true},
      {"a storage checksum under the multipart contract",
       with(Scene{}, [](Scene& s) {
         s.upload_payload = "{\"payload\":{\"UploadContent\":{\"checksum_contract\":{\"contract\":"
                            "\"ordered_multipart_md5_v1\"},\"storage_checksum\":\"" + checksum_hex + "\"}}}";
         s.snapshot_size = 5;
       }),
       consistent(), true},
      {"the multipart contract without a storage checksum",
       with(Scene{}, [](Scene& s) {
         s.upload_payload = "{\"payload\":{\"UploadContent\":{\"checksum_contract\":{\"contract\":"
                            "\"ordered_multipart_md5_v1\"}}}}";
       }),
       consistent(), false},
      // deduplicated_upload_receipt_awaits_echo
      {"a de-duplicated update awaiting its echo", dedup, awaits_echo(), true},
      {"under another lease", dedup, awaits_echo(8), false},
      {"a plain receipt", Scene{}, awaits_echo(), false},
      {"the echo already seen", with(dedup, [](Scene& s) { s.echo_state = "echoed"; }), awaits_echo(), false},
      // reconciled_receipt_blocked_attempt
      {"blocked for reconciliation under its lease", blocked, blocked_attempt(7), true},
      {"under another lease", blocked, blocked_attempt(8), false},
      {"a lease given, the attempt has none", blocked_unleased, blocked_attempt(7), false},
      {"no lease on either side", blocked_unleased, blocked_attempt(std::nullopt), true},
      {"the observation planned elsewhere", with(blocked, [](Scene& s) { s.journal_planned = "'other'"; }),
       blocked_attempt(7), false},
      {"blocked for another reason", with(blocked, [](Scene& s) { s.attempt_category = "'dependency'"; }),
       blocked_attempt(7), false},
      // unlinked_create_receipt_reconciled
      {"a reconciled unlinked create", unlinked_create(), unlinked_reconciled(true, true), true},
      {"any object and operation of the root", unlinked_create(), unlinked_reconciled(false, false), true},
      {"a linked upload is no unlinked create", reconciled(Scene{}), unlinked_reconciled(false, false), false},
      {"dirty without a bound placeholder", bound_create, unlinked_reconciled(true, true), false},
      {"dirty after a succeeded bind of the resident file",
       with(bound_create, [](Scene& s) {
         s.extra +=
             "INSERT INTO operation_tasks VALUES ('root-a','bind-1','p',1,'create_placeholder','platform',"
             "'p2_safety','[]','[\"item-1\"]',NULL,'[]','{\"payload\":{\"PlaceholderMaterialization\":{\"task\":"
             "{\"CreatePlaceholder\":{\"parent_operation_id\":\"up-1\",\"materialization_mode\":"
             "\"BindExistingResident\"}}}}}','bind-1',2);"
             "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,finished_unix_ms) VALUES "
             "('root-a','bind-1',0,'succeeded',30);";
       }),
       unlinked_reconciled(true, true), true},
      {"the quiet observation moved the file elsewhere",
       with(unlinked_create(), [](Scene& s) {
         s.extra = journal_row_at(5, "ev-5", "metadata_modified", "pending", "NULL", object_placement(false));
       }),
       unlinked_reconciled(true, true), false},
      {"the object moved two steps on one observation", with(unlinked_create(), [](Scene& s) {
         s.object_sequence = 6;
       }), unlinked_reconciled(true, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + scene_rows(c.scene) + "PRAGMA foreign_keys=ON;");
    auto answer = c.lookup(store());
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
  }
}


TEST_F(MutationReceiptLookupsTest, a_replaced_source_receipt_is_reconciled_only_through_its_settled_successor) {
  const auto with = [](auto change) {
    ReplacedScene r;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ReplacedScene scene;
    bool expected;
  };
  const Case cases[] = {
      {"the successor settled the item", ReplacedScene{}, true},
      {"the source not awaiting its deletion", with([](ReplacedScene& r) { r.source_dirty_state = "clean"; }),
       false},
      {"the absence was not clean", with([](ReplacedScene& r) { r.absence_clean = "0"; }), false},
      {"the deleted file stood elsewhere",
       with([](ReplacedScene& r) { r.facts_placement = object_placement(false); }), false},
      {"the successor's USN moved past its bind", with([](ReplacedScene& r) { r.successor_usn = 701; }), false},
      {"the item is at another revision", with([](ReplacedScene& r) { r.runtime_revision = 13; }), false},
      {"the successor's update only acknowledged",
       with([](ReplacedScene& r) { r.successor_receipt_state = "acknowledged"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + replaced_rows(c.scene) + "PRAGMA foreign_keys=ON;");
    auto answer = core::replaced_source_receipt_reconciled(store(), as_root("root-a"), as_operation("up-1"));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, c.expected);
  }
}

Scene dirty_scene() {
  Scene s;
  s.dirty_state = "dirty";
  return s;
}

// The follow-up upload up-1 of the content edit ev-4 after the rename ns-1,
// whose echo was handed off to mut-1 and acknowledged.
std::string followup_rows(const std::string& followup_payload, const std::string& ack_state) {
  const std::string placement = sql_quoted(object_placement(true));
  return root_authority_rows() + scope_folder_rows() + linked_folder_rows() + file_item_rows() +
         "INSERT INTO operation_tasks VALUES ('root-a','up-1','p',1,'upload_content','transfer','p3_user_mutation',"
         "'[\"ev-4\"]','[\"item-1\"]',8,'[]'," + sql_quoted(followup_payload) + ",'up-1',1),"
         "('root-a','ns-1','p',1,'reconcile_local_observation','metadata','p3_user_mutation','[\"ev-3\"]',"
         "'[\"item-1\"]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"terminal_sequence\":3,\"base\":"
         "{\"revision\":7,\"content_version\":2,\"fingerprint\":\"bfp\"}}}}','ns-1',2),"
         "('root-a','mut-1','p',1,'rename_remote_item','mutation','p3_user_mutation','[]','[\"item-1\"]',7,'[]',"
         "'{\"payload\":{\"MutationEchoHandoffV1\":{\"source_operation_id\":\"ns-1\"}}}','mut-1',3);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,finished_unix_ms) VALUES "
         "('root-a','mut-1',0,'succeeded',20);" +
         object_row(dirty_scene()) +
         journal_row_at(4, "ev-4", "content_modified", "pending", "NULL", object_placement(true)) +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
         "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
         "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
         "'up-1'," + x(cmid_hex) + "," + x(object_id_hex) + ",4,'file_update','file','item-1','folder-1',8,'" +
         checksum_hex + "',5," + placement + ",'responded','pending','echoed',9,0),('root-a',1,'ns-1'," +
         x(hex(32, 0xe3)) + "," + x(object_id_hex) + ",3,'rename','file','item-1','folder-1',7,NULL,NULL," +
         placement + ",'responded','pending','echoed',8,0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ns-1','mut-1',0);"
         "INSERT INTO native_echo_acknowledgements(root_key,operation_id,ack_state,ack_usn) VALUES ('root-a','ns-1','" +
         ack_state + "'," + (ack_state == "acknowledged" ? "450" : "NULL") + ");"
         "INSERT INTO stable_content_snapshots(root_key,local_object_id,sequence,platform_key,"
         "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
         "observed_usn,snapshot_state,captured_unix_ms) VALUES ('root-a'," + x(object_id_hex) + ",4," +
         x(file_key_hex) + ",2,5,'md5'," + x(checksum_hex) + ",100,0," + journal_id_sql + ",500,'stable',0);";
}

TEST_F(MutationReceiptLookupsTest, a_followup_upload_matches_only_the_namespace_echo_it_follows) {
  const std::string followup = "{\"payload\":{\"UploadContent\":{\"namespace_content_followup\":{}}}}";
  const std::vector<std::uint8_t> md5(16, 0xab);
  const auto facts = [&] {
    core::FollowupUploadFacts f;
    f.source_event_id = "ev-4";
    f.local_object_id = filled<core::LocalObjectId>(0x0a);
    f.sequence = 4;
    f.item_id = "item-1";
    f.size = 5;
    f.namespace_operation_id = "ns-1";
    f.md5_checksum = md5;
    f.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    f.identity_generation = 2;
    f.creation_evidence = 100;
    f.observed_usn = 500;
    f.modified_100ns = 0;
    f.base_revision = 7;
    f.namespace_echo_revision = 8;
    f.mutation_operation_id = "mut-1";
    f.base_content_version = 2;
    f.base_fingerprint = "bfp";
    return f;
  };
  const auto with = [&](auto change) {
    core::FollowupUploadFacts f = facts();
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::string payload;
    std::string ack_state;
    core::FollowupUploadFacts facts;
  };
  const std::vector<Case> cases = {
      {"no follow-up on the upload", "{\"payload\":{\"UploadContent\":{}}}", "acknowledged", facts()},
      {"the namespace echo not acknowledged", followup, "pending", facts()},
      {"another base revision", followup, "acknowledged", with([](auto& f) { f.base_revision = 6; })},
      {"another namespace echo revision", followup, "acknowledged",
       with([](auto& f) { f.namespace_echo_revision = 9; })},
      {"handed off to another mutation", followup, "acknowledged",
       with([](auto& f) { f.mutation_operation_id = "mut-2"; })},
      {"another USN", followup, "acknowledged", with([](auto& f) { f.observed_usn = 501; })},
      {"another checksum", followup, "acknowledged", with([&](auto& f) { f.md5_checksum = std::span(md5).first(15); })},
      {"a settled observation is asked for", followup, "acknowledged",
       with([](auto& f) { f.observation_settled = true; })},
  };
  exec("PRAGMA foreign_keys=OFF;" + followup_rows(followup, "acknowledged") + "PRAGMA foreign_keys=ON;");
  auto matched = core::followup_upload_matches_namespace_echo(store(), as_root("root-a"), as_operation("up-1"), facts());
  ASSERT_TRUE(matched) << matched.error().describe();
  EXPECT_TRUE(*matched);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + followup_rows(c.payload, c.ack_state) + "PRAGMA foreign_keys=ON;");
    auto answer = core::followup_upload_matches_namespace_echo(store(), as_root("root-a"), as_operation("up-1"),
                                                               c.facts);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_FALSE(*answer);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
