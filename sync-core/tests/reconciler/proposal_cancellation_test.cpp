#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::array<std::uint8_t, 32> hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> h{};
  h.fill(b);
  return h;
}

// A pending delete proposal of a folder (hash 0xc1) with its pending journal
// event and its accepted directory delete seal, under authority 1.
class ProposalCancellationTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(
        std::string(test::root_a_at_authority_1) +
        "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
        " observed_platform_key, observed_generation, observed_creation_evidence, observed_size,"
        " observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest)"
        " VALUES ('root-a', 'ev-1', " + blob(32, 0xa1) + ", 3, 'cfapi', 'deleted', " + blob(32, 0x42) +
        ", 1, 0, 0, 0, 'pending', 0, 1, " + blob(32, 0) + ");"
        "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
        " local_object_id, sequence, proposal_kind, source_placement, decision_state, completion_state,"
        " created_unix_ms, deadline_unix_ms) VALUES ('root-a', 'proposal-1', " + blob(32, 0xc1) + ", 'ev-1', " +
        blob(32, 0xa1) + ", 3, 'delete', " + test::placement("Docs") + ", 'accepted', 'pending', 0, 1000);"
        "INSERT INTO directory_delete_seals(root_key, proposal_id, format_version, authority_generation,"
        " provider_generation, session_generation, membership_generation, root_platform_key, parent_facts_json,"
        " member_count, members_digest, phase) VALUES ('root-a', 'proposal-1', 1, 1, 1, 1, 1, " + blob(32, 0x11) +
        ", '{}', 0, " + blob(32, 0) + ", 'accepted');");
  }
  ProposalCancellationOutcome cancel(std::uint8_t hash = 0xc1, std::uint64_t generation = 1) {
    auto r = rec().cancel_preoperation_proposal(as_root("root-a"), generation, "proposal-1", hash_of(hash));
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : ProposalCancellationOutcome::not_applicable;
  }
  std::string state() {
    return text("SELECT p.completion_state || '/' || e.status || '/' || coalesce(s.phase, '-')"
                " FROM preoperation_proposals AS p JOIN local_observation_journal AS e ON e.event_id=p.event_id"
                " LEFT JOIN directory_delete_seals AS s ON s.proposal_id=p.proposal_id");
  }
};

TEST_F(ProposalCancellationTest, a_pending_proposal_is_cancelled_once_with_its_event_and_seal) {
  EXPECT_EQ(cancel(), ProposalCancellationOutcome::cancelled);
  EXPECT_EQ(state(), "cancelled/suppressed/cancelled");
  const std::string after = test::image(conn());
  EXPECT_EQ(cancel(), ProposalCancellationOutcome::cancelled);
  EXPECT_EQ(test::image(conn()), after);
}

TEST_F(ProposalCancellationTest, proposals_that_do_not_match_are_not_applicable_and_unchanged) {
  struct Case {
    const char* name;
    const char* change;
    std::uint8_t hash;
    std::uint64_t generation;
    ProposalCancellationOutcome outcome;
  };
  const Case cases[] = {
      {"hash differs", "", 0xc2, 1, ProposalCancellationOutcome::not_applicable},
      {"stale authority", "", 0xc1, 2, ProposalCancellationOutcome::not_applicable},
      {"event already planned", "UPDATE local_observation_journal SET status='planned'", 0xc1, 1,
       ProposalCancellationOutcome::not_applicable},
      {"already completed", "UPDATE preoperation_proposals SET completion_state='completed'", 0xc1, 1,
       ProposalCancellationOutcome::completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.change);
    const std::string before = test::image(conn());
    EXPECT_EQ(cancel(c.hash, c.generation), c.outcome);
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(ProposalCancellationTest, scan_terminal_facts_must_match_exactly) {
  exec("INSERT INTO local_scan_dedup(root_key, scan_id, terminal_entry_count, terminal_digest, terminal_platform,"
       " terminal_generation) VALUES ('root-a', 'scan-1', 3, " + blob(32, 0xd1) + ", 'windows', 4),"
       " ('root-a', 'scan-mac', 3, " + blob(32, 0xd1) + ", 'macos', 4)");
  const RootKey root = as_root("root-a");
  const ScanTerminalFacts facts{"scan-1", hash_of(0xd1), 4, ScanPlatform::windows};
  EXPECT_TRUE(rec().verify_scan_terminal_facts(root, facts, ScanPlatform::windows));

  ScanTerminalFacts other_digest = facts;
  other_digest.terminal_digest[0] ^= 1;
  ScanTerminalFacts mac = facts;
  mac.scan_id = "scan-mac";
  ScanTerminalFacts unknown = facts;
  unknown.scan_id = "scan-9";
  for (const auto& wrong : {std::optional<ScanTerminalFacts>{}, std::optional(other_digest), std::optional(mac),
                            std::optional(unknown)}) {
    auto r = rec().verify_scan_terminal_facts(root, wrong, ScanPlatform::windows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database, (StoreDatabaseFailure{std::nullopt, StoreOperation::write,
                                                        StoreErrorKind::invalid_stored_data, std::nullopt}));
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
