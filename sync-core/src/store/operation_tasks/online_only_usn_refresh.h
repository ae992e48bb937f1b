#pragma once

// An online-only placeholder seen again with the same or a newer USN but an
// unchanged identity, size, modification time and placement needs no
// planned work: its recorded USN (on the local object and on the platform
// link) simply advances. The observation commit asks this before its
// general paths, inside its own transaction.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_check_failure.h"
#include "store/db/store_error.h"
#include "store/local_objects/local_object_admission.h"

namespace velmora::core {

// The facts of one observation the refresh reads.
struct PlaceholderReobservation {
  // The observation record's own verdict that it is a plain re-observation
  // of an online-only placeholder file: a file occupying no local storage,
  // with the placeholder flags the commit's placeholder steps test, and none
  // of the record's optional extra facts.
  bool plain_online_only_file = false;
  std::optional<std::array<std::uint8_t, 8>> journal_id;
  std::optional<std::int64_t> usn;
  std::optional<std::string> placement;  // EchoPlacement text
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::int64_t identity_generation = 0;  // 0 when not known
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::optional<std::int64_t> authority_generation;
};

// `busy` (work in flight on the object, its item or, for a newer USN, its
// ancestors) or `raced` (a guarded update found its row changed), or a store
// failure.
using UsnRefreshFailure = std::variant<StoreCheckFailure, StoreError>;

// True: handled (the USN advanced, or was already current); false: not
// applicable, the commit goes on with its next step. After `raced` the first
// update may already have been applied: the caller must roll its
// transaction back, never commit it. When the placements differ only in
// their collision key the observation is handed to `admit_local_object`
// (after any USN advance) and its answer returned. Negative creation
// evidence or authority generation is {load, invalid_stored_data}; failed
// reads {load, sqlite}; failed updates {write, sqlite}.
std::expected<bool, UsnRefreshFailure> refresh_online_only_placeholder_usn(
    StateStore& store, const RootKey& root_key, const PlaceholderReobservation& observation,
    const LocalObjectAdmissionContext& admission);

}  // namespace velmora::core
