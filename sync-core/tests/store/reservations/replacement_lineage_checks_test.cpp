#include "store/reservations/replacement_lineage_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/operation_tasks/replacement_bind_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The carried-out bind of the fixture, moved to the replacing file's
// sequence 20 and fully settled: the new file is clean on the echoed base
// and the item holds the uploaded content. The replaced file 0xa1 lies one
// step back in the lineage.
class ReplacementLineageTest : public ReplacementBindStoreTest {
 protected:
  void SetUp() override {
    ReplacementBindStoreTest::SetUp();
    settle();
  }

  void settle() {
    const std::string b1 = blob(32, 0xb1);
    exec("DROP TRIGGER mutation_echo_expectations_immutable; DROP TRIGGER stable_content_snapshots_immutable;"
         "DROP TRIGGER local_observation_journal_immutable; PRAGMA foreign_keys=OFF;"
         "UPDATE local_observation_journal SET sequence=20 WHERE local_object_id=" + b1 + ";"
         "UPDATE stable_content_snapshots SET sequence=20 WHERE local_object_id=" + b1 + ";"
         "UPDATE mutation_echo_expectations SET sequence=20 WHERE operation_id='op-4';");
    rewrite_obligation({{"local_sequence", "20"}});
    exec("PRAGMA foreign_keys=ON;"
         "UPDATE local_objects SET local_change_sequence=20,dirty_state='clean',base_fingerprint='" +
         hex(16, 0x0f) + "' WHERE local_object_id=" + b1 + ";"
         "UPDATE local_objects SET local_change_sequence=19 WHERE local_object_id=" + blob(32, 0xa1) + ";"
         "UPDATE sync_tree_items SET content_hash='" + hex(16, 0x0F) + "' WHERE item_id='item-1';");
  }

  // `count` older replaced files behind 0xa1, each one sequence further back.
  void older_files(int count) {
    std::uint8_t newer = 0xa1;
    for (int i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint8_t>(0x40 + i);
      exec(bind_object_row(id, static_cast<std::uint8_t>(0x60 + i), "replaced", "clean", 1, "3,0,'fp-3',1") +
           "UPDATE local_objects SET local_change_sequence=" + std::to_string(18 - i) +
           " WHERE local_object_id=" + blob(32, id) + ";"
           "INSERT INTO local_replacement_lanes VALUES ('root-a'," + blob(32, id) + "," + blob(32, newer) +
           ",NULL);");
      newer = id;
    }
  }

  std::expected<bool, core::StoreError> covers(std::uint8_t predecessor) {
    return core::completed_bind_covers_lineage(conn(), "root-a", "op-4",
                                               core::LocalObjectId(filled<32>(predecessor)));
  }
};

TEST_F(ReplacementLineageTest, a_settled_bind_covers_the_files_it_replaced_but_not_itself) {
  const std::string before = tables();
  auto covered = covers(0xa1);
  ASSERT_TRUE(covered) << covered.error().describe();
  EXPECT_TRUE(*covered);
  EXPECT_EQ(tables(), before);
  EXPECT_FALSE(*covers(0xb1));
  EXPECT_FALSE(*covers(0x77));  // not in the lineage at all
}

TEST_F(ReplacementLineageTest, the_lineage_reaches_sixteen_steps_back_and_no_further) {
  older_files(16);  // 0xa1 at depth 1, then 0x40 (2) ... 0x4f (17)
  EXPECT_TRUE(*covers(0x4e));
  EXPECT_FALSE(*covers(0x4f));
  // A step whose older file was seen later breaks the lineage there.
  exec("UPDATE local_objects SET local_change_sequence=30 WHERE local_object_id=" + blob(32, 0x45));
  EXPECT_TRUE(*covers(0x44));
  EXPECT_FALSE(*covers(0x45));
  EXPECT_FALSE(*covers(0x46));
}

TEST_F(ReplacementLineageTest, a_bind_that_no_longer_holds_covers_nothing) {
  const std::string b1 = blob(32, 0xb1);
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"bind pending", ""},
      {"new file edited again", "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + b1},
      {"new file on another base",
       "UPDATE local_objects SET base_fingerprint='fp-4' WHERE local_object_id=" + b1},
      {"link validated elsewhere", "UPDATE platform_item_links SET last_validated_usn=6"},
      {"item holds other content", "UPDATE sync_tree_items SET content_hash='fp-9' WHERE item_id='item-1'"},
      {"item not applied", "UPDATE item_runtime_states SET applied_revision=3"},
      {"upload still running",
       "UPDATE operation_attempts SET state='running',finished_unix_ms=NULL WHERE operation_id='op-4'"},
      {"receipt not reconciled", "UPDATE mutation_receipts SET state='acknowledged'"},
      {"old file seen again", "UPDATE local_objects SET observed_usn=2 WHERE local_object_id=" + blob(32, 0xa1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    settle();
    ASSERT_TRUE(*covers(0xa1));
    if (c.change.empty()) {
      rewrite_obligation({{"local_sequence", "20"}, {"state", "'pending'"}, {"completed_usn", "NULL"}});
    } else {
      exec(c.change);
    }
    auto covered = covers(0xa1);
    ASSERT_TRUE(covered) << covered.error().describe();
    EXPECT_FALSE(*covered);
  }
}

TEST_F(ReplacementLineageTest, a_failed_read_is_a_database_failure) {
  exec("PRAGMA foreign_keys=OFF; ALTER TABLE stable_content_snapshots RENAME TO gone;");
  const auto expect_sqlite = [](const std::expected<bool, core::StoreError>& r) {
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_database()) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
    EXPECT_TRUE(r.error().database.sqlite_code);
  };
  expect_sqlite(covers(0xa1));
  expect_sqlite(core::successor_is_untouched_copy(conn(), "root-a", core::LocalObjectId(filled<32>(0xa1)),
                                                  core::LocalObjectId(filled<32>(0xb1))));
}

// A third file 0xc1 beside the fixture's two (kept out of the item's one
// current object by being replaced itself), with nothing happened to it.
class UntouchedCopyTest : public ReplacementBindStoreTest {
 protected:
  void SetUp() override {
    ReplacementBindStoreTest::SetUp();
    exec(bind_object_row(0xc1, 0xc2, "replaced", "dirty", 1, "3,0,'fp-3',1"));
  }
  bool copy(std::uint8_t successor = 0xc1) {
    auto r = core::successor_is_untouched_copy(conn(), "root-a", core::LocalObjectId(filled<32>(0xa1)),
                                               core::LocalObjectId(filled<32>(successor)));
    EXPECT_TRUE(r) << r.error().describe();
    return r.value_or(false);
  }
  void entry(const std::string& status, int sequence) {
    exec("INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','ev-c1-" + status + "'," + blob(32, 0xc1) + "," + std::to_string(sequence) + ",'watcher_scan','content_modified'," +
         blob(32, 0xc2) + ",1,0," + blob(8, 1) + ",1,0,5,NULL,'" + bind_placement + "',NULL,NULL,NULL,'" + status +
         "',0," + std::to_string(90 + sequence) + ",zeroblob(32));");
  }
};

TEST_F(UntouchedCopyTest, a_copy_on_the_same_base_with_nothing_done_to_it_is_untouched) {
  EXPECT_TRUE(copy());
  EXPECT_FALSE(copy(0xb1));  // other base, and a snapshot and an echo of its own
  entry("settled", 1);
  EXPECT_TRUE(copy());
  entry("blocked", 2);
  EXPECT_FALSE(copy());
}

TEST_F(UntouchedCopyTest, the_bases_compare_column_by_column_with_null_matching_null) {
  const std::string c1 = " WHERE local_object_id=" + blob(32, 0xc1);
  const std::string a1 = " WHERE local_object_id=" + blob(32, 0xa1);
  exec("UPDATE local_objects SET base_content_version=2" + c1);
  EXPECT_FALSE(copy());
  exec("UPDATE local_objects SET base_content_version=NULL" + c1);
  EXPECT_FALSE(copy());
  exec("UPDATE local_objects SET base_content_version=NULL" + a1);
  EXPECT_TRUE(copy());
  exec("UPDATE local_objects SET base_fingerprint='FP-3'" + c1);
  EXPECT_FALSE(copy());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
