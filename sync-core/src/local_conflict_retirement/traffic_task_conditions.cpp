#include "local_conflict_retirement/traffic_task_conditions.h"

namespace velmora::core {

std::string resident_task_predicate(std::string_view) { return "0"; }

std::string hydration_progress_condition_sql(std::string_view, std::string_view, std::size_t) { return "0"; }

}  // namespace velmora::core
