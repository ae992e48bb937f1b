#pragma once

#include "model/item_state/identity.h"

namespace velmora::core {

// The random token of a root's placeholder effect authorization: the batch
// of placeholder effects it protects is committed, discarded or revoked by it.
struct PlaceholderAuthorizationToken : Bytes32Identity<PlaceholderAuthorizationToken> {
  using Bytes32Identity::Bytes32Identity;
};

}  // namespace velmora::core
