#pragma once

// Whether what the lease of an acknowledged remote apply recorded still holds
// before the item's local object is replaced after it: the object's identity
// and USN, the generations of object, link and item state, the checkpoint and
// its attempt, the lease facts, and the absence of competing work. One
// statement tests fifteen preconditions in a fixed order and answers the
// first that fails; it only reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The numbers are the statement's own answers, in the order they are tested:
// `object_dirty` (15) is tested second, right after the identity.
enum class NativeEffectPrecondition : std::uint8_t {
  all_hold = 0,
  object_identity = 1,      // platform key, creation evidence, journal id, presence, kinds, present link
  object_usn = 2,           // the USN the lease expected, within the bound, as the link validated it
  generations = 3,          // object, link and item state at the lease's generations; item state settled
  checkpoint = 4,           // scope, tree revision, acknowledged checkpoint on the link, latest running attempt
  lease = 5,                // source identity, size, time, component and root tag of the lease
  competing_work = 6,       // another unfinished apply of the item, or another effect on the link
  first_caller_refusal = 7,
  open_proposal = 8,
  unsettled_echo = 9,
  content_snapshot = 10,
  second_caller_refusal = 11,
  open_bind_obligation = 12,
  terminal_absence = 13,
  replacement_lane = 14,
  object_dirty = 15,
};

struct NativeEffectPreconditionFacts {
  std::string_view operation_id;  // of the checkpoint
  std::int64_t attempt_number = 0;
  std::string_view item_id;  // the object is linked to
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::span<const std::uint8_t> journal_id;
  std::int64_t highest_usn = 0;  // the highest acceptable USN
  std::int64_t identity_generation = 0;  // expected of the checkpoint
  std::int64_t logical_size = 0;
  std::int64_t modified_unix_ms = 0;
  std::string_view protected_component;
  bool snapshots_allowed = false;
  bool first_refusal = false;   // answered 7 when set
  std::string_view tolerated_echo_operations_json = "[]";  // JSON array of operation ids
  bool second_refusal = false;  // answered 11 when set
};

// The statement, assembled from its fixed parts and the completed-undo
// condition of the echo store.
const std::string& native_effect_precondition_sql();

// The first failing precondition of the present object (or the one at the
// lease's prior generation) linked to the item; nothing when the item has no
// linked object or the checkpoint, its lease facts or its attempt are
// missing. A ?15 that is not a JSON array fails with SQLite's error.
sql::Result<std::optional<NativeEffectPrecondition>> check_native_effect_preconditions(
    sql::Connection& conn, const RootKey& root_key, const NativeEffectPreconditionFacts& facts);

}  // namespace velmora::core
