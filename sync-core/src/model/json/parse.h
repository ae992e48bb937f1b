#pragma once

#include <optional>
#include <string_view>

#include "model/json/value.h"

namespace velmora::core::json {

// Objects and arrays may nest this deep, the document's top level included.
inline constexpr std::size_t max_nesting = 127;

// Reads one strict JSON document (RFC 8259, no comments, no byte-order mark,
// only whitespace after the value). Keys given twice are kept twice.
Result<Value> parse(std::string_view text);

// The second occurrence of the first key that some object of the value holds
// twice, as a "duplicate key" error; nothing when every object's keys differ.
// For documents that refuse repeated keys even where no record reads them.
std::optional<Error> find_duplicate_key(const Value& value);

}  // namespace velmora::core::json
