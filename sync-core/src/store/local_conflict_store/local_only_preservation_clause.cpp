#include "store/local_conflict_store/local_only_preservation_clause.h"

namespace velmora::core {

// ?10 and ?11 are named so the statements keep their eleven parameters.
std::string_view local_only_preservation_clause_sql() noexcept {
  return " AND (?9 IS NULL OR (0 AND ?10 IS NOT NULL AND ?11 IS NOT NULL))";
}

std::string_view saved_copy_upload_condition_sql() noexcept { return " 0"; }

}  // namespace velmora::core
