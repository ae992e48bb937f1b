#include "store/observations/proposal_acceptance.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "digest.h"
#include "item_state/placement.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::array<std::uint8_t, 32> key_bytes(std::uint8_t kind, std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  k[0] = 'V', k[1] = 'L', k[2] = 'W', k[3] = 'K', k[4] = 1, k[5] = kind, k[6] = 0, k[7] = 0;
  return k;
}
std::string key_blob(std::uint8_t kind, std::uint8_t fill) { return "X'" + hex_lower(key_bytes(kind, fill)) + "'"; }

// report.docx, or `component`, directly under the sync root.
std::string placement(std::string_view component) {
  return "{\"version\":1,\"stable_parent\":{\"creation_100ns\":0,\"kind\":\"root_anchor\",\"platform_key\":\"" +
         hex_lower(key_bytes(2, 0x55)) + "\"},\"component\":\"" + std::string(component) + "\",\"collision_key\":\"" +
         fold_name_component(component) + "\"}";
}

// item-1 (report.docx in the scope's root folder, at revision 7) is being
// refreshed to revision 8 by "refresh-1", whose lease moved the link to
// generation 3 while the placeholder on disk still carries generation 2; the
// effect has not started. An office editor renamed the file to
// "~WRL0001.tmp": its proposal (sequence 3, right after the file's last
// change) names the refresh as its hand-off.
std::string seed_sql() {
  const std::string key = key_blob(1, 0x42);
  const std::string source = "'" + placement("report.docx") + "'";
  const std::string destination = "'" + placement("~WRL0001.tmp") + "'";
  return std::string(test::root_a_at_authority_1) + test::authority_generation_row("root-a", 1) + ";" +
         "UPDATE root_authority_generations SET root_directory_identity=" + key_blob(2, 0x55) + ";"
         "INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 'scope-1', '/', 'owner');"
         "INSERT INTO scope_root_identities(root_key, scope_id, item_id) VALUES ('root-a', 'scope-1', 'top');"
         "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
         " modified_unix_ms, tombstone, owner_id, size, content_hash) VALUES"
         " ('root-a', 'top', NULL, 'scope-1', 'folder', 'top', 1, 0, 0, 1, NULL, NULL),"
         " ('root-a', 'item-1', 'top', 'scope-1', 'file', 'report.docx', 8, 0, 0, 1, 12, 'hash-8');"
         "INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, content_version,"
         " content_bound_revision, content_fingerprint, remote_lifecycle, placeholder_presence, content_presence,"
         " local_mutation_state, pending_remote_action, conflict_state, pin_intent, base_revision,"
         " base_content_version, base_content_fingerprint, pending_revision, platform_identity_generation)"
         " VALUES ('root-a', 'item-1', 'scope-1', 7, 1, 7, 'fp-7', 'active', 'present', 'resident', 'clean',"
         " 'content', 'none', 'unspecified', 7, 1, 'fp-7', 8, 2);"
         "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
         " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
         blob(32, 0x7e) + ", 3, " + key + ", 50, 'present');"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, base_remote_revision,"
         " base_content_size, base_fingerprint, base_content_version, last_event_id, last_event_unix_ms, last_order)"
         " VALUES ('root-a', " + blob(32, 0xa1) + ", " + key + ", 2, 0, " + blob(8, 1) + ", 50, 'file', 'present',"
         " 'clean', 'item-1', 'scope-1', " + source + ", 10, 0, 2, 7, 10, 'fp-7', 1, 'ev-2', 0, 2);"
         "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
         " observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, observed_usn,"
         " observed_size, observed_modified_100ns, before_placement, after_placement, status, observed_unix_ms,"
         " durable_order, replay_facts_digest) VALUES ('root-a', 'ev-3', " + blob(32, 0xa1) + ", 3, 'cfapi',"
         " 'renamed', " + key + ", 2, 0, " + blob(8, 1) + ", 50, 10, 0, " + source + ", " + destination +
         ", 'pending', 0, 3, " + blob(32, 0) + ");"
         "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, office_handoff_operation_id, office_handoff_attempt_number, created_unix_ms,"
         " deadline_unix_ms) VALUES ('root-a', 'proposal-1', " + blob(32, 0xc1) + ", 'ev-3', " + blob(32, 0xa1) +
         ", 3, 'rename', " + source + ", " + destination + ", 'pending', 'pending', 'refresh-1', 1, 0, 1000);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a', 'refresh-1', 'idem-refresh-1', 1, 'item-1', 8, " +
         blob(32, 0x7e) + ", 3, 'refresh_resident', 'resident', 'running_lease', NULL, NULL);"
         "INSERT INTO remote_apply_lease_facts(root_key, operation_id, attempt_number, source_local_identity,"
         " prior_identity_generation, target_identity_generation, target_root_tag, target_file_identity, parent_form,"
         " parent_relative_path, protected_component, item_kind, logical_size, modified_unix_ms) VALUES ('root-a',"
         " 'refresh-1', 1, " + key + ", 2, 3, " + blob(16, 5) + ", " + blob(64, 0x43) +
         ", 'scope_root_relative', '', 'report.docx', 'file', 12, 0);"
         "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, lease_generation,"
         " started_unix_ms, not_before_unix_ms) VALUES ('root-a', 'refresh-1', 1, 'running', 1, 5, NULL);";
}

class ProposalAcceptanceTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(seed_sql());
  }
  static ProposalAcceptanceRequest request() {
    ProposalAcceptanceRequest r;
    r.proposal_id = "proposal-1";
    r.correlation_hash.fill(0xc1);
    r.sequence = 3;
    r.requested_unix_ms = 100;
    r.remote_apply_operation_id = "refresh-1";
    r.attempt_number = 1;
    r.item_id = "item-1";
    r.prior_identity_generation = 2;
    r.target_identity_generation = 3;
    return r;
  }
  static CallbackFileFacts facts() {
    CallbackFileFacts f;
    f.presence = callback_file_present;
    f.platform_key = PlatformKey(key_bytes(1, 0x42));
    f.journal_id.fill(1);
    f.observed_usn = 50;
    f.size = 10;
    f.placement = placement("report.docx");
    return f;
  }
  std::expected<ProposalReference, StoreError> accept(const ProposalAcceptanceRequest& r,
                                                      const CallbackFileFacts& f, std::int64_t now = 200) {
    return accept_preoperation_proposal(store(), as_root("root-a"), 1, r, f, r.correlation_hash, now);
  }
  std::string handoff_state() {
    return text("SELECT proposal.decision_state || '/' || proposal.completion_state || ' ' ||"
                " coalesce(checkpoint.terminal_disposition, '-') || ' ' || attempt.state || '/' ||"
                " coalesce(attempt.failure_category, '-') || '/' || coalesce(attempt.finished_unix_ms, '-') || ' link '"
                " || link.identity_generation FROM preoperation_proposals AS proposal, remote_apply_checkpoints AS"
                " checkpoint, operation_attempts AS attempt, platform_item_links AS link");
  }
};

TEST_F(ProposalAcceptanceTest, accepting_the_rename_hands_the_running_refresh_over_to_the_editor) {
  auto accepted = accept(request(), facts());
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->proposal_id, "proposal-1");
  EXPECT_EQ(accepted->rowid, 1);
  EXPECT_EQ(accepted->sequence, 3);
  EXPECT_EQ(accepted->identity_generation, 2);
  EXPECT_EQ(handoff_state(),
            "accepted/pending pre_effect_local_editor_handoff cancelled/local_mutation_superseded/200 link 2");

  const std::string before = test::image(conn());
  auto again = accept(request(), facts());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().category, StoreErrorCategory::invalid_input);
  EXPECT_EQ(test::image(conn()), before) << "accepted once";
}

TEST_F(ProposalAcceptanceTest, a_rename_that_cannot_take_the_file_over_is_refused_without_writing) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(ProposalAcceptanceRequest&, CallbackFileFacts&)> adjust;
    std::int64_t now = 200;
  };
  const auto same = [](ProposalAcceptanceRequest&, CallbackFileFacts&) {};
  const Case cases[] = {
      {"the deadline passed", "", same, 1000},
      {"asked before the request's time", "", same, 99},
      {"the refresh started its effect", "UPDATE remote_apply_checkpoints SET phase='effect_started'", same},
      {"the refresh attempt finished", "UPDATE operation_attempts SET state='succeeded', finished_unix_ms=150", same},
      {"a sequence that skips one", "", [](auto& r, auto&) { r.sequence = 4; }},
      {"a file changed since the rename", "UPDATE local_objects SET local_change_sequence=3", same},
      {"another callback", "", [](auto& r, auto&) { r.correlation_hash.fill(0xc2); }},
      {"facts of a closing handle", "", [](auto&, auto& f) { f.closing = true; }},
      {"facts of a missing file", "", [](auto&, auto& f) { f.presence = 0; }},
      {"facts without a USN", "", [](auto&, auto& f) { f.observed_usn = 0; }},
      {"facts of another size", "", [](auto&, auto& f) { f.size = 11; }},
      {"a link already back at the prior generation", "UPDATE platform_item_links SET identity_generation=2", same},
      {"a lease for a parent other than the scope's root", "DELETE FROM scope_root_identities", same},
      {"a follow-up rename whose origin cannot be proven", "",
       [](auto& r, auto&) { r.origin = ProposalAcceptanceOrigin{"proposal-0", "ev-1", 1, "", ""}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    seed_unchecked(c.change);
    ProposalAcceptanceRequest r = request();
    CallbackFileFacts f = facts();
    c.adjust(r, f);
    const std::string before = test::image(conn());
    auto accepted = accept_preoperation_proposal(store(), as_root("root-a"), 1, r, f, request().correlation_hash,
                                                 c.now);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().category, StoreErrorCategory::invalid_input) << accepted.error().describe();
    EXPECT_EQ(test::image(conn()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
