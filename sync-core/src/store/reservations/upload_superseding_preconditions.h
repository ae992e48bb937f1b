#pragma once

// Whether a running upload may be cancelled because the user saved the file
// again before any byte reached the service. Read only.

#include <cstdint>
#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct UploadSupersession {
  std::int64_t echo_sequence = 0;          // the save the upload was planned from
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  std::int64_t local_change_sequence = 0;  // the object's newest save
  PlatformKey platform_key;
  std::int64_t platform_identity_generation = 0;
};

// True when the upload's echo is still wholly pending under the active
// authority generation; the given attempt is its latest, running under that
// lease with no checkpoint; the object is present and dirty at the newer
// save, with the link's platform identity; every observation from the
// echo's save to the newest is a content change of that identity and
// creation evidence, planned or pending (both ends planned, none missing);
// the upload is the one-event child of the plan of the echo's save; and the
// service holds neither a receipt nor a transfer checkpoint of it. A failed
// read is {load, sqlite}.
std::expected<bool, StoreError> upload_superseding_preconditions_hold(StateStore& store, const RootKey& root_key,
                                                                      const OperationId& upload,
                                                                      const LocalObjectId& local_object_id,
                                                                      const UploadSupersession& facts);

}  // namespace velmora::core
