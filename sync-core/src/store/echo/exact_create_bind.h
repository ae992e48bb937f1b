#pragma once

// The operation id of the create-placeholder task that binds an existing
// resident file to the item its create made: the same plan, item and
// revision always name the same task, so planning it twice finds the first.

#include <cstdint>
#include <string_view>
#include <string>

namespace velmora::core {

// 64 lower-case hex digits; each text is framed by its byte length.
std::string exact_create_bind_digest(std::string_view root_key,
                                     std::string_view plan_operation_id,
                                     std::string_view created_item_id, std::uint64_t revision);

}  // namespace velmora::core
