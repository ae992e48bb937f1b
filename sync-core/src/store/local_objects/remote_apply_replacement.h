#pragma once

// The new incarnation of a local file or folder after the platform carried
// out and acknowledged a remote apply on it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/operation/identifier.h"
#include "store/item_runtime/prepared_context.h"
#include "model/item_state/identity.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the platform reported of the item after the effect.
struct AcknowledgedFileFacts {
  PlatformKey platform_key;
  std::string protected_component;
  std::uint64_t creation_evidence = 0;  // 100-ns units
  std::uint64_t modified_100ns = 0;     // Windows file time
  std::uint64_t logical_size = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::uint64_t observed_usn = 0;
  PlatformKey parent_platform_key;
  std::uint64_t parent_creation_evidence = 0;
  std::uint64_t acknowledged_usn = 0;

  friend bool operator==(const AcknowledgedFileFacts&, const AcknowledgedFileFacts&) = default;
};

// Exact remote content the apply bound, when it bound any.
struct AcknowledgedContentBinding {
  std::string fingerprint;  // hexadecimal content hash
  std::uint64_t content_version = 0;
  std::uint64_t logical_size = 0;

  friend bool operator==(const AcknowledgedContentBinding&, const AcknowledgedContentBinding&) = default;
};

struct AcknowledgedRemoteApply {
  bool acknowledged = false;
  std::optional<std::string> operation_id;
  std::uint64_t attempt_number = 0;
  std::string item_id;
  std::uint64_t revision = 0;
  std::uint64_t identity_generation = 0;
  RemoteApplyEffect effect = RemoteApplyEffect::update_online_only;
  bool advance_base = false;
  std::optional<AcknowledgedContentBinding> content_binding;
  std::optional<AcknowledgedFileFacts> facts;

  friend bool operator==(const AcknowledgedRemoteApply&, const AcknowledgedRemoteApply&) = default;
};

// Marks the item's present, clean local object "replaced" and inserts its
// new incarnation (fresh id from the store's random source) with the
// acknowledged generation, USN, placement, size and time; advances the
// root's local observation order and, when the apply bound content or moved
// the base, the item's base. Before writing it proves that the replaced row
// is exactly the object the apply's lease saw and that nothing else is
// pending on it. Writes inside the caller's transaction only; a refusal
// (invalid input) writes nothing, a failure after the first write leaves the
// caller to roll back. The stage reached is left in the calling thread's
// store diagnostics code (store/operation_store/thread_diagnostics.h):
//   4 started, 5 no facts, 6 no operation id, 7 not acknowledged,
//   8 modified time not a whole millisecond since 1970, 9 USN or journal id
//   unusable, 10 old base partly present, 11..26 the first failing group of
//   the guard, 27 placement, 28 parent checks, 29 effect checks (and done).
// `now_unix_ms` is not used: the new row keeps the old row's last event.
std::expected<void, StoreError> replace_local_object_after_remote_apply(StateStore& store, const RootKey& root_key,
                                                                       const AcknowledgedRemoteApply& apply,
                                                                       std::int64_t now_unix_ms);

// The context-verified form, for an apply whose item a newer remote revision
// has meanwhile overtaken: `prepared_context` is the context stored with the
// acknowledged checkpoint. It must be that checkpoint's stored text again
// (byte for byte once written in the stored binding form) and agree with the
// apply and its facts (file key, expected USN at most the acknowledged one,
// name, size, time, exact content); otherwise the call refuses. The guard
// then expects the item to wait for that newer revision, the placement is
// the one the acknowledgement proves, and the base moves only on the proofs
// kept for overtaken applies.
std::expected<void, StoreError> replace_local_object_after_remote_apply(
    StateStore& store, const RootKey& root_key, const AcknowledgedRemoteApply& apply,
    const StoredPreparedRemoteApplyContext& prepared_context, std::int64_t now_unix_ms);

}  // namespace velmora::core
