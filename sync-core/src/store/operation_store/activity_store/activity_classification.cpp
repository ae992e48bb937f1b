#include "store/operation_store/activity_store/activity_classification.h"

namespace velmora::core {

std::optional<std::string_view> activity_classification_sql() noexcept { return std::nullopt; }

}  // namespace velmora::core
