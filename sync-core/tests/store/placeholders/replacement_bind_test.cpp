#include "store/placeholders/replacement_bind.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "model/item_state/identity.h"
#include "reconciler/reconciler.h"
#include "support/checked_keys.h"
#include "support/platform_key_bytes.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"
#include "store/placeholders/replacement_bind_scene.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::blob;

using test::key_blob;
using test::key_bytes;
using test::key_hex;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

using test::replacement_scene::file_placement;
using test::replacement_scene::seed_sql;

class ReplacementBindTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    seed_unchecked(seed_sql());
  }
  // A fresh store holding the seed with `change` applied: the operations
  // under test run their own transactions, so a case cannot be a savepoint.
  void reseed(const std::string& change) {
    reconciler_.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(dir_.file(std::string("sync-state.sqlite") + suffix));
    open_reconciler();
    seed_unchecked(seed_sql() + change);
  }
  ReplacementBindRequest prepared() {
    auto r = rec().prepare_replacement_bind(root_, "item-1");
    EXPECT_TRUE(r && *r) << (r ? "nothing to bind" : r.error().describe());
    return r && *r ? **r : ReplacementBindRequest{};
  }
  std::string obligation() {
    return text("SELECT state || '/' || attempt_count || '/' || coalesce(failure_category, '-') || '/' ||"
                " coalesce(completed_usn, '-') FROM local_replacement_bind_obligations");
  }
  // Nothing to bind, and nothing written.
  void expect_nothing_to_bind() {
    const std::string before = test::image(conn());
    auto r = rec().prepare_replacement_bind(root_, "item-1");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    EXPECT_EQ(test::image(conn()), before);
  }

  const RootKey root_ = as_root("root-a");
};

TEST_F(ReplacementBindTest, a_prepared_bind_is_completed_onto_the_new_file) {
  const ReplacementBindRequest r = prepared();
  EXPECT_EQ(obligation(), "pending/1/-/-");
  EXPECT_EQ(r.obligation.attempt_count, 1);
  EXPECT_EQ(r.name, "a.txt");
  EXPECT_EQ(r.scope_virtual_path, "/");
  EXPECT_EQ(r.link_token, LinkToken(filled(0x7e)));
  ASSERT_TRUE(std::holds_alternative<LinkIdentityPair>(r.parent));
  const auto& parent = std::get<LinkIdentityPair>(r.parent);
  EXPECT_EQ(parent.key, PlatformKey(key_bytes(2, 0x77)));
  RootTag tag{};
  tag.fill(0x05);
  EXPECT_EQ(parent.identity, write_placeholder_identity_blob({tag, LinkToken(filled(0x71)), 3}));
  EXPECT_EQ(r.identity, write_placeholder_identity_blob({tag, LinkToken(filled(0x7e)), 2}));
  EXPECT_EQ(r.bind.platform_key, PlatformKey(key_bytes(1, 0xb2)));
  EXPECT_EQ(r.bind.parent_platform_key, PlatformKey(key_bytes(2, 0x77)));
  EXPECT_EQ(r.bind.fingerprint, std::string(32, '5'));
  EXPECT_EQ(r.bind.logical_size, 10u);
  EXPECT_EQ(r.bind.binding_identity_generation, 2u);

  auto done = rec().complete_replacement_bind(root_, r, 45);
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_TRUE(*done);
  EXPECT_EQ(obligation(), "completed/1/-/45");
  EXPECT_EQ(text("SELECT lower(hex(platform_local_identity)) || '/' || identity_generation || '/' ||"
                 " last_validated_usn FROM platform_item_links WHERE item_id='item-1'"),
            key_hex(1, 0xb2) + "/2/45");
  EXPECT_EQ(text("SELECT dirty_state || '/' || observed_usn FROM local_objects WHERE lifecycle='present'"), "clean/45");
  EXPECT_EQ(text("SELECT local_mutation_state || '/' || platform_identity_generation || '/' || placeholder_presence"
                 " || '/' || content_presence || '/' || content_bound_revision || '/' || content_version || '/' ||"
                 " content_fingerprint FROM item_runtime_states"),
            "clean/2/present/resident/4/2/" + std::string(32, '5'));
  EXPECT_EQ(text("SELECT group_concat(content_revision || ':' || range_start || '-' || range_end_exclusive || ':' ||"
                 " committed || ':' || checkpoint_revision) FROM resident_ranges"),
            "4:0-10:1:3");

  auto again = rec().complete_replacement_bind(root_, r, 45);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "completed once";
}

// Recorded facts never change in a running store; a case that needs other
// facts sets the guards aside while it seeds them.
constexpr std::string_view unlocked =
    "DROP TRIGGER mutation_echo_expectations_immutable; DROP TRIGGER stable_content_snapshots_immutable;"
    "DROP TRIGGER local_replacement_bind_obligation_immutable;";

// The placements of both files and the echo under another parent.
std::string placed(std::string_view kind, const std::string& parent_key) {
  return "UPDATE local_objects SET current_placement=" + file_placement(kind, parent_key) + ";"
         "UPDATE mutation_echo_expectations SET expected_placement=" + file_placement(kind, parent_key);
}

TEST_F(ReplacementBindTest, attempts_are_counted_only_while_a_bind_may_be_tried) {
  struct Case {
    const char* name;
    std::string change;
    const char* after;  // the obligation after preparing; null: nothing to bind
  };
  const Case cases[] = {
      {"a retry after the file was in use", "UPDATE local_replacement_bind_obligations SET attempt_count=2,"
                                            " failure_category='file_in_use'", "pending/3/-/-"},
      {"an attempt already counted and not failed", "UPDATE local_replacement_bind_obligations SET attempt_count=1",
       nullptr},
      {"a blocked obligation", "UPDATE local_replacement_bind_obligations SET state='blocked',"
                               " failure_category='usn_mismatch'", nullptr},
      {"a completed obligation", "UPDATE local_replacement_bind_obligations SET state='completed', completed_usn=41",
       nullptr},
      {"a superseded snapshot", "UPDATE stable_content_snapshots SET snapshot_state='superseded'", nullptr},
      {"an update not reconciled yet", "UPDATE mutation_receipts SET state='pending'", nullptr},
      {"the item's link moved to another file", "UPDATE platform_item_links SET identity_generation=2"
                                                " WHERE item_id='item-1'", nullptr},
      {"the remote item moved on with the same content",
       "UPDATE sync_tree_items SET revision=5 WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET pending_remote_action='content', pending_revision=5", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reseed(c.change);
    if (c.after) {
      prepared();
      EXPECT_EQ(obligation(), c.after);
    } else {
      expect_nothing_to_bind();
    }
  }
}

TEST_F(ReplacementBindTest, stored_facts_that_contradict_the_bind_are_refused_without_writing) {
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"the item is named otherwise than the new file",
       "UPDATE sync_tree_items SET name='b.txt' WHERE item_id='item-1';" + std::string(unlocked) +
           "UPDATE mutation_echo_expectations SET expected_placement=replace(expected_placement, 'a.txt', 'b.txt')"},
      {"the new file was replaced in turn",
       "INSERT INTO local_replacement_lanes(root_key, old_local_object_id, new_local_object_id) VALUES ('root-a', " +
           blob(32, 0xb1) + ", " + blob(32, 0xc1) + ")"},
      {"the parent folder's link is not present", "UPDATE platform_item_links SET link_state='unbound'"
                                                  " WHERE item_id='folder-1'"},
      {"the parent folder's link names another folder", "UPDATE platform_item_links SET platform_local_identity=" +
                                                            key_blob(2, 0x78) + " WHERE item_id='folder-1'"},
      {"the echoed fingerprint is blank",
       std::string(unlocked) + "UPDATE mutation_echo_expectations SET expected_fingerprint='   '"},
      {"the scope path is not rooted", "UPDATE sync_scopes SET virtual_path='Shared'"},
      {"the scope root's parent is not the root directory",
       "INSERT INTO scope_root_identities(root_key, scope_id, item_id) VALUES ('root-a', 'scope-1', 'folder-1');" +
           std::string(unlocked) + placed("root_anchor", key_hex(2, 0x56))},
      {"the scope root's parent is not the root anchor",
       "INSERT INTO scope_root_identities(root_key, scope_id, item_id) VALUES ('root-a', 'scope-1', 'folder-1')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reseed(c.change);
    const std::string before = test::image(conn());
    auto r = rec().prepare_replacement_bind(root_, "item-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().database.operation, StoreOperation::load) << r.error().describe();
    EXPECT_EQ(r.error().database.kind, StoreErrorKind::invalid_stored_data) << r.error().describe();
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(ReplacementBindTest, a_file_under_a_scope_root_is_placed_by_the_root_or_the_scope_path) {
  const std::string scope_root =
      "INSERT INTO scope_root_identities(root_key, scope_id, item_id) VALUES ('root-a', 'scope-1', 'folder-1');";
  reseed(scope_root + std::string(unlocked) + placed("root_anchor", key_hex(2, 0x55)));
  ReplacementBindRequest at_root = prepared();
  EXPECT_TRUE(std::holds_alternative<BindParentAtRoot>(at_root.parent));
  EXPECT_EQ(at_root.bind.parent_platform_key, PlatformKey(key_bytes(2, 0x55)));

  reseed(scope_root + "UPDATE sync_scopes SET virtual_path='/Shared'");
  ReplacementBindRequest at_scope = prepared();
  ASSERT_TRUE(std::holds_alternative<BindParentAtScopePath>(at_scope.parent));
  EXPECT_EQ(std::get<BindParentAtScopePath>(at_scope.parent).virtual_path, "/Shared");
}

TEST_F(ReplacementBindTest, a_completion_whose_facts_moved_writes_nothing) {
  struct Case {
    const char* name;
    std::string change;
    std::int64_t usn;
  };
  const Case cases[] = {
      {"no USN observed", ";", 0},
      {"a USN below the expected one", ";", 40},
      {"the link was rebound meanwhile", "UPDATE platform_item_links SET platform_local_identity=" +
                                             key_blob(1, 0xa3) + " WHERE item_id='item-1'", 45},
      {"the attempt failed meanwhile", "UPDATE local_replacement_bind_obligations SET failure_category='file_in_use'",
       45},
      {"the new file changed again",
       "INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind,"
       " observed_platform_key, observed_generation, observed_creation_evidence, observed_size,"
       " observed_modified_100ns, status, observed_unix_ms, durable_order, replay_facts_digest) VALUES ('root-a',"
       " 'e2', " + blob(32, 0xb1) + ", 2, 'watcher_scan', 'content_modified', " + key_blob(1, 0xb2) +
           ", 2, 0, 11, 0, 'pending', 0, 3, " + blob(32, 0) + ")", 45},
      {"the runtime state lost its base", "UPDATE item_runtime_states SET base_content_version=3", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reseed("");
    const ReplacementBindRequest r = prepared();
    exec(c.change);
    const std::string before = test::image(conn());
    auto done = rec().complete_replacement_bind(root_, r, c.usn);
    ASSERT_TRUE(done) << done.error().describe();
    EXPECT_FALSE(*done);
    EXPECT_EQ(test::image(conn()), before);
  }
}

TEST_F(ReplacementBindTest, an_empty_file_is_bound_without_resident_ranges) {
  reseed(std::string(unlocked) +
      "UPDATE sync_tree_items SET size=0 WHERE item_id='item-1';"
       "UPDATE local_objects SET current_size=0, base_content_size=0;"
       "UPDATE mutation_echo_expectations SET expected_size=0;"
       "UPDATE stable_content_snapshots SET size=0;"
       "INSERT INTO resident_ranges(root_key, item_id, content_revision, range_start, range_end_exclusive,"
       " committed, checkpoint_revision) VALUES ('root-a', 'item-1', 3, 0, 10, 1, 1);"
       "UPDATE local_replacement_bind_obligations SET logical_size=0;");
  const ReplacementBindRequest r = prepared();
  auto done = rec().complete_replacement_bind(root_, r, 45);
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_TRUE(*done);
  EXPECT_EQ(text("SELECT count(*) || ' ranges' FROM resident_ranges"), "0 ranges");
  EXPECT_EQ(obligation(), "completed/1/-/45");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
