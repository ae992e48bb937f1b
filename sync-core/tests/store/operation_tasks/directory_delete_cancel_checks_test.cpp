#include "store/operation_tasks/directory_delete_cancel_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

core::LocalObjectId object_of(std::uint8_t byte) { return filled<core::LocalObjectId>(byte); }

std::string task_row(const std::string& id, const std::string& intent, const std::string& family,
                     const std::string& events, const core::OperationPayload& payload) {
  const std::string document =
      core::json::write(core::StoredOperationPayloadDocument{payload, {}, core::OperationDurability::durable});
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',1,'" + intent + "','" + family +
         "','p4_background'," + sql_quoted(events) + ",'[]',NULL,'[]'," + sql_quoted(document) + ",'idem-" + id +
         "',1);";
}

// attempt_number, state, started, finished, failure category.
std::string attempt_row(const std::string& id, int number, const std::string& state, const std::string& finished,
                        const std::string& category) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "'," + std::to_string(number) + ",'" + state +
         "',NULL,NULL,NULL," + finished + ",0," + category + ",0);";
}
std::string cancelled_attempt(const std::string& id) {
  return attempt_row(id, 0, "cancelled", "NULL", "'directory_delete_cancelled'");
}
std::string pristine_attempt(const std::string& id) { return attempt_row(id, 0, "succeeded", "0", "NULL"); }

std::string journal_row(const std::string& event, const std::string& object_hex, const std::string& key_hex_text,
                        int generation, int creation, int sequence, const std::string& kind, const std::string& planned,
                        const std::string& status) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" +
         event + "'," + x(object_hex) + "," + std::to_string(sequence) + ",'watcher_scan','" + kind + "'," +
         x(key_hex_text) + "," + std::to_string(generation) + "," + std::to_string(creation) + ",0,0,'" + planned +
         "','" + status + "',0," + std::to_string(2 * sequence + (object_hex == object_id_hex ? 1 : 0)) +
         ",zeroblob(32));";
}

core::EncodedPayload plan(core::LocalMutationKind intent, core::ItemKind kind, const std::string& item,
                          std::uint8_t object, std::uint64_t sequence) {
  core::EncodedPayload p;
  p.draft_intent = intent;
  p.object_kind = kind;
  p.lane = core::LinkedLane{item};
  p.local_object_id = object_of(object);
  p.first_sequence = sequence;
  p.terminal_sequence = sequence;
  p.identity_generation = 1;
  p.source_authority_generation = 1;
  return p;
}

// The delete of "docs" (del-1, its deleted entry at sequence 3) and the
// edit of the file a.txt inside it (src-1, at sequence 4).
const core::EncodedPayload folder_delete =
    plan(core::LocalMutationKind::deletion, core::ItemKind::folder, "folder-1", 0x0f, 3);
const core::EncodedPayload source_plan =
    plan(core::LocalMutationKind::update_content, core::ItemKind::file, "item-1", 0x0a, 4);

// The witness is the object alone: it sits directly in the deleted folder.
core::Digest32 ancestry(const std::string& parent, std::uint64_t parent_sequence, const std::string& source,
                        std::uint64_t sequence, const core::LocalObjectId& object) {
  const auto text = [](const std::string& s) {
    return core::DigestPart(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const auto folder_key = key_of(core::PlatformKeyKind::folder, 0x50);
  const auto a = core::be64_part(parent_sequence);
  const auto b = core::be64_part(sequence);
  return core::local_mutation_plan_ancestry_digest(
      {text(parent), core::DigestPart(a), text(source), core::DigestPart(b), core::DigestPart(folder_key.bytes()),
       core::DigestPart(object.bytes())});
}

core::DirectoryDeleteCancelledChildV1 child_of(const std::string& source, std::uint8_t object,
                                               std::uint64_t sequence) {
  core::DirectoryDeleteCancelledChildV1 c;
  c.source_operation_id = source;
  c.local_object_id = object_of(object);
  c.sequence = sequence;
  c.placement_digest.fill(0x44);
  c.ancestry_witness = {c.local_object_id};
  c.ancestry_digest = ancestry("del-1", 3, source, sequence, c.local_object_id);
  return c;
}

std::string cancellation_row(const std::string& id, std::vector<core::DirectoryDeleteCancelledChildV1> children,
                             const std::string& parent = "del-1") {
  core::EncodedCancellation c;
  c.parent_source_operation_id = parent;
  c.parent_sequence = 3;
  c.authority_generation = 1;
  c.children = std::move(children);
  return task_row(id, "reconcile_local_observation", "metadata", "[]", core::OperationPayload(c)) +
         pristine_attempt(id);
}

// Root "root-a" (generation 1), the linked folder docs (object 0x0f) and the
// linked file a.txt (item-1, object 0x0a) at `file_placement`, the folder's
// planned delete and the file's planned edit with their journal entries.
std::string base_rows(const std::string& file_placement) {
  return root_authority_rows() + scope_folder_rows() + linked_folder_rows() + file_item_rows() +
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",2,100,NULL,NULL,'file','present','dirty','item-1','scope-1','" + file_placement +
         "',5,0,4,NULL,NULL,NULL,NULL,'ev-4',0,1);" +
         task_row("del-1", "reconcile_local_observation", "metadata", "[\"ev-p3\"]",
                  core::OperationPayload(folder_delete)) +
         attempt_row("del-1", 0, "runnable", "NULL", "NULL") +
         journal_row("ev-p3", folder_object_hex, folder_key_hex, 1, 555, 3, "deleted", "del-1", "planned") +
         task_row("src-1", "reconcile_local_observation", "metadata", "[\"ev-4\"]",
                  core::OperationPayload(source_plan)) +
         journal_row("ev-4", object_id_hex, file_key_hex, 2, 100, 4, "content_modified", "src-1", "planned");
}

const std::string in_docs = object_placement(true);
const std::string moved_out = object_placement(false);

class DirectoryDeleteCancelChecks : public FreshStoreTest {
 protected:
  const core::RootKey root_ = as_root("root-a");

  std::expected<bool, core::StoreError> source_cancelled(const core::EncodedPayload& p = source_plan) {
    return core::check_directory_delete_cancelled_source(conn(), root_, as_operation("src-1"), p);
  }
};

TEST_F(DirectoryDeleteCancelChecks, the_object_id_is_written_as_the_payload_stores_it) {
  core::LocalObjectId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(core::local_object_id_json(core::LocalObjectId(b)),
            "[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,"
            "224,232,240,248]");
}

TEST_F(DirectoryDeleteCancelChecks, a_source_cancelled_directly_is_proven_only_untouched_and_with_its_ancestry) {
  const std::string direct = base_rows(in_docs) + cancelled_attempt("src-1") +
                             cancellation_row("cancel-1", {child_of("src-1", 0x0a, 4)});
  exec(direct);
  auto proven = source_cancelled();
  ASSERT_TRUE(proven) << proven.error().describe();
  EXPECT_TRUE(*proven);

  auto other_digest = child_of("src-1", 0x0a, 4);
  other_digest.ancestry_digest.fill(0x99);
  auto later_child = child_of("src-1", 0x0a, 4);
  later_child.source_operation_id = "src-9";
  struct Case {
    const char* name;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"the ancestry digest of another folder",
       base_rows(in_docs) + cancelled_attempt("src-1") + cancellation_row("cancel-1", {other_digest})},
      {"the cancellation finished at no time",
       base_rows(in_docs) + cancelled_attempt("src-1") +
           replaced(cancellation_row("cancel-1", {child_of("src-1", 0x0a, 4)}), "'succeeded',NULL,NULL,NULL,0,",
                    "'succeeded',NULL,NULL,NULL,NULL,")},
      {"the source ran again",
       direct + attempt_row("src-1", 1, "running", "NULL", "NULL")},
      {"the source left a transfer checkpoint",
       direct + "INSERT INTO transfer_checkpoints VALUES ('root-a','src-1','range',0,0,10,10,NULL,NULL,0);"},
      {"the source failed rather than being cancelled",
       base_rows(in_docs) + attempt_row("src-1", 0, "cancelled", "NULL", "'local_mutation_superseded'") +
           cancellation_row("cancel-1", {child_of("src-1", 0x0a, 4)})},
      {"no cancellation lists the source", base_rows(in_docs) + cancelled_attempt("src-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto r = source_cancelled();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
  // A plan without an authority generation is never a cancelled source.
  SetUp();
  exec(direct);
  auto no_generation = source_plan;
  no_generation.source_authority_generation = std::nullopt;
  auto r = source_cancelled(no_generation);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
}

TEST_F(DirectoryDeleteCancelChecks, the_first_listing_child_decides) {
  // cancel-0 lists the source with a wrong digest; cancel-1 would prove it.
  auto wrong = child_of("src-1", 0x0a, 4);
  wrong.ancestry_digest.fill(0x99);
  exec(base_rows(in_docs) + cancelled_attempt("src-1") + cancellation_row("cancel-0", {wrong}) +
       cancellation_row("cancel-1", {child_of("src-1", 0x0a, 4)}));
  auto r = source_cancelled();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
}

TEST_F(DirectoryDeleteCancelChecks, a_source_cancelled_through_its_handoff_is_proven) {
  auto child = child_of("src-1", 0x0a, 4);
  child.mutation_operation_id = "mut-1";
  const std::string handoff =
      base_rows(in_docs) + pristine_attempt("src-1") +
      "INSERT INTO operation_tasks VALUES ('root-a','mut-1','p',1,'rename_remote_item','mutation',"
      "'p3_user_mutation','[]','[\"item-1\"]',8,'[]','{}','idem-mut-1',2);" +
      cancelled_attempt("mut-1") +
      "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
      "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
      "expected_fingerprint,expected_size,response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,"
      "'src-1'," + x(hex(32, 0xe1)) + "," + x(object_id_hex) + ",4,'file_update','file','item-1',8,'fp9',5,"
      "'pending','pending','pending',0);"
      "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'src-1','mut-1',0);" +
      cancellation_row("cancel-1", {child});
  exec(handoff);
  auto proven = source_cancelled();
  ASSERT_TRUE(proven) << proven.error().describe();
  EXPECT_TRUE(*proven);
  SetUp();
  exec(replaced(handoff, "'pending','pending','pending',0);", "'responded','pending','pending',0);"));
  auto responded = source_cancelled();
  ASSERT_TRUE(responded) << responded.error().describe();
  EXPECT_FALSE(*responded);
}

TEST_F(DirectoryDeleteCancelChecks, unreadable_cancellations_and_vanished_rows_are_failures) {
  const std::string rows = base_rows(in_docs) + cancelled_attempt("src-1");
  exec(rows +
       "INSERT INTO operation_tasks VALUES ('root-a','cancel-1','p',1,'reconcile_local_observation','metadata',"
       "'p4_background','[]','[]',NULL,'[]','{\"payload\":{\"DirectoryDeleteCancellationV1\":{\"children\":"
       "[{\"source_operation_id\":\"src-1\"}]}},\"guards\":[]}','idem-cancel-1',1);");
  const auto before = tables();
  auto unreadable = source_cancelled();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().database.operation, core::StoreOperation::migration);
  EXPECT_EQ(unreadable.error().database.kind, core::StoreErrorKind::incompatible_schema);
  EXPECT_EQ(tables(), before);

  auto beyond = source_plan;
  beyond.terminal_sequence = std::uint64_t{1} << 63;
  auto too_large = source_cancelled(beyond);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().database.kind, core::StoreErrorKind::incompatible_schema);

  // The child's parent task is not stored: a row the cancellation relies on
  // is missing.
  SetUp();
  exec(rows + cancellation_row("cancel-1", {child_of("src-1", 0x0a, 4)}, "del-2"));
  auto vanished = source_cancelled();
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().database.operation, core::StoreOperation::migration);
  EXPECT_EQ(vanished.error().database.kind, core::StoreErrorKind::sqlite);
}

TEST_F(DirectoryDeleteCancelChecks, a_cancelled_predecessor_counts_once_its_object_left_the_folder) {
  const std::string rows = cancelled_attempt("src-1") + cancellation_row("cancel-1", {child_of("src-1", 0x0a, 4)});
  struct Case {
    const char* name;
    std::string rows;
    std::int64_t generation;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"moved out of the deleted folder", base_rows(moved_out) + rows, 1, true},
      {"still inside it", base_rows(in_docs) + rows, 1, false},
      {"another generation", base_rows(moved_out) + rows, 2, false},
      {"cancellation not pristine",
       base_rows(moved_out) + replaced(rows, "'succeeded',NULL,NULL,NULL,0,", "'succeeded',NULL,NULL,NULL,5,"), 1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto r = core::directory_delete_cancelled_predecessor(store(), root_, as_operation("src-1"), object_of(0x0a),
                                                          c.generation);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

// The folder "docs" was renamed by ns-1 (handed to mut-ns, echoed at 9); the
// upload up-1 followed that rename and was cancelled with the folder delete.
class FollowupUploadCancelled : public DirectoryDeleteCancelChecks {
 protected:
  core::NamespaceContentFollowupV1 followup() const {
    return core::NamespaceContentFollowupV1{"ns-1", "mut-ns", 9, 7, 4, "fp7", 5};
  }
  core::UploadContentPayloadV1 upload() const {
    core::UploadContentPayloadV1 u;
    u.snapshot_provenance.local_object_id = object_of(0x0a);
    u.snapshot_provenance.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    u.snapshot_provenance.platform_identity_generation = 2;
    u.snapshot_provenance.sequence = 4;
    u.expected_item_id = "item-1";
    u.expected_parent_item_id = "folder-1";
    u.expected_revision = 8;
    u.client_mutation_id.fill(0xc1);
    u.snapshot_size = 5;
    u.namespace_content_followup = followup();
    return u;
  }
  core::DirectoryDeleteCancelledChildV1 child() const {
    auto c = child_of("up-1", 0x0a, 4);
    c.namespace_content_followup = followup();
    return c;
  }
  std::string rows(const core::UploadContentPayloadV1& u) const {
    return base_rows(in_docs) +
           task_row("ns-1", "reconcile_local_observation", "metadata", "[\"ev-3\"]", core::OperationPayload(
                        plan(core::LocalMutationKind::namespace_change, core::ItemKind::file, "item-1", 0x0a, 3))) +
           journal_row("ev-3", object_id_hex, file_key_hex, 2, 100, 3, "renamed", "ns-1", "settled") +
           pristine_attempt("ns-1") +
           "INSERT INTO operation_tasks VALUES ('root-a','mut-ns','p',1,'rename_remote_item','mutation',"
           "'p3_user_mutation','[]','[\"item-1\"]',8,'[]','{}','idem-mut-ns',2);" +
           attempt_row("mut-ns", 0, "succeeded", "0", "NULL") + attempt_row("mut-ns", 1, "succeeded", "10", "NULL") +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
           "'ns-1'," + x(hex(32, 0xe2)) + "," + x(object_id_hex) + ",3,'rename','file','item-1',8,'responded',"
           "'observed','echoed',9,0);"
           "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ns-1','mut-ns',0);" +
           task_row("up-1", "upload_content", "transfer", "[\"ev-4\"]", core::OperationPayload(u)) +
           cancelled_attempt("up-1");
  }
  std::expected<bool, core::StoreError> ask(std::int64_t generation = 1) {
    return core::namespace_followup_upload_cancelled(store(), root_, generation, child());
  }
};

TEST_F(FollowupUploadCancelled, an_upload_after_a_settled_rename_cancelled_untouched_is_proven) {
  exec(rows(upload()));
  auto proven = ask();
  ASSERT_TRUE(proven) << proven.error().describe();
  EXPECT_TRUE(*proven);

  auto other_followup = upload();
  other_followup.namespace_content_followup->base_size = 6;
  auto other_sequence = upload();
  other_sequence.snapshot_provenance.sequence = 3;
  struct Case {
    const char* name;
    std::string rows;
    std::int64_t generation;
  };
  const std::vector<Case> cases = {
      {"the upload tried a second time", rows(upload()) + attempt_row("up-1", 1, "running", "NULL", "NULL"), 1},
      {"another follow-up", rows(other_followup), 1},
      {"a snapshot of another sequence", rows(other_sequence), 1},
      {"an entry of the rename not settled", replaced(rows(upload()), "'ns-1','settled'",
                                                      "'ns-1','planned'"), 1},
      {"the rename's mutation not succeeded last",
       rows(upload()) + attempt_row("mut-ns", 2, "waiting_retry", "NULL", "NULL"), 1},
      {"another authority generation", rows(upload()), 2},
      {"a negative generation", rows(upload()), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    auto r = ask(c.generation);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
