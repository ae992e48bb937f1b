// The statements of a new file's upload planning, the final plan's folder
// materialization read and the in-flight folder create check compile on a
// fresh schema to the parameters and columns their runners use, one
// statement each.

#include <gtest/gtest.h>

#include "store/roots/echo_proof_reads.h"
#include "store/roots/folder_create_in_flight.h"
#include "store/roots/folder_materialization_parent.h"
#include "store/roots/unlinked_create_upload_plan.h"
#include "store/roots/upload_candidate_queries.h"
#include "support/fresh_store.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using UploadPlanningStatements = FreshStoreTest;

TEST_F(UploadPlanningStatements, compile_to_their_parameter_and_column_counts_with_nothing_after) {
  const StatementShape cases[] = {
      {"unplanned new file", upload_candidate_sql::unplanned_new_file, 11, 4},
      {"unplanned creation entry", upload_candidate_sql::unplanned_creation_entry, 5, 9},
      {"blocked unlinked create upload", echo_proof_sql::blocked_unlinked_create_upload, 6, 7},
      {"replayable unlinked create upload", unlinked_create_plan_sql::find_replayable_unlinked_create_upload, 8, 7},
      {"mark observations planned", unlinked_create_plan_sql::mark_object_observations_planned, 3, 0},
      {"folder materialization parent", folder_materialization_sql::materialization_parent, 5, 20},
      {"in-flight folder create", folder_create_sql::in_flight_folder_create, 3, 6},
  };
  expect_statement_shapes(conn(), cases);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
