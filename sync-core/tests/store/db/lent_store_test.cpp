#include "store/db/lent_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class LentStoreTest : public test::FreshStoreTest {};

// The proofs run on the lent handle; what they see is checked inside them.
std::expected<void, StoreError> reads_through_the_handle(StateStore& store) {
  EXPECT_EQ(store.proposal_rowid_fence(), 2);
  auto count = store.connection().query_i64("SELECT COUNT(*) FROM preoperation_proposals", {});
  EXPECT_TRUE(count && *count == 2);
  std::array<std::uint8_t, 4> drawn{};
  EXPECT_FALSE(store.random().fill(drawn));  // a proof never draws
  return {};
}

std::expected<void, StoreError> refuses(StateStore&) {
  return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
}

TEST_F(LentStoreTest, the_connection_comes_back_whatever_the_proof_answers) {
  const std::string at = test::placement("a.txt");
  exec("PRAGMA foreign_keys=OFF;"
       "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,local_object_id,"
       "sequence,proposal_kind,source_placement,destination_placement,decision_state,completion_state,"
       "created_unix_ms,deadline_unix_ms) VALUES ('root-a','p1',zeroblob(32),'e1',zeroblob(32),1,'delete'," + at +
       ",NULL,'pending','pending',0,1),('root-a','p2',randomblob(32),'e2',zeroblob(32),2,'delete'," + at +
       ",NULL,'pending','pending',0,1);"
       "PRAGMA foreign_keys=ON;");
  sql::Connection& conn = store().connection();
  EXPECT_TRUE(run_on_lent_store(conn, &reads_through_the_handle));
  auto refused = run_on_lent_store(conn, &refuses);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database.kind, StoreErrorKind::incompatible_schema);
  // Still the same open connection, temporary tables and all.
  auto witnesses = conn.query_i64("SELECT COUNT(*) FROM temp.local_conflict_targeted_witnesses", {});
  ASSERT_TRUE(witnesses) << witnesses.error().describe();
  EXPECT_EQ(*witnesses, 0);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
