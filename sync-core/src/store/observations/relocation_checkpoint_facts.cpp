#include "store/observations/relocation_checkpoint_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<RelocationCheckpointFacts> read_relocation_checkpoint_facts(const sql::Row& row) {
  RelocationCheckpointFacts r;
  sql::RowColumns c(row);
  c(r.checkpoint_phase)(r.attempt_waiting_retry)(r.target_identity_generation)(r.placement_matches);
  c(r.lease_parent_matches)(r.platform_identity_generation);
  return c.finish(std::move(r));
}

}  // namespace velmora::core
