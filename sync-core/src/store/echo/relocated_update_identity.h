#pragma once

// Whether a file update still belongs to the same file after the service
// moved the item: the same-link relocation that replaced the file's identity
// was committed and leased exactly, and the placeholder identity it wrote,
// with the parent identity it expected, is exactly that of the item's link,
// its parent's link and the root's current authority. Reads only, inside the
// caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The relocation behind a dirty file's pending update, as the store holds
// it. Byte strings are as long as their columns.
struct RelocatedUpdateAnchorFacts {
  sql::Bytes target_file_identity;
  std::optional<sql::Bytes> parent_expected_identity;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_identity_generation;
  sql::Bytes root_tag;
  std::string current_placement;
  std::string item_id;
  sql::Bytes anchor_local_object_id;
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
};

// `operation_id` names the upload whose file-update echo is examined. A
// malformed identity, token or tag answers no. Failing reads are {load,
// sqlite}; failures of the checks asked pass through.
std::expected<bool, StoreError> relocated_update_identity_settled(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id);

}  // namespace velmora::core
