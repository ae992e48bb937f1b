#include "store/observations/directory_delete_member_link.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "support/checked_keys.h"
#include "support/platform_key_bytes.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

std::array<std::uint8_t, 32> folder_key() { return test::key_bytes(2, 0x46); }

std::string object_row(std::uint8_t id, std::string key, std::string_view kind, std::string_view item,
                       std::string_view component) {
  return "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation,"
         " creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, linked_scope_id,"
         " current_placement, current_size, current_modified_100ns, local_change_sequence, last_event_id,"
         " last_event_unix_ms, last_order) VALUES ('root-a', " + blob(32, id) + ", " + key + ", 1, 11, " +
         blob(8, 1) + ", 40, '" + std::string(kind) + "', 'present', 'clean', '" + std::string(item) +
         "', 'scope-1', " + test::placement(component) + ", 0, 0, 2, 'ev-" + std::to_string(id) + "', 0, " +
         std::to_string(id) + ");";
}

// The folder Docs (item folder-1, linked at generation 1 with token 0x7e) holds
// Sub, which holds a.txt (item-1, object 0xa1); the accepted delete
// proposal-1 of a.txt waits. item-2 (object 0xa2) lies outside Docs.
class DirectoryDeleteMemberLinkTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    seed_unchecked(
        "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
        "INSERT INTO sync_root_platforms(root_key, platform, registration_tag, provider_registration_version)"
        " VALUES ('root-a', 'windows', " + blob(16, 5) + ", 1);" +
        test::authority_generation_row("root-a", 1) +
        ";INSERT INTO root_authority_state(root_key, active_authority_generation, recovery_projection_revision)"
        " VALUES ('root-a', 1, 0);"
        "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision,"
        " modified_unix_ms, tombstone, owner_id, size, content_hash) VALUES"
        " ('root-a', 'folder-1', NULL, 'scope-1', 'folder', 'Docs', 1, 0, 0, 1, NULL, NULL),"
        " ('root-a', 'sub', 'folder-1', 'scope-1', 'folder', 'Sub', 1, 0, 0, 1, NULL, NULL),"
        " ('root-a', 'item-1', 'sub', 'scope-1', 'file', 'a.txt', 1, 0, 0, 1, 0, 'h'),"
        " ('root-a', 'item-2', NULL, 'scope-1', 'file', 'b.txt', 1, 0, 0, 1, 0, 'h');"
        "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
        " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'folder-1', 'scope-1', " +
        blob(32, 0x7e) + ", 1, X'" + hex_of(folder_key()) + "', 40, 'present');" +
        object_row(0xf1, "X'" + hex_of(folder_key()) + "'", "folder", "folder-1", "Docs") +
        object_row(0xa1, blob(32, 0x41), "file", "item-1", "a.txt") +
        object_row(0xa2, blob(32, 0x42), "file", "item-2", "b.txt") + proposal_row("proposal-1", 0xa1) +
        proposal_row("proposal-2", 0xa2));
  }
  static std::string hex_of(const std::array<std::uint8_t, 32>& b) { return PlatformKey(b).hex(); }
  static std::string proposal_row(std::string_view id, std::uint8_t object) {
    return "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
           " local_object_id, sequence, proposal_kind, source_placement, decision_state, completion_state,"
           " created_unix_ms, deadline_unix_ms) VALUES ('root-a', '" + std::string(id) + "', " + blob(32, 0xc1) +
           ", 'ev-" + std::string(id) + "', " + blob(32, object) + ", 3, 'delete', " + test::placement("x") +
           ", 'accepted', 'pending', 0, 1000);";
  }
  static ObservedLinkedObject folder() {
    ObservedIdentityFacts facts;
    facts.kind = PlatformKeyKind::folder;
    facts.platform_key = PlatformKey(folder_key());
    facts.creation_evidence = 11;
    facts.journal_id.fill(1);
    facts.observed_usn = 45;
    facts.root_directory_identity.fill(3);
    const std::string literal = test::placement("Docs");
    facts.placement = literal.substr(1, literal.size() - 2);
    ObservedLinkedObject o;
    o.kind = PlatformKeyKind::folder;
    o.identity = facts;
    RootTag tag{};
    tag.fill(5);
    std::array<std::uint8_t, 32> token{};
    token.fill(0x7e);
    const auto identity = write_placeholder_identity_blob({tag, LinkToken(token), 1});
    o.placeholder_identity.assign(identity.begin(), identity.end());
    return o;
  }
  static ProposalReference reference(std::string id = "proposal-1") {
    ProposalReference r;
    r.proposal_id = std::move(id);
    r.sequence = 3;
    r.kind = ProposalKind::remove;
    r.correlation_hash.fill(0xc1);
    r.identity_generation = 1;
    r.authority_generation = 1;
    return r;
  }
};

TEST_F(DirectoryDeleteMemberLinkTest, a_delete_below_the_callbacks_folder_is_its_member) {
  auto link = resolve_directory_delete_member_link(store(), as_root("root-a"), folder(), reference());
  ASSERT_TRUE(link) << link.error().describe();
  ASSERT_TRUE(*link);
  EXPECT_EQ((*link)->folder_platform_key, PlatformKey(folder_key()));
  std::array<std::uint8_t, 32> member{};
  member.fill(0xa1);
  EXPECT_EQ((*link)->member_object, LocalObjectId(member));
  EXPECT_EQ((*link)->reference.proposal_id, "proposal-1");
}

TEST_F(DirectoryDeleteMemberLinkTest, anything_else_is_no_member) {
  struct Case {
    const char* name;
    std::function<void(ObservedLinkedObject&, ProposalReference&)> change;
    std::string sql;
  };
  const Case cases[] = {
      {"a proposal outside the folder", [](auto&, auto& r) { r.proposal_id = "proposal-2"; }, ""},
      {"another callback's hash", [](auto&, auto& r) { r.correlation_hash.fill(0xc2); }, ""},
      {"another identity generation", [](auto&, auto& r) { r.identity_generation = 2; }, ""},
      {"a folder seen before its last validation", [](auto& f, auto&) { f.identity->observed_usn = 39; }, ""},
      {"a folder whose placeholder carries another token", [](auto& f, auto&) { f.placeholder_identity[30] ^= 1; },
       ""},
      {"the path to it removed", [](auto&, auto&) {}, "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='sub'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("SAVEPOINT c;" + c.sql);
    ObservedLinkedObject f = folder();
    ProposalReference r = reference();
    c.change(f, r);
    auto link = resolve_directory_delete_member_link(store(), as_root("root-a"), f, r);
    ASSERT_TRUE(link) << link.error().describe();
    EXPECT_FALSE(*link);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
