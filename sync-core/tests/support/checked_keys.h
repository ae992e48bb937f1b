#pragma once

// Keys for tests that call the store with known-good text: a text the checked
// factory refuses fails the test where it is made.

#include "model/operation/identifier.h"

#include <string_view>

namespace velmora::test {

inline core::RootKey as_root(std::string_view text) { return core::RootKey::from(text).value(); }
inline core::OperationId as_operation(std::string_view text) { return core::OperationId::from(text).value(); }

}  // namespace velmora::test
