#pragma once

// The stored definition of a business child a local conflict retirement
// plans: the operation it will become, kept as compact JSON with its keys in
// this order, since the store compares the text.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/json/shape.h"
#include "model/operation/vocabulary.h"
#include "model/remote_apply/task_payload.h"
#include "model/remote_apply/vocabulary.h"

namespace velmora::core {

struct ChildDefinitionV1 {
  std::uint8_t version = 1;
  std::string task_id;
  std::vector<std::string> causes;
  std::vector<std::string> affected;
  std::optional<std::uint64_t> revision;  // written as null when absent
  std::vector<std::string> preconditions;
  OperationIntent intent = OperationIntent::upsert_metadata;
  TaskPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  std::string idempotency_key;

  friend bool operator==(const ChildDefinitionV1&, const ChildDefinitionV1&) = default;
};

constexpr auto json_shape(std::type_identity<ChildDefinitionV1>) {
  using T = ChildDefinitionV1;
  return json::record<T>("ChildDefinitionV1",                                   //
                         json::field<&T::version>("version"),                  //
                         json::field<&T::task_id>("task_id"),                  //
                         json::field<&T::causes>("causes"),                    //
                         json::field<&T::affected>("affected"),                //
                         json::field<&T::revision>("revision"),                //
                         json::field<&T::preconditions>("preconditions"),      //
                         json::field<&T::intent>("intent"),                    //
                         json::field<&T::payload>("payload"),                  //
                         json::field<&T::guards>("guards"),                    //
                         json::field<&T::idempotency_key>("idempotency_key"))  //
      .strict();
}

// The stored text of the definition.
std::string encode_child_definition(const ChildDefinitionV1& definition);

}  // namespace velmora::core
