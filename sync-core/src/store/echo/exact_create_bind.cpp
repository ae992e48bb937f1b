#include "store/echo/exact_create_bind.h"

#include "model/digest.h"

namespace velmora::core {

std::string exact_create_bind_digest(std::string_view root_key,
                                     std::string_view plan_operation_id,
                                     std::string_view created_item_id, std::uint64_t revision) {
  // The tag ends in the two characters backslash and "0", not a zero byte.
  Sha256Writer w;
  w.tag("sync-client/exact-create-bind/v1\\0");
  w.framed_be(root_key).framed_be(plan_operation_id).framed_be(created_item_id).u64_be(revision);
  return hex_lower(w.finish());
}

}  // namespace velmora::core
