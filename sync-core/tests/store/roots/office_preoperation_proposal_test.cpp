// An office editor's rename while the file's refresh runs: the hand-off is
// found, the proposal waits for its decision naming the refresh, and the item
// link moves with it in one transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/change/content_binding.h"
#include "model/json/codec.h"
#include "store/operation_store/activity_store/office_handoff_detection.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/item_runtime/prepared_context.h"
#include "store/observations/proposal_acceptance.h"
#include "store/echo/same_content_claims.h"
#include "store/roots/preoperation_proposal.h"
#include "support/loose_rows.h"
#include "support/office_refresh_rows.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// The refresh of item-1 running, before the editor's rename arrives: no
// proposal yet, the lease's USN and the windows registration in place.
std::string before_rename_sql() {
  // The shared seed already holds the rename; its journal entry and proposal
  // are left out (journal rows cannot be deleted).
  std::string seed;
  const std::string all = test::office_refresh::seed_sql();
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    const std::string statement = all.substr(at, end - at);
    if (statement.find("INSERT INTO local_observation_journal") == std::string::npos &&
        statement.find("INSERT INTO preoperation_proposals") == std::string::npos)
      seed += statement + ";";
    at = end + 1;
  }
  return seed +
         "UPDATE remote_apply_lease_facts SET expected_usn=50;"
         "INSERT INTO sync_root_platforms(root_key,platform,registration_tag,provider_registration_version)"
         " VALUES ('root-a','windows'," + test::blob(16, 5) + ",1);";
}

// The placeholder on disk: root tag 05.., link token 7e.., generation 2.
std::vector<std::uint8_t> placeholder_on_disk(std::uint64_t generation = 2) {
  PlaceholderIdentity identity;
  identity.root_tag.fill(5);
  identity.link_token = *LinkToken::from_bytes(std::vector<std::uint8_t>(32, 0x7e));
  identity.identity_generation = generation;
  const auto blob = write_placeholder_identity_blob(identity);
  return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

PreoperationProposalRequest editor_rename(std::string target = "~WRL0001.tmp") {
  PreoperationProposalRequest r;
  r.placeholder_identity = placeholder_on_disk();
  r.target_path = std::move(target);
  r.callback_correlation_hash.fill(0xc3);
  r.observed_unix_ms = 1000;
  r.requested_kind = PreoperationKind::rename;
  return r;
}

class OfficePreoperationProposals : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(before_rename_sql());
  }
  std::int64_t link_generation() {
    auto g = conn().query_i64("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'");
    return g ? *g : -1;
  }
  // How a copy of the file opens now: "opened" or the refusal.
  std::string open_copy() {
    const std::string copy = dir_.file("copy.sqlite");
    std::filesystem::remove(copy);
    std::filesystem::copy_file(dir_.file("sync-state.sqlite"), copy);
    auto opened = create_state_store_file(copy);
    return opened ? std::string("opened") : opened.error().describe();
  }
  SameContentClaimRegistry held_;
};

TEST_F(OfficePreoperationProposals, the_editors_rename_is_handed_the_running_refresh) {
  // The seeded rows are not all a store would open with; what matters is
  // that recording changes nothing about how the file opens.
  const std::string opened_before = open_copy();
  auto recorded = record_office_preoperation_proposal(store(), RootKey::from("root-a").value(), 1, editor_rename(),
                                                      held_);
  ASSERT_TRUE(recorded) << static_cast<int>(recorded.error().kind) << " " << int(recorded.error().reason) << " "
                        << recorded.error().error.describe();
  EXPECT_EQ(recorded->handoff.operation_id, "refresh-1");
  EXPECT_EQ(recorded->handoff.attempt_number, 1);
  EXPECT_EQ(recorded->handoff.item_id, "item-1");
  EXPECT_EQ(recorded->handoff.prior_identity_generation, 2);
  EXPECT_EQ(recorded->handoff.target_identity_generation, 3);
  EXPECT_FALSE(recorded->handoff.continuation);
  EXPECT_EQ(recorded->proposal.recorded_kind, PreoperationKind::rename);
  EXPECT_EQ(recorded->proposal.sequence, 3);
  EXPECT_EQ(text("SELECT decision_state||'/'||completion_state||'/'||office_handoff_operation_id||'/'||"
                 "office_handoff_attempt_number FROM preoperation_proposals"),
            "pending/pending/refresh-1/1");
  // Back at the refresh's generation once the proposal names it.
  EXPECT_EQ(link_generation(), 3);

  // The same callback again is refused before anything is looked up.
  auto again = record_office_preoperation_proposal(store(), RootKey::from("root-a").value(), 1, editor_rename(),
                                                   held_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(again.error().reason, 3);

  EXPECT_EQ(open_copy(), opened_before);
}

TEST_F(OfficePreoperationProposals, without_a_running_refresh_to_hand_over_the_rename_is_refused_and_nothing_moves) {
  struct Case {
    const char* name;
    std::string rows;
    PreoperationProposalRequest request;
  };
  const Case cases[] = {
      {"refresh finished", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch';", editor_rename()},
      {"attempt no longer running", "UPDATE operation_attempts SET state='succeeded';", editor_rename()},
      {"not a temporary-file rename", "", editor_rename("final.docx")},
      {"bind obligation open",
       "INSERT INTO local_replacement_bind_obligations(root_key,item_id,scope_id,file_update_operation_id,"
       "echo_revision,authority_generation,old_local_object_id,old_platform_key,old_identity_generation,"
       "old_validated_usn,new_local_object_id,new_platform_key,new_identity_generation,creation_evidence,"
       "local_sequence,journal_id,expected_usn,logical_size,fingerprint,state,attempt_count) VALUES ('root-a',"
       "'item-1','scope-1','up-1',6,1,zeroblob(32),zeroblob(32),1,1,zeroblob(32),zeroblob(32),2,1,1,zeroblob(8),1,"
       "10,zeroblob(16),'pending',0);",
       editor_rename()},
      {"32 hand-offs pending",
       [] {
         std::string rows;
         for (int i = 0; i < 32; ++i) {
           const std::string n = std::to_string(i);
           rows += "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
                   "local_object_id,sequence,proposal_kind,source_placement,decision_state,completion_state,"
                   "office_handoff_operation_id,office_handoff_attempt_number,created_unix_ms,deadline_unix_ms)"
                   " VALUES ('root-a','p" + n + "',randomblob(32),'e" + n + "',randomblob(32),1,'rename','{}',"
                   "'pending','pending','refresh-x',1,0,1000);";
         }
         return rows;
       }(),
       editor_rename()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    seed_unchecked(test::loose(c.rows));
    const std::string before = test::image(conn());
    auto recorded = record_office_preoperation_proposal(store(), RootKey::from("root-a").value(), 1, c.request,
                                                        held_);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind, ProposalFailureKind::refused);
    EXPECT_EQ(recorded.error().reason, 5);
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(OfficePreoperationProposals, detection_reads_the_placeholder_identity_as_stored_data) {
  OfficeRenameNotification n;
  n.rename = true;
  const auto root = RootKey::from("root-a").value();
  n.placeholder_identity = std::span<const std::uint8_t>();
  auto broken = detect_office_handoff(store(), root, n);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().database.kind, StoreErrorKind::invalid_stored_data);

  // A directory or a move is never handed over, and nothing is read for it.
  n.directory = true;
  auto folder = detect_office_handoff(store(), root, n);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->has_value());

  // The ordinary entry point looks for no hand-off: while the refresh holds the
  // link at its own generation, the placeholder's generation finds no file.
  auto ordinary = record_preoperation_proposal(store(), root, 1, editor_rename(), held_);
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().kind, ProposalFailureKind::refused);
  EXPECT_EQ(ordinary.error().reason, 5);
}

// The refresh's prepared content: 12 bytes whose SHA-256 is 88..88, the
// tree's content hash below.
std::string prepared_context_json() {
  Digest32 digest{};
  digest.fill(0x88);
  StoredPreparedRemoteApplyContext context;
  context.source_file_key = std::vector<std::uint8_t>(32, 0);
  context.prior_identity_generation = 2;
  context.target_identity_generation = 3;
  context.protected_component = "report.docx";
  context.logical_size = 12;
  auto binding =
      stored_exact_remote_content_binding(ExactRemoteContentBinding{1, 12, ContentFingerprint::sha256(digest), false});
  EXPECT_TRUE(binding);
  if (binding) context.exact_content_binding = *binding;
  return json::write(context);
}

// The editor's first rename was handed the refresh and accepted, then the
// platform cancelled it; the editor saves again.
class OfficeHandoffRetry : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    const std::string hash(64, '8');
    seed_unchecked(test::office_refresh::seed_sql() + test::office_refresh::handoff_basis_sql() +
                   "UPDATE sync_tree_items SET content_hash='" + hash + "' WHERE item_id='item-1';"
                   "UPDATE item_runtime_states SET pending_content_fingerprint='" + hash +
                   "', pending_content_version=1;"
                   "UPDATE remote_apply_checkpoints SET prepared_context_json='" + prepared_context_json() + "';"
                   "INSERT INTO sync_root_platforms(root_key,platform,registration_tag,provider_registration_version)"
                   " VALUES ('root-a','windows'," + test::blob(16, 5) + ",1);");
    const auto origin = test::office_refresh::handoff_request();
    auto accepted = accept_preoperation_proposal(store(), RootKey::from("root-a").value(), 1, origin,
                                                 test::office_refresh::editor_file_facts(), origin.correlation_hash,
                                                 200);
    ASSERT_TRUE(accepted) << accepted.error().describe();
    seed_unchecked("UPDATE preoperation_proposals SET completion_state='cancelled' WHERE proposal_id='proposal-1';"
                   "UPDATE local_observation_journal SET status='suppressed' WHERE event_id='ev-3';");
  }
  SameContentClaimRegistry held_;
};

TEST_F(OfficeHandoffRetry, a_second_save_takes_up_the_cancelled_hand_off) {
  PreoperationProposalRequest second = editor_rename("~WRL0002.tmp");
  second.callback_correlation_hash.fill(0xc5);
  auto recorded =
      record_office_preoperation_proposal(store(), RootKey::from("root-a").value(), 1, second, held_);
  ASSERT_TRUE(recorded) << static_cast<int>(recorded.error().kind) << " " << int(recorded.error().reason) << " "
                        << recorded.error().error.describe() << " " << read_thread_decision_reason();
  ASSERT_TRUE(recorded->handoff.continuation);
  EXPECT_EQ(recorded->handoff.continuation->origin_proposal_id, "proposal-1");
  EXPECT_EQ(recorded->handoff.continuation->origin_sequence, 3);
  EXPECT_EQ(recorded->handoff.operation_id, "refresh-1");
  // A continued run names no refresh of its own and leaves the link alone.
  EXPECT_EQ(text("SELECT decision_state||'/'||completion_state||'/'||ifnull(office_handoff_operation_id,'-')"
                 " FROM preoperation_proposals WHERE proposal_id<>'proposal-1'"),
            "pending/pending/-");
  EXPECT_EQ(text("SELECT CAST(identity_generation AS TEXT) FROM platform_item_links"), "2");
}

TEST_F(OfficeHandoffRetry, a_retry_without_its_basis_or_with_native_work_is_refused_with_its_reason) {
  struct Case {
    const char* name;
    std::string rows;
    std::string_view reason;
  };
  const Case cases[] = {
      {"refresh not handed to the editor", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch';",
       "office_retry_origin_missing"},
      {"tree moved past the refresh", "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';",
       "office_retry_current_basis"},
      {"another upload of the item running",
       "INSERT INTO operation_tasks(root_key,operation_id,plan_id,generation,intent,executor_family,priority,"
       "source_event_ids,affected_identities,expected_revision,preconditions,payload,idempotency_key,created_order)"
       " VALUES ('root-a','up-9','plan-1',1,'upload_content','transfer','p3_user_mutation','[]','[\"item-1\"]',8,"
       "'[]','{}','key-up-9',9);"
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,started_unix_ms)"
       " VALUES ('root-a','up-9',0,'running',1,5);",
       "office_retry_current_work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    seed_unchecked(test::loose(c.rows));
    const std::string before = test::image(conn());
    PreoperationProposalRequest second = editor_rename("~WRL0002.tmp");
    second.callback_correlation_hash.fill(0xc5);
    auto recorded =
        record_office_preoperation_proposal(store(), RootKey::from("root-a").value(), 1, second, held_);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().reason, 5);
    EXPECT_EQ(read_thread_decision_reason(), c.reason);
    EXPECT_EQ(test::image(conn()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
