// The removal of a file whose item a completed bootstrap no longer lists:
// the item has no tree row left, so its claim is leased from the item's one
// clean local object, and the writer commit of the acknowledged removal reads
// that object in place of the tree row.

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "store/local_conflict_store/link_identity_pair.h"
#include "store/reservations/root_anchor.h"
#include "store/operation_store/remote_apply_lease_preparation.h"
#include "store/remote_apply/claim.h"
#include "store/remote_apply/phase_advance.h"
#include "store/remote_apply/settlement.h"
#include "support/bootstrap_absence_task.h"
#include "support/checked_keys.h"
#include "store/roots/parent_folder_by_key.h"
#include "store/local_objects/local_object_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

constexpr std::string_view root = "root-a";
const std::string removal = bootstrap_absence_operation("item-1", 5, 5);

// The file's time: 1000 ms after 1970, in 100 ns units since 1601.
constexpr std::int64_t file_time_100ns = 116444736000000000 + 1000 * 10000;

std::vector<std::uint8_t> bytes_of_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class VanishedItemRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh store in a folder of its own, for each row of a table of cases.
  void reset() {
    store_.reset();
    dirs_.emplace_back();
    auto opened = create_state_store_file(dirs_.back().file("sync-state.sqlite"));
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
  }

  StateStore& store() { return *store_; }
  sql::Connection& conn() { return store_->connection(); }
  void run(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const sql::Row& row) { return row.text(0); },
                                     sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }
  std::string snapshot() { return image(conn()); }

  // Root "root-a" (active generation 1, root directory root_dir_hex, tag
  // tag_hex) with bootstrap baseline 5 and one owner scope whose root folder
  // holds the linked folder "docs" (folder-1). item-1 left the tree: its
  // runtime state still has the tombstone pending at revision 5 with the
  // placeholder present, its link is present at generation 2, and its one
  // local object (10 bytes, written at 1000 ms, USN 500) sits under the root
  // anchor or, with `under_folder`, in docs. The bootstrap's removal task
  // waits in attempt 0.
  void seed_vanished(bool under_folder) {
    run(root_authority_rows() + "INSERT INTO bootstrap_baselines VALUES ('root-a','cursor-5',5);" +
        scope_folder_rows() +
        "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',5,'active','present',"
        "'online_only','clean','tombstone','none','unspecified',5,2);"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
        x(file_key_hex) + ",500,'present');" +
        linked_folder_rows() +
        "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
        ",2,100,X'0102030405060709',500,'file','present','clean','item-1','scope-1','" +
        object_placement(under_folder) + "',10," + std::to_string(file_time_100ns) +
        ",1,NULL,NULL,NULL,NULL,'ev-1',0,1);"
        "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','" +
        std::string(under_folder ? "folder-1','docs/a.txt" : "scope-root','a.txt") +
        "','item','item-1',NULL,'a.txt');");
    insert_bootstrap_absence_task(store(), root, "item-1", 5, 5);
  }

  std::int64_t number(const std::string& sql) {
    auto r = conn().query_i64(sql, {}, sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : -1;
  }

  std::expected<RemoteApplyClaim, StoreError> claim() {
    auto filter = RemoteApplyClaimFilter::build({}, true, true);
    EXPECT_TRUE(filter);
    return claim_remote_apply_batch(store(), as_root(root), 10'000, std::nullopt, *filter, 77);
  }

  void advance_to_acknowledged() {
    for (auto step : {RemoteApplyPhaseStep::cache_committed, RemoteApplyPhaseStep::handle_inspected,
                      RemoteApplyPhaseStep::effect_started, RemoteApplyPhaseStep::platform_acknowledged}) {
      auto r = advance_remote_apply_phase(store(), as_root(root), as_operation(removal), step);
      ASSERT_TRUE(r) << static_cast<int>(step) << ": " << r.error().describe();
    }
  }

  static RemoteApplyOutcome removed(const RemoteApplyCheckpointRecord& checkpoint) {
    RemoteApplyOutcome o;
    o.kind = RemoteApplyOutcomeKind::acknowledged;
    o.acknowledgement.checkpoint = checkpoint;
    o.acknowledgement.acknowledged = true;
    o.acknowledgement.target = remote_apply_target::Tombstone{};
    return o;
  }

  void expect_committed_removal() {
    EXPECT_EQ(text("SELECT remote_lifecycle||','||placeholder_presence||','||pending_remote_action||','||"
                   "applied_revision FROM item_runtime_states WHERE item_id='item-1'"),
              "tombstoned,missing,none,5");
    EXPECT_EQ(text("SELECT link_state FROM platform_item_links WHERE item_id='item-1'"), "unbound");
    EXPECT_EQ(text("SELECT phase FROM remote_apply_checkpoints WHERE operation_id='" + removal + "'"),
              "writer_committed");
    EXPECT_EQ(number("SELECT prepared_context_json IS NULL FROM remote_apply_checkpoints"), 1);
    EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='" + removal + "' AND attempt_number=1"),
              "succeeded");
    EXPECT_EQ(text("SELECT lifecycle FROM local_objects WHERE linked_item_id='item-1'"), "replaced");
  }

 private:
  std::deque<TempDir> dirs_;  // TempDir does not move
  std::optional<StateStore> store_;
};

TEST_F(VanishedItemRemovalTest, claimed_removal_goes_through_the_writer_commit_under_either_parent) {
  for (const bool under_folder : {false, true}) {
    SCOPED_TRACE(under_folder ? "in a linked folder" : "under the root anchor");
    reset();
    seed_vanished(under_folder);

    auto claimed = claim();
    ASSERT_TRUE(claimed) << claimed.error().describe();
    ASSERT_EQ(claimed->outcome, RemoteApplyClaimOutcome::claimed);
    const RemoteApplyLeaseFacts& f = claimed->lease->facts;
    EXPECT_EQ(f.checkpoint.operation_id, removal);
    EXPECT_EQ(f.checkpoint.identity_generation, 3u);
    const PlatformKey file_key = key_of(PlatformKeyKind::file, 0x4b);
    EXPECT_EQ(f.source_local_identity,
              std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(file_key.bytes().begin(),
                                                                                 file_key.bytes().end())));
    EXPECT_EQ(f.prior_identity_generation, 2u);
    EXPECT_EQ(f.target_identity_generation, 3u);
    EXPECT_EQ(f.expected_usn, std::optional<std::uint64_t>(500));
    EXPECT_EQ(f.protected_component, "a.txt");
    EXPECT_EQ(f.item_kind, RemoteItemKind::file);
    EXPECT_EQ(f.logical_size, 10u);
    EXPECT_EQ(f.modified_unix_ms, 1000u);
    EXPECT_FALSE(f.exact_content_binding);
    // "VLD2", version 1, the registration tag, the item's link token and the
    // generation the claim advanced the link to.
    EXPECT_EQ(hex_lower(f.target_file_identity), "564c443201000000" + tag_hex + token_hex + "0000000000000003");
    if (under_folder) {
      PlaceholderIdentityBlob expected{};
      const auto bytes = bytes_of_hex(folder_identity_hex);
      std::copy(bytes.begin(), bytes.end(), expected.begin());
      EXPECT_EQ(f.destination_parent, std::optional<PreparedDestinationParent>(
                                          PlatformIdentityParent{key_of(PlatformKeyKind::folder, 0x50), expected}));
    } else {
      EXPECT_EQ(f.destination_parent, std::optional<PreparedDestinationParent>(ScopeRootRelativeParent{"/"}));
    }

    advance_to_acknowledged();
    auto settled = settle_remote_apply_outcome(store(), as_root(root), f.checkpoint, removed(f.checkpoint), 20'000);
    ASSERT_TRUE(settled) << settled.error().describe();
    EXPECT_EQ(*settled, RemoteApplySettlement::committed);
    expect_committed_removal();
  }
}

// A later lease of the same attempt is the stored one, even once the rows it
// was derived from changed.
TEST_F(VanishedItemRemovalTest, a_second_lease_of_the_attempt_replays_the_stored_facts) {
  seed_vanished(true);
  auto claimed = claim();
  ASSERT_TRUE(claimed) << claimed.error().describe();
  ASSERT_EQ(claimed->outcome, RemoteApplyClaimOutcome::claimed);
  run("UPDATE local_objects SET observed_usn=600 WHERE linked_item_id='item-1';"
      "UPDATE platform_item_links SET link_token=" + x(hex(32, 0x99)) + " WHERE item_id='folder-1';");
  const std::string before = snapshot();
  auto tx = conn().begin();
  ASSERT_TRUE(tx);
  auto again = prepare_remote_apply_lease(store(), as_root(root), claimed->lease->checkpoint, 77);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, *claimed->lease);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(snapshot(), before);
}

// Each broken fact fails the whole claim, which leaves the store as it was.
TEST_F(VanishedItemRemovalTest, a_lease_that_cannot_be_proven_fails_the_claim_and_changes_nothing) {
  struct Case {
    const char* name;
    bool under_folder;
    std::string change;
    StoreErrorCategory category;
  };
  const std::vector<Case> cases = {
      {"root directory moved", false,
       "UPDATE root_authority_generations SET root_directory_identity=" + x(hex(32, 0x5b)) + ";",
       StoreErrorCategory::invalid_stored_data},
      {"file time is not a whole millisecond", false,
       "UPDATE local_objects SET current_modified_100ns=current_modified_100ns+1 WHERE linked_item_id='item-1';",
       StoreErrorCategory::invalid_stored_data},
      {"file time differs from the task", false,
       "UPDATE local_objects SET current_modified_100ns=current_modified_100ns+10000 WHERE linked_item_id='item-1';",
       StoreErrorCategory::invalid_stored_data},
      {"file size differs from the task", false,
       "UPDATE local_objects SET current_size=11 WHERE linked_item_id='item-1';",
       StoreErrorCategory::invalid_stored_data},
      {"placement names another creation of the parent folder", true,
       "UPDATE local_objects SET current_placement='" +
           placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 556) +
           "' WHERE linked_item_id='item-1';",
       StoreErrorCategory::invalid_stored_data},
      {"parent folder's link not validated at its USN", true,
       "UPDATE platform_item_links SET last_validated_usn=299 WHERE item_id='folder-1';",
       StoreErrorCategory::invalid_stored_data},
      {"file carries no journal id", false,
       "UPDATE local_objects SET journal_id=NULL, observed_usn=NULL WHERE linked_item_id='item-1';",
       StoreErrorCategory::not_found},
      {"applied revision is not the removal's", false,
       "UPDATE item_runtime_states SET applied_revision=4 WHERE item_id='item-1';", StoreErrorCategory::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seed_vanished(c.under_folder);
    run(c.change);
    const std::string before = snapshot();
    auto r = claim();
    ASSERT_FALSE(r) << word(r->outcome);
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(snapshot(), before);
  }
}

// A lost commit of the writer leaves the removal acknowledged and nothing
// half-written; the report settles when it is delivered again.
TEST_F(VanishedItemRemovalTest, a_failed_writer_commit_is_settled_by_the_repeated_report) {
  seed_vanished(false);
  auto claimed = claim();
  ASSERT_TRUE(claimed) << claimed.error().describe();
  ASSERT_EQ(claimed->outcome, RemoteApplyClaimOutcome::claimed);
  const RemoteApplyCheckpointRecord checkpoint = claimed->lease->checkpoint;
  advance_to_acknowledged();
  const std::string before = snapshot();

  conn().fail_next_commit_for_testing();
  auto failed = settle_remote_apply_outcome(store(), as_root(root), checkpoint, removed(checkpoint), 20'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().category, StoreErrorCategory::database);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(snapshot(), before);

  auto settled = settle_remote_apply_outcome(store(), as_root(root), checkpoint, removed(checkpoint), 20'000);
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(*settled, RemoteApplySettlement::committed);
  expect_committed_removal();

  // Delivered once more, the report finds its checkpoint already committed.
  const std::string committed = snapshot();
  auto repeated = settle_remote_apply_outcome(store(), as_root(root), checkpoint, removed(checkpoint), 20'000);
  EXPECT_FALSE(repeated && *repeated == RemoteApplySettlement::committed);
  EXPECT_EQ(snapshot(), committed);
}

// A claim whose commit is lost leaves no checkpoint, lease facts or advanced
// link behind; the next claim leases the removal once.
TEST_F(VanishedItemRemovalTest, a_lost_claim_commit_leaves_nothing_and_the_next_claim_takes_it_once) {
  seed_vanished(true);
  const std::string before = snapshot();
  conn().fail_next_commit_for_testing();
  auto lost = claim();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().category, StoreErrorCategory::database);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(snapshot(), before);

  auto claimed = claim();
  ASSERT_TRUE(claimed) << claimed.error().describe();
  ASSERT_EQ(claimed->outcome, RemoteApplyClaimOutcome::claimed);
  EXPECT_EQ(claimed->lease->checkpoint.attempt_number, 1u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM remote_apply_lease_facts"), 1);
  EXPECT_EQ(number("SELECT identity_generation FROM platform_item_links WHERE item_id='item-1'"), 3);
  EXPECT_EQ(number("SELECT COUNT(*) FROM operation_attempts WHERE operation_id='" + removal + "'"), 2);
}

TEST_F(VanishedItemRemovalTest, parent_folder_is_found_only_as_the_one_settled_folder_of_the_item_scope) {
  struct Case {
    const char* name;
    std::string change;
    std::int64_t creation;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the linked folder", "", 555, true},
      {"another creation of the key", "", 556, false},
      {"a dirty folder", "UPDATE local_objects SET dirty_state='dirty' WHERE linked_item_id='folder-1';", 555, false},
      {"a folder whose link moved on", "UPDATE platform_item_links SET identity_generation=2 WHERE item_id='folder-1';",
       555, false},
      {"a folder item whose placeholder is missing",
       "UPDATE item_runtime_states SET placeholder_presence='missing' WHERE item_id='folder-1';", 555, false},
      {"a folder of another scope",
       "INSERT INTO sync_scopes VALUES ('root-a','scope-2','/other','owner');"
       "UPDATE local_objects SET linked_scope_id='scope-2' WHERE linked_item_id='folder-1';",
       555, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seed_vanished(true);
    run(c.change);
    auto r = load_parent_folder_by_key(store(), root, folder_key_hex, c.creation, "item-1");
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(r->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(hex_lower((*r)->platform_key), folder_key_hex);
    EXPECT_EQ(hex_lower((*r)->link_token), folder_token_hex);
    EXPECT_EQ((*r)->identity_generation, 1);
  }
}

TEST(RootAnchor, is_current_only_for_the_active_generation_directory_and_tag) {
  TempDir dir;
  auto opened = create_state_store_file(dir.file("sync-state.sqlite"));
  ASSERT_TRUE(opened) << opened.error().describe();
  StateStore& store = *opened;
  auto r = store.connection().execute_batch(
      "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
      "INSERT INTO root_authority_generations VALUES ('root-a',1," + x(hex(32, 1)) + "," + x(hex(32, 2)) + "," +
      x(root_dir_hex) + "," + x(hex(32, 3)) + "," + x(tag_hex) + ",1,1),('root-a',2," + x(hex(32, 1)) + "," +
      x(hex(32, 2)) + "," + x(hex(32, 0x61)) + "," + x(hex(32, 3)) + "," + x(hex(16, 0x78)) + ",1,1);"
      "INSERT INTO root_authority_state VALUES ('root-a',1,0);");
  ASSERT_TRUE(r) << r.error().describe();
  RootTag tag{};
  tag.fill(0x77);
  RootTag other_tag{};
  other_tag.fill(0x78);
  struct Case {
    const char* name;
    std::string directory;
    RootTag tag;
    bool current;
  };
  const std::vector<Case> cases = {
      {"active directory and tag", root_dir_hex, tag, true},
      {"upper-case hex never matches", upper(root_dir_hex), tag, false},
      {"another tag", root_dir_hex, other_tag, false},
      {"an inactive generation's directory and tag", hex(32, 0x61), other_tag, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = root_anchor_is_current(store, as_root("root-a"), c.directory, c.tag);
    ASSERT_TRUE(current) << current.error().describe();
    EXPECT_EQ(*current, c.current);
  }
}

TEST(LinkIdentityPair, decodes_only_a_valid_key_with_a_well_formed_identity) {
  const PlatformKey key = key_of(PlatformKeyKind::folder, 0x50);
  const PlaceholderIdentityBlob identity = write_placeholder_identity_blob({RootTag{}, LinkToken{}, 1});
  auto pair = decode_link_identity_pair(key.view(), identity);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->key, key);
  EXPECT_EQ(pair->identity, identity);

  PlatformKey::Bytes bad_magic = key.bytes();
  bad_magic[0] = 'X';
  PlaceholderIdentityBlob zero_generation = identity;
  zero_generation[63] = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> identity;
    LinkIdentityPairRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"short key", {key.bytes().begin(), key.bytes().end() - 1}, {identity.begin(), identity.end()},
       LinkIdentityPairRefusal::malformed_key},
      {"key without its magic", {bad_magic.begin(), bad_magic.end()}, {identity.begin(), identity.end()},
       LinkIdentityPairRefusal::malformed_key},
      {"short identity", {key.bytes().begin(), key.bytes().end()}, {identity.begin(), identity.end() - 1},
       LinkIdentityPairRefusal::malformed_identity},
      {"identity of generation 0", {key.bytes().begin(), key.bytes().end()},
       {zero_generation.begin(), zero_generation.end()}, LinkIdentityPairRefusal::malformed_identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_link_identity_pair(c.key, c.identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.refusal);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
