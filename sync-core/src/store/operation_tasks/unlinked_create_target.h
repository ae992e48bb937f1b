#pragma once

// Where a new local file that has no remote item yet is to be created: the
// upload that creates it asks just before the remote create is sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct UnlinkedCreateTarget {
  std::string parent_item_id;
  std::vector<std::string> request_components;  // the path the create names, from the sync root down
  std::string checksum_text;                    // lower-case hex MD5, "-<parts>" for a multipart contract
  Digest32 client_mutation_id{};
  std::uint64_t content_size = 0;

  friend bool operator==(const UnlinkedCreateTarget&, const UnlinkedCreateTarget&) = default;
};

// Nothing when the operation is not an upload that creates its file. The
// request components are the ones recorded when the upload was planned; they
// must still equal the placement resolved now under the parent, so a parent
// renamed remotely since planning refuses the create. A failing read of the
// task, or of the create's echo (a missing echo included), is {load, sqlite};
// a payload, placement or parent scope that does not hold up is
// {load, invalid_stored_data}. Writes nothing.
std::expected<std::optional<UnlinkedCreateTarget>, StoreError> resolve_unlinked_create_target(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id);

}  // namespace velmora::core
