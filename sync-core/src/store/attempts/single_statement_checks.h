#pragma once

// One-statement questions other stores put to the attempt and reservation
// tables. Each reads one row and writes nothing; a failing read is {load,
// sqlite}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The operation has a succeeded attempt, started and finished, under this lease.
std::expected<bool, StoreError> attempt_succeeded_with_lease(StateStore& store, const RootKey& root_key,
                                                             std::string_view operation_id,
                                                             std::int64_t lease_generation);

// A local file object of exactly this identity exists, whatever its lifecycle.
std::expected<bool, StoreError> local_file_object_exists(StateStore& store, const RootKey& root_key,
                                                         const PlatformKey& platform_key,
                                                         std::int64_t creation_evidence,
                                                         std::int64_t platform_identity_generation);

struct RecoveryNameSlot {
  std::string_view scope_id;
  std::string_view parent_identity;
  std::string_view selected_name;
  std::string_view collision_key;
};

// The recovery `owner_id` holds exactly this name slot.
std::expected<bool, StoreError> recovery_reservation_exists(StateStore& store, const RootKey& root_key,
                                                            const RecoveryNameSlot& slot, std::string_view owner_id);

// The operation's latest attempt succeeded cleanly under a lease, no placeholder
// effect authorization lists the operation, and `required_operation_id`, when
// given, is a stored task.
std::expected<bool, StoreError> latest_attempt_completed_unauthorized(
    StateStore& store, const RootKey& root_key, std::string_view operation_id,
    std::optional<std::string_view> required_operation_id);

// The lease generation of the operation's latest attempt: NULL is a column
// error, a negative value out of range, no attempt the "no row" result.
sql::Result<std::uint64_t> load_latest_attempt_lease_generation(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id);

// Whether the object's next observation (sequence `sequence` + 1) is an
// accepted rename the platform then cancelled, suppressed and never planned,
// towards a temporary file name: the object, clean at `placement`, its link
// and that journal entry all still agree. No such proposal is a no.
std::expected<bool, StoreError> cancelled_rename_targets_temporary_name(StateStore& store, const RootKey& root_key,
                                                                        const LocalObjectId& local_object_id,
                                                                        std::int64_t sequence,
                                                                        std::string_view placement);

}  // namespace velmora::core
