#include "store/observations/proposal_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::string proposal_row(std::string_view id, std::string_view event, int sequence = 3) {
  return "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, created_unix_ms, deadline_unix_ms) VALUES ('root-a', '" + std::string(id) + "', " +
         blob(32, 0xc1) + ", '" + std::string(event) + "', " + blob(32, 0xa1) + ", " + std::to_string(sequence) +
         ", 'rename', " +
         test::placement("a.txt") + ", " + test::placement("b.txt") + ", 'accepted', 'pending', 0, 1000);";
}

class ProposalReadsTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked("INSERT INTO sync_roots(root_key) VALUES ('root-a');" + test::authority_generation_row("root-a", 1) +
                   "; INSERT INTO root_authority_state(root_key, active_authority_generation,"
                   " recovery_projection_revision) VALUES ('root-a', 1, 0);" + proposal_row("proposal-1", "ev-1"));
  }
  ProposalReference reference() {
    ProposalReference r;
    r.proposal_id = "proposal-1";
    r.rowid = std::stoll(text("SELECT CAST(rowid AS TEXT) FROM preoperation_proposals WHERE proposal_id='proposal-1'"));
    r.sequence = 3;
    r.authority_generation = 1;
    return r;
  }
  ProposalCompletion completion(const ProposalReference& r) {
    auto c = read_proposal_completion_state(store(), as_root("root-a"), r);
    EXPECT_TRUE(c) << c.error().describe();
    return c ? *c : ProposalCompletion::not_settled;
  }
};

TEST_F(ProposalReadsTest, completion_is_read_for_the_referenced_row_only) {
  const ProposalReference r = reference();
  EXPECT_EQ(completion(r), ProposalCompletion::not_settled) << "pending";
  exec("UPDATE preoperation_proposals SET completion_state='cancelled'");
  EXPECT_EQ(completion(r), ProposalCompletion::cancelled);

  // Recorded again under the same id: another rowid, so the old reference
  // never reads the new row.
  seed_unchecked("DELETE FROM preoperation_proposals;" + proposal_row("proposal-0", "ev-0") +
                 proposal_row("proposal-1", "ev-1") + "UPDATE preoperation_proposals SET completion_state='completed'");
  EXPECT_EQ(completion(r), ProposalCompletion::not_settled);
  EXPECT_EQ(completion(reference()), ProposalCompletion::completed);

  ProposalReference old_authority = reference();
  old_authority.authority_generation = 2;
  EXPECT_EQ(completion(old_authority), ProposalCompletion::not_settled);

  ProposalReference negative = reference();
  negative.sequence = -1;
  auto refused = read_proposal_completion_state(store(), as_root("root-a"), negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, StoreErrorCategory::invalid_input);
}

std::string local_object_row(std::uint8_t id, std::string_view kind, std::string_view lifecycle,
                             std::string_view component, std::uint8_t key = 0x42) {
  return "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, last_event_id,"
         " last_event_unix_ms, last_order) VALUES ('root-a', " + blob(32, id) + ", " + blob(32, key) + ", 2, 7, " +
         blob(8, 1) + ", 50, '" + std::string(kind) + "', '" + std::string(lifecycle) + "', 'clean', 'item-1',"
         " 's1', " + test::placement(component) + ", 10, 0, 2, 'ev-" + std::to_string(id) + "', 0, " +
         std::to_string(id) + ");";
}

TEST_F(ProposalReadsTest, an_accepted_delete_gives_its_seal_while_the_seal_stands) {
  seed_unchecked(local_object_row(0xa1, "folder", "present", "a.txt") +
                 "INSERT INTO directory_delete_seals(root_key, proposal_id, format_version, authority_generation,"
                 " provider_generation, session_generation, membership_generation, root_platform_key,"
                 " parent_facts_json, member_count, members_digest, phase) VALUES ('root-a', 'proposal-1', 1, 1, 1,"
                 " 1, 1, " + blob(32, 0x55) + ", '{}', 2, " + blob(32, 0xd1) + ", 'accepted');");
  auto seal = read_directory_delete_proposal_seal(store(), as_root("root-a"), reference());
  ASSERT_TRUE(seal) << seal.error().describe();
  ASSERT_TRUE(*seal);
  EXPECT_EQ((*seal)->member_count, 2);
  EXPECT_EQ((*seal)->members_digest[0], 0xd1);
  EXPECT_EQ((*seal)->parent_facts_json, "{}");

  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"a cancelled seal", "UPDATE directory_delete_seals SET phase='cancelled'"},
      {"another authority generation active", test::authority_generation_row("root-a", 2) +
                                                  "; UPDATE root_authority_state SET active_authority_generation=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto none = read_directory_delete_proposal_seal(store(), as_root("root-a"), reference());
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(*none);
    exec("ROLLBACK TO c; RELEASE c;");
  }
  ProposalReference stale = reference();
  stale.rowid += 1;
  auto none = read_directory_delete_proposal_seal(store(), as_root("root-a"), stale);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none) << "a row recorded again under the same id";
}

// File 0xa1 (key 0x42, generation 2) of item-1, linked with token 0x7e, was
// renamed from a.txt by the accepted proposal-1.
class CallbackPlacementTest : public ProposalReadsTest {
 protected:
  void SetUp() override {
    ProposalReadsTest::SetUp();
    seed_unchecked(local_object_row(0xa1, "file", "present", "a.txt") +
                   "INSERT INTO sync_root_platforms(root_key, platform, registration_tag,"
                   " provider_registration_version) VALUES ('root-a', 'windows', " + blob(16, 5) + ", 1);"
                   "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
                   " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 's1', " +
                   blob(32, 0x7e) + ", 2, " + blob(32, 0x42) + ", 50, 'present');");
  }
  std::expected<std::optional<std::string>, StoreError> resolve(std::span<const std::uint8_t> blob_bytes) {
    CallbackFileFacts facts;
    facts.presence = callback_file_present;
    facts.platform_key = PlatformKey(filled(0x42));
    facts.creation_evidence = 7;
    return resolve_callback_placement(store(), as_root("root-a"), 1, PlatformKey(filled(3)), blob_bytes, facts);
  }
  static std::array<std::uint8_t, 32> filled(std::uint8_t b) {
    std::array<std::uint8_t, 32> a{};
    a.fill(b);
    return a;
  }
  static PlaceholderIdentityBlob identity(std::uint64_t generation) {
    RootTag tag{};
    tag.fill(5);
    return write_placeholder_identity_blob({tag, LinkToken(filled(0x7e)), generation});
  }
  std::optional<std::string> placed(std::span<const std::uint8_t> blob_bytes) {
    auto r = resolve(blob_bytes);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : std::nullopt;
  }
};

TEST_F(CallbackPlacementTest, the_file_stands_where_its_latest_accepted_rename_took_it_from) {
  const PlaceholderIdentityBlob blob2 = identity(2);
  const std::string source = text("SELECT source_placement FROM preoperation_proposals");
  EXPECT_EQ(placed(blob2), source);

  PlaceholderIdentityBlob zero = blob2;
  std::fill(zero.end() - 8, zero.end(), 0);
  EXPECT_EQ(placed(zero), std::nullopt) << "generation 0";
  EXPECT_EQ(placed(std::span<const std::uint8_t>(blob2).first(63)), std::nullopt) << "63 bytes";
  EXPECT_EQ(placed(identity(3)), std::nullopt) << "another generation";

  exec("SAVEPOINT c; UPDATE local_objects SET dirty_state='dirty';");
  EXPECT_EQ(placed(blob2), std::nullopt) << "a dirty file nobody vouches for";
  exec("ROLLBACK TO c; RELEASE c;");

  seed_unchecked(proposal_row("proposal-2", "ev-2", 4));
  EXPECT_EQ(placed(blob2), std::nullopt) << "two accepted renames are ambiguous";
}

TEST_F(CallbackPlacementTest, a_replaced_file_stands_where_its_successor_is) {
  seed_unchecked("UPDATE local_objects SET lifecycle='replaced';" +
                 local_object_row(0xb1, "file", "present", "b.txt", 0x43) +
                 "INSERT INTO local_replacement_lanes(root_key, old_local_object_id,"
                 " new_local_object_id) VALUES ('root-a', " + blob(32, 0xa1) + ", " + blob(32, 0xb1) + ");");
  EXPECT_EQ(placed(identity(2)), text("SELECT current_placement FROM local_objects WHERE lifecycle='present'"));
}

TEST_F(ProposalReadsTest, a_repeated_callback_sees_its_accepted_proposal_settled) {
  seed_unchecked(local_object_row(0xa1, "file", "present", "a.txt") +
                 "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
                 " observed_platform_key, observed_generation, observed_creation_evidence, observed_size,"
                 " observed_modified_100ns, before_placement, after_placement, status, observed_unix_ms,"
                 " durable_order, replay_facts_digest) VALUES ('root-a', 'ev-1', " + blob(32, 0xa1) +
                 ", 3, 'cfapi', 'renamed', " + blob(32, 0x42) + ", 2, 7, 10, 0, " + test::placement("a.txt") + ", " +
                 test::placement("b.txt") + ", 'settled', 0, 1, " + blob(32, 0) + ");");
  ProposalReference r = reference();
  r.correlation_hash.fill(0xc1);
  r.identity_generation = 2;
  using State = CallbackProposalCompletion::State;
  const auto state = [&](const ProposalReference& ref) {
    auto c = read_proposal_completion_by_callback(store(), as_root("root-a"), 1, ref);
    EXPECT_TRUE(c) << c.error().describe();
    return c ? c->state : State::absent;
  };
  EXPECT_EQ(state(r), State::absent) << "pending, and its execution facts are not proven";
  ProposalReference folder = r;
  folder.directory = true;
  ProposalReference nameless = r;
  nameless.proposal_id.clear();
  exec("SAVEPOINT c; UPDATE preoperation_proposals SET completion_state='completed';");
  EXPECT_EQ(state(r), State::completed);
  EXPECT_EQ(state(folder), State::absent) << "a file's proposal asked for as a folder's";
  EXPECT_EQ(state(nameless), State::absent);
  exec("ROLLBACK TO c; RELEASE c; UPDATE preoperation_proposals SET completion_state='cancelled';");
  EXPECT_EQ(state(r), State::cancelled);

  ProposalReference negative = r;
  negative.identity_generation = -1;
  auto refused = read_proposal_completion_by_callback(store(), as_root("root-a"), 1, negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, StoreErrorCategory::invalid_input);
  ProposalReference no_row = r;
  no_row.rowid = 0;
  auto facts = read_accepted_proposal_facts(store(), as_root("root-a"), no_row);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().category, StoreErrorCategory::invalid_input);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
