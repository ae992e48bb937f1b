#include "store/observations/proposal_reads.h"

#include "store/echo/pending_proposals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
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

// proposal-1 renames clean file 0xa1 from a.txt to b.txt: its journal entry
// ev-1 is still pending and the item is present on the platform.
class AcceptedProposalFactsTest : public CallbackPlacementTest {
 protected:
  void SetUp() override {
    CallbackPlacementTest::SetUp();
    seed_unchecked(test::item_runtime_row("root-a", "item-1") +
                   "; UPDATE item_runtime_states SET platform_identity_generation=2;" +
                   journal_row("ev-1", 3, "cfapi", "renamed", 7, test::placement("a.txt"), test::placement("b.txt")));
  }
  static std::string journal_row(std::string_view event, int sequence, std::string_view source, std::string_view kind,
                                 int creation_evidence, const std::string& before, const std::string& after) {
    return "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
           " observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id,"
           " observed_usn, observed_size, observed_modified_100ns, before_placement, after_placement, status,"
           " observed_unix_ms, durable_order, replay_facts_digest) VALUES ('root-a', '" + std::string(event) + "', " +
           blob(32, 0xa1) + ", " + std::to_string(sequence) + ", '" + std::string(source) + "', '" +
           std::string(kind) + "', " + blob(32, 0x42) + ", 2, " + std::to_string(creation_evidence) + ", " +
           blob(8, 1) + ", 50, 10, 0, " + before + ", " + after + ", 'pending', 0, " + std::to_string(sequence) +
           ", " + blob(32, 0) + ");";
  }
  // The file changed content after its rename was announced.
  static std::string content_changed_after_rename() {
    return journal_row("ev-9", 4, "watcher_scan", "content_modified", 7, "NULL", "NULL") +
           "UPDATE local_objects SET dirty_state='dirty', last_event_id='ev-9', local_change_sequence=4;";
  }
  ProposalReference accepted() {
    ProposalReference r = reference();
    r.correlation_hash.fill(0xc1);
    r.identity_generation = 2;
    return r;
  }
  std::expected<std::optional<ProposalExecutionFacts>, StoreError> facts() {
    return read_accepted_proposal_facts(store(), as_root("root-a"), accepted());
  }
};

TEST_F(AcceptedProposalFactsTest, a_clean_file_gives_the_facts_its_rename_is_carried_out_with) {
  auto f = facts();
  ASSERT_TRUE(f) << f.error().describe();
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->sequence, 3);
  EXPECT_EQ((*f)->kind, ProposalKind::rename);
  EXPECT_EQ((*f)->source_placement, text("SELECT source_placement FROM preoperation_proposals"));
  EXPECT_EQ((*f)->destination_placement, std::optional(text("SELECT destination_placement FROM preoperation_proposals")));
  EXPECT_EQ((*f)->identity_generation, 2);
  EXPECT_EQ((*f)->creation_evidence, 7);
  EXPECT_EQ((*f)->observed_usn, 50);
  EXPECT_EQ((*f)->dirty_class, 0);
  EXPECT_FALSE((*f)->folder);

  // A file whose content changed under the rename still qualifies as long as
  // it is the file the rename saw.
  seed_unchecked(content_changed_after_rename());
  auto dirty = facts();
  ASSERT_TRUE(dirty) << dirty.error().describe();
  ASSERT_TRUE(*dirty);
  EXPECT_EQ((*dirty)->dirty_class, 2);
}

TEST_F(AcceptedProposalFactsTest, a_proposal_the_object_no_longer_supports_gives_no_facts) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"the file moved on", "UPDATE local_objects SET current_placement=" + test::placement("c.txt")},
      {"the link was validated at another USN", "UPDATE platform_item_links SET last_validated_usn=49"},
      {"the item has local work of its own",
       "UPDATE item_runtime_states SET local_mutation_state='dirty', base_revision=1, base_content_version=1,"
       " base_content_fingerprint='fp', local_change_sequence=1"},
      {"the placeholder is missing", "UPDATE item_runtime_states SET placeholder_presence='missing'"},
      {"a dirty file without a content change", "UPDATE local_objects SET dirty_state='dirty'"},
      {"another authority generation active", test::authority_generation_row("root-a", 2) +
                                                  "; UPDATE root_authority_state SET active_authority_generation=2"},
      {"already carried out", "UPDATE preoperation_proposals SET completion_state='completed'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.change);
    auto f = facts();
    ASSERT_TRUE(f) << f.error().describe();
    EXPECT_FALSE(*f);
    exec("ROLLBACK TO c; RELEASE c;");
  }

  // The rename saw another file than the one now changed: the announced
  // entry carries other identity facts.
  remove_store_file();
  ProposalReadsTest::SetUp();
  seed_unchecked(local_object_row(0xa1, "file", "present", "a.txt") +
                 "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
                 " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 's1', " +
                 blob(32, 0x7e) + ", 2, " + blob(32, 0x42) + ", 50, 'present');" +
                 test::item_runtime_row("root-a", "item-1") +
                 "; UPDATE item_runtime_states SET platform_identity_generation=2;" +
                 journal_row("ev-1", 3, "cfapi", "renamed", 8, test::placement("a.txt"), test::placement("b.txt")) +
                 content_changed_after_rename());
  auto other = facts();
  ASSERT_TRUE(other) << other.error().describe();
  EXPECT_FALSE(*other);
}

std::string pending_proposal(int n, std::string_view kind, std::uint8_t object, std::string_view decision,
                     std::string_view completion, std::string_view operation = "NULL") {
  const std::string destination = kind == "delete" ? "NULL" : test::placement("to.txt");
  return "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
         " local_object_id, sequence, proposal_kind, source_placement, destination_placement, decision_state,"
         " completion_state, operation_id, created_unix_ms, deadline_unix_ms) VALUES ('root-a', 'p-" +
         std::to_string(n) + "', " + blob(32, 0xc1) + ", 'ev-" + std::to_string(n) + "', " + blob(32, object) +
         ", " + std::to_string(n) + ", '" + std::string(kind) + "', " + test::placement("a.txt") + ", " +
         destination + ", '" + std::string(decision) + "', '" + std::string(completion) + "', " +
         std::string(operation) + ", 0, 1000);";
}

std::string pending_object(std::uint8_t id, std::string_view kind) {
  return "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, kind, lifecycle, dirty_state, current_placement, current_size,"
         " current_modified_100ns, local_change_sequence, last_event_id, last_event_unix_ms, last_order)"
         " VALUES ('root-a', " + blob(32, id) + ", " + blob(32, id) + ", 1, 0, '" + std::string(kind) +
         "', 'present', 'clean', " + test::placement("a.txt") + ", 0, 0, 1, 'ev-0', 0, " + std::to_string(id) + ");";
}

// File 0xa1 and folder 0xb1 of root-a, with proposals 1 to 6 in rowid order.
class PendingProposalsTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked("INSERT INTO sync_roots(root_key) VALUES ('root-a');" +
                   test::authority_generation_row("root-a", 1) +
                   "; INSERT INTO root_authority_state(root_key, active_authority_generation,"
                   " recovery_projection_revision) VALUES ('root-a', 1, 0);" +
                   pending_object(0xa1, "file") + pending_object(0xb1, "folder") +
                   pending_proposal(1, "rename", 0xa1, "accepted", "pending") +
                   pending_proposal(2, "delete", 0xb1, "accepted", "pending") +
                   pending_proposal(3, "move", 0xb1, "accepted", "pending") +
                   pending_proposal(4, "rename", 0xa1, "accepted", "completed") +
                   pending_proposal(5, "rename", 0xa1, "pending", "pending") +
                   pending_proposal(6, "move", 0xa1, "accepted", "pending", "'op-6'"));
  }
  std::vector<std::string> ids(std::int64_t after, std::size_t limit, PendingProposalKinds kinds) {
    auto page = list_pending_proposals_keyset(store(), as_root("root-a"), after, limit, kinds);
    EXPECT_TRUE(page) << page.error().describe();
    std::vector<std::string> out;
    if (page)
      for (const auto& row : *page) out.push_back(row.proposal_id);
    return out;
  }
};

TEST_F(PendingProposalsTest, accepted_unplanned_proposals_are_paged_by_rowid) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(0, 256, PendingProposalKinds::renames_and_moves), (V{"p-1", "p-3"}));
  EXPECT_EQ(ids(0, 256, PendingProposalKinds::with_deletes), (V{"p-1", "p-2", "p-3"}));
  EXPECT_EQ(ids(0, 1, PendingProposalKinds::with_deletes), (V{"p-1"}));

  auto first = list_pending_proposals_keyset(store(), as_root("root-a"), 0, 2, PendingProposalKinds::with_deletes);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].kind, ProposalKind::remove);
  EXPECT_TRUE((*first)[1].directory);
  EXPECT_EQ(ids((*first)[1].rowid, 2, PendingProposalKinds::with_deletes), (V{"p-3"})) << "after the cursor only";

  exec("DELETE FROM root_authority_state");
  EXPECT_TRUE(ids(0, 256, PendingProposalKinds::with_deletes).empty()) << "no active authority";
}

TEST_F(PendingProposalsTest, a_page_outside_1_to_256_or_a_negative_cursor_is_refused) {
  struct Case {
    const char* name;
    std::int64_t after;
    std::size_t limit;
  };
  const Case cases[] = {{"limit 0", 0, 0}, {"limit 257", 0, 257}, {"negative cursor", -1, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_pending_proposals_keyset(store(), as_root("root-a"), c.after, c.limit,
                                              PendingProposalKinds::with_deletes);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().category, StoreErrorCategory::invalid_input);
  }
}

// The page read of the proposals that recovery walks. The store's proposal
// rowid fence is taken when the store opens; here the handle is made again
// over the file with the fence an open would have taken (the seeded rows hang
// from no journal entries, so the open-time checks would refuse the file).
class PendingAcceptedProposalsTest : public PendingProposalsTest {
 protected:
  void SetUp() override {
    PendingProposalsTest::SetUp();
    reopen(6);
  }
  void reopen(std::int64_t fence) {
    store_.reset();
    auto raw = sql::Connection::open(dir_.file("sync-state.sqlite"), sql::OpenMode::read_write);
    ASSERT_TRUE(raw) << raw.error().describe();
    store_.emplace(StateStore(std::move(*raw), fence, std::make_shared<StoreChangeCounter>(), os_random_source()));
  }
  std::vector<std::string> page(std::optional<std::int64_t> after, std::int64_t limit, PendingProposalKinds kinds,
                                std::int64_t generation = 1) {
    auto rows = list_pending_accepted_proposals(store(), "root-a", generation, after, limit, kinds);
    EXPECT_TRUE(rows) << rows.error().describe();
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.proposal_id + "@" + std::to_string(row.rowid));
    return out;
  }
};

TEST_F(PendingAcceptedProposalsTest, the_four_page_statements_have_their_fixed_texts) {
  EXPECT_EQ(pending_accepted_proposals_sql(PendingProposalKinds::all_kinds, false).size(), 613u);
  EXPECT_EQ(pending_accepted_proposals_sql(PendingProposalKinds::renames_and_moves, false).size(), 661u);
  EXPECT_EQ(pending_accepted_proposals_sql(PendingProposalKinds::all_kinds, true).size(), 635u);
  EXPECT_EQ(pending_accepted_proposals_sql(PendingProposalKinds::renames_and_moves, true).size(), 683u);
  // With deletes the kind filter is widened in place.
  const std::string widened(pending_accepted_proposals_sql(PendingProposalKinds::with_deletes, true));
  EXPECT_NE(widened.find("(proposal.proposal_kind IN ('rename','move') OR (proposal.proposal_kind='delete' AND "
                         "EXISTS(SELECT 1 FROM local_objects object WHERE object.root_key=proposal.root_key AND "
                         "object.local_object_id=proposal.local_object_id AND object.kind IN ('file','folder'))))"),
            std::string::npos);
}

TEST_F(PendingAcceptedProposalsTest, pages_follow_the_rowid_within_the_mode_the_fence_and_the_authority) {
  using V = std::vector<std::string>;
  EXPECT_EQ(page(std::nullopt, 256, PendingProposalKinds::all_kinds), (V{"p-1@1", "p-2@2", "p-3@3"}));
  EXPECT_EQ(page(std::nullopt, 256, PendingProposalKinds::renames_and_moves), (V{"p-1@1", "p-3@3"}));
  EXPECT_EQ(page(std::nullopt, 256, PendingProposalKinds::with_deletes), (V{"p-1@1", "p-2@2", "p-3@3"}));
  EXPECT_EQ(page(0, 256, PendingProposalKinds::all_kinds), (V{"p-1@1", "p-2@2", "p-3@3"})) << "cursor 0";
  EXPECT_EQ(page(std::nullopt, 1, PendingProposalKinds::all_kinds), (V{"p-1@1"}));
  EXPECT_EQ(page(1, 1, PendingProposalKinds::all_kinds), (V{"p-2@2"})) << "continues after the cursor";
  EXPECT_TRUE(page(std::nullopt, 256, PendingProposalKinds::all_kinds, 2).empty()) << "another authority";

  // Accepted after the store was opened: not listed until it opens again.
  seed_unchecked(pending_proposal(7, "rename", 0xa1, "accepted", "pending"));
  EXPECT_EQ(page(3, 256, PendingProposalKinds::all_kinds), V{});
  reopen(7);
  EXPECT_EQ(page(3, 256, PendingProposalKinds::all_kinds), (V{"p-7@7"}));
}

TEST_F(PendingAcceptedProposalsTest, a_delete_is_listed_with_deletes_only_for_a_file_or_folder) {
  // A delete whose local object is gone.
  seed_unchecked(pending_proposal(7, "delete", 0xc9, "accepted", "pending"));
  reopen(7);
  using V = std::vector<std::string>;
  EXPECT_EQ(page(std::nullopt, 256, PendingProposalKinds::renames_and_moves), (V{"p-1@1", "p-3@3"}));
  EXPECT_EQ(page(std::nullopt, 256, PendingProposalKinds::with_deletes), (V{"p-1@1", "p-2@2", "p-3@3"}));
  // Listed with every kind, its row no longer reads: the page fails whole.
  auto rows = list_pending_accepted_proposals(store(), "root-a", 1, std::nullopt, 256,
                                              PendingProposalKinds::all_kinds);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().category, StoreErrorCategory::invalid_input);
}

TEST_F(PendingAcceptedProposalsTest, inputs_out_of_range_are_refused_before_any_statement) {
  struct Case {
    const char* name;
    std::string root;
    std::int64_t generation;
    std::optional<std::int64_t> after;
    std::int64_t limit;
  };
  const Case cases[] = {{"limit 0", "root-a", 1, std::nullopt, 0},
                        {"limit 257", "root-a", 1, std::nullopt, 257},
                        {"negative cursor", "root-a", 1, -1, 10},
                        {"generation 0", "root-a", 0, std::nullopt, 10},
                        {"empty root key", "", 1, std::nullopt, 10},
                        {"root key of 1025 bytes", std::string(1025, 'r'), 1, std::nullopt, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = list_pending_accepted_proposals(store(), c.root, c.generation, c.after, c.limit,
                                                PendingProposalKinds::all_kinds);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().category, StoreErrorCategory::invalid_input);
  }
  EXPECT_TRUE(list_pending_accepted_proposals(store(), "root-a", 1, std::nullopt, 256,
                                              PendingProposalKinds::all_kinds));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
