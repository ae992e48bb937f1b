#pragma once

// Whether the item's last local rename or move has already come back from the
// service and settled at exactly the file identity a prepared relocation
// expects: such a relocation would only repeat what the user already did.

#include <expected>
#include <string>

#include "model/change/remote_item_state.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/item_runtime/prepared_context.h"

namespace velmora::core {

// A prepared remote apply as the check reads it: the effect and item of its
// checkpoint row with the prepared context stored beside them, and the
// answer. The stored document keeps the local file key (`source_file_key`),
// its expected USN, the file's identity generation before the apply
// (`prior_identity_generation`) and the one the link is to carry
// (`target_identity_generation`).
struct PreparedRemoteApplyEchoContext {
  RemoteApplyEffect kind = RemoteApplyEffect::create_placeholder;
  std::string item_id;
  StoredPreparedRemoteApplyContext stored;
  bool settled_namespace_echo = false;

  friend bool operator==(const PreparedRemoteApplyEchoContext&, const PreparedRemoteApplyEchoContext&) = default;
};

// ?1 root, ?2 item, ?3 local file key, ?4 expected USN, ?5 the file's identity
// generation, ?6 the link's: one integer, 0 or 1.
const std::string& settled_namespace_echo_sql();

// For a relocation that carries an expected USN and a local file key, sets
// the flag to whether a settled rename or move echo of the item stands at
// exactly that identity; any other context comes back unchanged. A USN or a
// generation that does not fit a signed 64-bit value is {load,
// invalid_stored_data}; a failed read {load, sqlite}. Reads only.
std::expected<PreparedRemoteApplyEchoContext, StoreError> check_settled_namespace_echo(
    StateStore& store, const RootKey& root_key, PreparedRemoteApplyEchoContext context);

}  // namespace velmora::core
