// The operation, attempt and remote-apply reads, the cancellation listings
// and the bind and echo checks compile on a fresh schema to the parameters
// and columns their runners use, one statement each.

#include <gtest/gtest.h>

#include "store/roots/bind_obligation_supersession.h"
#include "store/roots/cancellation_listings.h"
#include "store/roots/operation_reads.h"
#include "store/roots/settled_namespace_echo.h"
#include "support/fresh_store.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using ReadCatalogueStatements = FreshStoreTest;

TEST_F(ReadCatalogueStatements, compile_to_their_parameter_and_column_counts_with_nothing_after) {
  namespace op = operation_read_sql;
  const StatementShape cases[] = {
      {"operation idempotency key", op::idempotency_key, 2, 1},
      {"operation source events", op::source_event_ids, 2, 1},
      {"operation generation and priority", op::generation_priority, 2, 2},
      {"operation definition columns", op::definition_columns, 2, 8},
      {"intent, family, sources, payload", op::intent_family_sources_payload, 2, 4},
      {"intent, payload, sources, key", op::intent_payload_sources_key, 2, 4},
      {"intent, payload, sources", op::intent_payload_sources, 2, 3},
      {"remote apply task guard", op::remote_apply_task_guard, 2, 6},
      {"task with latest attempt in state", op::task_with_latest_attempt_in_state, 3, 6},
      {"latest attempt lease and start", op::latest_attempt_lease_start, 2, 4},
      {"latest attempt state", op::latest_attempt_state, 2, 2},
      {"latest attempt lease", op::latest_attempt_lease, 2, 3},
      {"latest attempt state by maximum", op::latest_attempt_state_by_maximum, 2, 1},
      {"conflict family progress", op::conflict_family_progress, 4, 5},
      {"acknowledged apply context", op::acknowledged_apply_context, 3, 1},
      {"lease parent facts", op::lease_parent_facts, 3, 3},
      {"stale conflict apply", op::stale_conflict_apply, 10, 1},
      {"directory delete cancellation pages", listing_sql::directory_delete_cancellation_pages, 2, 3},
      {"namespace mutation candidates", listing_sql::namespace_mutation_candidates, 4, 5},
      {"supersedable bind operation", bind_supersession_sql::supersedable_bind_operation, 2, 1},
      {"mark bind obligations superseded", bind_supersession_sql::mark_superseded, 2, 0},
      {"settled namespace echo", settled_namespace_echo_sql(), 6, 1},
  };
  expect_statement_shapes(conn(), cases);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
