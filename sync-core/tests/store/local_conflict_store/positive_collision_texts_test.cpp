// The two lists that start from the positive collisions, on seeded rows: the
// unlinked file that holds a remote item's name, and the dirty local version
// a saved copy is taken from.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/local_conflict_store/local_conflict_rows.h"
#include "store/local_conflict_store/positive_collision_texts.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using velmora::test::FreshStoreTest;
using velmora::test::loose;
namespace q = local_conflict_row_sql;

using PositiveCollisionTexts = FreshStoreTest;

std::string object_id(std::uint8_t fill) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += {digits[fill >> 4], digits[fill & 15]};
  return hex;
}

const std::string root_directory = object_id(0xd0);
const std::string parent_folder = object_id(0xf0);

std::string anchored_placement(const std::string& name) {
  return "{\"component\":\"" + name + "\",\"collision_key\":\"" + name +
         "\",\"stable_parent\":{\"kind\":\"root_anchor\",\"platform_key\":\"" + root_directory + "\"}}";
}
std::string folder_placement(const std::string& name) {
  return "{\"component\":\"" + name + "\",\"collision_key\":\"" + name +
         "\",\"stable_parent\":{\"kind\":\"platform_directory\",\"platform_key\":\"" + parent_folder +
         "\",\"creation_100ns\":44}}";
}

// One root: scope "s" at "/" whose root folder "top" holds the remote file
// "item" named "a.txt", and the folder "sub" (linked to a local folder) that
// holds the remote file "deep" named "b.txt". Active generation 4 on its
// "windows" row; the active collision scan is "scan".
struct Scene {
  std::string root;
  std::string sql;
  int order = 0;

  explicit Scene(std::string r) : root(std::move(r)) {
    const std::string q = "'" + root + "'";
    // Registration tags are unique across the file: one per root.
    std::string tag;
    for (const char c : root) tag += object_id(static_cast<std::uint8_t>(c)).substr(0, 2);
    tag.resize(32, '7');
    sql = "INSERT INTO sync_roots(root_key,active_collision_scan_id) VALUES(" + q + ",'scan');"
          "INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES(" + q + ",'s','/','owner');"
          "INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES(" + q + ",'s','top');"
          "INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,"
          "modified_unix_ms,tombstone,owner_id) VALUES(" + q + ",'top',NULL,'s','folder','top',1,0,0,1),"
          "(" + q + ",'item','top','s','file','a.txt',3,0,0,1),(" + q + ",'sub','top','s','folder','sub',1,0,0,1),"
          "(" + q + ",'deep','sub','s','file','b.txt',2,0,0,1);"
          "INSERT INTO root_authority_state(root_key,active_authority_generation,recovery_projection_revision)"
          " VALUES(" + q + ",4,0);"
          "INSERT INTO root_authority_generations(root_key,authority_generation,account_binding,environment_binding,"
          "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision) VALUES(" + q +
          ",4,zeroblob(32),zeroblob(32),x'" + root_directory + "',zeroblob(32),x'" + tag + "',2,1);"
          "INSERT INTO sync_root_platforms(root_key,platform,registration_tag,provider_registration_version)"
          " VALUES(" + q + ",'windows',x'" + tag + "',2);"
          // The linked, settled local folder behind "sub".
          "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
          "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
          "current_placement,current_size,current_modified_100ns,local_change_sequence,last_event_id,"
          "last_event_unix_ms,last_order) VALUES(" + q + ",x'" + object_id(0xee) + "',x'" + parent_folder +
          "',1,44,zeroblob(8),30,'folder','present','clean','sub','s','{}',0,0,1,'ev-folder',0,1);"
          "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,"
          "platform_local_identity,last_validated_usn,link_state) VALUES(" + q + ",'sub','s',randomblob(32),1,x'" +
          parent_folder + "',30,'present');"
          "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
          "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
          "pin_intent) VALUES(" + q + ",'sub','s',1,'active','present','online_only','clean','none','none',"
          "'unspecified');";
  }

  // A present, dirty file at sequence 3 whose pending "created" entry
  // records its current facts.
  Scene& file(std::uint8_t id, const std::string& placement, const std::string& linked_item = "") {
    const std::string q = "'" + root + "'", obj = "x'" + object_id(id) + "'", ev = "'ev-" + object_id(id) + "'";
    const std::string link = linked_item.empty() ? "NULL,NULL" : "'" + linked_item + "','s'";
    ++order;
    sql += "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
           "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
           "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
           "base_content_size,base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order)"
           " VALUES(" + q + "," + obj + "," + obj + ",2,5,x'0000000000000009',70,'file','present','dirty'," + link +
           ",'" + placement + "',10,6,3," + (linked_item.empty() ? "NULL,NULL,NULL,NULL" : "3,8,'ab12',2") + "," +
           ev + ",0,1);"
           "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,after_placement,status,observed_unix_ms,durable_order,"
           "replay_facts_digest) VALUES(" + q + "," + ev + "," + obj + ",3,'watcher_scan','created'," + obj +
           ",2,5,x'0000000000000009',70,10,6,'" + placement + "','pending',0," + std::to_string(order) +
           ",zeroblob(32));";
    return *this;
  }
  // The file as a row of the active collision scan.
  Scene& scanned(std::uint8_t id, const std::string& placement_path, const std::string& key) {
    const std::string q = "'" + root + "'";
    sql += "INSERT INTO local_collision_projection(root_key,scan_id,relative_placement,collision_key,kind,"
           "local_identity,size,modified_unix_ms) VALUES(" + q + ",'scan','" + placement_path + "','" + key +
           "','file','ident-" + object_id(id).substr(0, 2) + "',10,0);"
           "INSERT INTO local_scan_identity_projection(root_key,scan_id,local_object_id,platform_key,"
           "creation_evidence,relative_placement,event_id) VALUES(" + q + ",'scan',x'" + object_id(id) + "',x'" +
           object_id(id) + "',5,'" + placement_path + "','ev-" + object_id(id) + "');";
    return *this;
  }
  // A targeted witness of the file under the fence (4, provider, 6, 7).
  Scene& witnessed(std::uint8_t id, const std::string& placement_path, const std::string& key,
                   const std::string& placement, int provider = 5) {
    sql += "INSERT INTO temp.local_conflict_targeted_witnesses(root_key,local_object_id,local_identity,"
           "relative_placement,collision_key,event_id,sequence,platform_key,identity_generation,creation_evidence,"
           "modified_100ns,size,journal_id,usn,placement,provider,session,membership,authority,epoch) VALUES('" +
           root + "',x'" + object_id(id) + "','ident-" + object_id(id).substr(0, 2) + "','" + placement_path +
           "','" + key + "','ev-" + object_id(id) + "',3,x'" + object_id(id) + "',2,5,6,10,x'0000000000000009',70,'" +
           placement + "'," + std::to_string(provider) + ",6,7,4,1);";
    return *this;
  }
  Scene& then(const std::string& change) {
    sql += change;
    return *this;
  }
};

TEST_F(PositiveCollisionTexts, texts_compile_to_their_parameters_and_columns) {
  const velmora::test::StatementShape cases[] = {
      {"positive collision match", q::positive_collision_match, 7, 2},
      {"saved-copy source candidates", q::saved_copy_source_candidates, 9, 13},
  };
  velmora::test::expect_statement_shapes(conn(), cases);
}

std::vector<std::string> matches(sql::Connection& conn, const std::string& root, const std::string& key,
                                 const std::string& item, int provider = 5) {
  auto rows = conn.query_rows(q::positive_collision_match, {root, key, item, 4, provider, 6, 7},
                              &read_positive_collision_match);
  EXPECT_TRUE(rows) << rows.error().describe();
  std::vector<std::string> out;
  if (rows)
    for (const PositiveCollisionMatch& m : *rows) out.push_back(m.local_identity + "@" +
                                                                std::to_string(m.local_change_sequence));
  return out;
}

TEST_F(PositiveCollisionTexts, collision_match_needs_the_unlinked_file_under_the_item_parent) {
  const std::string a = anchored_placement("a.txt"), b = folder_placement("b.txt");
  struct Case {
    const char* name;
    Scene scene;
    std::string key;
    std::string item;
    std::vector<std::string> expected;
  };
  const auto s = [](const char* root) { return Scene(root); };
  const std::vector<Case> cases = [&] {
    std::vector<Case> c;
    c.push_back({"scanned file under the root anchor", s("r1").file(0x11, a).scanned(0x11, "a.txt", "a.txt"),
                 "a.txt", "item", {"ident-11@3"}});
    c.push_back({"another collision key", s("r2").file(0x11, a).scanned(0x11, "a.txt", "a.txt"), "b.txt", "item",
                 {}});
    c.push_back({"the file is linked", s("r3").file(0x11, a, "item").scanned(0x11, "a.txt", "a.txt"), "a.txt",
                 "item", {}});
    c.push_back({"a reader scope",
                 s("r4").file(0x11, a).scanned(0x11, "a.txt", "a.txt")
                     .then("UPDATE sync_scopes SET role='reader' WHERE root_key='r4';"),
                 "a.txt", "item", {}});
    c.push_back({"the parent folder is gone",
                 s("r5").file(0x11, a).scanned(0x11, "a.txt", "a.txt")
                     .then("UPDATE sync_tree_items SET tombstone=1 WHERE root_key='r5' AND item_id='top';"),
                 "a.txt", "item", {}});
    c.push_back({"the platform row has another tag",
                 s("r6").file(0x11, a).scanned(0x11, "a.txt", "a.txt")
                     .then("UPDATE sync_root_platforms SET registration_tag=zeroblob(16) WHERE root_key='r6';"),
                 "a.txt", "item", {}});
    c.push_back({"the anchor is another directory",
                 s("r7").file(0x11, anchored_placement("a.txt").replace(a.find(root_directory), 2, "00"))
                     .scanned(0x11, "a.txt", "a.txt"),
                 "a.txt", "item", {}});
    c.push_back({"the root scope is not at the top",
                 s("r8").file(0x11, a).scanned(0x11, "a.txt", "a.txt")
                     .then("UPDATE sync_scopes SET virtual_path='/x' WHERE root_key='r8';"),
                 "a.txt", "item", {}});
    c.push_back({"the anchor names a file deeper down", s("r9").file(0x11, anchored_placement("b.txt"))
                                                              .scanned(0x11, "sub/b.txt", "b.txt"),
                 "b.txt", "deep", {}});
    c.push_back({"scanned file under the linked folder", s("r10").file(0x11, b).scanned(0x11, "sub/b.txt", "b.txt"),
                 "b.txt", "deep", {"ident-11@3"}});
    c.push_back({"the linked folder is dirty",
                 s("r11").file(0x11, b).scanned(0x11, "sub/b.txt", "b.txt")
                     .then("UPDATE local_objects SET dirty_state='dirty' WHERE root_key='r11' AND kind='folder';"),
                 "b.txt", "deep", {}});
    c.push_back({"the folder's link was validated at another USN",
                 s("r12").file(0x11, b).scanned(0x11, "sub/b.txt", "b.txt")
                     .then("UPDATE platform_item_links SET last_validated_usn=29 WHERE root_key='r12';"),
                 "b.txt", "deep", {}});
    c.push_back({"the folder's placeholder is in conflict",
                 s("r13").file(0x11, b).scanned(0x11, "sub/b.txt", "b.txt")
                     .then("UPDATE item_runtime_states SET conflict_state='detected',pending_remote_action='content',"
                           "pending_revision=2 WHERE root_key='r13';"),
                 "b.txt", "deep", {}});
    c.push_back({"a witness of the current fence", s("r14").file(0x22, a).witnessed(0x22, "a.txt", "a.txt", a),
                 "a.txt", "item", {"ident-22@3"}});
    c.push_back({"a witness of another provider generation",
                 s("r15").file(0x22, a).witnessed(0x22, "a.txt", "a.txt", a, 9), "a.txt", "item", {}});
    c.push_back({"a witness whose entry was planned meanwhile",
                 s("r16").file(0x22, a).witnessed(0x22, "a.txt", "a.txt", a)
                     .then("UPDATE local_observation_journal SET status='planned' WHERE root_key='r16';"),
                 "a.txt", "item", {}});
    c.push_back({"a witness the scan already lists comes once",
                 s("r17").file(0x11, a).scanned(0x11, "a.txt", "a.txt").witnessed(0x11, "a.txt", "a.txt", a),
                 "a.txt", "item", {"ident-11@3"}});
    c.push_back({"a scanned file and a witness: both, in object order",
                 s("r18").file(0x22, a).scanned(0x22, "a.txt", "a.txt").file(0x11, a)
                     .witnessed(0x11, "A.TXT", "a.txt", a),
                 "a.txt", "item", {"ident-11@3", "ident-22@3"}});
    c.push_back({"a third file is not read: two rows are already ambiguous",
                 s("r19").file(0x33, a).scanned(0x33, "a.txt", "a.txt").file(0x22, a)
                     .witnessed(0x22, "A.TXT", "a.txt", a).file(0x11, a).then(
                         "INSERT INTO local_collision_projection(root_key,scan_id,relative_placement,collision_key,"
                         "kind,local_identity,size,modified_unix_ms) VALUES('r19','scan','a.TXT','a.txt','file',"
                         "'ident-11',10,0);"
                         "INSERT INTO local_scan_identity_projection(root_key,scan_id,local_object_id,platform_key,"
                         "creation_evidence,relative_placement,event_id) VALUES('r19','scan',x'" + object_id(0x11) +
                         "',x'" + object_id(0x11) + "',5,'a.TXT','ev-" + object_id(0x11) + "');"),
                 "a.txt", "item", {"ident-11@3", "ident-22@3"}});
    return c;
  }();
  exec(velmora::test::recorded_facts_unlocked);
  for (const Case& c : cases) exec(loose(c.scene.sql));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(conn(), c.scene.root, c.key, c.item), c.expected);
  }
}

std::vector<SavedCopySourceCandidate> candidates(sql::Connection& conn, const std::string& root,
                                                 const std::string& item, const std::optional<std::string>& identity,
                                                 std::int64_t sequence, const std::string& fallback_key) {
  auto rows = conn.query_rows(q::saved_copy_source_candidates, {root, item, identity, sequence, 4, fallback_key, 5, 6, 7},
                              &read_saved_copy_source_candidate);
  EXPECT_TRUE(rows) << rows.error().describe();
  return rows ? *rows : std::vector<SavedCopySourceCandidate>{};
}

TEST_F(PositiveCollisionTexts, saved_copy_source_is_the_item_current_dirty_version) {
  const std::string a = anchored_placement("a.txt");
  struct Case {
    const char* name;
    Scene scene;
    std::optional<std::string> identity;
    std::int64_t sequence;
    std::string fallback_key;
    std::vector<std::uint8_t> expected;  // object id fill bytes, in order
  };
  const auto s = [](const char* root) { return Scene(root); };
  const std::optional<std::string> none;
  const std::vector<Case> cases = [&] {
    std::vector<Case> c;
    c.push_back({"linked to the item", s("r1").file(0x11, a, "item"), none, 3, "a.txt", {0x11}});
    c.push_back({"another sequence", s("r2").file(0x11, a, "item"), none, 4, "a.txt", {}});
    c.push_back({"unlinked without a collision identity", s("r3").file(0x11, a).scanned(0x11, "a.txt", "a.txt"),
                 none, 3, "a.txt", {}});
    c.push_back({"unlinked, proven by the scan", s("r4").file(0x11, a).scanned(0x11, "a.txt", "a.txt"),
                 std::optional<std::string>("ident-11"), 3, "a.txt", {0x11}});
    c.push_back({"unlinked, proven by a witness", s("r5").file(0x11, a).witnessed(0x11, "a.txt", "a.txt", a),
                 std::optional<std::string>("ident-11"), 3, "a.txt", {0x11}});
    c.push_back({"unlinked, another identity", s("r6").file(0x11, a).scanned(0x11, "a.txt", "a.txt"),
                 std::optional<std::string>("ident-99"), 3, "a.txt", {}});
    c.push_back({"the entry records another placement",
                 s("r7").file(0x11, a, "item").then("UPDATE local_observation_journal SET after_placement='{}'"
                                                    " WHERE root_key='r7';"),
                 none, 3, "a.txt", {}});
    c.push_back({"the entry records another size",
                 s("r8").file(0x11, a, "item").then("UPDATE local_observation_journal SET observed_size=11"
                                                    " WHERE root_key='r8';"),
                 none, 3, "a.txt", {}});
    c.push_back({"the entry is a rename",
                 s("r9").file(0x11, a, "item").then("UPDATE local_observation_journal SET kind='renamed'"
                                                    " WHERE root_key='r9';"),
                 none, 3, "a.txt", {}});
    c.push_back({"the entry was suppressed",
                 s("r10").file(0x11, a, "item").then("UPDATE local_observation_journal SET status='suppressed'"
                                                     " WHERE root_key='r10';"),
                 none, 3, "a.txt", {}});
    c.push_back({"a newer entry",
                 s("r11").file(0x11, a, "item").then(
                     "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
                     "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
                     "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest)"
                     " VALUES('r11','ev-later',x'" + object_id(0x11) + "',4,'cfapi','renamed',zeroblob(32),1,0,0,0,"
                     "'pending',0,99,zeroblob(32));"),
                 none, 3, "a.txt", {}});
    c.push_back({"a proposal in flight",
                 s("r12").file(0x11, a, "item").then(
                     "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
                     "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
                     "completion_state,created_unix_ms,deadline_unix_ms) VALUES('r12','p',zeroblob(32),'ev-x',x'" +
                     object_id(0x11) + "',4,'rename','{}','{}','accepted','pending',0,1);"),
                 none, 3, "a.txt", {}});
    c.push_back({"a finished proposal does not hold it",
                 s("r13").file(0x11, a, "item").then(
                     "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
                     "local_object_id,sequence,proposal_kind,source_placement,destination_placement,decision_state,"
                     "completion_state,created_unix_ms,deadline_unix_ms) VALUES('r13','p',zeroblob(32),'ev-x',x'" +
                     object_id(0x11) + "',2,'rename','{}','{}','accepted','completed',0,1);"),
                 none, 3, "a.txt", {0x11}});
    c.push_back({"without a reservation another fallback key", s("r14").file(0x11, a, "item"), none, 3, "x.txt",
                 {}});
    c.push_back({"the item's reservation decides, not the fallback",
                 s("r15").file(0x11, a, "item").then(
                     "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,"
                     "reservation_owner_kind,reservation_owner_id,selected_name) VALUES('r15','s','top','a.txt',"
                     "'item','item','a.txt');"),
                 none, 3, "x.txt", {0x11}});
    c.push_back({"the item reserved another key",
                 s("r16").file(0x11, a, "item").then(
                     "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,"
                     "reservation_owner_kind,reservation_owner_id,selected_name) VALUES('r16','s','top','z.txt',"
                     "'item','item','z.txt');"),
                 none, 3, "a.txt", {}});
    c.push_back({"another name than the item's", s("r17").file(0x11, anchored_placement("c.txt"), "item"), none, 3,
                 "c.txt", {}});
    c.push_back({"another authority generation",
                 s("r18").file(0x11, a, "item").then("UPDATE root_authority_state SET active_authority_generation=5"
                                                     " WHERE root_key='r18';"),
                 none, 3, "a.txt", {}});
    c.push_back({"the item was removed",
                 s("r19").file(0x11, a, "item").then("UPDATE sync_tree_items SET tombstone=1 WHERE root_key='r19'"
                                                     " AND item_id='item';"),
                 none, 3, "a.txt", {}});
    // One linked version and two unlinked ones the scan saw under the
    // given identity: two rows are enough to see the ambiguity.
    c.push_back({"three versions, two read",
                 s("r20").file(0x33, a).file(0x22, a).scanned(0x22, "a.txt", "a.txt").file(0x11, a, "item").then(
                     "INSERT INTO local_collision_projection(root_key,scan_id,relative_placement,collision_key,"
                     "kind,local_identity,size,modified_unix_ms) VALUES('r20','scan','A.txt','a.txt','file',"
                     "'ident-22',10,0);"
                     "INSERT INTO local_scan_identity_projection(root_key,scan_id,local_object_id,platform_key,"
                     "creation_evidence,relative_placement,event_id) VALUES('r20','scan',x'" + object_id(0x33) +
                     "',x'" + object_id(0x33) + "',5,'A.txt','ev-" + object_id(0x33) + "');"),
                 std::optional<std::string>("ident-22"), 3, "a.txt", {0x11, 0x22}});
    return c;
  }();
  exec(velmora::test::recorded_facts_unlocked);
  for (const Case& c : cases) exec(loose(c.scene.sql));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> got;
    for (const SavedCopySourceCandidate& row :
         candidates(conn(), c.scene.root, "item", c.identity, c.sequence, c.fallback_key))
      got.push_back(row.local_object_id.at(0));
    EXPECT_EQ(got, c.expected);
  }

  // The linked version's row, field by field.
  const auto rows = candidates(conn(), "r1", "item", none, 3, "a.txt");
  ASSERT_EQ(rows.size(), 1u);
  const SavedCopySourceCandidate& row = rows.front();
  EXPECT_EQ(row.platform_key, sql::Bytes(32, 0x11));
  EXPECT_EQ(row.platform_identity_generation, 2);
  EXPECT_EQ(row.local_change_sequence, 3);
  EXPECT_EQ(row.creation_evidence, 5);
  EXPECT_EQ(row.current_modified_100ns, 6);
  EXPECT_EQ(row.current_size, 10);
  EXPECT_EQ(row.journal_id, (sql::Bytes{0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(row.observed_usn, 70);
  EXPECT_EQ(row.current_placement, a);
  EXPECT_EQ(row.base_remote_revision, 3);
  EXPECT_EQ(row.base_content_version, 2);
  EXPECT_EQ(row.base_fingerprint, "ab12");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
