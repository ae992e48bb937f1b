// The single-object reads of local objects: each text compiles to its
// parameters and columns, and a seeded pair of objects (one replaced by the
// other under the same platform key) answers each read as its callers rely on.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/local_objects/local_object_reads.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = local_object_read_sql;

class LocalObjectReads : public FreshStoreTest {
 protected:
  // "old" (generation 1, replaced) and "new" (generation 2, present, dirty,
  // unlinked) share the platform key; "old" is linked with a base.
  void seed() {
    exec(loose(
        "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
        "creation_evidence,journal_id,observed_usn,kind,lifecycle,dirty_state,linked_item_id,linked_scope_id,"
        "current_placement,current_size,current_modified_100ns,local_change_sequence,base_remote_revision,"
        "base_content_size,base_fingerprint,base_content_version,last_event_id,last_event_unix_ms,last_order) VALUES"
        "('r',x'" + std::string(64, '1') + "',x'" + std::string(64, 'a') + "',1,5,x'0000000000000001',10,'file',"
        "'replaced','clean','i','s','{\"p\":1}',3,4,2,7,3,'fp',9,'ev-1',0,1),"
        "('r',x'" + std::string(64, '2') + "',x'" + std::string(64, 'a') + "',2,5,NULL,NULL,'file','present','dirty',"
        "NULL,NULL,'{\"p\":2}',6,8,4,NULL,NULL,NULL,NULL,'ev-2',0,2);"));
  }
  static sql::Bytes filled(std::uint8_t b) { return sql::Bytes(32, b); }
};

TEST_F(LocalObjectReads, texts_compile_to_their_parameters_and_columns) {
  using Case = StatementShape;
  const Case cases[] = {
      {"kind", q::kind, 2, 1},
      {"platform key", q::platform_key, 2, 1},
      {"base content version", q::base_content_version, 2, 1},
      {"max platform identity generation", q::max_platform_identity_generation, 2, 1},
      {"present dirty unlinked object", q::present_dirty_unlinked_object, 3, 1},
      {"present folder object", q::present_folder_object, 3, 1},
      {"present object by platform key", q::present_object_by_platform_key, 2, 1},
      {"present placement at sequence", q::present_placement_at_sequence, 3, 1},
      {"journal fence at placement", q::journal_fence_at_placement, 4, 2},
      {"admission facts", q::admission_facts, 2, 11},
      {"base and scope", q::base_and_scope, 2, 5},
      {"base", q::base, 2, 4},
      {"unreplaced object by identity", q::unreplaced_object_by_identity, 3, 7},
      {"summary", q::summary, 2, 9},
      {"presence probe", q::presence_probe, 2, 3},
      {"identity and base", q::identity_and_base, 2, 14},
      {"identity evidence", q::identity_evidence, 2, 2},
      {"identity evidence and dirty state", q::identity_evidence_and_dirty_state, 2, 3},
      {"lifecycle placement kind", q::lifecycle_placement_kind, 2, 3},
      {"current facts", q::current_facts, 2, 4},
      {"state for mutation", q::state_for_mutation, 2, 9},
  };
  expect_statement_shapes(conn(), cases);
}

TEST_F(LocalObjectReads, seeded_objects_answer_each_read) {
  seed();
  sql::Connection& db = conn();
  const sql::Bytes old_id = filled(0x11), new_id = filled(0x22), key = filled(0xaa), other = filled(0xbb);
  auto text = [](const sql::Row& row) { return row.text(0); };
  auto blob = [](const sql::Row& row) { return row.blob(0); };
  auto opt_i64 = [](const sql::Row& row) { return row.opt_i64(0); };

  EXPECT_EQ(db.query_single_row(q::kind, {"r", old_id}, text).value(), "file");
  EXPECT_TRUE(db.query_single_row(q::kind, {"r", other}, text).error().is_no_rows());
  EXPECT_EQ(db.query_single_row(q::max_platform_identity_generation, {"r", key}, opt_i64).value(),
            std::optional<std::int64_t>(2));
  EXPECT_EQ(db.query_single_row(q::max_platform_identity_generation, {"r", other}, opt_i64).value(), std::nullopt);
  EXPECT_EQ(db.query_single_row(q::present_dirty_unlinked_object, {"r", key, 5}, blob).value(), new_id);
  EXPECT_TRUE(db.query_single_row(q::present_folder_object, {"r", key, 5}, blob).error().is_no_rows());
  EXPECT_EQ(db.query_single_row(q::present_object_by_platform_key, {"r", key}, blob).value(), new_id);
  EXPECT_EQ(db.query_single_row(q::present_placement_at_sequence, {"r", new_id, 4}, text).value(), "{\"p\":2}");
  EXPECT_TRUE(db.query_single_row(q::present_placement_at_sequence, {"r", old_id, 2}, text).error().is_no_rows());

  auto identity = db.query_single_row(q::unreplaced_object_by_identity, {"r", key, 5}, &read_unreplaced_object_by_identity);
  ASSERT_TRUE(identity) << identity.error().describe();
  EXPECT_EQ(identity->local_object_id, new_id);
  EXPECT_EQ(identity->platform_identity_generation, 2);
  EXPECT_FALSE(identity->journal_id);

  auto probe = db.query_single_row(q::presence_probe, {"r", old_id}, &read_local_object_presence_probe);
  ASSERT_TRUE(probe) << probe.error().describe();
  EXPECT_FALSE(probe->missing);
  exec("UPDATE local_objects SET lifecycle='missing' WHERE local_change_sequence=4");
  EXPECT_TRUE(db.query_single_row(q::presence_probe, {"r", new_id}, &read_local_object_presence_probe)->missing);

  auto base = db.query_single_row(q::base, {"r", old_id}, &read_local_object_base);
  ASSERT_TRUE(base) << base.error().describe();
  EXPECT_EQ(base->base_remote_revision, std::optional<std::int64_t>(7));
  EXPECT_EQ(base->base_fingerprint, std::optional<std::string>("fp"));
  EXPECT_EQ(db.query_single_row(q::base, {"r", new_id}, &read_local_object_base).value(), LocalObjectBaseColumns{});

  auto evidence = db.query_single_row(q::identity_evidence_and_dirty_state, {"r", new_id},
                                      &read_local_object_identity_evidence_and_dirty_state);
  ASSERT_TRUE(evidence) << evidence.error().describe();
  EXPECT_EQ(evidence->creation_evidence, 5u);
  EXPECT_EQ(evidence->dirty_state, std::optional<std::string>("dirty"));
}

TEST_F(LocalObjectReads, unsigned_reads_refuse_negative_values) {
  // Identities never change once written, so the broken object is written so.
  exec(loose(
      "INSERT INTO local_objects(root_key,local_object_id,platform_key,platform_identity_generation,"
      "creation_evidence,kind,lifecycle,dirty_state,current_placement,current_size,current_modified_100ns,"
      "local_change_sequence,base_remote_revision,base_content_size,base_fingerprint,base_content_version,"
      "last_event_id,last_event_unix_ms,last_order) VALUES('r',x'" + std::string(64, '1') + "',x'" +
      std::string(64, 'c') + "',1,-1,'file','present','clean','{}',0,0,1,7,3,'fp',-2,'ev',0,1);"));
  const sql::Bytes old_id = filled(0x11);
  auto version = conn().query_single_row(q::base_content_version, {"r", old_id},
                                         &read_optional_unsigned_base_content_version);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, sql::DatabaseErrorKind::integral_value_out_of_range);
  auto evidence = conn().query_single_row(q::identity_evidence, {"r", old_id}, &read_local_object_identity_evidence);
  ASSERT_FALSE(evidence);
  EXPECT_EQ(evidence.error().kind, sql::DatabaseErrorKind::integral_value_out_of_range);
  EXPECT_EQ(evidence.error().column, 1);
  // The signed reads take the same row as stored.
  auto identity = conn().query_single_row(q::identity_and_base, {"r", old_id}, &read_local_object_identity_and_base);
  ASSERT_TRUE(identity) << identity.error().describe();
  EXPECT_EQ(identity->creation_evidence, -1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
