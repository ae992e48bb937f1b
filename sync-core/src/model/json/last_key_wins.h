#pragma once

#include "model/json/value.h"

namespace velmora::core::json {

// The value with every object's repeated keys reduced to their last
// occurrence, at all depths: the reading of documents whose producers may
// repeat a key and mean the later one. Each kept member stays where its last
// occurrence stood, so error positions still point into the text.
Value keep_last_key(Value value);

}  // namespace velmora::core::json
