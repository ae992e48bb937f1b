#pragma once

// The sealed local conflict source a preservation is about to start from:
// the source of this conflict generation under this authority generation,
// sealed, at the tail of a conflict waiting for its preservation, whose
// preservation has not written its checkpoint yet. One row, read inside the
// caller's transaction; no row is the library's no-rows failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct SealedConflictSourceFacts {
  std::string conflict_id;
  std::uint64_t generation = 0;
  std::string preservation_operation_id;  // the generation's
  std::string scope_id;                   // the conflict's
  std::string selected_conflict_placement_json;

  friend bool operator==(const SealedConflictSourceFacts&, const SealedConflictSourceFacts&) = default;
};
sql::Result<SealedConflictSourceFacts> map_sealed_conflict_source_facts(const sql::Row& row);
sql::Result<SealedConflictSourceFacts> load_sealed_conflict_source_facts(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::int64_t authority_generation,
                                                                         std::string_view conflict_id,
                                                                         std::int64_t generation);

}  // namespace velmora::core
