#pragma once

// The canonical text of a JSON value: compact, and the members of every
// object in ascending byte order of their keys. Documents compared or digested
// as whole texts are kept in this form.

#include <string>
#include <string_view>

#include "model/json/value.h"

namespace velmora::core::json {

// Members sorted by key at every depth (a stable sort: repeated keys keep
// their order), written compactly.
std::string canonical_text(const Value& value);

// True when `text` parses as a JSON object with no key repeated at any depth
// and is byte for byte its own canonical text.
bool is_canonical_object_text(std::string_view text);

}  // namespace velmora::core::json
