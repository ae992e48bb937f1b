#include "store/operation_tasks/conflict_preservation_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// Rows whose other columns no read looks at go in without their checks.
std::string unchecked(const std::string& sql) {
  return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql + ";"
         "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// Conflict c-1 on item-1: generation 2 is the active tail, an office plain
// successor whose source is the dirty object 0x0a; its preservation pres-2
// chose the parent 0x77... and a copy component. Work item 0x01 is started,
// 0x02 an eligible finalization, 0x03 an eligible preservation.
class ConflictPreservationRowsTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + unchecked(
        "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
        ",2,100,X'0102030405060709',500,'file','present','dirty','item-1','scope-1','" + object_placement(true) +
        "',12,3,6,NULL,NULL,NULL,NULL,'ev-6',0,1);"
        "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
        "source_events_json,active_tail_generation,collision_detected_timestamp,conflict_original_name,"
        "remote_source_position) VALUES ('c-1','root-a','item-1','scope-1','content','detected','[]',2,"
        "'2026-12-17 09:00:00','a.txt',3);"
        "INSERT INTO conflict_generations(root_key,conflict_id,item_id,generation,frozen_local_sequence,"
        "generation_state,planned_local_object_identity,active_operation_revision,preservation_operation_id)"
        " VALUES ('root-a','c-1','item-1',2,6,'detected'," + x(hex(37, 0)) + ",1,'pres-2');"
        "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
        "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
        "canonical_snapshot,source_relationship,phase,copy_component) VALUES ('root-a','c-1',2,1," +
        x(object_id_hex) + "," + x(file_key_hex) + ",2,6,100,3,12,X'0102030405060709',500,'{}',"
        "'{\"scope_id\":\"scope-1\"}','office_plain_successor','source_sealed','a (copy).txt');"
        "INSERT INTO preservation_checkpoints(root_key,operation_id,attempt_number,attempt_identity,family_id,"
        "family_generation,operation_revision,lease_generation,frozen_local_sequence,frozen_source_identity,"
        "frozen_fingerprint,phase,checkpoint_order,selected_parent_identity) VALUES ('root-a','pres-2',1," +
        x(hex(37, 1)) + ",'c-1',2,5,1,6," + x(hex(32, 2)) + ",'fp','preservation_pending',0," + x(hex(32, 0x77)) +
        ");"
        "INSERT INTO preservation_work_items VALUES (" + x(hex(32, 1)) + ",'preservation','started',1,'root-a',1," +
        x(hex(32, 9)) + ",2," + x(hex(4, 8)) + ",0,5),(" + x(hex(32, 2)) + ",'finalization','eligible',0,'root-a',1," +
        x(hex(32, 9)) + ",2," + x(hex(4, 7)) + ",1,1),(" + x(hex(32, 3)) + ",'preservation','eligible',0,'root-a',1," +
        x(hex(32, 9)) + ",2," + x(hex(4, 6)) + ",1,1);"));
  }

  core::OfficeSuccessorObservation observed() const {
    core::OfficeSuccessorObservation o;
    o.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    o.creation_evidence = 100;
    o.current_size = 12;
    o.modified_100ns = 3;
    o.journal_id = journal_;
    o.observed_usn = 500;
    o.current_placement = placement_;
    o.authority_generation = 1;
    return o;
  }
  bool successor_found() {
    auto r = core::load_office_successor_conflict_row(conn(), as_root("root-a"), observed());
    EXPECT_TRUE(r) << r.error().describe();
    return r && r->has_value();
  }

  std::array<std::uint8_t, 8> journal_{1, 2, 3, 4, 5, 6, 7, 9};
  std::string placement_ = object_placement(true);
};

TEST_F(ConflictPreservationRowsTest, each_read_maps_its_row) {
  auto order = core::load_preservation_work_order_row(conn(), bytes(32, 1), 5);
  ASSERT_TRUE(order && order->has_value()) << (order ? "" : order.error().describe());
  EXPECT_EQ((*order)->priority_class, 1);
  EXPECT_EQ((*order)->work_family_key, bytes(32, 9));
  EXPECT_EQ((*order)->operation_sort_key, bytes(4, 8));
  EXPECT_EQ((*order)->work_revision, 5);
  auto stale = core::load_preservation_work_order_row(conn(), bytes(32, 1), 4);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->has_value());

  auto origin = core::load_conflict_origin_row(conn(), as_root("root-a"), "c-1");
  ASSERT_TRUE(origin && origin->has_value());
  EXPECT_EQ((*origin)->conflict_original_name, "a.txt");
  EXPECT_EQ((*origin)->remote_source_position, 3);

  auto source = core::load_preservation_source_row(conn(), as_root("root-a"), "pres-2");
  ASSERT_TRUE(source && source->has_value());
  EXPECT_EQ((*source)->conflict_id, "c-1");
  EXPECT_EQ((*source)->item_id, "item-1");
  EXPECT_EQ((*source)->generation, 2u);

  auto copy = core::load_continuation_copy_row(conn(), as_root("root-a"), "c-1", 2);
  ASSERT_TRUE(copy && copy->has_value());
  EXPECT_EQ((*copy)->scope_id, "scope-1");
  EXPECT_EQ((*copy)->selected_parent_identity, bytes(32, 0x77));
  EXPECT_EQ((*copy)->copy_component, "a (copy).txt");

  auto successor = core::load_office_successor_conflict_row(conn(), as_root("root-a"), observed());
  ASSERT_TRUE(successor && successor->has_value());
  EXPECT_EQ((*successor)->conflict_id, "c-1");
  EXPECT_EQ((*successor)->generation, 2u);
}

TEST_F(ConflictPreservationRowsTest, started_work_is_started_or_an_eligible_finalization_at_its_revision) {
  struct Case {
    std::uint8_t work;
    std::int64_t revision;
    bool found;
  };
  const Case cases[] = {{1, 5, true}, {1, 4, false}, {2, 1, true}, {3, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.work));
    auto r = core::load_started_preservation_work_row(conn(), bytes(32, c.work), c.revision);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.found);
  }
}

TEST_F(ConflictPreservationRowsTest, the_office_successor_is_only_the_active_unresolved_source_of_that_file) {
  ASSERT_TRUE(successor_found());
  struct Case {
    const char* name;
    std::string rows;
  };
  const Case cases[] = {
      {"no journal id", "UPDATE local_objects SET journal_id=NULL,observed_usn=NULL"},
      {"resolved", "UPDATE conflict_records SET conflict_state='resolved'"},
      {"not the active tail", "UPDATE conflict_records SET active_tail_generation=3"},
      {"the object clean", "UPDATE local_objects SET dirty_state='clean'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(unchecked(c.rows));
    EXPECT_FALSE(successor_found());
  }
}

TEST_F(ConflictPreservationRowsTest, a_copy_row_needs_a_text_scope) {
  exec(unchecked("UPDATE local_conflict_sources SET canonical_snapshot='{\"scope_id\":7}'"));
  EXPECT_FALSE(core::load_continuation_copy_row(conn(), as_root("root-a"), "c-1", 2));
  exec(unchecked("UPDATE local_conflict_sources SET canonical_snapshot='{\"scope_id\":\"scope-1\"}'"));
  auto none = core::load_continuation_copy_row(conn(), as_root("root-a"), "c-1", 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
