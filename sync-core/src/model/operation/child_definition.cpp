#include "model/operation/child_definition.h"

#include "model/json/codec.h"

namespace velmora::core {

std::string encode_child_definition(const ChildDefinitionV1& definition) { return json::write(definition); }

}  // namespace velmora::core
