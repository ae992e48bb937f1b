#pragma once

// The facts a resident-content refresh is admitted under: the item's pending
// content at one revision, as the custody actor and the refresh selection
// see it. Passed whole to the store and consumed.

#include <cstdint>
#include <string>

#include "item_state/identity.h"

namespace velmora::core {

struct RefreshContentAdmission {
  std::string operation_id;
  std::string item_id;
  std::string content_fingerprint;  // the remote content hash, hexadecimal
  // Unsigned, but each must fit the signed 64-bit range.
  std::uint64_t link_identity_generation = 0;
  std::uint64_t pending_revision = 0;
  std::uint64_t content_size = 0;
  LinkToken link_token;
  std::uint64_t authority_generation = 0;
};

}  // namespace velmora::core
