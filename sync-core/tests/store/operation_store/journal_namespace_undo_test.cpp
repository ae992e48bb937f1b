#include "store/operation_store/journal_namespace_undo.h"

#include <gtest/gtest.h>

#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

ManifestItem item(std::string id, std::optional<std::string> parent, std::string name, RemoteItemKind kind) {
  ManifestItem m;
  m.owner_id = 1;
  m.item_id = std::move(id);
  m.parent_item_id = std::move(parent);
  m.name = std::move(name);
  m.item_type = kind;
  m.revision = 7;
  m.modified_unix_ms = 100;
  if (kind == RemoteItemKind::file) {
    m.size = 10;
    m.content_hash = "hash";
  }
  return m;
}

// report.txt in Docs, under the root folder of scope-1 (a collaborator's).
NamespaceUndoCandidate candidate() {
  NamespaceUndoCandidate c;
  c.mutation_operation_id = "rename-mut";
  c.scope = {"scope-1", "/Shared", true};
  c.chain = {item("item-1", "docs", "report.txt", RemoteItemKind::file),
             item("docs", "scope-root", "Docs", RemoteItemKind::folder),
             item("scope-root", std::nullopt, "Shared", RemoteItemKind::folder)};
  c.selection_digest.fill(0x5e);
  return c;
}

ManifestRecord scope(std::string path = "/Shared", ScopeRole role = ScopeRole::collaborator,
                     std::string id = "scope-1") {
  return ManifestScope{std::move(id), std::move(path), role};
}
ManifestRecord listed(ManifestItem m) { return ScopedManifestItem{"scope-1", std::move(m)}; }

// The scope, the chain and one unrelated item.
std::vector<ManifestRecord> full_snapshot() {
  const NamespaceUndoCandidate c = candidate();
  return {scope(), listed(c.chain[2]), listed(c.chain[1]), listed(c.chain[0]),
          listed(item("other", "docs", "other.txt", RemoteItemKind::file))};
}

UndoSnapshotCheck feed(NamespaceUndoCandidate& c, const std::vector<ManifestRecord>& records) {
  for (const ManifestRecord& r : records) {
    if (verify_undo_snapshot_record(c, r) == UndoSnapshotCheck::refuse) return UndoSnapshotCheck::refuse;
  }
  return UndoSnapshotCheck::proceed;
}

const std::string checksum = "sha256:" + [] {
  std::string h;
  for (int i = 0; i < 32; ++i) h += "AB";
  return h;
}();

TEST(NamespaceUndoSnapshot, a_snapshot_covering_the_chain_binds_the_undo) {
  NamespaceUndoCandidate c = candidate();
  ASSERT_EQ(feed(c, full_snapshot()), UndoSnapshotCheck::proceed);
  EXPECT_EQ(c.record_count, 4u);
  auto bound = namespace_undo_snapshot_digest(c, "snap-1", "snap-2", "snap-3", checksum, 4);
  ASSERT_TRUE(bound) << bound.error().describe();
  // Computed independently from the framing: tag, zero byte, selection
  // digest, then four texts each after its little-endian length.
  EXPECT_EQ(hex_lower(bound->undo_snapshot_digest),
            "f4ab04effabbb38ff1ae7cfd4f0e5b13e8c368b870838ea06d6a42de893514d3");
}

TEST(NamespaceUndoSnapshot, records_that_contradict_the_chain_refuse) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ManifestRecord>&)> change;
    UndoSnapshotCheck expected;
  };
  const auto chain_record = [](std::vector<ManifestRecord>& r, std::size_t at) -> ManifestItem& {
    return std::get<ScopedManifestItem>(r[at]).item;
  };
  const Case cases[] = {
      {"scope listed twice", [](auto& r) { r.push_back(scope()); }, UndoSnapshotCheck::refuse},
      {"scope at another path", [](auto& r) { r[0] = scope("/Elsewhere"); }, UndoSnapshotCheck::refuse},
      {"scope with another role", [](auto& r) { r[0] = scope("/Shared", ScopeRole::owner); },
       UndoSnapshotCheck::refuse},
      {"another scope is ignored", [](auto& r) { r.push_back(scope("/Other", ScopeRole::reader, "scope-2")); },
       UndoSnapshotCheck::proceed},
      {"ancestor folder with another name", [&](auto& r) { chain_record(r, 2).name = "docs"; },
       UndoSnapshotCheck::refuse},
      {"ancestor folder touched later", [&](auto& r) { chain_record(r, 2).modified_unix_ms = 200; },
       UndoSnapshotCheck::proceed},
      {"root folder touched later", [&](auto& r) { chain_record(r, 1).modified_unix_ms = 200; },
       UndoSnapshotCheck::proceed},
      {"renamed file touched later", [&](auto& r) { chain_record(r, 3).modified_unix_ms = 200; },
       UndoSnapshotCheck::refuse},
      {"renamed file under another parent", [&](auto& r) { chain_record(r, 3).parent_item_id = "scope-root"; },
       UndoSnapshotCheck::refuse},
      {"chain item listed twice", [](auto& r) { r.push_back(r[3]); }, UndoSnapshotCheck::refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records = full_snapshot();
    c.change(records);
    NamespaceUndoCandidate undo = candidate();
    EXPECT_EQ(feed(undo, records), c.expected);
  }
}

TEST(NamespaceUndoSnapshot, an_incomplete_or_misnamed_snapshot_is_refused) {
  struct Case {
    const char* name;
    std::size_t drop;  // index of a record left out, or none
    std::vector<std::string> ids;
    std::string sum;
    std::uint64_t expected_items;
  };
  constexpr std::size_t none = 99;
  const std::vector<std::string> ids = {"snap-1", "snap-2", "snap-3"};
  const Case cases[] = {
      {"scope never listed", 0, ids, checksum, 4},
      {"a chain item missing", 2, ids, checksum, 3},
      {"one item fewer than declared", none, ids, checksum, 5},
      {"checksum prefix in upper case", none, ids, "SHA256:" + checksum.substr(7), 4},
      {"63 digits", none, ids, checksum.substr(0, checksum.size() - 1), 4},
      {"a digit that is no hexadecimal", none, ids, checksum.substr(0, checksum.size() - 1) + "g", 4},
      {"first two texts equal", none, {"snap-1", "snap-1", "snap-3"}, checksum, 4},
      {"a blank text", none, {"snap-1", "snap-2", " "}, checksum, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records = full_snapshot();
    if (c.drop != none) records.erase(records.begin() + static_cast<std::ptrdiff_t>(c.drop));
    NamespaceUndoCandidate undo = candidate();
    ASSERT_EQ(feed(undo, records), UndoSnapshotCheck::proceed);
    auto r = namespace_undo_snapshot_digest(undo, c.ids[0], c.ids[1], c.ids[2], c.sum, c.expected_items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_operation");
  }
  // Lower-case digits are as good as upper-case ones.
  NamespaceUndoCandidate undo = candidate();
  ASSERT_EQ(feed(undo, full_snapshot()), UndoSnapshotCheck::proceed);
  std::string lower = checksum;
  for (char& ch : lower) ch = static_cast<char>(ch == 'A' ? 'a' : ch == 'B' ? 'b' : ch);
  EXPECT_TRUE(namespace_undo_snapshot_digest(undo, "snap-1", "snap-2", "snap-3", lower, 4));
}


// item-1 (Report.txt in folder-1, the root folder of scope-1) was renamed
// locally to `after_` by plan "rename-plan", whose hand-off "rename-mut" is
// held back for the namespace. `depth_` folders may sit between the file
// and the scope root.
class UndoCandidate : public test::removed_item::StoreTest {
 public:
  std::string after_ = "report.txt";
  std::string tree_name_ = "Report.txt";
  int depth_ = 0;
  std::string mutation_state_ = "'blocked',2,NULL,10,NULL,0,'namespace_changes_required'";

 protected:
  void SetUp() override { rebuild(); }

  static std::string placement(const std::string& component) {
    std::string lower = component;
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return test::replaced(test::placement(component), "\"collision_key\":\"" + component + "\"",
                          "\"collision_key\":\"" + lower + "\"");
  }

  void rebuild() {
    reset();
    const std::string key = test::blob(32, 0xb1);
    const std::string id = test::blob(32, 0xa1);
    const std::string journal = "x'0101010101010101'";
    std::string parent = "folder-1";
    std::string folders;
    for (int i = 1; i <= depth_; ++i) {
      const std::string f = "f" + std::to_string(i);
      folders += "INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision, "
                 "modified_unix_ms, tombstone, owner_id) VALUES ('root-a','" + f + "','" + parent +
                 "','scope-1','folder','" + f + "',1,0,0,1);";
      parent = f;
    }
    exec(folders + "UPDATE sync_tree_items SET name='" + tree_name_ + "', parent_item_id='" + parent +
         "' WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET applied_revision=7, remote_lifecycle='active', "
         "placeholder_presence='present', platform_identity_generation=1;"
         "DELETE FROM platform_item_links;"
         "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation, "
         "platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
         test::removed_item::token_blob() + ", 1, " + key + ", 40, 'present');"
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','folder-1');"
         "INSERT INTO operation_tasks VALUES ('root-a','rename-plan','plan',1,'reconcile_local_observation',"
         "'metadata','p3_user_mutation','[\"e2\"]','[\"item-1\"]',7,'[]','{}','key-rename-plan',5),"
         "('root-a','rename-mut','plan',1,'rename_remote_item','mutation','p3_user_mutation','[]','[\"item-1\"]',"
         "7,'[]','{}','key-rename-mut',6);"
         "INSERT INTO operation_attempts VALUES ('root-a','rename-mut',1," + mutation_state_ + ",0);"
         "INSERT INTO local_objects(root_key, local_object_id, platform_key, platform_identity_generation, "
         "creation_evidence, journal_id, observed_usn, kind, lifecycle, dirty_state, linked_item_id, "
         "linked_scope_id, current_placement, current_size, current_modified_100ns, local_change_sequence, "
         "last_event_id, last_event_unix_ms, last_order) VALUES ('root-a', " + id + ", " + key + ", 1, 0, " +
         journal + ", 40, 'file', 'present', 'dirty', 'item-1', 'scope-1', " + placement(after_) +
         ", 10, 0, 2, 'e2', 0, 2);"
         "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind, "
         "observed_platform_key, observed_generation, observed_creation_evidence, observed_journal_id, "
         "observed_usn, observed_size, observed_modified_100ns, before_placement, after_placement, "
         "planned_operation_id, status, observed_unix_ms, durable_order, replay_facts_digest) VALUES ('root-a', "
         "'e2', " + id + ", 2, 'watcher_scan', 'renamed', " + key + ", 1, 0, " + journal + ", 40, 10, 0, " +
         placement("Report.txt") + ", " + placement(after_) + ", 'rename-plan', 'planned', 0, 2, " +
         test::blob(32, 0xd1) + ");"
         "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id, "
         "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
         "expected_parent_item_id, expected_revision, expected_placement, response_state, scan_state, echo_state, "
         "created_unix_ms) VALUES ('root-a', 1, 'rename-plan', " + test::blob(32, 0xe1) + ", " + id +
         ", 2, 'rename', 'file', 'item-1', '" + parent + "', 7, " + placement(after_) +
         ", 'pending', 'pending', 'pending', 0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a', 1, 'rename-plan', 'rename-mut', 0);");
  }

  std::optional<NamespaceUndoCandidate> load(NamespaceUndoSelection selection = {
                                                 NamespaceUndoSelection::Kind::operation_row, 77, "rename-plan", 5}) {
    auto r = load_namespace_undo_candidate(store(), test::as_root("root-a"), selection);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return r ? *r : std::nullopt;
  }
};

TEST_F(UndoCandidate, a_case_only_rename_offers_its_undo_with_a_stable_selection) {
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->selection_value, 77u);
  EXPECT_EQ(c->mutation_operation_id, "rename-mut");
  EXPECT_EQ(c->scope, (UndoScopeFacts{"scope-1", "/", false}));
  ASSERT_EQ(c->chain.size(), 2u);
  EXPECT_EQ(c->chain[0].name, "Report.txt");
  EXPECT_EQ(c->chain[1].item_id, "folder-1");
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->selection_digest, c->selection_digest);
  exec("UPDATE operation_attempts SET lease_generation=3 WHERE operation_id='rename-mut';");
  auto changed = load();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->selection_digest, c->selection_digest);
}

TEST_F(UndoCandidate, other_renames_and_moved_on_state_offer_nothing) {
  struct Case {
    const char* name;
    std::function<void(UndoCandidate&)> setup;
    std::string sql;
    NamespaceUndoSelection selection = {NamespaceUndoSelection::Kind::operation_row, 77, "rename-plan", 5};
  };
  const Case cases[] = {
      {"renamed to another name", [](UndoCandidate& t) { t.after_ = "report2.txt"; }, ""},
      {"the tree still shows another name", [](UndoCandidate& t) { t.tree_name_ = "report.txt"; }, ""},
      {"hand-off running", [](UndoCandidate& t) { t.mutation_state_ = "'running',2,NULL,10,NULL,0,NULL"; }, ""},
      {"undo already planned", [](UndoCandidate&) {},
       "INSERT INTO operation_tasks VALUES ('root-a','namespace-undo:rename-plan','plan',1,'upsert_metadata',"
       "'metadata','p4_background','[]','[]',NULL,'[]','{}','key-undo',9);"},
      {"scope without a root", [](UndoCandidate&) {}, "DELETE FROM scope_root_identities;"},
      {"link validated at another USN", [](UndoCandidate&) {}, "UPDATE platform_item_links SET last_validated_usn=39;"},
      {"another row kind", [](UndoCandidate&) {}, "",
       {NamespaceUndoSelection::Kind::other, 77, "rename-plan", 5}},
      {"another created order", [](UndoCandidate&) {}, "",
       {NamespaceUndoSelection::Kind::operation_row, 77, "rename-plan", 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    after_ = "report.txt";
    tree_name_ = "Report.txt";
    mutation_state_ = "'blocked',2,NULL,10,NULL,0,'namespace_changes_required'";
    c.setup(*this);
    rebuild();
    exec(c.sql);
    EXPECT_FALSE(load(c.selection));
  }
}

TEST_F(UndoCandidate, the_chain_reaches_the_scope_root_within_256_items) {
  depth_ = 254;  // the file, 254 folders and the root
  rebuild();
  auto deepest = load();
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->chain.size(), 256u);
  depth_ = 255;
  rebuild();
  EXPECT_FALSE(load());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
