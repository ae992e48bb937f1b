#include "store/observations/echo_completion_predicate.h"

namespace velmora::core {

EchoCompletionPredicates echo_completion_predicate_sql(EchoCompletionForm) noexcept { return {"0", "0"}; }

}  // namespace velmora::core
