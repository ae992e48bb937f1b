#pragma once

// Yes-or-no questions about finalization work of preserved local copies.
// Each answers from one EXISTS, writes nothing, and a failing read is
// {load, sqlite}. A work item names its operation by its sort key, which
// holds the operation id's bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/digest.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The work item at this revision is eligible finalization whose checkpoint
// reached "local_copy_durable".
std::expected<bool, StoreError> finalization_work_eligible(StateStore& store, const Digest32& work_id,
                                                           std::int64_t work_revision);

// As finalization_work_eligible, and the durable ordinary recovery record,
// the conflict (at its active tail) and that generation all stand at the
// durable local copy in the active authority generation, the conflict's
// apply attempt 0 is still pending, and no local object sits at the
// recovery's destination yet.
std::expected<bool, StoreError> durable_copy_finalization_ready(StateStore& store, const Digest32& work_id,
                                                                std::int64_t work_revision);

// What the recovered copy's first observation and its checkpoint must show.
struct RecoveryCopyFacts {
  std::string_view operation_id;
  std::string_view family_id;
  std::int64_t family_generation = 0;
  std::int64_t operation_revision = 0;
  std::span<const std::uint8_t> destination_identity;  // also the observed platform key
  std::string_view destination_fingerprint;
  std::span<const std::uint8_t> observed_journal_id;
  std::int64_t observed_usn = 0;
  std::int64_t observed_size = 0;
  std::int64_t observed_modified_100ns = 0;
};
// The committed finalization at this revision left a present, dirty,
// unlinked file at the recovery's destination whose first inspection is a
// creation planned for the conflict's upload with exactly these facts, the
// conflict's apply attempt 0 is runnable, and no other live upload of the
// generation exists for the item.
std::expected<bool, StoreError> recovery_copy_upload_planned(StateStore& store, const Digest32& work_id,
                                                             std::int64_t work_revision,
                                                             const RecoveryCopyFacts& facts);

}  // namespace velmora::core
