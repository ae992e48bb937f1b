#include "store/roots/parent_folder_certification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// The settled linked folder "docs" (folder-1 in scope-1): object key
// folder_key_hex, creation evidence 555, link generation 1 at USN 300.
class ParentFolderCertification : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows());
  }

  // A journal entry of the folder object.
  static std::string entry(const char* event, int sequence, const char* kind, const char* status) {
    return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
           "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" +
           std::string(event) + "'," + x(folder_object_hex) + "," + std::to_string(sequence) + ",'watcher_scan','" +
           kind + "'," + x(folder_key_hex) + ",1,555,0,0,'" + status + "',0," + std::to_string(sequence) + "," +
           x(hex(32, 9)) + ");";
  }
};

TEST_F(ParentFolderCertification, certified_parent_needs_an_agreeing_clean_folder_and_settled_item) {
  const auto root = as_root("root-a");
  std::string upper = folder_key_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string change;
    std::string key;
    bool certified;
  };
  const Case cases[] = {
      {"settled folder", "", folder_key_hex, true},
      {"upper-case key", "", upper, false},
      {"object USN moved on", "UPDATE local_objects SET observed_usn=301;", folder_key_hex, false},
      {"metadata-dirty folder", "UPDATE local_objects SET dirty_state='dirty';", folder_key_hex, false},
      {"item in conflict", "UPDATE item_runtime_states SET conflict_state='applying_remote_original';",
       folder_key_hex, false},
      {"link at another generation", "UPDATE platform_item_links SET identity_generation=2;", folder_key_hex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.change.empty()) exec(loose(c.change));
    auto item = find_certified_parent_item(conn(), root, "scope-1", c.key, 555);
    ASSERT_TRUE(item) << item.error().describe();
    EXPECT_EQ(*item, c.certified ? std::optional<std::string>("folder-1") : std::nullopt);

    auto link = find_certified_parent_link(conn(), root, c.key, 555, "folder-1");
    ASSERT_EQ(link.has_value(), c.certified);
    if (c.certified) {
      EXPECT_EQ(hex_lower(link->platform_key), folder_key_hex);
      EXPECT_EQ(hex_lower(link->link_token), folder_token_hex);
      EXPECT_EQ(link->identity_generation, 1u);
    } else {
      EXPECT_EQ(link.error().kind, sql::DatabaseErrorKind::query_returned_no_rows);
    }
  }
  auto other_scope = find_certified_parent_item(conn(), root, "scope-2", folder_key_hex, 555);
  ASSERT_TRUE(other_scope);
  EXPECT_FALSE(*other_scope);
}

TEST_F(ParentFolderCertification, plannable_parent_tolerates_only_a_pending_metadata_change) {
  const auto root = as_root("root-a");
  const std::string dirty = "UPDATE local_objects SET dirty_state='dirty',observed_usn=301;" +
                            entry("ev-f", 1, "metadata_modified", "pending");
  struct Case {
    const char* name;
    std::string change;
    bool plannable;
  };
  const Case cases[] = {
      {"settled folder", "", true},
      {"pending metadata change, USN moved on", dirty, true},
      {"a second unsettled entry", dirty + entry("ev-g", 2, "renamed", "pending"), false},
      {"the metadata change blocked", "UPDATE local_objects SET dirty_state='dirty';" +
                                          entry("ev-f", 1, "metadata_modified", "blocked"), false},
      {"USN behind the link", "UPDATE local_objects SET observed_usn=299;", false},
      {"pending remote action", "UPDATE item_runtime_states SET pending_remote_action='metadata';", false},
      {"reader scope", "UPDATE sync_scopes SET role='reader';", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.change.empty()) exec(loose(c.change));
    auto folder = find_plannable_parent_folder(conn(), root, folder_key_hex, 555);
    ASSERT_TRUE(folder) << folder.error().describe();
    ASSERT_EQ(folder->has_value(), c.plannable);
    if (c.plannable) {
      EXPECT_EQ((*folder)->item_id, std::optional<std::string>("folder-1"));
      EXPECT_EQ((*folder)->scope_id, std::optional<std::string>("scope-1"));
    }
  }
}

TEST_F(ParentFolderCertification, clean_folder_placement_needs_the_exact_identity) {
  const auto root = as_root("root-a");
  const auto key = key_of(PlatformKeyKind::folder, 0x50);
  auto found = find_linked_clean_folder_placement(conn(), root, "folder-1", "scope-1", key, 555, 1, 300);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(*found, std::optional<std::string>(placement_json("docs", "docs", "root_anchor", root_dir_hex)));
  for (std::int64_t usn : {299, 0}) {
    SCOPED_TRACE(usn);
    auto other = find_linked_clean_folder_placement(conn(), root, "folder-1", "scope-1", key, 555, 1, usn);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
  }
}

TEST_F(ParentFolderCertification, lease_parent_is_the_root_folder_a_certified_folder_or_nothing) {
  const auto root = as_root("root-a");
  const auto folder = key_of(PlatformKeyKind::folder, 0x50);
  const auto root_dir = key_of(PlatformKeyKind::folder, 0x5a);
  // item-1 under `parent`, acknowledged by attempt 1 of apply-1, whose lease
  // names its parent in `form`.
  auto lease = [](const char* parent, const std::string& form, const std::string& tag) {
    return "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
           "INSERT INTO sync_tree_items VALUES ('root-a','item-1','" + std::string(parent) +
           "','scope-1','file','a.txt',8,0,0,1,1,NULL);"
           "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-1','idem-1',1,'item-1',8," +
           x(hex(32, 0x33)) + ",3,'relocate_same_link','online_only','platform_acknowledged',NULL,NULL);"
           "INSERT INTO remote_apply_lease_facts(root_key,operation_id,attempt_number,prior_identity_generation,"
           "target_identity_generation,target_root_tag,target_file_identity,parent_form,parent_relative_path,"
           "parent_local_identity,parent_expected_identity,protected_component,item_kind,logical_size,"
           "modified_unix_ms) VALUES ('root-a','apply-1',1,1,3," + x(tag) + ",X'01'," + form +
           ",'a.txt','file',1,0);";
  };
  const std::string by_key = "'platform_local_identity',NULL," + x(folder_key_hex) + "," + x(folder_key_hex);
  const std::string at_root = "'scope_root_relative','',NULL,NULL";
  struct Case {
    const char* name;
    std::string rows;
    PlatformKey expected;
    bool found;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"certified parent folder", lease("folder-1", by_key, tag_hex), folder, true, "docs"},
      {"parent folder with a pending rename",
       lease("folder-1", by_key, tag_hex) + "UPDATE local_objects SET dirty_state='dirty';" +
           entry("ev-f", 1, "renamed", "pending"),
       folder, true, std::nullopt},
      {"another expected parent", lease("folder-1", by_key, tag_hex), root_dir, true, std::nullopt},
      {"the sync root folder", lease("scope-root", at_root, tag_hex), root_dir, true, ""},
      {"another root directory", lease("scope-root", at_root, tag_hex), folder, true, std::nullopt},
      {"lease under another root tag", lease("folder-1", by_key, hex(16, 0x78)), folder, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose(c.rows));
    const LeaseParentQuery query{"apply-1", 1, "item-1", c.expected, 555, "idem-1", "a.txt"};
    auto found = resolve_lease_parent_collision_key(conn(), root, query);
    ASSERT_TRUE(found) << found.error().describe();
    ASSERT_EQ(found->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*found)->protected_component, "a.txt");
    EXPECT_EQ((*found)->parent_collision_key, c.key);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
