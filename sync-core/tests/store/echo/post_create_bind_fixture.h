#pragma once

// A file the system created and then renamed, waiting for the rename's echo
// to make it its item's placeholder, for the tests of the post-create bind
// and of the finder that names its source.

#include <cstdint>
#include <functional>
#include <string>

#include "model/operation/payload.h"
#include "model/operation/upload_digests.h"
#include "store/echo/post_create_bind.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {

// The file 0xa1 ("a.txt" under the scope root, 10 bytes) was created by
// "create-1" (echoed at revision 5 as the item "item-new", its MD5 every byte
// 0x5c) and renamed by "ren-1" at sequence 2; the item's link is planned and
// its placeholder missing, and the file waits for the echo to bind it.
class PostCreateBindTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(rows());
  }
  // The fixture written again after `change` adjusted its values.
  void SetUpWith(const std::function<void(PostCreateBindTest&)>& change) {
    change(*this);
    SetUp();
  }

  static core::EncodedPayload plan(core::LocalMutationKind kind, std::uint64_t sequence) {
    core::EncodedPayload p;
    p.draft_intent = kind;
    p.object_kind = core::ItemKind::file;
    p.local_object_id = core::LocalObjectId(filled<32>(0xa1));
    p.lane = kind == core::LocalMutationKind::create_file
                 ? core::LocalMutationLaneV1(core::UnlinkedLane{p.local_object_id})
                 : core::LocalMutationLaneV1(core::LinkedLane{"item-new"});
    p.first_sequence = sequence;
    p.terminal_sequence = sequence;
    p.identity_generation = 1;
    p.source_authority_generation = 1;
    return p;
  }

  static std::string plan_task(const std::string& id, const core::EncodedPayload& p) {
    const std::string sequence = std::to_string(p.terminal_sequence);
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'reconcile_local_observation',"
           "'metadata','p4_background','[\"ev-" + sequence + "\"]','[]',NULL,'[]','" +
           stored_document(core::OperationPayload(p)) + "','idem-" + id + "'," + sequence + ");"
           "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',1,'succeeded',1,NULL,1,2,0,NULL,0);" +
           journal_row("ev-" + sequence, 0xa1, static_cast<int>(p.terminal_sequence), "watcher_scan", "created",
                       "settled");
  }

  std::string rows() const {
    auto rename = plan(core::LocalMutationKind::namespace_change, 2);
    rename.namespace_after_create = core::NamespaceAfterCreateV1{"create-1", "item-new", "create-1", 5};
    return root_authority_rows() + scope_folder_rows() +
           "INSERT INTO sync_tree_items VALUES ('root-a','item-new','scope-root','scope-1','file','a.txt',6,1234,0,"
           "1,10,'fp');"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent) VALUES ('root-a','item-new','scope-1',6,'active','missing','online_only','clean','none',"
           "'none','unspecified');"
           "INSERT INTO platform_item_links VALUES ('root-a','item-new','scope-1'," + x(token_hex) +
           ",1,NULL,NULL,'planned');"
           "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0xa1)) + "," + x(file_key_hex) +
           ",1,100,X'0102030405060709',500,'file','present','awaiting_remote_echo','item-new','scope-1','" +
           object_placement(false) + "'," + std::to_string(size) +
           ",0,2,NULL,NULL,NULL,NULL,'ev-2',0,1);"
           "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','a.txt','item','item-new',"
           "NULL,'a.txt');"
           "INSERT INTO task_plans VALUES ('root-a','plan-1',3,0,1,'materialized');" +
           plan_task("create-1", plan(core::LocalMutationKind::create_file, 1)) + plan_task("ren-1", rename) +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "expected_fingerprint,expected_size,response_state,scan_state,echo_state,authoritative_echo_revision,"
           "created_unix_ms) VALUES ('root-a',1,'create-1'," + x(hex(32, 0x01)) + "," + x(hex(32, 0xa1)) +
           ",1,'file_create','file',NULL,NULL,'" + echo_fingerprint + "'," + std::to_string(size) +
           ",'responded','observed','echoed',5,0);";
  }

  // The sealed copy of the file as the upload pipeline hands it over.
  // The file's state as sealed: its identity, save and journal position.
  static core::UploadObservationFacts facts(std::int64_t snapshot_size = 10) {
    core::UploadObservationFacts f;
    f.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    f.platform_identity_generation = 1;
    f.sequence = 2;
    f.creation_evidence = 100;
    f.modified_100ns = 0;
    f.size = static_cast<std::uint64_t>(snapshot_size);
    core::UsnJournalPosition position;
    position.journal_id = {1, 2, 3, 4, 5, 6, 7, 9};
    position.usn = 500;
    f.usn_position = position;
    f.stable_parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
    f.stable_parent_creation_100ns = 0;
    f.stable_parent_kind = core::StableParentKind::root_anchor;
    return f;
  }

  static core::SealedUploadSource sealed(std::int64_t snapshot_size = 10) {
    const core::UploadObservationFacts f = facts(snapshot_size);
    const core::LocalObjectId object(filled<32>(0xa1));
    const auto provenance = core::upload_snapshot_provenance_digest(object, f).provenance();
    core::SealedUploadSource s;
    s.local_object_id = object;
    s.platform_key = f.platform_key;
    s.observation_commitment = provenance.observation_commitment;
    s.platform_identity_generation = 1;
    s.sequence = 2;
    s.snapshot_size = snapshot_size;
    s.snapshot_md5 = filled<16>(0x5c);
    s.source_plan_operation_id = "ren-1";
    return s;
  }

  std::expected<core::OperationId, core::LocalPlanningFailure> bind(core::SealedUploadSource s = sealed()) {
    return core::plan_post_create_native_bind(store(), as_root("root-a"), std::move(s));
  }

  std::string count(const std::string& sql) {
    auto r = conn().query_i64(sql, {}, core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? std::to_string(*r) : "?";
  }


 public:
  std::int64_t size = 10;
  std::string echo_fingerprint = hex(16, 0x5c);
};

}  // namespace velmora::test
