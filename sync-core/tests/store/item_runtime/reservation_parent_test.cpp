#include "store/item_runtime/reservation_parent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Mode = core::ParentAdmission;

// Owner scope "scope-1" at "/" whose root "sroot" is in the tree but not yet
// applied, holding the settled folder "docs" linked to a clean local folder.
std::string parent_rows() {
  return root_authority_rows() +
         "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','sroot',NULL,'scope-1','folder','Root',0,0,0,1,NULL,NULL);"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','sroot');"
         "INSERT INTO sync_tree_items VALUES ('root-a','docs','sroot','scope-1','folder','docs',2,0,0,1,NULL,NULL);"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent) "
         "VALUES ('root-a','docs','scope-1',2,'active','present','online_only','clean','none','none','unspecified');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(folder_object_hex) + "," + x(folder_key_hex) +
         ",1,555,X'0102030405060708',300,'folder','present','clean','docs','scope-1','" +
         placement_json("docs", "docs", "root_anchor", root_dir_hex) + "',0,0,1,NULL,NULL,NULL,NULL,'ev-f',0,2);";
}

std::string folder_event(const std::string& id, int sequence, const std::string& kind, const std::string& status) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" + id + "'," +
         x(folder_object_hex) + "," + std::to_string(sequence) + ",'watcher_scan','" + kind + "'," +
         x(folder_key_hex) + ",1,555,0,0,'" + status + "',0," + std::to_string(sequence) + ",zeroblob(32));";
}

class ReservationParentTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    run(parent_rows());
  }
  std::optional<core::ReservationParent> resolve(const std::string& placement, Mode mode,
                                                 std::optional<std::string_view> item = std::nullopt) {
    auto r = core::resolve_reservation_parent(store(), as_root("root-a"), placement, std::nullopt, item, mode);
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r ? *r : std::nullopt;
  }
};

const std::string under_root = placement_json("new.txt", "New.txt", "root_anchor", root_dir_hex);
const std::string under_docs = placement_json("docs/new.txt", "New.txt", "platform_directory", folder_key_hex, 555);

TEST_F(ReservationParentTest, a_root_anchor_resolves_to_the_scope_root_the_mode_admits) {
  EXPECT_EQ(resolve(under_root, Mode::unmaterialised_scope_root),
            (core::ReservationParent{"scope-1", "sroot", "new.txt", "New.txt"}));
  EXPECT_EQ(resolve(under_root, Mode::sync_root_folder_only),
            (core::ReservationParent{"scope-1", "sroot", "new.txt", "New.txt"}));
  // Not yet applied: the strict mode does not take it.
  EXPECT_EQ(resolve(under_root, Mode::strict), std::nullopt);
  // The sync-root mode takes only the folder of the root's directory identity.
  EXPECT_EQ(resolve(placement_json("new.txt", "New.txt", "root_anchor", folder_key_hex), Mode::sync_root_folder_only),
            std::nullopt);
}

TEST_F(ReservationParentTest, a_platform_directory_resolves_to_the_linked_folder) {
  EXPECT_EQ(resolve(under_docs, Mode::strict), (core::ReservationParent{"scope-1", "docs", "docs/new.txt", "New.txt"}));
}

TEST_F(ReservationParentTest, a_parent_whose_only_news_is_an_unplanned_metadata_change_resolves) {
  run(folder_event("ev-f", 1, "metadata_modified", "pending") + "UPDATE local_objects SET dirty_state='dirty' "
      "WHERE local_object_id=" + x(folder_object_hex) + ";");
  EXPECT_TRUE(resolve(under_docs, Mode::strict).has_value());
  run(folder_event("ev-g", 2, "renamed", "pending"));
  EXPECT_EQ(resolve(under_docs, Mode::strict), std::nullopt);
}

TEST_F(ReservationParentTest, anything_but_one_clean_parent_is_unresolved) {
  struct Case {
    const char* name;
    std::string setup;
    std::string placement;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {"two scope roots", "INSERT INTO sync_scopes VALUES ('root-a','scope-2','/Other','collaborator');"
       "INSERT INTO sync_tree_items VALUES ('root-a','sroot2',NULL,'scope-2','folder','Other',0,0,0,1,NULL,NULL);"
       "INSERT INTO scope_root_identities VALUES ('root-a','scope-2','sroot2');",
       under_root, Mode::unmaterialised_scope_root},
      {"scope of another role", "UPDATE sync_scopes SET role='viewer';", under_root, Mode::unmaterialised_scope_root},
      {"key of 63 characters", "", placement_json("n", "n", "root_anchor", root_dir_hex.substr(1)),
       Mode::unmaterialised_scope_root},
      {"key in upper case", "", placement_json("n", "n", "platform_directory", std::string(64, 'A')), Mode::strict},
      {"kind in another letter case", "", placement_json("n", "n", "Root_anchor", root_dir_hex),
       Mode::unmaterialised_scope_root},
      {"not a placement", "", "{\"component\":1}", Mode::strict},
      {"linked folder not applied", "UPDATE item_runtime_states SET applied_revision=1 WHERE item_id='docs';",
       under_docs, Mode::strict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT changed;" + c.setup);
    EXPECT_EQ(resolve(c.placement, c.mode), std::nullopt);
    run("ROLLBACK TO changed; RELEASE changed;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
